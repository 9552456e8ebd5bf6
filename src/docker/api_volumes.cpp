// Pulls, volumes and throw-away containers (an upgrade's volume copy, an
// asset function's run) through the Engine API.

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "docker/api.hpp"
#include "docker/api_detail.hpp"
#include "docker/common.hpp"
#include "docker/refusal.hpp"
#include "core/json_text.hpp"

namespace kl::docker::api {

namespace {

using nlohmann::ordered_json;

bool ok(const Reply& r) { return r.status >= 200 && r.status <= 299; }

// "repo[:tag]" as the pull request's two parameters; a digest or a port in
// the registry name is not a tag.
std::pair<std::string, std::string> image_and_tag(const std::string& reference) {
    // Both searches take the last match, so "localhost:5000/app" has its colon at 9 before its
    // slash at 14 and stays whole, while "localhost:5000/app:2" has its last colon at 18 and
    // splits into "localhost:5000/app" and "2". An empty second part means no tag was written, and
    // both pull functions then send "latest".
    const auto slash = reference.rfind('/');
    const auto colon = reference.rfind(':');
    if (reference.find('@') != std::string::npos || colon == std::string::npos ||
        (slash != std::string::npos && colon < slash))
        return {reference, ""};
    return {reference.substr(0, colon), reference.substr(colon + 1)};
}

}  // namespace

// The lenient reading used by pull: a line that is not JSON comes back discarded, which is not an
// object, so it counts as no error, just as an "error" that is not a text does.
std::optional<std::string> detail::pull_line_error(std::string_view line) {
    const auto item = kl::parse_json_or_discarded(line);
    if (item.is_object() && item.contains("error") && item["error"].is_string()) return item["error"].get<std::string>();
    return std::nullopt;
}

// The strict reading used by pull_for_launch: besides an error in the stream, a line that cannot
// be read is itself worth a warning. Blank lines pass silently. Nothing is thrown for bad JSON,
// since that would end the pull over one line.
std::optional<std::string> detail::pull_line_warning(std::string_view line) {
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
    nlohmann::json item;
    try {
        item = kl::parse_json(line);
    } catch (const Error& e) {
        return fmt::format("Failed to deserialize JSON: {}", e.message());
    }
    // A line holding just [] parses, yet ends here with "invalid type: array, expected a progress
    // message".
    if (!item.is_object())
        return fmt::format("Failed to deserialize JSON: invalid type: {}, expected a progress message", item.type_name());
    // A null error counts as none. Any other value gives the same fixed words, so the engine's own
    // text does not reach the warning.
    const auto error = item.find("error");
    if (error != item.end() && !error->is_null()) return std::string("Docker stream error");
    return std::nullopt;
}

// Steps of 1000, not 1024, and four significant digits: 1500 gives "1.5kB" and 1234567 gives
// "1.235MB". Rounding comes after the unit is chosen, so 999999 reads "1000kB".
std::string detail::human_size(std::int64_t bytes) {
    static constexpr const char* units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
    double size = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The second condition keeps the index inside the table. The largest 64-bit amount stops at
    // "9.223EB", so the last unit is enough.
    while (size >= 1000.0 && unit + 1 < std::size(units)) {
        size /= 1000.0;
        ++unit;
    }
    return fmt::format("{:.4g}{}", size, units[unit]);
}

// Maps volume name to printable size. A volume without a usable name or size is left out instead
// of failing the whole report, so a name missing from the map means "size unknown", not "empty".
std::map<std::string, std::string> detail::volume_sizes_in_reply(const std::string& body) {
    const auto report = parse_json(body);
    std::map<std::string, std::string> sizes;
    const auto volumes = report.is_object() ? report.find("Volumes") : report.end();
    if (volumes == report.end() || !volumes->is_array()) return sizes;
    for (const auto& volume : *volumes) {
        if (!volume.is_object()) continue;
        const auto name = volume.find("Name");
        const auto usage = volume.find("UsageData");
        if (name == volume.end() || !name->is_string() || usage == volume.end() || !usage->is_object()) continue;
        const auto size = usage->find("Size");
        // A negative size is no measured amount; zero is one and shows as "0B".
        if (size == usage->end() || !size->is_number_integer() || size->get<std::int64_t>() < 0) continue;
        sizes[name->get<std::string>()] = human_size(size->get<std::int64_t>());
    }
    return sizes;
}

// Nothing means the engine gave no report at all; an empty map means it answered but no volume had
// a usable size.
std::optional<std::map<std::string, std::string>> volume_sizes(Engine& engine) {
    try {
        const Reply reply = engine.get_status("/system/df", detail::request_limits());
        if (!ok(reply)) return std::nullopt;
        return detail::volume_sizes_in_reply(reply.body);
    } catch (const Error&) {
        // No report (not even in time): the listing shows no sizes. The
        // engine is not taken for silent: measuring volumes is slow work.
        return std::nullopt;
    }
}

std::optional<std::string> detail::volume_create_refusal(const Reply& reply) {
    if (ok(reply)) return std::nullopt;
    return refusal_text(refused(DockerCommand::volume_create, error_text(reply.body)));
}

// Gives the container's exit code, or -1 when the reply holds none that fits an int. A refused
// wait throws instead, so it cannot be mistaken for a container that ran and failed. A StatusCode
// of 137 comes back as 137, while 4294967296, whose low 32 bits are all zero, gives -1 and not 0.
int detail::wait_exit_code(const Reply& reply) {
    if (!ok(reply)) throw Error(daemon_says(error_text(reply.body)));
    const auto state = parse_json(reply.body);
    const auto code = state.find("StatusCode");
    if (code == state.end() || !code->is_number_integer()) return -1;
    // The engine writes the code as a 64-bit number; one no int holds is
    // no exit code, and cut down to an int it could read as a success.
    if (code->is_number_unsigned())
        return code->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                   ? static_cast<int>(code->get<std::uint64_t>())
                   : -1;
    // The JSON parser holds numbers without a minus sign as unsigned, so a parsed reply gets here
    // with negative codes.
    const auto wide = code->get<std::int64_t>();
    return wide >= std::numeric_limits<int>::min() && wide <= std::numeric_limits<int>::max() ? static_cast<int>(wide)
                                                                                              : -1;
}

// Nothing on success, otherwise the reason as text. Just an engine that gives no answer is thrown
// on, so callers can tell it from an engine that answered with a failure.
std::optional<std::string> pull(Engine& engine, const std::string& reference) {
    require_name(reference, "image");
    auto [image, tag] = image_and_tag(reference);
    http::Limits limits;
    limits.head = CallLimits::pull_start;
    limits.total = CallLimits::pull;
    std::optional<std::string> stream_error;
    try {
        // The tag is spelled out because a pull without one asks the engine for the repository's
        // whole set of tags.
        engine.post_lines("/images/create", form_query({{"fromImage", image}, {"tag", tag.empty() ? "latest" : tag}}),
                          {{"X-Registry-Auth", ""}}, [&](std::string_view line) {
                              // The engine may report a failure inside the stream after it has
                              // begun with a success status, so the lines have to be read. The
                              // first error is kept; later ones do not replace it.
                              if (!stream_error) stream_error = detail::pull_line_error(line);
                          },
                          limits);
    } catch (const Error& e) {
        if (is_no_answer(e)) throw;
        return e.message();
    }
    return stream_error;
}

// The same request as pull, but failures go to `warn` and the caller carries on, unless the engine
// gave no answer. `warn` must hold a function and may be called several times, once for each bad
// line, while the stream is still being read.
void pull_for_launch(Engine& engine, const std::string& reference,
                     const std::function<void(const std::string&)>& warn) {
    require_name(reference, "image");
    auto [image, tag] = image_and_tag(reference);
    http::Limits limits;
    limits.head = CallLimits::pull_start;
    limits.total = CallLimits::pull;
    try {
        engine.post_lines("/images/create", form_query({{"fromImage", image}, {"tag", tag.empty() ? "latest" : tag}}),
                          {{"X-Registry-Auth", ""}}, [&](std::string_view line) {
                              if (auto warning = detail::pull_line_warning(line)) warn(*warning);
                          },
                          limits);
    } catch (const Error& e) {
        if (is_no_answer(e)) throw;
        warn(e.message());
    }
}

std::optional<std::string> create_volume(Engine& engine, const std::string& name) {
    require_name(name, "volume name");
    const ordered_json body = {{"Name", name}};
    return detail::volume_create_refusal(
        engine.send("POST", "/volumes/create", {}, body.dump(), detail::request_limits()));
}

// An empty text stands for "no mount point known", whether the name is unfit to ask about, the
// volume is refused or the reply lacks a text there.
std::string volume_mountpoint(Engine& engine, const std::string& name) {
    if (!is_probe_name(name)) return {};
    try {
        const Reply reply = engine.get_status("/volumes/" + escape(name), detail::request_limits());
        if (!ok(reply)) return {};
        const auto volume = detail::parse_json(reply.body);
        const auto mountpoint = volume.is_object() ? volume.find("Mountpoint") : volume.end();
        if (mountpoint == volume.end() || !mountpoint->is_string()) return {};
        return trim(mountpoint->get<std::string>());
    } catch (const Error& e) {
        if (is_no_answer(e)) throw;  // the runtime stops asking this engine
        return {};                   // could not ask: no mount point to copy from or to
    }
}

// Runs create, start, wait and logs in that order. A refused create, pull or start comes back as
// an ExecOutput; a refused wait or log request is thrown. `limit` bounds the wait alone, so the
// whole call can take longer.
ExecOutput run_throwaway(Engine& engine, const std::string& image, const std::vector<std::string>& binds,
                         const std::vector<std::string>& command, std::chrono::milliseconds limit) {
    require_name(image, "image");
    for (const auto& b : binds) require_name(b, "volume");
    // Nothing is attached because the output is fetched from the container's log after it has
    // ended.
    ordered_json body = {{"Image", image}, {"Cmd", command}, {"AttachStdout", false}, {"AttachStderr", false}};
    body["HostConfig"] = ordered_json{{"Binds", binds}};
    // The engine refusing a step ends the run as `docker run` ends it then,
    // its exit status and standard error. The caller reads it as any other
    // failed run, whichever back-end asked.
    const auto ended = [](const CommandRefusal& refusal) {
        ExecOutput out;
        out.exit_code = refusal.exit_code;
        out.err = refusal.err;
        return out;
    };
    Reply created = engine.send("POST", "/containers/create", {}, body.dump(), detail::request_limits());
    // The status alone does not decide: the message must also start with "No such image", so a 404
    // with other words is reported as it is. Creation is tried once more after the pull, and a
    // second refusal falls through to the check below.
    if (created.status == 404 && detail::error_text(created.body).rfind("No such image", 0) == 0) {
        // An image the engine does not hold is pulled first, as `docker run`
        // does.
        if (auto pull_error = pull(engine, image)) return ended(refused_pull_for(DockerCommand::run, image, *pull_error));
        created = engine.send("POST", "/containers/create", {}, body.dump(), detail::request_limits());
    }
    if (!ok(created)) return ended(refused(DockerCommand::run, detail::error_text(created.body)));
    const std::string id = detail::parse_json(created.body).value("Id", "");
    // Without an id the later request paths would name no container.
    if (id.empty()) throw Error(daemon_says("container created without an id"));

    // The container goes whatever happens from here on, like `run --rm`.
    struct Remove {
        // References, so the guard must die before what they name: `id` is declared earlier in the
        // function and is therefore destroyed later.
        Engine& engine;
        const std::string& id;
        ~Remove() {
            try {
                // Forced, because the container may still be running, for instance when the wait
                // ran out of time. An Error is swallowed since one leaving a destructor would end
                // the program.
                engine.send("DELETE", "/containers/" + escape(id), "force=true&v=false", {}, detail::request_limits());
            } catch (const Error&) {
                // The engine stopped answering: nothing more to do here.
            }
        }
    } remove{engine, id};

    Reply started = engine.send("POST", "/containers/" + escape(id) + "/start", {}, {}, detail::request_limits());
    if (!ok(started)) return ended(refused(DockerCommand::run_start, detail::error_text(started.body)));
    http::Limits wait_limits;
    wait_limits.total = limit;
    ExecOutput out;
    out.exit_code = detail::wait_exit_code(engine.send("POST", "/containers/" + escape(id) + "/wait", {}, {}, wait_limits));
    // What it printed, both streams, before the container goes.
    http::Limits log_limits;
    log_limits.total = CallLimits::logs;
    Reply logs = engine.get("/containers/" + escape(id) + "/logs", "stdout=true&stderr=true", log_limits);
    if (!ok(logs)) throw Error(daemon_says(detail::error_text(logs.body)));
    // The container was created without a terminal, so the log carries both streams interleaved in
    // frames that must be split.
    detail::demultiplex_exec_stream(logs.body, out);
    return out;
}

}  // namespace kl::docker::api
