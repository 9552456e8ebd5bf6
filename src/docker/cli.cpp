#include "docker/cli.hpp"

#include <fmt/core.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <filesystem>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"
#include "http/transport.hpp"
#include "docker/common.hpp"
#include "docker/docker.hpp"
#include "docker/identity.hpp"
#include "docker/refusal.hpp"
#include "core/json_text.hpp"

namespace kl::docker::cli {

namespace fs = std::filesystem;

namespace {

bool is_plain_word(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!(std::isalnum(c) || std::string_view("_./:=@%+,-").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    }
    return true;
}

std::string first_line_of(const std::string& text) { return trim(text.substr(0, text.find('\n'))); }

// Whether `name` is listed by `docker ps --filter name=<exactly name>
// --format {{.Names}}`: one line per container, several names of one
// container separated by ",". Docker lists only a container of that name, so
// an empty listing is its word that there is none; lines none of which holds
// the name are no listing of Docker's (a docker program answering something
// else), which cannot tell either way: it throws.
bool listed_exactly(const std::string& output, const std::string& name) {
    bool listed = false;
    bool lines = false;
    std::size_t pos = 0;
    while (pos < output.size()) {
        auto line_end = output.find('\n', pos);
        if (line_end == std::string::npos) line_end = output.size();
        const std::string_view line = std::string_view(output).substr(pos, line_end - pos);
        pos = line_end + 1;
        if (trim(line).empty()) continue;
        lines = true;
        for (std::size_t at = 0; at <= line.size() && !listed;) {
            auto comma = line.find(',', at);
            if (comma == std::string_view::npos) comma = line.size();
            listed = trim(line.substr(at, comma - at)) == name;
            at = comma + 1;
        }
    }
    if (lines && !listed) throw Error(fmt::format("listagem ilegível: {}", kl::terminal_safe(trim(output.substr(0, 200)))));
    return listed;
}

}  // namespace

kl::ProcessResult run_captured(kl::ProcessSpec spec) {
    spec.max_output_bytes = http::kHeldBodyBound;
    try {
        return kl::run_process(spec);
    } catch (const Error& e) {
        if (!e.payload<kl::OutputTooLarge>()) throw;
        // Named as the operator would run it; the rest of the line may carry
        // what the caller keeps out of messages.
        std::string shown = spec.argv.empty() ? std::string() : spec.argv.front();
        if (spec.argv.size() > 1) shown += " " + spec.argv[1];
        throw Error::with_payload(fmt::format("the output of {} is larger than the {} it may hold; it was cut there",
                                              terminal_safe(shown), size_text(http::kHeldBodyBound)),
                                  http::Failure::too_large);
    }
}

kl::ProcessResult run_docker(const std::vector<std::string>& args, std::optional<std::chrono::milliseconds> limit,
                             std::optional<std::string> input, const std::map<std::string, std::string>& env) {
    auto r = run_command_line(args, limit, std::move(input), env);
    // In the engine's words for a request that runs out of time: one text
    // on both back-ends, under the step's own.
    if (r.timed_out && limit) throw Error::with_payload("Timeout error", NoAnswer{});
    return r;
}

std::string shell_join(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        if (is_plain_word(a)) {
            out += a;
            continue;
        }
        out += '\'';
        for (char c : a) {
            if (c == '\'')
                out += "'\\''";
            else
                out += c;
        }
        out += '\'';
    }
    return out;
}

std::string port_text(const PortMapping& p) {
    std::string text = p.bind ? fmt::format("{}:{}:{}", *p.bind, p.host_port, p.container_port)
                              : fmt::format("{}:{}", p.host_port, p.container_port);
    if (!p.protocol.empty() && p.protocol != "tcp") text += "/" + p.protocol;
    return text;
}

std::vector<std::string> health_args(const LaunchHealthcheck& h) {
    const auto& test = h.test;
    std::vector<std::string> out;
    if (!test.empty() && test.front() == "NONE") return {"--no-healthcheck"};
    if (!test.empty() && test.front() == "CMD-SHELL") {
        // The command line takes the shell form itself: the command, not the word.
        std::vector<std::string> rest(test.begin() + 1, test.end());
        out = {"--health-cmd", joined_args(rest)};
    } else if (!test.empty() && test.front() == "CMD") {
        std::vector<std::string> rest(test.begin() + 1, test.end());
        out = {"--health-cmd", shell_join(rest)};
    } else if (!test.empty() && !test.front().empty()) {
        throw Error(fmt::format("unsupported health check test form `{}` (expected NONE, CMD or CMD-SHELL)",
                                test.front()));
    }
    // An empty test (or "") keeps the image's own check with these timings.
    out.insert(out.end(), {"--health-interval", fmt::format("{}s", h.interval_secs), "--health-timeout",
                           fmt::format("{}s", h.timeout_secs), "--health-retries", std::to_string(h.retries),
                           "--health-start-period", fmt::format("{}s", h.start_period_secs)});
    return out;
}

namespace {

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

}  // namespace

std::optional<std::string> env_file_line_refusal(const std::string& key, const std::string& value) {
    const std::string shown = kl::terminal_safe(key);
    // Docker drops white space of any script from the start of a line, so
    // the name would lose it.
    if (key.empty() || key.front() == '#' || key.find_first_of("= \t\n\r\v\f") != std::string::npos ||
        key.find('\0') != std::string::npos || kl::is_unicode_whitespace(kl::decode_utf8_char(key, 0).code_point))
        return fmt::format("invalid environment variable name `{}`", shown);
    if (value.find_first_of("\n\r") != std::string::npos || value.find('\0') != std::string::npos)
        return fmt::format(
            "the value of environment variable `{}` holds a line break or NUL, which the docker command line "
            "cannot pass",
            shown);
    // Docker reads the file a line at a time, up to 64 KiB less one.
    if (key.size() + 1 + value.size() >= 64 * 1024)
        return fmt::format("environment variable `{}` is {} bytes long with its name, more than the docker "
                           "command line takes as one line ({})",
                           shown, key.size() + 1 + value.size(), 64 * 1024 - 1);
    return std::nullopt;
}

std::string env_file_text(const KeyValueList& env) {
    std::string text;
    // Docker drops a byte order mark from the start of the file: a first
    // name beginning with one keeps it behind an empty line, which docker
    // skips.
    if (!env.empty() && env.front().first.starts_with(kByteOrderMark)) text += "\n";
    for (const auto& [key, value] : env) {
        if (auto refusal = env_file_line_refusal(key, value)) throw Error(std::move(*refusal));
        text += key + "=" + value + "\n";
    }
    return text;
}

void remove_after_failed_launch(const std::string& id) {
    auto r = run_docker({"rm", "-f", "-v", "--", id}, CallLimits::change);
    if (!r.success()) throw Error(trim(decode_utf8(r.err)));
}

std::string version() {
    auto r = with_context("Failed to run docker version",
                          [&] { return run_docker({"version", "--format", "{{.Server.Version}}"}, CallLimits::query); });
    if (!r.success()) {
        std::string err = trim(decode_utf8(r.err));
        if (err.empty()) throw Error("docker version failed");
        throw Error(first_line_of(err)).context("docker version failed");
    }
    return trim(decode_utf8(r.out));
}

std::optional<std::pair<std::string, std::string>> api_versions() {
    auto r = with_context("Failed to run docker version", [&] {
        return run_docker({"version", "--format", "{{.Client.APIVersion}} {{.Client.DefaultAPIVersion}}"},
                          CallLimits::query);
    });
    if (!r.success()) return std::nullopt;
    const std::string out = trim(decode_utf8(r.out));
    const auto space = out.find(' ');
    if (space == std::string::npos || out.find(' ', space + 1) != std::string::npos) return std::nullopt;
    return std::pair{out.substr(0, space), out.substr(space + 1)};
}

std::string client_version_in(std::string_view output) {
    std::string text(output.substr(0, output.find(',')));
    static constexpr std::string_view kWords = "Docker version ";
    for (auto at = text.find(kWords); at != std::string::npos; at = text.find(kWords, at))
        text.erase(at, kWords.size());
    return trim(text);
}

std::string client_version() {
    auto r = invoking("Failed to run docker --version", "docker --version failed",
                      [&] { return run_docker({"--version"}, CallLimits::query); });
    if (!r.success()) throw Error("docker --version failed");
    return client_version_in(decode_utf8(r.out));
}

bool container_exists(const std::string& name) {
    require_name(name, "container name");
    // The engine reads the filter as a regular expression: every character
    // is escaped, and the listed names are compared exactly all the same.
    std::string re = "^/?";
    for (unsigned char ch : name) {
        if (!std::isalnum(ch) && ch < 0x80) re += '\\';
        re += static_cast<char>(ch);
    }
    re += "$";
    auto r = with_context("Failed to check container", [&] {
        return run_docker({"ps", "-a", "--no-trunc", "--filter", "name=" + re, "--format", "{{.Names}}"},
                          CallLimits::query);
    });
    if (!r.success()) throw Error(fmt::format("docker ps failed: {}", decode_utf8(r.err)));
    return listed_exactly(decode_utf8(r.out), name);
}

void remove(const std::string& name) { remove(name, name); }

void remove(const std::string& target, const std::string& name) {
    require_name(target, "container name");
    try {
        run_docker({"stop", "-t", "10", "--", target}, CallLimits::change);
    } catch (const Error&) {
        // The forced removal below reports whatever is wrong.
    }
    auto r = with_context("Failed to remove container",
                          [&] { return run_docker({"rm", "-f", "--", target}, CallLimits::change); });
    if (!r.success()) throw Error(fmt::format("docker rm failed: {}", decode_utf8(r.err)));
    // Newer clients exit 0 after "No such container" under -f: nothing was
    // removed, so nothing is told, as the Engine API's 404 tells nothing.
    if (says_not_found(r.err)) return;
    log_for(kCliTarget).info("Container removed: {}", name);
}

namespace {

// An inspect run: its result, or nullopt when docker cannot be started. One
// that does not finish in time throws (NoAnswer) for the runtime to stop asking.
std::optional<kl::ProcessResult> inspect(std::vector<std::string> args) {
    try {
        return run_docker(args, CallLimits::query);
    } catch (const Error& e) {
        if (is_no_answer(e)) throw;
        return std::nullopt;
    }
}

Presence presence_of(const std::optional<kl::ProcessResult>& r) {
    if (!r) return Presence::unknown;
    if (r->success()) return Presence::present;
    if (says_not_found(r->err)) return Presence::absent;
    return Presence::unknown;
}

}  // namespace

ContainerState container_state(const std::string& name) {
    if (!is_probe_name(name)) return {};
    // "--" keeps a name read from a file from being taken as an option.
    // `.ID` is the field of docker's typed inspect result; `.Id` would make
    // docker fall back to the raw document, in which a container without a
    // health check has no `Health` to test.
    auto r = inspect({"inspect", "--type", "container", "--format",
                      "{{.State.Status}}\t{{if .State.Health}}{{.State.Health.Status}}{{end}}\t{{.ID}}\t"
                      "{{.State.Running}}",
                      "--", name});
    ContainerState state;
    state.presence = presence_of(r);
    if (state.presence == Presence::present) {
        std::string_view rest = r->out;
        std::string* fields[] = {&state.status, &state.health, &state.id};
        for (std::string* field : fields) {
            const auto tab = rest.find('\t');
            *field = trim(rest.substr(0, tab));
            rest = tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1);
        }
        state.running = trim(rest) == "true";
    }
    return state;
}

namespace {

constexpr std::string_view kSummaryTemplate =
    "{{.Id}}|{{.State.Running}}|{{.State.ExitCode}}|{{.RestartCount}}|{{.State.OOMKilled}}|{{.Image}}|"
    "{{json .Config.Labels}}";

// A signed decimal: an optional sign and digits, nothing else.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        magnitude = magnitude * 10 + d;
    }
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > limit + 1) return std::nullopt;
        return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > limit) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::vector<std::string> summary_inspect_args(const std::string& target) {
    return {"inspect", "-f", std::string(kSummaryTemplate), target};
}

ContainerSummary parse_summary_line(std::string_view output) {
    // White space as Unicode has it, like every text this inspect reads.
    const std::string text(kl::trim_unicode_whitespace(output));
    std::vector<std::string_view> fields;
    std::string_view rest = text;
    while (fields.size() < 6) {
        const auto bar = rest.find('|');
        if (bar == std::string_view::npos) break;
        fields.push_back(rest.substr(0, bar));
        rest.remove_prefix(bar + 1);
    }
    // The labels are the whole rest, "|" included: a label value may hold one.
    fields.push_back(rest);
    const auto unreadable = [&] { return Error(fmt::format("inspect ilegível: {}", text)); };
    if (fields.size() < 6) throw unreadable();
    const std::string_view labels = fields.size() == 7 ? fields[6] : std::string_view("{}");

    ContainerSummary summary;
    summary.id = std::string(fields[0]);
    summary.running = fields[1] == "true";
    summary.exit_code = signed_decimal(fields[2]).value_or(-1);
    const auto restarts = signed_decimal(fields[3]);
    if (!restarts) throw unreadable();
    summary.restart_count = *restarts;
    summary.oom_killed = fields[4] == "true";
    summary.image = std::string(fields[5]);
    const auto parsed = kl::parse_json_or_discarded(labels);
    if (parsed.is_object() && std::all_of(parsed.begin(), parsed.end(), [](const auto& v) { return v.is_string(); }))
        for (const auto& [key, value] : parsed.items()) summary.labels.emplace(key, value.template get<std::string>());
    return summary;
}

namespace {

// One run of `args`, inspecting `target`: its output, or nothing when
// Docker says no container is `target` (with `exact`, also when only several
// ids begin with it: no container has it as its name). Docker that cannot be
// started throws "executando docker inspect -f <template> <target>" over the
// cause: the inspect as operators know it, whatever resolves it exactly;
// another refusal throws "docker inspect <target>: <error output>".
std::optional<std::string> summary_run(const std::vector<std::string>& args, const std::string& target, bool exact) {
    kl::ProcessResult r;
    try {
        r = run_docker(args, CallLimits::query);
    } catch (Error& e) {
        if (is_no_answer(e)) throw;
        throw e.context(fmt::format("executando docker inspect -f {} {}", kSummaryTemplate, target));
    }
    if (!r.success()) {
        const std::string err(kl::trim_unicode_whitespace(decode_utf8(r.err)));
        std::string lower = err;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower.find("no such object") != std::string::npos || lower.find("no such container") != std::string::npos ||
            (exact && says_no_exact_container(err)))
            return std::nullopt;
        throw Error(fmt::format("docker inspect {}: {}", target, err));
    }
    return decode_utf8(r.out);
}

}  // namespace

std::optional<ContainerSummary> inspect_summary(const std::string& target) {
    auto out = summary_run(summary_inspect_args(target), target, false);
    if (!out) return std::nullopt;
    return parse_summary_line(*out);
}

std::vector<std::string> exact_summary_inspect_args(const std::string& target) {
    return {"inspect", "--type", "container", "--format", "{{.Name}}\t" + std::string(kSummaryTemplate), "--", target};
}

std::optional<ContainerSummary> inspect_summary_exactly(const std::string& target) {
    auto out = summary_run(exact_summary_inspect_args(target), target, true);
    if (!out) return std::nullopt;
    const std::string text(kl::trim_unicode_whitespace(*out));
    const auto tab = text.find('\t');
    if (tab == std::string::npos) throw Error(fmt::format("inspect ilegível: {}", text));
    ContainerSummary summary = parse_summary_line(std::string_view(text).substr(tab + 1));
    // Docker reads a name it does not know as an id prefix: only the
    // container that has `target` as its full id or its name is it.
    if (!is_exactly(target, summary.id, std::string_view(text).substr(0, tab))) return std::nullopt;
    return summary;
}

namespace {

std::string string_member(const nlohmann::json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void list_running_with_label(const std::string& label, const std::function<void(const ListedContainer&)>& visit) {
    kl::ProcessResult r;
    try {
        r = run_docker({"ps", "--filter", "label=" + label, "--format", "{{json .}}"}, CallLimits::query);
    } catch (const Error& e) {
        // A silent engine reads as it does on the Engine API: the listing
        // step over "Timeout error".
        if (is_no_answer(e)) throw Error(e).context("Failed to list containers");
        throw Error(fmt::format("spawn failed: {}", e.message()));
    }
    if (!r.success()) throw Error(decode_utf8(r.err));
    const std::string out = decode_utf8(r.out);
    std::size_t line_no = 0;
    for (std::size_t pos = 0; pos < out.size();) {
        auto end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string line = trim(std::string_view(out).substr(pos, end - pos));
        pos = end + 1;
        ++line_no;
        if (line.empty()) continue;
        nlohmann::json row;
        try {
            row = kl::parse_json(line);
        } catch (const Error& e) {
            throw Error::with_payload(fmt::format("line {}: {}", line_no, e.message()), ListingLineError{line_no});
        }
        ListedContainer container;
        if (row.is_object()) {
            container.id = string_member(row, "ID");
            const std::string names = string_member(row, "Names");
            container.name = std::string(kl::trim_unicode_whitespace(std::string_view(names).substr(0, names.find(','))));
            container.label_text = string_member(row, "Labels");
            container.labels = parse_label_list(container.label_text);
        }
        visit(container);
    }
}

Presence presence(api::ObjectKind kind, const std::string& name) {
    if (!is_probe_name(name)) return Presence::unknown;
    const char* object = kind == api::ObjectKind::volume ? "volume" : kind == api::ObjectKind::image ? "image" : "network";
    return presence_of(inspect({object, "inspect", "--", name}));
}


std::string inspect_format(const std::string& container, const std::string& format) {
    if (!is_probe_name(container)) return {};
    return trim(decode_utf8(run_docker({"inspect", "--format", format, "--", container}, CallLimits::query).out));
}

ContainerLogStreams container_log_streams(const std::string& name, std::uint64_t lines) {
    require_name(name, "container name");
    auto r = run_docker({"logs", "--tail", std::to_string(lines), "--", name}, CallLimits::logs);
    return {decode_utf8(r.out), decode_utf8(r.err)};
}

std::string container_logs(const std::string& name, std::uint64_t lines) {
    auto [out, err] = container_log_streams(name, lines);
    if (!out.empty() && !err.empty()) return out + "\n" + err;
    if (!out.empty()) return out;
    if (!err.empty()) return err;
    return "No logs available";
}

}  // namespace kl::docker::cli
