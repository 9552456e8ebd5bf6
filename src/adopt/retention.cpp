#include "adopt/retention.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json_text.hpp"
#include "core/text_lines.hpp"
#include "core/utf8.hpp"
#include "docker/common.hpp"
#include "docker/identity.hpp"
#include "records/record.hpp"

namespace kl::adopt {

namespace fs = std::filesystem;

namespace {

// Docker's stop time-out for a container that sets none.
constexpr std::chrono::seconds kDockerStopTimeout{10};
// A stop time-out Docker waits out without end, as the wait counts it: past
// it nothing says the container will ever stop.
constexpr std::chrono::seconds kEndlessStopCeiling{30 * 60};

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

std::chrono::milliseconds stop_wait(std::string_view stop_timeout, std::chrono::milliseconds margin) {
    using std::chrono::seconds;
    seconds own = kDockerStopTimeout;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(stop_timeout.data(), stop_timeout.data() + stop_timeout.size(), n);
    if (ec == std::errc() && end == stop_timeout.data() + stop_timeout.size() && !stop_timeout.empty())
        own = n < 0 ? kEndlessStopCeiling : seconds(std::min<std::int64_t>(n, kEndlessStopCeiling.count()));
    return own + margin;
}

namespace {

// How the recorded container stands when it is not back as the retention
// found it; none when it is (its own name, its id, its policy, running as
// it did).
std::optional<std::string> left_standing(docker::Runtime& docker, const Retido& retido) {
    std::optional<InspectedState> held, back;
    try {
        held = inspect_container_state(docker, retido.nome_retido);
        back = inspect_container_state(docker, retido.nome_original);
    } catch (const Error& e) {
        return fmt::format("o estado de `{}` não se pôde ler ({})", retido.nome_original, chain_text(e));
    }
    auto shown = [](const InspectedState& s) {
        return fmt::format("política `{}`, {}", s.restart_policy, s.running ? "rodando" : "parado");
    };
    if (held && held->id == retido.id) return fmt::format("segue como `{}` ({})", retido.nome_retido, shown(*held));
    if (!back || back->id != retido.id)
        return fmt::format("`{}` ({}) não está no host com nenhum dos dois nomes", retido.nome_original, retido.id);
    if (back->restart_policy == retido.restart_policy_original && back->running == retido.running_original)
        return std::nullopt;
    return fmt::format("`{}` tem de volta o nome, com {} (antes: política `{}`, {})", retido.nome_original,
                       shown(*back), retido.restart_policy_original, retido.running_original ? "rodando" : "parado");
}

// `failure` with `context` outermost and the RetentionLeft payload.
Error left_behind(const Error& failure, const std::string& context) {
    const auto& chain = failure.chain();
    Error out = Error::with_payload(chain.back(), RetentionLeft{});
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) out.context(*it);
    return std::move(out).context(context);
}

// Best effort: the failure that made us undo is the one reported, and the
// look that follows tells whether the undo took.
void quietly(const std::function<void()>& step) {
    try {
        step();
    } catch (const Error&) {
        // The look after the undo reports what this step did not do.
    }
}

}  // namespace

void retain(docker::Runtime& docker, const Retido& retido, std::chrono::milliseconds stop_margin) {
    const std::string& name = retido.nome_original;
    const std::string& retained = retido.nome_retido;
    // By its id: under whichever of its two names the failure left it.
    auto restore_policy = [&] {
        quietly([&] {
            docker_step("update (desfazendo)",
                        [&] { return docker.takeover_update_restart(retido.id, retido.restart_policy_original); });
        });
    };
    // The failure as it was when the container is seen back as it was,
    // else under what stands and why it may not hold.
    auto undone_or_left = [&](Error& e, const std::string& step, const std::string& undone,
                              const std::string& waited = "") -> Error {
        const std::optional<std::string> left = left_standing(docker, retido);
        if (!left && !docker::is_no_answer(e)) return undone.empty() ? std::move(e) : std::move(e).context(undone);
        std::string state = left ? *left : fmt::format("`{}` parece de volta como estava", name);
        if (docker::is_no_answer(e))
            state = fmt::format("o docker {} não respondeu{}, e o Docker pode ainda fazê-lo; {}", step, waited, state);
        return left_behind(e, fmt::format("{} falhou; retenção não desfeita: {}", step, state));
    };

    try {
        docker_step("update --restart=no", [&] { return docker.takeover_update_restart(name, "no"); });
    } catch (Error& e) {
        // A refused update changed nothing.
        if (!docker::is_no_answer(e)) throw;
        restore_policy();
        throw undone_or_left(e, "update", "");
    }
    try {
        docker_step("rename", [&] { return docker.takeover_rename(name, retained); });
    } catch (Error& e) {
        // Left at "no", the customer's container would not come back after
        // a host reboot.
        restore_policy();
        throw undone_or_left(e, "rename", "");
    }
    // Docker's own time-out applies, as for `docker stop` typed at a shell:
    // the wait covers it, so a slow container is not given up on while
    // Docker is still stopping it.
    std::string stop_timeout;
    quietly([&] {
        auto r = docker.takeover_inspect_format(retido.id, "{{.Config.StopTimeout}}");
        if (r.success()) stop_timeout = trimmed_output(r.out);
    });
    const std::chrono::milliseconds wait = stop_wait(stop_timeout, stop_margin);
    try {
        docker_step("stop", [&] { return docker.takeover_stop(retained, wait); });
    } catch (Error& e) {
        quietly([&] { docker_step("rename (desfazendo)", [&] { return docker.takeover_rename(retained, name); }); });
        restore_policy();
        // A stop Docker refused may still have stopped it on the way.
        if (!docker::is_no_answer(e) && retido.running_original)
            quietly([&] {
                auto back = inspect_container_state(docker, name);
                if (back && back->id == retido.id && !back->running)
                    docker_step("start (desfazendo)", [&] { return docker.takeover_start(name); });
            });
        throw undone_or_left(e, "stop", "stop falhou; retenção desfeita",
                             fmt::format(" em {:.1f} s", std::chrono::duration<double>(wait).count()));
    }
}

Retido retain_old_container(docker::Runtime& docker, const std::string& name, const std::string& authorized_id,
                            const std::string& retido_em, std::chrono::milliseconds stop_margin) {
    Retido retido = prepare_retention(docker, name, authorized_id, retido_em);
    retain(docker, retido, stop_margin);
    return retido;
}

void revert_retention(docker::Runtime& docker, const Retido& retido, const std::optional<std::string>& successor,
                      RevertProgress* done) {
    RevertProgress ignored;
    RevertProgress& progress = done ? *done : ignored;
    if (successor) {
        docker_step("rm do sucessor", [&] { return docker.takeover_remove(*successor); });
        progress.successor_removed = true;
    }
    if (auto held = inspect_container_state(docker, retido.nome_retido)) {
        if (held->id != retido.id)
            throw Error(fmt::format("`{}` hoje é {}, o registro aponta para {}", retido.nome_retido, held->id,
                                    retido.id));
        docker_step("rename de volta",
                    [&] { return docker.takeover_rename(retido.nome_retido, retido.nome_original); });
        progress.renamed_back = true;
    } else {
        // Never renamed, or renamed back by a reversal that did not finish:
        // only the recorded container under its own name is carried on.
        auto back = inspect_container_state(docker, retido.nome_original);
        if (!back || back->id != retido.id)
            throw Error(fmt::format("`{}` não está mais no host", retido.nome_retido));
    }
    if (retido.running_original) {
        docker_step("start", [&] { return docker.takeover_start(retido.nome_original); });
        progress.started = true;
    }
    docker_step("update restaurando a política", [&] {
        return docker.takeover_update_restart(retido.nome_original, retido.restart_policy_original);
    });
}

std::vector<std::string> manual_revert_steps(const Retido& retido, const std::optional<std::string>& successor,
                                             bool renamed, bool started) {
    std::vector<std::string> steps;
    if (successor) steps.push_back(fmt::format("docker rm -f {}", *successor));
    if (renamed) steps.push_back(fmt::format("docker rename {} {}", retido.nome_retido, retido.nome_original));
    steps.push_back(fmt::format("docker update --restart={} {}", retido.restart_policy_original, retido.nome_original));
    if (retido.running_original && !started) steps.push_back(fmt::format("docker start {}", retido.nome_original));
    return steps;
}

// A step already carried out is not handed to the operator again: a second
// `rm -f` or `rename` of it would only fail, and stop a script of the steps
// before it reaches the ones that are left.
std::vector<std::string> remaining_revert_steps(const Retido& retido, const std::optional<std::string>& successor,
                                                bool renamed, const RevertProgress& done) {
    return manual_revert_steps(retido, done.successor_removed ? std::nullopt : successor,
                               renamed && !done.renamed_back, done.started);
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
    const std::string text = with_context("serializando registro de retenção",
                                          [&] { return records::to_json(retido, records::JsonLayout::pretty); });
    try {
        write_file_atomic(path, text, 0600);
    } catch (const Error& e) {
        // Named by the step that failed. Where the step's words name the
        // file, the system's words follow alone; the write and the fsync
        // keep the file (the temporary's unpredictable name) in theirs.
        const FileFailure* failed = e.payload<FileFailure>();
        if (!failed) throw Error(e).context("escrevendo registro de retenção");
        switch (failed->step) {
            case FileStep::create_temp:
                throw Error(failed->cause).context(fmt::format("abrindo tmp {}", failed->path.string()));
            case FileStep::sync: throw Error(e).context("fsync do registro de retenção");
            case FileStep::rename:
                throw Error(failed->cause).context(
                    fmt::format("rename do registro de retenção para {}", path.string()));
            // The record is only durable once its directory entry is.
            case FileStep::sync_dir:
                throw Error(failed->cause).context(
                    fmt::format("fsync do diretório do registro de retenção {}", failed->path.string()));
            default: throw Error(e).context("escrevendo registro de retenção");
        }
    }
}

std::optional<Retido> load_retention_record(const fs::path& root, const std::string& instance_uid) {
    const fs::path path = retention_record_path(root, instance_uid);
    auto text = with_context("lendo registro de retenção",
                             [&] { return read_file_if_exists(path, max_json_text_bytes); });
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
