// What the deploy's preflight and datadir guard read from docker: the
// container listing and the inspect documents of the guard, the port
// listing, published-port mappings, subnets, and docker's output as text.
// The first byte picks the reader; each checks what it promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/text_lines.hpp"
#include "core/utf8.hpp"
#include "deploy/containers/networks.hpp"
#include "deploy/preflight/datadir_guard.hpp"
#include "deploy/preflight/preflight.hpp"
#include "docker/cli_host_listings.hpp"

namespace {

using namespace kl::deploy;

// The rest of the input cut at its first NUL: the `docker ps -a` listing,
// then the `docker inspect` output. The guard must ask inspect for exactly
// the listed names, in order, and find a collision with every writable
// mount of a container that holds it.
void datadir_guard(std::string_view input) {
    const std::size_t cut = input.find('\0');
    const std::string listing(input.substr(0, cut));
    const std::string inspect(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));
    std::vector<std::string> listed;
    const std::string listing_text = kl::utf8_lossy(listing);
    for (std::string_view line : kl::split_at(listing_text, '\n')) {
        line = kl::trim_unicode_whitespace(line);
        if (!line.empty()) listed.emplace_back(line);
    }
    bool inspected = false;
    const kl::docker::cli::DockerRunner docker = [&](const std::vector<std::string>& args) {
        kl::ProcessResult r;
        r.exit_code = 0;
        if (!args.empty() && args[0] == "ps") {
            r.out = listing;
        } else {
            if (args.empty() || args[0] != "inspect" ||
                std::vector<std::string>(args.begin() + 1, args.end()) != listed)
                std::abort();
            inspected = true;
            r.out = inspect;
        }
        return r;
    };
    std::vector<HostContainer> host;
    try {
        host = host_containers_from(kl::docker::cli::inspect_all_containers(docker));
    } catch (const kl::Error&) {
        if (listed.empty()) std::abort();  // nothing to inspect cannot fail
        return;
    }
    if (listed.empty() ? inspected || !host.empty() : !inspected) std::abort();
    for (const HostContainer& other : host) {
        const bool holds = other.running || (!other.restart_policy.empty() && other.restart_policy != "no");
        for (const HostMount& m : other.mounts) {
            if (m.kind == kl::adopt::MountKind::tmpfs) std::abort();
            const std::string planned_name = other.name + "-planned";
            const std::vector<PlannedMount> planned{
                {planned_name, "/data", m.source, m.kind == kl::adopt::MountKind::volume}};
            const auto collision = find_datadir_collision(planned, host, "");
            if (holds && other.name != planned_name && !collision) std::abort();
            if (collision) {
                if (collision->container != planned_name) std::abort();
                (void)datadir_collision_message(*collision);
            }
        }
    }
}

// `docker ps -a --format "{{.Names}}\t{{.Ports}}"`: named rows, each port
// once and in order; a mapping's host port reads back from "<port>:80".
void ports(std::string_view input) {
    for (const auto& row : kl::docker::cli::parse_published_ports(input)) {
        if (row.name.empty() || kl::trim_unicode_whitespace(row.name) != row.name) std::abort();
        for (std::size_t i = 1; i < row.ports.size(); ++i)
            if (row.ports[i - 1] >= row.ports[i]) std::abort();
    }
    if (auto port = host_port_of_mapping(input)) {
        if (host_port_of_mapping(std::to_string(*port) + ":80/tcp") != port) std::abort();
        if (host_port_of_mapping("0.0.0.0:" + std::to_string(*port) + ":80") != port) std::abort();
    }
}

// A subnet reads back from its own text with its host bits clear, and the
// free subnet chosen beside it does not overlap it.
void subnet(std::string_view input) {
    const auto net = parse_cidr(input);
    if (!net) return;
    if (net->prefix < 0 || net->prefix > 32) std::abort();
    const std::uint32_t mask = net->prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - net->prefix);
    if ((net->address & ~mask) != 0) std::abort();
    const std::uint32_t a = net->address;
    const std::string text = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                             std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "/" +
                             std::to_string(net->prefix);
    if (parse_cidr(text) != net) std::abort();
    if (auto free = first_free_subnet({*net})) {
        const auto chosen = parse_cidr(*free);
        if (!chosen || chosen->prefix != 24) std::abort();
        const int shorter = std::min(net->prefix, 24);
        const std::uint32_t common = shorter == 0 ? 0 : ~std::uint32_t{0} << (32 - shorter);
        if ((chosen->address & common) == (net->address & common)) std::abort();
    }
}

// Docker's output as text: valid UTF-8 with no white space around it; a
// text cut at a separator joins back to itself.
void output_text(std::string_view input) {
    const std::string text = kl::trimmed_output(std::string(input));
    if (!kl::is_valid_utf8(text) || kl::trim_unicode_whitespace(text) != text) std::abort();
    const std::vector<std::string_view> pieces = kl::split_at(input, '\n');
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) joined += (i ? "\n" : "") + std::string(pieces[i]);
    if (joined != input) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: datadir_guard(input); break;
        case 1: ports(input); break;
        case 2: subnet(input); break;
        default: output_text(input); break;
    }
    return 0;
}
