#include "actions/executor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/report_text.hpp"
#include "api/client.hpp"
#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"
#include "http/transport.hpp"

namespace kl::actions {

namespace {

constinit kl::log::Logger executor_log{"kestrolane::actions::executor"};
constinit kl::log::Logger report_log{"kestrolane::api::client"};

constexpr std::chrono::seconds kDefaultLimit{60};
// A container stop or restart is given its grace time plus this much for
// Docker itself; a start and the volume inspect take a change's limit.
constexpr std::chrono::seconds kStopMargin{60};
constexpr std::chrono::hours kBackupLimit{6};

// Seconds beyond what a duration can hold are clamped: such a limit never
// passes in practice.
std::chrono::seconds seconds_of(std::uint64_t n) {
    constexpr std::uint64_t cap = 100ULL * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(n > cap ? cap : n));
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
}

ActionResult result_of(const ProcessResult& r) {
    ActionResult out;
    out.output = utf8_lossy(r.out);
    out.error_output = utf8_lossy(r.err);
    out.exit_code = r.signal != 0 ? -1 : r.exit_code;
    out.success = r.signal == 0 && r.exit_code == 0 && !r.timed_out;
    return out;
}

// The decoded text of an output's bytes is made piece by piece: each piece
// ends before the last byte that may begin a character, so that no
// character (nor an invalid sequence) is decoded apart from its own bytes.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

std::size_t whole_part(std::string_view bytes, bool at_end) {
    if (at_end) return bytes.size();
    // A sequence has at most three bytes after its first: a first byte
    // further back has ended, well-formed or not.
    for (std::size_t back = 1; back <= 4 && back <= bytes.size(); ++back)
        if ((static_cast<unsigned char>(bytes[bytes.size() - back]) & 0xC0) != 0x80) return bytes.size() - back;
    return bytes.size();
}

// Reads the file open on `fd` from its start, handing each decoded piece to
// `sink`. Throws kl::Error with the system's words.
void decode_file(int fd, const std::function<void(std::string_view)>& sink) {
    std::string pending;
    std::vector<char> buf(kPieceBytes);
    off_t offset = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw kl::Error(std::error_code(errno, std::generic_category()).message());
        }
        offset += n;
        pending.append(buf.data(), static_cast<std::size_t>(n));
        const std::size_t whole = whole_part(pending, n == 0);
        if (whole > 0) {
            const std::string piece = utf8_lossy(std::string_view(pending).substr(0, whole));
            sink(piece);
            pending.erase(0, whole);
        }
        if (n == 0) return;
    }
}

// An unlinked file for an action's standard output, in the temporary
// directory (or /tmp when that one cannot hold it).
int output_file() {
    std::vector<std::string> dirs;
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) dirs.emplace_back(tmp);
    dirs.emplace_back("/tmp");
    int cause = 0;
    for (const std::string& dir : dirs) {
        int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        cause = errno;
        std::string name = dir + "/kestrolane-action-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) {
            ::unlink(name.c_str());
            return fd;
        }
        cause = errno;
    }
    throw kl::Error(std::error_code(cause, std::generic_category()).message())
        .context("cannot create a file for the action's output");
}

// The standard output written to `fd`: held as text when it is small
// enough, else left in the file with what is shown of it.
void take_output(ActionResult& result, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int cause = errno;
        ::close(fd);
        throw kl::Error(std::error_code(cause, std::generic_category()).message());
    }
    if (static_cast<std::uint64_t>(st.st_size) <= kHeldActionOutputBytes) {
        try {
            decode_file(fd, [&](std::string_view piece) { result.output += piece; });
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        return;
    }
    auto large = std::make_shared<LargeOutput>();
    large->fd = fd;
    // The envelope keeps the last 4096 characters: four bytes each at most.
    constexpr std::size_t tail_bytes = 4 * 4096 + 4;
    decode_file(fd, [&](std::string_view piece) {
        large->text_bytes += piece.size();
        if (large->head.size() <= kReportOutputLimit) large->head.append(piece.substr(0, kReportOutputLimit + 4));
        large->tail.append(piece);
        if (large->tail.size() > 4 * tail_bytes) large->tail.erase(0, large->tail.size() - tail_bytes);
    });
    if (large->tail.size() > tail_bytes) large->tail.erase(0, large->tail.size() - tail_bytes);
    // Begin on a whole character.
    std::size_t first = 0;
    while (first < large->tail.size() && (static_cast<unsigned char>(large->tail[first]) & 0xC0) == 0x80) ++first;
    large->tail.erase(0, first);
    result.large_output = std::move(large);
}

// Runs docker to its end (or the limit), turning a failure to start, and a
// limit that passed, into `what` over the cause.
ProcessResult run_op(docker::Runtime& docker, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                     const std::string& what) {
    ProcessResult r;
    try {
        r = docker.run_command_line(args, limit);
    } catch (kl::Error& e) {
        throw std::move(e).context(what);
    }
    if (r.timed_out) throw kl::Error::with_payload("Timeout error", docker::NoAnswer{}).context(what);
    return r;
}

// The backup directory, made private to root: archives hold whole volumes.
void prepare_backup_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw kl::Error(ec.message()).context(fmt::format("Failed to create backup directory {}", dir.string()));
    if (::chmod(dir.c_str(), 0700) != 0)
        throw kl::Error(std::error_code(errno, std::generic_category()).message())
            .context(fmt::format("Failed to create backup directory {}", dir.string()));
}

// The container exactly as named (its full id) and where it mounts the named
// volume `volume`. Throws when the container or its mounts cannot be read,
// or it mounts no such volume.
struct VolumeMount {
    std::string container_id;
    std::string destination;
};
VolumeMount mounted_volume(docker::Runtime& docker, const std::string& container, const std::string& volume) {
    const docker::ContainerState state = docker.container_state(container);
    if (state.presence == docker::Presence::absent)
        throw kl::Error(fmt::format("container '{}' not found", container)).context("Failed to inspect container volumes");
    std::optional<std::vector<docker::ContainerMount>> mounts;
    if (state.presence == docker::Presence::present) mounts = docker.container_mounts(state.id);
    if (!mounts)
        throw kl::Error(fmt::format("could not read the mounts of container '{}'", container))
            .context("Failed to inspect container volumes");
    for (const docker::ContainerMount& m : *mounts)
        if (m.type == "volume" && m.source == volume && !m.destination.empty()) return {state.id, m.destination};
    throw kl::Error(fmt::format("backup_volume: container '{}' does not mount volume '{}'", container, volume));
}

ActionResult backup_volume(docker::Runtime& docker, const std::string& container, const playbook::ActionSpec& action,
                           const ExecutorOptions& options) {
    if (!action.volume) throw kl::Error("backup_volume action requires 'volume' field");
    const std::string& volume = *action.volume;
    // The name becomes a path component on the host and a -v source: a name
    // with a '/' would mount a host directory, one with a leading '-' would
    // read as an option.
    if (!is_safe_component(volume)) throw kl::Error(fmt::format("backup_volume: invalid volume name '{}'", volume));

    // Only a volume the container mounts is copied, read through its own
    // mounts: a name it does not mount (another tenant's volume, or one no
    // one has, which `docker run -v` would create) is refused.
    const VolumeMount mount = mounted_volume(docker, container, volume);

    const std::string archive = fmt::format("{}_{}.tar.gz", volume, action_timestamp());
    prepare_backup_dir(options.backup_dir);
    const std::vector<std::string> args = {"run", "--rm", "--volumes-from", mount.container_id,
                                           "-v", options.backup_dir.string() + ":/backup",
                                           "alpine", "tar", "czf", "/backup/" + archive, "-C", mount.destination, "."};
    ProcessResult r = run_op(docker, args, kBackupLimit, "Failed to backup volume");

    ActionResult out = result_of(r);
    const std::filesystem::path written = options.backup_dir / archive;
    std::error_code ec;
    if (out.success && std::filesystem::is_regular_file(written, ec)) {
        if (::chmod(written.c_str(), 0600) != 0) {
            out.success = false;
            out.error_output += fmt::format("could not restrict {} to its owner: {}\n", written.string(),
                                            std::error_code(errno, std::generic_category()).message());
        } else {
            out.output = fmt::format("Backup saved to {}", written.string());
        }
    } else {
        // No archive, no claim that one was saved.
        out.output.clear();
        if (out.success) {
            out.success = false;
            if (out.exit_code == 0) out.exit_code = 1;
            out.error_output += fmt::format("backup archive {} was not written\n", written.string());
        }
    }
    return out;
}

}  // namespace

std::chrono::seconds parse_action_timeout(std::string_view text) {
    // Unicode's white space, as a template's text may hold it around the
    // number (a no-break space), not only ASCII's.
    std::string_view t = kl::trim_unicode_whitespace(text);
    if (t.empty()) return kDefaultLimit;
    if (t.size() > 1 && t.back() == 's')
        if (auto n = unsigned_decimal(t.substr(0, t.size() - 1))) return seconds_of(*n);
    if (t.size() > 1 && t.back() == 'm')
        if (auto n = unsigned_decimal(t.substr(0, t.size() - 1)))
            return seconds_of(*n > UINT64_MAX / 60 ? UINT64_MAX : *n * 60);
    if (auto n = unsigned_decimal(t)) return seconds_of(*n);
    return kDefaultLimit;
}

std::string action_timestamp() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return std::string(buf, n);
}

std::vector<std::string> fill_command(const std::vector<std::string>& command,
                                      const std::map<std::string, std::string>& params) {
    std::vector<std::string> out;
    out.reserve(command.size());
    for (std::string arg : command) {
        for (const auto& [name, value] : params) {
            replace_all(arg, "{{params." + name + "}}", value);
            replace_all(arg, "{{" + name + "}}", value);
        }
        if (arg.find("{{timestamp}}") != std::string::npos) replace_all(arg, "{{timestamp}}", action_timestamp());
        out.push_back(std::move(arg));
    }
    return out;
}

ActionResult execute_action(docker::Runtime& docker, const std::string& container, const playbook::ActionSpec& action,
                            const std::map<std::string, std::string>& params, const ExecutorOptions& options) {
    const std::chrono::seconds limit = parse_action_timeout(action.timeout);
    if (action.type == "docker_op") return execute_docker_op(docker, container, action, limit, options);
    if (action.type != "exec") throw kl::Error(fmt::format("Unknown action type: {}", action.type));
    if (action.command.empty()) throw kl::Error(fmt::format("Action '{}' has no command defined", action.slug));

    std::vector<std::string> head{"exec"};
    if (action.user) head.insert(head.end(), {"-u", *action.user});
    if (action.working_dir) head.insert(head.end(), {"-w", *action.working_dir});
    head.push_back(container);

    // The log shows the command as declared: parameter values (which may be
    // secrets) never reach it.
    std::vector<std::string> declared = head;
    declared.insert(declared.end(), action.command.begin(), action.command.end());
    executor_log->info("Executing: docker {}", docker::joined_args(declared));

    // The standard output goes to a file, not into memory: an action may
    // print more than any answer the program holds (a dump), and the
    // terminal is shown all of it.
    docker::Runtime::ExecRun run;
    run.container = container;
    run.argv = fill_command(action.command, params);
    run.user = action.user;
    run.working_dir = action.working_dir;
    run.limit = limit;
    docker::Runtime::RunOutcome outcome;
    int fd = -1;
    try {
        fd = output_file();
        run.stdout_fd = fd;
        outcome = docker.exec_with_input(run);
    } catch (kl::Error& e) {
        if (fd >= 0) ::close(fd);
        throw std::move(e).context("Failed to run docker exec");
    }
    if (outcome.timed_out) {
        ::close(fd);
        throw kl::Error(fmt::format("Action '{}' timed out after {}s", action.slug, limit.count()));
    }
    ActionResult out;
    out.error_output = utf8_lossy(outcome.err);
    out.exit_code = outcome.exit_code.value_or(-1);
    out.success = outcome.exit_code == 0;
    try {
        take_output(out, fd);
    } catch (kl::Error& e) {
        throw std::move(e).context("Failed to run docker exec");
    }
    return out;
}

LargeOutput::~LargeOutput() {
    if (fd >= 0) ::close(fd);
}

void for_each_output_piece(const ActionResult& result, const std::function<void(std::string_view)>& sink) {
    if (!result.large_output) {
        sink(result.output);
        return;
    }
    decode_file(result.large_output->fd, sink);
}

std::string reported_output(const ActionResult& result) {
    if (!result.large_output) return truncate_output(result.output, kReportOutputLimit);
    return fmt::format("{}...\n[truncated, {} bytes total]", utf8_prefix(result.large_output->head, kReportOutputLimit),
                       result.large_output->text_bytes);
}

ActionResult execute_docker_op(docker::Runtime& docker, const std::string& container,
                               const playbook::ActionSpec& action,
                               std::chrono::seconds limit, const ExecutorOptions& options) {
    const std::string operation = action.operation.value_or("restart");
    const std::string n = std::to_string(limit.count());
    const auto stop_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit + kStopMargin);
    if (operation == "start")
        return result_of(run_op(docker, {"start", container}, docker::CallLimits::change, "Failed to start container"));
    if (operation == "stop")
        return result_of(run_op(docker, {"stop", "-t", n, container}, stop_limit, "Failed to stop container"));
    if (operation == "restart")
        return result_of(run_op(docker, {"restart", "-t", n, container}, stop_limit, "Failed to restart container"));
    if (operation == "backup_volume") return backup_volume(docker, container, action, options);
    throw kl::Error(fmt::format("Unknown docker operation: {}", operation));
}

std::string action_report_body(const ActionResult& result) {
    nlohmann::json body = nlohmann::json::object();  // std::map: keys in byte order
    body["status"] = result.success ? "completed" : "failed";
    body["exit_code"] = result.exit_code;
    body["output"] = reported_output(result);
    body["error_output"] = truncate_output(result.error_output, kReportErrorLimit);
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void report_action_result(const api::ApiClient& client, std::string_view execution_id, const ActionResult& result) {
    http::Response res;
    try {
        res = client.put_json(fmt::format("/api/v1/actions/{}", api::percent_encode(execution_id)),
                              action_report_body(result));
    } catch (kl::Error& e) {
        throw std::move(e).context("Failed to report action status");
    }
    if (!res.is_success())
        report_log->warn("Failed to report action status ({}): {}", http::status_text(res.status), res.body);
}

}  // namespace kl::actions
