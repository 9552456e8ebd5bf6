// Docker's answers to the inspect queries a recreation is built from: any
// text reads without crashing, every label it yields comes from a line of
// the text, and a label read back from its "key=value" line is the same
// label.

#include <cstdlib>
#include <string>
#include <string_view>

#include "update/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& [key, value] : kl::update::parse_label_lines(text)) {
        if (key.find('=') != std::string::npos) std::abort();
        if (text.find(key + "=" + value) == std::string_view::npos) std::abort();
        auto again = kl::update::split_key_value(key + "=" + value);
        if (!again || again->first != key || again->second != value) std::abort();
    }
    const std::string network = kl::update::parse_first_network(text);
    if (network != "bridge" && text.find(network) == std::string_view::npos) std::abort();
    return 0;
}
