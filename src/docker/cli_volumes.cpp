// Pulls, volumes and throw-away containers of an upgrade on the docker
// command line.

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/text_lines.hpp"
#include "docker/cli.hpp"
#include "docker/cli_host_listings.hpp"
#include "docker/common.hpp"

namespace kl::docker::cli {

namespace {

std::optional<std::string> volume_refusal(const kl::ProcessResult& r) {
    if (r.success()) return std::nullopt;
    std::string text = trim(decode_utf8(r.err));
    if (r.timed_out) return text.empty() ? std::string("timed out") : text;
    return text;
}

}  // namespace

std::map<std::string, std::string> parse_volume_sizes(std::string_view report) {
    std::map<std::string, std::string> sizes;
    for (const auto& line : split_lines(report)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string name = trim(std::string_view(line).substr(0, tab));
        std::string size = trim(std::string_view(line).substr(tab + 1));
        if (name.empty() || size.empty() || size == "N/A") continue;
        sizes[std::move(name)] = std::move(size);
    }
    return sizes;
}

std::optional<std::map<std::string, std::string>> volume_sizes() {
    try {
        const auto r = run_docker({"system", "df", "-v", "--format", std::string(kVolumeSizesFormat)}, CallLimits::query);
        if (!r.success()) return std::nullopt;
        return parse_volume_sizes(decode_utf8(r.out));
    } catch (const Error&) {
        // docker could not be started or did not finish in time: no sizes.
        return std::nullopt;
    }
}

std::optional<std::string> pull(const DockerRunner& docker, const std::string& reference) {
    require_name(reference, "image");
    // "--" as well: a reference never reads as one of docker's options.
    return volume_refusal(docker({"pull", "--", reference}));
}

std::optional<std::string> pull(const std::string& reference) {
    return pull([](const std::vector<std::string>& args) { return run_docker(args, CallLimits::pull); }, reference);
}

std::optional<std::string> pull_whole_error(const std::string& reference) {
    require_name(reference, "image");
    const auto r = run_docker({"pull", "--", reference}, CallLimits::pull);
    if (r.success()) return std::nullopt;
    std::string text = decode_utf8(r.err);
    if (r.timed_out && trim(text).empty()) return std::string("timed out");
    return text;
}

std::optional<std::string> pull_for_launch(const std::string& reference) {
    require_name(reference, "image");
    const auto r = run_docker({"pull", "--", reference}, CallLimits::pull);
    if (r.success()) return std::nullopt;
    return decode_utf8(r.err);
}

std::optional<std::string> create_volume(const std::string& name) {
    require_name(name, "volume name");
    return volume_refusal(run_docker({"volume", "create", name}, CallLimits::change));
}

std::string volume_mountpoint(const std::string& name) {
    if (!is_probe_name(name)) return {};
    return trim(decode_utf8(
        run_docker({"volume", "inspect", "--format", "{{.Mountpoint}}", "--", name}, CallLimits::query).out));
}

ExecOutput run_throwaway(const std::string& image, const std::vector<std::string>& binds,
                         const std::vector<std::string>& command, std::chrono::milliseconds limit) {
    require_name(image, "image");
    std::vector<std::string> args = {"run", "--rm"};
    for (const auto& b : binds) {
        require_name(b, "volume");
        args.insert(args.end(), {"-v", b});
    }
    args.push_back(image);
    args.insert(args.end(), command.begin(), command.end());
    auto r = run_docker(args, limit);
    ExecOutput out;
    out.exit_code = r.timed_out ? -1 : r.exit_code;
    out.out = decode_utf8(r.out);
    out.err = decode_utf8(r.err);
    return out;
}

}  // namespace kl::docker::cli
