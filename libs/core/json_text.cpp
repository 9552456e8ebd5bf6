#include "core/json_text.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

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

namespace {

nlohmann::json parsed(std::string_view text, const JsonLimits& limits, const nlohmann::json::parser_callback_t& cb) {
    if (auto problem = json_limits_problem(text, limits)) throw kl::Error(*problem);
    try {
        return nlohmann::json::parse(text, cb);
    } catch (const nlohmann::json::exception& e) {
        // The parser ends its message with the token it stopped in ("; last
        // read: '...'"): a piece of the document, which may be a secret (an
        // inspect document holds the container's environment). The line and
        // column before it say where.
        const std::string_view what = e.what();
        throw kl::Error(std::string(what.substr(0, what.find("; last read:"))));
    }
}

}  // namespace

nlohmann::json parse_json(std::string_view text, const JsonLimits& limits) { return parsed(text, limits, nullptr); }

nlohmann::json parse_json_pruned(std::string_view text, const JsonMemberKeep& keep, const JsonLimits& limits) {
    // The parser tells the depth of every key and of every array or object
    // that starts, also inside a member already refused (it reports no end
    // there): the path is kept by depth. Entry d of `path` names the array or
    // object d levels down; `keys[d]` is the last key read at depth d,
    // `objects[d]` whether that level is an object.
    std::vector<std::string> path{""}, keys{""};
    std::vector<bool> objects{false};
    return parsed(text, limits, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        using Event = nlohmann::json::parse_event_t;
        const auto level = static_cast<std::size_t>(depth);
        if (event == Event::object_start || event == Event::array_start) {
            const std::size_t inner = level + 1;
            path.resize(inner + 1);
            keys.resize(inner + 1);
            objects.resize(inner + 1);
            path[inner] = objects[level] ? keys[level] : std::string();
            objects[inner] = event == Event::object_start;
            return true;
        }
        if (event != Event::key) return true;
        keys[level] = value.get_ref<const std::string&>();
        return keep(std::span<const std::string>(path).subspan(1, level), keys[level]);
    });
}

nlohmann::json parse_json_or_discarded(std::string_view text, const JsonLimits& limits) {
    if (json_limits_problem(text, limits)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace kl
