/*
 * Adds up array sizes over a JSON text parsed without exceptions: malformed text becomes a
 * discarded value, which is no object and so counts 0 like an empty store.
 */
#include "deploy/acme_store.hpp"

#include <nlohmann/json.hpp>

namespace kl::deploy {

std::uint64_t count_acme_certificates(std::string_view text) {
    const auto store = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!store.is_object()) return 0;
    std::uint64_t count = 0;
    for (const auto& [name, resolver] : store.items()) {
        if (!resolver.is_object()) continue;
        auto certs = resolver.find("Certificates");
        if (certs != resolver.end() && certs->is_array()) count += certs->size();
    }
    return count;
}

}  // namespace kl::deploy
