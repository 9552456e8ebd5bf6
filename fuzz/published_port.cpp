// The published ports an upgrade reads back from Docker are outside input,
// and a container is recreated with what they say. Each token is
// "PORT/PROTO=HOSTIP:HOSTPORT" as Docker prints it: an accepted one has both
// ports from 1 to 65535 and writes back as exactly the token; the snapshot
// text gives at most one port per token, each one its token would give.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "docker/launch_config.hpp"
#include "update/snapshot.hpp"
#include "update/upgrade.hpp"

namespace {

std::string written(const kl::docker::PortMapping& p, bool with_protocol) {
    std::string text = std::to_string(p.container_port);
    if (with_protocol) text += "/" + p.protocol;
    return text + "=" + p.bind.value_or("") + ":" + std::to_string(p.host_port);
}

bool same(const kl::docker::PortMapping& a, const kl::docker::PortMapping& b) {
    return a.host_port == b.host_port && a.container_port == b.container_port && a.protocol == b.protocol &&
           a.bind == b.bind;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto port = kl::update::parse_published_port(text)) {
        if (port->host_port == 0 || port->container_port == 0) std::abort();
        if (port->bind && port->bind->empty()) std::abort();
        const auto eq = text.find('=');
        const bool with_protocol = text.substr(0, eq).find('/') != std::string_view::npos;
        if (!with_protocol && port->protocol != "tcp") std::abort();
        if (written(*port, with_protocol) != text) std::abort();
    }

    kl::update::ContainerSnapshot snapshot;
    snapshot.port_bindings = std::string(text);
    const auto config = kl::update::replacement_config(snapshot, {}, "net", "image", "2");
    std::vector<kl::docker::PortMapping> expected;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto start = text.find_first_not_of(" \t\n\r\f\v", at);
        if (start == std::string_view::npos) break;
        const auto end = std::min(text.find_first_of(" \t\n\r\f\v", start), text.size());
        if (auto port = kl::update::parse_published_port(text.substr(start, end - start))) expected.push_back(*port);
        at = end;
    }
    if (config.ports.size() != expected.size()) std::abort();
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!same(config.ports[i], expected[i])) std::abort();
    return 0;
}
