// Reads arbitrary bytes as what a takeover is handed from outside: the JSON
// `docker inspect` prints for a container, the output of a deploy child, and
// a retention record. Only kl::Error may come out of a reader; a record that
// reads must write back to a text that reads again and writes the same text.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "adopt/deploy_child.hpp"
#include "adopt/observed_spec.hpp"
#include "adopt/replace_records.hpp"
#include "core/error.hpp"
#include "records/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto inspect = nlohmann::json::parse(text, nullptr, false);
    if (!inspect.is_discarded()) {
        const nlohmann::json& first = inspect.is_array() && !inspect.empty() ? inspect.front() : inspect;
        auto spec = kl::adopt::synthesize_spec_from_inspect(first, {text.substr(0, 64)});
        if (!std::is_sorted(spec.networks.begin(), spec.networks.end())) std::abort();
    }
    (void)kl::adopt::summarize_deploy_output(text);
    std::string written;
    try {
        written = kl::records::to_json(kl::records::read_json_buffered<kl::adopt::Retido>(text),
                                       kl::records::JsonLayout::pretty);
    } catch (const kl::Error&) {
        return 0;
    }
    if (kl::records::to_json(kl::records::read_json_buffered<kl::adopt::Retido>(written),
                             kl::records::JsonLayout::pretty) != written)
        std::abort();
    return 0;
}
