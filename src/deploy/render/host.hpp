#pragma once
// What rendering needs of the world beyond the template and the context:
// whether it may touch the host, the proxy's certificate export and its
// resolver names, and where warnings go. The deploy wires the real ones;
// tests hand in their own.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::deploy {

struct RenderHost {
    // False for a plan or a dry run: mounts are computed, but nothing on the
    // host is created, written or exported.
    bool prepare = false;
    // Exports the certificate of `host` (or a provisional one) into `dir`;
    // throws kl::Error when it cannot. Called only when preparing.
    std::function<void(const std::filesystem::path& dir, const std::string& host)> export_certificate;
    // The certificate resolvers the local proxy defines; empty when no proxy
    // is found, which leaves resolver names as rendered.
    std::function<std::vector<std::string>()> local_cert_resolvers;
    // Receives each warning line, ending in a line feed.
    std::function<void(std::string_view)> warn;
};

}  // namespace kl::deploy
