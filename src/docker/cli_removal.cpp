// The command-line form of what undeploy and gc ask and remove. Listings
// fail with "docker <arguments> falhou: <error output>", or "docker
// <arguments>" over the start failure; removals give Docker's refusal.
#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/text_lines.hpp"
#include "docker/cli.hpp"
#include "docker/common.hpp"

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

// The members of a `{{json .}}` line of `docker ps` that a row holds, as
// the parser meets them: a listing of many rows builds no value for each. A
// member given twice counts as its later value.
class PsLine : public kl::JsonRowSink {
public:
    bool has_id = false;
    bool has_names = false;
    ContainerRow got;

    void row(bool) override {}
    void value(std::span<const std::string> path, Kind kind, std::string& text) override {
        if (path.size() != 1) return;
        std::string* into = nullptr;
        if (path[0] == "ID") {
            has_id = true;
            into = &got.id;
        } else if (path[0] == "Names") {
            has_names = true;
            into = &got.name;
        } else if (path[0] == "State") {
            into = &got.state;
        } else if (path[0] == "Labels") {
            into = &got.label_text;
        }
        if (into) *into = kind == Kind::string ? std::move(text) : std::string();
    }
};

// One `{{json .}}` line of `docker ps`; none unless it is an object with
// an ID and a name.
std::optional<ContainerRow> json_row(std::string_view line) {
    PsLine read;
    try {
        if (!kl::scan_json_row(line, read)) return std::nullopt;
    } catch (const kl::Error&) {
        return std::nullopt;  // a line that is not JSON holds no row
    }
    if (!read.has_id || !read.has_names) return std::nullopt;
    read.got.labels = parse_label_list(read.got.label_text);
    return std::move(read.got);
}

std::optional<std::string> refusal(const kl::ProcessResult& r) {
    if (r.success()) return std::nullopt;
    return trim(decode_utf8(r.err));
}

}  // namespace

std::vector<ContainerRow> list_containers(const std::optional<std::string>& label) {
    // One JSON object a row: a label value holding a line break stays in
    // its row, as the Engine API gives it, where the tab-separated listing
    // would cut the row at it and lose the labels after it.
    std::vector<std::string> args = {"ps", "-a", "--no-trunc"};
    if (label) args.insert(args.end(), {"--filter", "label=" + *label});
    args.insert(args.end(), {"--format", "{{json .}}"});
    std::vector<ContainerRow> rows;
    for (const auto& line : split_lines(listing_output(args)))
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
