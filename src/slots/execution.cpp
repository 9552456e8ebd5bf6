#include "slots/execution.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"
#include "slots/slots.hpp"

namespace kl::slots {

namespace {

[[noreturn]] void refuse_execution(const char* codigo, std::string mensagem) {
    throw SlotFailure(codigo, std::move(mensagem));
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// The save file, created below the data root without following any link
// the container could have planted on the way: each directory is opened
// with O_NOFOLLOW, the file created with O_EXCL|O_NOFOLLOW and mode 0600.
struct SaveFile {
    UniqueFd dir;
    UniqueFd file;
    std::string name;
};

bool is_link_at(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The directory a save path names for its file, as a path parser gives
// it: the text before the last component, without trailing slashes or ".".
std::string parent_text(std::string path) {
    const auto trim_end = [&] {
        for (;;) {
            if (path.size() > 1 && path.back() == '/') {
                path.pop_back();
            } else if (path.size() > 2 && path.ends_with("/.")) {
                path.pop_back();
            } else {
                return;
            }
        }
    };
    trim_end();
    const auto slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : std::max<std::size_t>(slash, 1));
    trim_end();
    return path;
}

SaveFile create_save_file(const std::filesystem::path& root, const std::vector<std::string>& parts,
                          const std::string& path) {
    const auto via_link = [&] {
        refuse_execution("forma_invalida", fmt::format("`output.save_to` passa por link simbólico: `{}`", path));
    };
    // The root is the host's own (a link there is the administrator's
    // choice); everything below it may be reached from inside a container.
    // Whichever ancestor fails, the directory named is the file's own.
    const auto directory_failed = [&] { refuse_execution("execucao", fmt::format("criando {}", parent_text(path))); };
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) directory_failed();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (::mkdirat(dir.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) directory_failed();
        UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            if (is_link_at(dir.get(), parts[i])) via_link();
            directory_failed();
        }
        dir = std::move(next);
    }
    const std::string& name = parts.back();
    UniqueFd file(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        if (is_link_at(dir.get(), name)) via_link();
        refuse_execution("execucao", fmt::format("criando {}", path));
    }
    ::fchmod(file.get(), 0600);  // whatever the umask; a failure is ignored
    return {std::move(dir), std::move(file), name};
}

// A failed run's output is shown within the default output limit; the head
// read back reaches well past it, so that the secrets hidden before the cut
// are found whole. The rest of the file (the command in the container
// decides its size) is never held.
constexpr std::size_t kReadBackMaxBytes = std::size_t{1} << 20;

// The head of the file the failed run wrote. A file that cannot be read
// gives nothing: a read that fails half-way must not pass its part for the
// whole output.
std::string read_back(int fd) {
    std::string out;
    char buf[65536];
    while (out.size() < kReadBackMaxBytes) {
        const std::size_t want = std::min(sizeof buf, kReadBackMaxBytes - out.size());
        const auto n = ::pread(fd, buf, want, static_cast<off_t>(out.size()));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The head read back ends at the bound while the file goes on: a secret
// the bound cuts in two is not found whole by the masking, and its first
// part would show. What ends the head as the beginning of a secret (or of
// its base64 form, which is masked too) is left out.
void drop_cut_secret(std::string& head, const SecretTexts& secrets) {
    std::size_t cut = 0;
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        for (const std::string& needle : {secret, kl::base64_encode(secret)}) {
            for (std::size_t n = std::min(needle.size() - 1, head.size()); n > cut; --n) {
                if (head.compare(head.size() - n, n, needle, 0, n) == 0) {
                    cut = n;
                    break;
                }
            }
        }
    }
    head.resize(head.size() - cut);
}

docker::Runtime::ExecRun exec_request(const SlotExecution& run) {
    docker::Runtime::ExecRun r;
    r.container = run.container;
    r.argv = run.invocation.argv;
    r.input = run.invocation.stdin;
    r.user = run.user;
    r.working_dir = run.working_dir;
    r.limit = std::chrono::seconds(static_cast<std::int64_t>(run.limit_secs));
    return r;
}

// A Docker that does not answer holds `docker exec` until its deadline:
// the run ends as one that ran past it, when the deadline comes.
docker::Runtime::RunOutcome unanswered_until(std::chrono::steady_clock::time_point deadline) {
    std::this_thread::sleep_until(deadline);
    docker::Runtime::RunOutcome outcome;
    outcome.timed_out = true;
    return outcome;
}

docker::Runtime::RunOutcome start(docker::Runtime& docker, const docker::Runtime::ExecRun& r) {
    const auto deadline = std::chrono::steady_clock::now() + r.limit;
    try {
        return docker.exec_with_input(r);
    } catch (const Error& e) {
        if (docker::is_no_answer(e)) return unanswered_until(deadline);
        refuse_execution("execucao", "não consegui executar `docker`");
    }
}

SlotOutput save_mode(docker::Runtime& docker, const SlotExecution& run, const std::string& save_to) {
    const std::time_t t = std::chrono::system_clock::to_time_t(run.now);
    std::string path = save_to;
    replace_all(path, "${instance.uid}", run.uid);
    replace_all(path, "${timestamp}", fmt::format("{:%Y%m%d_%H%M%S}", fmt::gmtime(t)));
    if (path.find("${") != std::string::npos || path.find("{{") != std::string::npos)
        refuse_execution("forma_invalida",
               fmt::format("`output.save_to` com marcador desconhecido: `{}` (só `${{instance.uid}}` e `${{timestamp}}`)",
                           save_to));

    // Components as a path parser sees them: repeated slashes collapse, a
    // "." after the first is dropped.
    std::vector<std::string> components;
    bool first = true;
    bool absolute = !path.empty() && path.front() == '/';
    for (std::size_t at = 0; at <= path.size();) {
        auto slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(at, slash - at);
        at = slash + 1;
        if (part.empty()) continue;
        if (part == ".." || (part == "." && first && !absolute))
            refuse_execution("forma_invalida", fmt::format("`output.save_to` com `..`/`.`: `{}`", path));
        first = false;
        if (part != ".") components.push_back(std::move(part));
    }

    const std::string root = run.save_root.string();
    const std::string apps = fmt::format("{}/apps/{}/", root, run.uid);
    const std::string assets = fmt::format("{}/assets/{}/{}/", root, run.species, run.uid);
    const auto under = [&](const std::string& prefix) {
        return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
    };
    const bool species_ok = kl::is_safe_component(run.species);
    if (!kl::is_safe_component(run.uid) || !(under(apps) || (species_ok && under(assets))))
        refuse_execution("forma_invalida",
               fmt::format("`output.save_to` fora do diretório da instância ({} ou {}): `{}`", apps, assets, path));

    // The components below the root: the prefix guarantees the path starts
    // with the root's own ones.
    std::vector<std::string> root_parts;
    for (const auto& p : run.save_root) {
        if (p != "/" && !p.empty() && p != ".") root_parts.push_back(p.string());
    }
    std::vector<std::string> below(components.begin() + static_cast<std::ptrdiff_t>(root_parts.size()),
                                   components.end());
    SaveFile file = create_save_file(run.save_root, below, path);

    auto request = exec_request(run);
    request.stdout_fd = file.file.get();
    docker::Runtime::RunOutcome outcome;
    try {
        outcome = start(docker, request);
    } catch (const SlotFailure&) {
        // Nothing ran: the file made for its output goes.
        ::unlinkat(file.dir.get(), file.name.c_str(), 0);
        throw;
    }

    RawOutput raw;
    raw.exit_code = outcome.exit_code;
    raw.timed_out = outcome.timed_out;
    raw.err = outcome.timed_out
                  ? fmt::format("comando excedeu o prazo de {}s; o arquivo pode estar incompleto", run.limit_secs)
                  : kl::utf8_lossy(outcome.err);
    struct stat st {};
    const std::uint64_t size = ::fstat(file.file.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const bool ok = raw.exit_code && *raw.exit_code == 0;
    if (!ok) {
        std::string head = read_back(file.file.get());
        if (size > head.size()) drop_cut_secret(head, run.secrets);
        raw.out = kl::utf8_lossy(head);
        ::unlinkat(file.dir.get(), file.name.c_str(), 0);
    }
    SlotOutput shaped = render_slot_output(raw, nullptr, run.values, run.secrets);
    if (ok) {
        shaped.modo = "message";
        shaped.saida = fmt::format("salvo em {} ({} bytes)", path, size);
        shaped.arquivo = path;
    }
    return shaped;
}

}  // namespace

SlotOutput execute_slot(docker::Runtime& docker, const SlotExecution& run) {
    const auto* spec = run.action && run.action->output ? &*run.action->output : nullptr;
    if (spec && spec->save_to) return save_mode(docker, run, *spec->save_to);

    auto outcome = start(docker, exec_request(run));
    RawOutput raw;
    if (outcome.timed_out) {
        raw.err = fmt::format(
            "comando excedeu o prazo de {}s; o `docker exec` foi interrompido, mas o processo no container pode ter "
            "continuado",
            run.limit_secs);
        raw.timed_out = true;
    } else {
        raw.out = kl::utf8_lossy(outcome.out);
        raw.err = kl::utf8_lossy(outcome.err);
        raw.exit_code = outcome.exit_code;
    }
    return render_slot_output(raw, spec, run.values, run.secrets);
}

RawOutput run_slot_docker_operation(docker::Runtime& docker, std::uint64_t limit_secs, const std::string& container,
                                    const std::string& operation) {
    if (!find_platform_command(operation))
        throw Error(fmt::format("operação docker `{}` não suportada", operation));
    const auto limit = std::chrono::seconds(static_cast<std::int64_t>(limit_secs));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    docker::Runtime::RunOutcome outcome;
    try {
        outcome = docker.container_operation(operation, container, limit);
    } catch (Error& e) {
        if (!docker::is_no_answer(e)) throw std::move(e).context("não consegui executar `docker`");
        outcome = unanswered_until(deadline);
    }
    RawOutput raw;
    if (outcome.timed_out) {
        raw.err = "prazo excedido";
        raw.timed_out = true;
        return raw;
    }
    raw.out = kl::utf8_lossy(outcome.out);
    raw.err = kl::utf8_lossy(outcome.err);
    raw.exit_code = outcome.exit_code;
    return raw;
}

}  // namespace kl::slots
