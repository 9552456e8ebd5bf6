// The command-line form of what undeploy and gc ask and remove. Listings
// fail with "docker <arguments> falhou: <error output>", or "docker
// <arguments>" over the start failure; removals give Docker's refusal.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/text_lines.hpp"
#include "docker/cli.hpp"
#include "docker/common.hpp"
#include "core/json_text.hpp"

namespace kl::docker::cli {

namespace {

// The standard output of a listing; see the file comment for its failures.
std::string listing_output(const std::vector<std::string>& args) {
    auto r = with_context(fmt::format("docker {}", joined_args(args)), [&] { return run_docker(args, CallLimits::query); });
    if (!r.success()) {
        std::string err = trim(decode_utf8(r.err));
        throw Error::with_payload(fmt::format("docker {} falhou: {}", joined_args(args), err), ListingRefused{err});
    }
    return decode_utf8(r.out);
}

// The listing's non-blank lines, trimmed: one name each.
std::vector<std::string> listed_names(const std::vector<std::string>& args) {
    std::vector<std::string> names;
    for (const auto& line : split_lines(listing_output(args)))
        if (std::string name = trim(line); !name.empty()) names.push_back(std::move(name));
    return names;
}

std::string json_text(const nlohmann::json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One `{{json .}}` line of `docker ps`; none unless it is an object with
// an ID and a name.
std::optional<ContainerRow> json_row(std::string_view line) {
    nlohmann::json row = kl::parse_json_or_discarded(line);
    if (!row.is_object() || !row.contains("ID") || !row.contains("Names")) return std::nullopt;
    ContainerRow c;
    c.id = json_text(row, "ID");
    c.name = json_text(row, "Names");
    c.state = json_text(row, "State");
    c.labels = parse_label_list(json_text(row, "Labels"));
    return c;
}

std::optional<std::string> refusal(const kl::ProcessResult& r) {
    if (r.success()) return std::nullopt;
    return trim(decode_utf8(r.err));
}

}  // namespace

std::optional<ContainerRow> parse_container_row_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto first = line.find('\t');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = line.find('\t', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto third = line.find('\t', second + 1);
    ContainerRow row;
    row.name = trim(line.substr(0, first));
    row.id = trim(line.substr(first + 1, second - first - 1));
    row.state = trim(third == std::string_view::npos ? line.substr(second + 1)
                                                     : line.substr(second + 1, third - second - 1));
    if (third != std::string_view::npos) row.labels = parse_label_list(line.substr(third + 1));
    return row;
}

std::vector<ContainerRow> list_containers(const std::optional<std::string>& label) {
    std::vector<ContainerRow> rows;
    if (!label) {
        for (const auto& line : split_lines(listing_output({"ps", "-a", "--no-trunc", "--format", std::string(kContainerRowFormat)})))
            if (auto row = parse_container_row_line(line)) rows.push_back(std::move(*row));
        return rows;
    }
    for (const auto& line : split_lines(listing_output({"ps", "-a", "--no-trunc", "--filter", "label=" + *label, "--format", "{{json .}}"})))
        if (auto row = json_row(line)) rows.push_back(std::move(*row));
    return rows;
}


std::optional<std::uint64_t> parse_count(std::string_view text) {
    return unsigned_decimal(trim_ascii(text));
}

std::optional<std::uint64_t> network_container_count(const std::string& name) {
    if (!is_probe_name(name)) return std::nullopt;
    auto r = run_docker({"network", "inspect", "-f", "{{len .Containers}}", name}, CallLimits::query);
    if (!r.success()) return std::nullopt;
    return parse_count(decode_utf8(r.out));
}

std::vector<std::string> volume_names(bool dangling_only) {
    std::vector<std::string> args = {"volume", "ls"};
    if (dangling_only) args.insert(args.end(), {"-f", "dangling=true"});
    args.insert(args.end(), {"--format", "{{.Name}}"});
    return listed_names(args);
}

std::vector<std::string> volume_names_labelled(const std::string& label) {
    return listed_names({"volume", "ls", "--filter", "label=" + label, "--format", "{{.Name}}"});
}

std::optional<std::string> remove_container_forced(const std::string& target) {
    require_name(target, "container");
    const auto r = run_docker({"rm", "-f", target}, CallLimits::change);
    // Newer clients exit 0 after "No such container" under -f; the Engine API
    // answers 404. Both read as the refusal, so callers see one answer.
    if (const std::string err = trim(decode_utf8(r.err)); r.success() && err.find("No such container") != std::string::npos)
        return err;
    return refusal(r);
}

std::optional<std::string> remove_network(const std::string& name) {
    require_name(name, "network name");
    return refusal(run_docker({"network", "rm", name}, CallLimits::change));
}

std::optional<std::string> remove_volume(const std::string& name) {
    require_name(name, "volume name");
    return refusal(run_docker({"volume", "rm", name}, CallLimits::change));
}

ExecOutput exec_in_container(const std::string& container, const std::vector<std::string>& argv,
                             std::optional<std::chrono::milliseconds> limit) {
    require_name(container, "container name");
    std::vector<std::string> args = {"exec", container};
    args.insert(args.end(), argv.begin(), argv.end());
    auto r = run_docker(args, limit);
    return ExecOutput{r.timed_out ? -1 : r.exit_code, decode_utf8(r.out), decode_utf8(r.err)};
}

}  // namespace kl::docker::cli
