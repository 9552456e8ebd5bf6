/*
 * Runs docker's host-wide listings through a runner the caller hands in and turns what it prints
 * into names, port rows or checked JSON. The listing calls go through `listed`, which makes one
 * error of a run that does not start or ends unsuccessfully, so the parsers see only a successful
 * run's output. The inspection takes two runs: the names from the first become the arguments of
 * the second, whose text is checked as JSON and handed back as text. No state is kept between
 * calls.
 */
#include "docker/cli_host_listings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text_lines.hpp"
#include "core/utf8.hpp"
#include "docker/cli.hpp"
#include "docker/common.hpp"
#include "docker/inspect_documents.hpp"
#include "core/json_text.hpp"

namespace kl::docker {

// Whatever is wrong with the text ends in `fault` and is thrown at one place, with docker's error
// output beside it. An empty array passes, as it has no element to object to.
nlohmann::json read_inspect_documents(const std::string& text, const std::string& err) {
    nlohmann::json parsed;
    std::string fault;
    try {
        parsed = kl::parse_json(text);
        if (!parsed.is_array()) fault = "expected a JSON array of containers";
        // For a value that is no array this loop still runs (an object gives its values, a number
        // itself once), but `fault` is then already set and keeps its first text.
        for (const auto& element : parsed)
            if (fault.empty() && !element.is_object()) fault = "expected a JSON array of container objects";
    } catch (const Error& e) {
        fault = e.message();
    }
    if (!fault.empty())
        throw Error(fmt::format("could not parse `docker inspect` output while checking for datadir collisions "
                                "(docker may be unreachable or its output malformed) — refusing to guess: {} "
                                "(stderr: {})",
                                fault, err));
    return parsed;
}

}  // namespace kl::docker

namespace kl::docker::cli {

namespace {

// The non-blank lines of docker's output, each trimmed.
std::vector<std::string> lines_of(const std::string& bytes) {
    std::vector<std::string> out;
    for (const std::string& line : kl::split_lines(kl::utf8_lossy(bytes)))
        if (const std::string_view text = kl::trim_unicode_whitespace(line); !text.empty()) out.emplace_back(text);
    return out;
}

// One docker run of a listing: the failure to start it, or its unsuccessful
// end, as one error.
kl::ProcessResult listed(const DockerRunner& docker, const std::vector<std::string>& args, const ListingTexts& texts) {
    kl::ProcessResult r =
        invoking(std::string(texts.cannot_start), std::string(texts.failed), [&] { return docker(args); });
    if (!r.success()) {
        const std::string err = kl::trimmed_output(r.err);
        // The payload holds docker's words alone, so a catcher can word the refusal anew without
        // cutting the prefix off the message.
        throw Error::with_payload(fmt::format("{}: {}", texts.failed, err), ListingRefused{err});
    }
    return r;
}

// A published host port as `docker ps` prints it: decimal, one leading '+'.
std::optional<std::uint16_t> host_port(std::string_view text) {
    // std::from_chars accepts no plus sign, so one is dropped first: "+8080" gives 8080, "++8080"
    // gives nothing.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be the number: "80x" stops before its end, and 65536 does not fit 16
    // bits and sets `ec`. Both give none, as does a lone "+".
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

}  // namespace

DockerRunner query_runner() {
    return [](const std::vector<std::string>& args) { return run_docker(args, CallLimits::query); };
}

std::string inspect_all_containers(const DockerRunner& docker) {
    std::vector<std::string> args =
        lines_of(listed(docker, {"ps", "-a", "--format", "{{.Names}}"}, kDatadirListing).out);
    // `docker inspect` without a name is a usage error, so a host without containers is answered
    // here with the empty array.
    if (args.empty()) return "[]";
    args.insert(args.begin(), "inspect");
    // The exit status does not matter: a container that went away since the
    // listing only makes docker complain on its error output.
    const kl::ProcessResult inspected =
        invoking("failed to invoke `docker inspect` for the datadir-collision guard",
                 "`docker inspect` failed while checking for datadir collisions", [&] { return docker(args); });
    const std::string text = kl::trimmed_output(inspected.out);
    // Called for its throw alone; the parsed value is dropped. If a, b and c were listed and b is
    // gone since, the array of a and c passes.
    read_inspect_documents(text, kl::trimmed_output(inspected.err));
    return text;
}

std::vector<PublishedPortsRow> published_ports(const DockerRunner& docker) {
    return parse_published_ports(listed(docker, {"ps", "-a", "--format", "{{.Names}}\t{{.Ports}}"}, kPortsListing).out);
}

std::vector<std::string> network_names(const DockerRunner& docker) {
    return lines_of(listed(docker, {"network", "ls", "--format", "{{.Name}}"}, kNetworksListing).out);
}

std::vector<PublishedPortsRow> parse_published_ports(std::string_view listing) {
    std::vector<PublishedPortsRow> rows;
    const std::string text = kl::utf8_lossy(listing);
    std::size_t start = 0;
    // `<=` lets the last line be read when no newline ends it. After a closing newline one more,
    // empty line is read and skipped for its empty name; `start` then passes the size and the loop
    // ends.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        const std::size_t tab = line.find('\t');
        PublishedPortsRow row;
        // Without a tab, `tab` is npos and substr takes the whole line as the name.
        row.name = std::string(kl::trim_unicode_whitespace(line.substr(0, tab)));
        if (row.name.empty()) continue;
        if (tab != std::string_view::npos) {
            std::string_view entries = kl::trim_unicode_whitespace(line.substr(tab + 1));
            while (true) {
                const std::size_t comma = entries.find(',');
                const std::string_view entry = kl::trim_unicode_whitespace(entries.substr(0, comma));
                if (const std::size_t arrow = entry.find("->"); arrow != std::string_view::npos) {
                    std::string_view host = entry.substr(0, arrow);
                    // The last colon is the one before the port; an IPv6 address holds others.
                    if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) host.remove_prefix(colon + 1);
                    if (auto port = host_port(host)) row.ports.push_back(*port);
                }
                if (comma == std::string_view::npos) break;
                entries.remove_prefix(comma + 1);
            }
        }
        // std::unique drops only equal neighbours, so the ports are sorted first: 8080, 443, 8080
        // becomes 443, 8080.
        std::sort(row.ports.begin(), row.ports.end());
        row.ports.erase(std::unique(row.ports.begin(), row.ports.end()), row.ports.end());
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace kl::docker::cli
