// What a provider's function prints is outside input: its KEY=VALUE lines
// read without crashing, every key is made of letters, digits and "_", and
// every pair comes from one line of the output.

#include <cstdlib>
#include <string>
#include <string_view>

#include "deploy/needs/asset_functions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& [key, value] : kl::deploy::needs::parse_function_returns(text)) {
        if (key.empty()) std::abort();
        for (char c : key)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
                std::abort();
        if (text.find(key) == std::string_view::npos || text.find(value) == std::string_view::npos) std::abort();
    }
    return 0;
}
