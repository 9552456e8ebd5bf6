// Any text given as a router rule parses or fails without crashing, and
// whatever it leaves over (or fails at) is a suffix of the text; a whole
// rule read back from its written form parses to the same tree.

#include <cstdlib>
#include <string_view>

#include "core/error.hpp"
#include "edgewarden-core/rule.hpp"

namespace {

bool is_suffix(std::string_view part, std::string_view whole) {
    return part.data() + part.size() == whole.data() + whole.size() && part.data() >= whole.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto result = kl::edgewarden::parse_rule(text);
    if (auto* err = std::get_if<kl::edgewarden::RuleParseError>(&result)) {
        if (!is_suffix(err->input, text)) std::abort();
        (void)err->debug_text();
        return 0;
    }
    const auto& parsed = std::get<kl::edgewarden::RuleParse>(result);
    if (!is_suffix(parsed.rest, text)) std::abort();
    try {
        kl::edgewarden::RuleExpr whole = kl::edgewarden::parse_whole_rule(text);
        if (kl::edgewarden::parse_whole_rule(kl::edgewarden::rule_text(whole)) != whole) std::abort();
    } catch (const kl::Error&) {
        // Left-over input: not a whole rule, nothing to write back.
    }
    return 0;
}
