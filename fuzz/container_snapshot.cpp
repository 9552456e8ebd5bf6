// Docker's answers a recreation is built from: the inspect document's
// "Config" (environment and labels, read whole) and the list of attached
// networks. Any text reads without crashing; an environment read from a
// document, written back as one, reads the same (every value whole, line
// breaks included), and the network named is one of the text's words.

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "docker/api_detail.hpp"
#include "update/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto config = nlohmann::json::parse(text, nullptr, false);
    if (auto read = kl::docker::api::detail::environment_from_config(config)) {
        if (!config.is_object()) std::abort();
        const nlohmann::json written = {{"Env", read->env}, {"Labels", read->labels}};
        if (kl::docker::api::detail::environment_from_config(written) != read) std::abort();
    }
    const std::string network = kl::update::parse_first_network(text);
    if (network != "bridge" && text.find(network) == std::string_view::npos) std::abort();
    return 0;
}
