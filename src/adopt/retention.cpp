#include "adopt/retention.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/text_lines.hpp"
#include "core/utf8.hpp"
#include "docker/identity.hpp"
#include "records/record.hpp"

namespace kl::adopt {

namespace fs = std::filesystem;

namespace {

// The id, the policy's name, the running flag and the on-failure count.
constexpr std::string_view kStateFormat =
    "{{.Id}}|{{.HostConfig.RestartPolicy.Name}}|{{.State.Running}}|{{.HostConfig.RestartPolicy.MaximumRetryCount}}";

}  // namespace

void docker_step(const std::string& label, const std::function<docker::TakeoverRun()>& run) {
    docker::TakeoverRun r;
    try {
        r = run();
    } catch (Error& e) {
        throw std::move(e).context(fmt::format("invocando docker {}", label));
    }
    if (!r.success()) throw Error(fmt::format("docker {} falhou: {}", label, trimmed_output(r.err)));
}

std::optional<InspectedState> inspect_container_state(docker::Runtime& docker, const std::string& name) {
    auto r = with_context("invocando docker inspect",
                          [&] { return docker.takeover_inspect_format(name, std::string(kStateFormat)); });
    if (!r.success()) {
        // Only Docker's word that no container answers to the name is
        // absence: an engine that did not answer tells nothing of it.
        const std::string err = trimmed_output(r.err);
        if (docker::says_no_exact_container(err)) return std::nullopt;
        throw Error(fmt::format("docker inspect falhou: {}", err));
    }
    const std::string out = trimmed_output(r.out);
    const auto pieces = split_fields(out, '|');
    if (pieces.size() < 3) throw Error(fmt::format("docker inspect devolveu formato inesperado: {}", debug_quoted(out)));
    InspectedState state{pieces[0], pieces[1].empty() ? "no" : pieces[1], pieces[2] == "true"};
    if (state.restart_policy == "on-failure" && pieces.size() > 3 && !pieces[3].empty() && pieces[3] != "0" &&
        pieces[3].find_first_not_of("0123456789") == std::string::npos)
        state.restart_policy += ":" + pieces[3];
    return state;
}

bool image_present(docker::Runtime& docker, const std::string& reference) {
    return with_context("invocando docker image inspect", [&] { return docker.takeover_image_inspect(reference); })
        .success();
}

void pull_image(docker::Runtime& docker, const std::string& reference) {
    auto refusal = with_context("invocando docker pull", [&] { return docker.pull(reference); });
    if (refusal) throw Error(fmt::format("pull de `{}` falhou: {}", reference, *refusal));
}

Retido prepare_retention(docker::Runtime& docker, const std::string& name, const std::string& authorized_id,
                         const std::string& retido_em) {
    auto current = inspect_container_state(docker, name);
    if (!current) throw Error(fmt::format("container `{}` não existe", name));
    if (current->id != authorized_id)
        throw Error(fmt::format("container_mudou: `{}` hoje é {}, o corte foi autorizado para {}", name, current->id,
                                authorized_id));
    const std::string retained = name + std::string(kRetainedSuffix);
    if (inspect_container_state(docker, retained))
        throw Error(fmt::format(
            "retido_ja_existe: `{}` já está no host — finalize ou reverta a retenção anterior antes", retained));
    return Retido{name, retained, current->id, current->restart_policy, retido_em, current->running};
}

void retain(docker::Runtime& docker, const Retido& retido) {
    const std::string& name = retido.nome_original;
    const std::string& retained = retido.nome_retido;
    auto restore_policy = [&](const std::string& target) {
        try {
            docker_step("update (desfazendo)",
                        [&] { return docker.takeover_update_restart(target, retido.restart_policy_original); });
        } catch (const Error&) {
            // Best effort: the error that made us undo is the one reported.
        }
    };
    docker_step("update --restart=no", [&] { return docker.takeover_update_restart(name, "no"); });
    try {
        docker_step("rename", [&] { return docker.takeover_rename(name, retained); });
    } catch (const Error&) {
        // Left at "no", the customer's container would not come back after
        // a host reboot.
        restore_policy(name);
        throw;
    }
    try {
        docker_step("stop", [&] { return docker.takeover_stop(retained); });
    } catch (Error& e) {
        try {
            docker_step("rename (desfazendo)", [&] { return docker.takeover_rename(retained, name); });
        } catch (const Error&) {
            // Best effort, as above.
        }
        restore_policy(name);
        throw std::move(e).context("stop falhou; retenção desfeita");
    }
}

Retido retain_old_container(docker::Runtime& docker, const std::string& name, const std::string& authorized_id,
                            const std::string& retido_em) {
    Retido retido = prepare_retention(docker, name, authorized_id, retido_em);
    retain(docker, retido);
    return retido;
}

void revert_retention(docker::Runtime& docker, const Retido& retido, const std::optional<std::string>& successor) {
    if (successor) docker_step("rm do sucessor", [&] { return docker.takeover_remove(*successor); });
    if (auto held = inspect_container_state(docker, retido.nome_retido)) {
        if (held->id != retido.id)
            throw Error(fmt::format("`{}` hoje é {}, o registro aponta para {}", retido.nome_retido, held->id,
                                    retido.id));
        docker_step("rename de volta",
                    [&] { return docker.takeover_rename(retido.nome_retido, retido.nome_original); });
    } else {
        // Never renamed, or renamed back by a reversal that did not finish:
        // only the recorded container under its own name is carried on.
        auto back = inspect_container_state(docker, retido.nome_original);
        if (!back || back->id != retido.id)
            throw Error(fmt::format("`{}` não está mais no host", retido.nome_retido));
    }
    if (retido.running_original)
        docker_step("start", [&] { return docker.takeover_start(retido.nome_original); });
    docker_step("update restaurando a política", [&] {
        return docker.takeover_update_restart(retido.nome_original, retido.restart_policy_original);
    });
}

std::vector<std::string> manual_revert_steps(const Retido& retido, const std::optional<std::string>& successor,
                                             bool renamed) {
    std::vector<std::string> steps;
    if (successor) steps.push_back(fmt::format("docker rm -f {}", *successor));
    if (renamed) steps.push_back(fmt::format("docker rename {} {}", retido.nome_retido, retido.nome_original));
    steps.push_back(
        fmt::format("docker update --restart={} {}", retido.restart_policy_original, retido.nome_original));
    if (retido.running_original) steps.push_back(fmt::format("docker start {}", retido.nome_original));
    return steps;
}

fs::path retention_record_path(const fs::path& root, const std::string& instance_uid) {
    return root / "manifests" / instance_uid / "retido.json";
}

void save_retention_record(const fs::path& root, const std::string& instance_uid, const Retido& retido) {
    const fs::path path = retention_record_path(root, instance_uid);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        throw Error(ec.message()).context(
            fmt::format("criando dir do registro de retenção {}", path.parent_path().string()));
    const std::string text = records::to_json(retido, records::JsonLayout::pretty);
    with_context(fmt::format("gravando registro de retenção {}", path.string()),
                 [&] { write_file_atomic(path, text, 0600); });
}

std::optional<Retido> load_retention_record(const fs::path& root, const std::string& instance_uid) {
    const fs::path path = retention_record_path(root, instance_uid);
    auto text = with_context("lendo registro de retenção", [&] { return read_file_if_exists(path); });
    if (!text) return std::nullopt;
    return with_context("parse do registro de retenção", [&] { return records::read_json_buffered<Retido>(*text); });
}

void remove_retention_record(const fs::path& root, const std::string& instance_uid) {
    std::error_code ec;
    fs::remove(retention_record_path(root, instance_uid), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw Error(ec.message()).context("removendo registro de retenção");
}

}  // namespace kl::adopt
