// docker's client configuration is outside input: the operator's
// config.json, read to give docker a copy without its proxies. The reading
// gives a result or throws kl::Error, and what it gives keeps its promise:
// a JSON object with no member that docker would read as the proxies, whose
// other members are those of the first value read.

#include <cstdlib>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "docker/cli_client_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const auto without = kl::docker::cli::configuration_without_proxies(text);
        if (!without) return 0;
        const auto document = nlohmann::json::parse(*without);
        if (!document.is_object()) std::abort();
        // Read again, nothing is left to remove.
        if (kl::docker::cli::configuration_without_proxies(*without)) std::abort();
        nlohmann::json first;
        std::istringstream in(text);
        in >> first;
        if (document.size() >= first.size()) std::abort();
        for (const auto& [key, value] : document.items())
            if (!first.contains(key) || first[key] != value) std::abort();
    } catch (const kl::Error&) {
    }
    return 0;
}
