// Commands run inside a running container through the Engine API's exec:
// what they are given never becomes an argument of a host process.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "docker/api.hpp"
#include "docker/api_detail.hpp"
#include "docker/refusal.hpp"

namespace kl::docker::api {

namespace {

using nlohmann::ordered_json;

}  // namespace

namespace detail {

// Without a terminal the exec's output comes in frames of an 8-byte header
// (the stream, three zero bytes, the payload size big-endian) and the payload.
void demultiplex_exec_stream(const std::string& stream, ExecOutput& out) {
    std::size_t at = 0;
    while (at + 8 <= stream.size()) {
        const auto kind = static_cast<unsigned char>(stream[at]);
        std::size_t size = 0;
        for (int i = 4; i < 8; ++i) size = (size << 8) | static_cast<unsigned char>(stream[at + i]);
        at += 8;
        const std::string payload = stream.substr(at, size);
        at += payload.size();
        (kind == 2 ? out.err : out.out) += payload;
    }
}

}  // namespace detail

namespace {

// `docker exec` ended by a refusal: its exit status and standard error.
ExecOutput refused_exec(const CommandRefusal& refusal) {
    ExecOutput out;
    out.exit_code = refusal.exit_code;
    out.err = refusal.err;
    return out;
}

}  // namespace

ExecOutput exec_capture(Engine& engine, const std::string& container, const std::vector<std::string>& argv,
                        std::optional<std::chrono::milliseconds> limit, const std::map<std::string, std::string>& env) {
    // docker refuses an exec without a command before it asks the engine.
    if (argv.empty()) return refused_exec(exec_without_command());
    http::Limits limits;
    limits.total = limit;
    ordered_json create = {{"AttachStdin", false}, {"AttachStdout", true}, {"AttachStderr", true},
                           {"Tty", false},         {"Cmd", argv}};
    if (!env.empty()) {
        ordered_json pairs = ordered_json::array();
        for (const auto& [name, value] : env) pairs.push_back(name + "=" + value);
        create["Env"] = std::move(pairs);
    }
    Reply created = engine.send("POST", "/containers/" + escape(container) + "/exec", {}, create.dump(),
                                detail::request_limits());
    if (created.status < 200 || created.status > 299)
        return refused_exec(refused(DockerCommand::exec, detail::error_text(created.body)));
    const std::string id = detail::parse_json(created.body).value("Id", "");
    if (id.empty()) throw Error(daemon_says("exec created without an id"));

    const ordered_json start = {{"Detach", false}, {"Tty", false}};
    Reply started = engine.send("POST", "/exec/" + escape(id) + "/start", {}, start.dump(), limits);
    if (started.status < 200 || started.status > 299)
        return refused_exec(refused(DockerCommand::exec, detail::error_text(started.body)));
    ExecOutput out;
    detail::demultiplex_exec_stream(started.body, out);

    Reply inspected = engine.send("GET", "/exec/" + escape(id) + "/json", {}, {}, detail::request_limits());
    const auto state = detail::parse_json(inspected.body);
    const auto code = state.find("ExitCode");
    out.exit_code = code != state.end() && code->is_number_integer() ? code->get<int>() : -1;
    return out;
}

}  // namespace kl::docker::api
