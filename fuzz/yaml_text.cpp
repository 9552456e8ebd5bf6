// Any text written as YAML must read back, through an independent YAML
// parser, as exactly the same text: as a value, as a key, in a sequence and
// in a nested map.

#include <yaml.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "output/text.hpp"

namespace {

std::vector<std::string> scalars_of(const std::string& doc) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(doc.data()), doc.size());
    std::vector<std::string> out;
    for (bool done = false; !done;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) std::abort();  // the writer produced unreadable YAML
        if (event.type == YAML_SCALAR_EVENT)
            out.emplace_back(reinterpret_cast<char*>(event.data.scalar.value), event.data.scalar.length);
        done = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string s(reinterpret_cast<const char*>(data), size);
    if (!kl::is_valid_utf8(s) || s.find('\0') != std::string::npos) return 0;
    using json = nlohmann::ordered_json;
    json v = json::object();
    v["k"] = s;
    v["list"] = json::array({s, json::object({{"m", s}})});
    v["nested"] = json::object({{s, s}});
    std::vector<std::string> want = {"k", s, "list", s, "m", s, "nested", s, s};
    if (scalars_of(kl::output::to_yaml_text(v)) != want) std::abort();
    return 0;
}
