#include "core/json_text.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/files.hpp"

namespace kl {

std::optional<std::string> json_limits_problem(std::string_view text, const JsonLimits& limits) {
    if (text.size() > limits.max_bytes)
        return fmt::format("JSON text larger than the {} allowed", kl::size_text(limits.max_bytes));
    int depth = 0;
    bool in_string = false;
    std::uint64_t line = 1, column = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        ++column;
        if (c == '\n') {
            ++line;
            column = 0;
            continue;
        }
        if (in_string) {
            if (c == '\\') {
                // The escaped character cannot end the string; a line break
                // there is the parser's to refuse.
                if (i + 1 < text.size() && text[i + 1] != '\n') {
                    ++i;
                    ++column;
                }
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limits.max_depth)
                return fmt::format("recursion limit exceeded at line {} column {}", line, column);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

nlohmann::json parse_json(std::string_view text, const JsonLimits& limits) {
    if (auto problem = json_limits_problem(text, limits)) throw kl::Error(*problem);
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // The parser ends its message with the token it stopped in ("; last
        // read: '...'"): a piece of the document, which may be a secret (an
        // inspect document holds the container's environment). The line and
        // column before it say where.
        const std::string_view what = e.what();
        throw kl::Error(std::string(what.substr(0, what.find("; last read:"))));
    }
}

nlohmann::json parse_json_or_discarded(std::string_view text, const JsonLimits& limits) {
    if (json_limits_problem(text, limits)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace kl
