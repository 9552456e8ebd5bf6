// What `ip -4 route show` prints is outside input, and the subnets read
// from it are kept out of the ones a deploy allocates. Each line gives at
// most one subnet, the one its first word names, in the order of the lines;
// each has its host bits cleared, and written back as "a.b.c.d/p" reads as
// itself.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/containers/networks.hpp"

namespace {

std::string written(const kl::deploy::Ipv4Net& net) {
    const auto a = net.address;
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
           "." + std::to_string(a & 0xFF) + "/" + std::to_string(net.prefix);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto nets = kl::deploy::parse_route_lines(text);

    // The lines read alone give at most one subnet each, and together what
    // the whole text gives, in their order.
    std::vector<kl::deploy::Ipv4Net> by_line;
    for (std::string_view rest = text; !rest.empty();) {
        const auto end = rest.find('\n');
        const auto one = kl::deploy::parse_route_lines(rest.substr(0, end));
        if (one.size() > 1) std::abort();
        by_line.insert(by_line.end(), one.begin(), one.end());
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    if (nets != by_line) std::abort();

    for (const auto& net : nets) {
        if (net.prefix < 0 || net.prefix > 32) std::abort();
        const std::uint32_t host_bits = net.prefix == 32 ? 0 : ~std::uint32_t{0} >> net.prefix;
        if ((net.address & host_bits) != 0) std::abort();
        const auto again = kl::deploy::parse_cidr(written(net));
        if (!again || *again != net) std::abort();
    }
    return 0;
}
