/*
 * Scans derive expressions for the inputs they mention and turns the findings into a graph of
 * names. The graph builder runs the scanner over each input that has a derive expression and
 * records one edge per distinct reference, pointing from the derived input to the one it needs.
 * Nothing is validated here, so edges may name inputs that are not in the node list.
 */
#include "wizard/inputs.hpp"

#include <algorithm>
#include <unordered_set>

namespace kl::wizard {

const char* input_type_name(InputType type) {
    switch (type) {
        case InputType::String: return "string";
        case InputType::Hostname: return "hostname";
        case InputType::Email: return "email";
        case InputType::Url: return "url";
        case InputType::Bytes: return "bytes";
        case InputType::Integer: return "integer";
        case InputType::Boolean: return "boolean";
        case InputType::Select: return "select";
        case InputType::Password: return "password";
        case InputType::Identifier: return "identifier";
        case InputType::Path: return "path";
    }
    return "string";
}

namespace {

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::vector<std::string> collect_input_refs(std::string_view text) {
    static constexpr std::string_view kPrefix = "input.";
    std::vector<std::string> names;
    // The views point into the caller's text, which outlives this call, so no name is copied just
    // to test for a repeat.
    std::unordered_set<std::string_view> seen;
    std::size_t pos = 0;
    while (pos + 1 < text.size()) {
        if (text[pos] != '$' || text[pos + 1] != '{') {
            // Advancing by a single byte lets "$${input.a}" match at its second dollar sign.
            ++pos;
            continue;
        }
        std::size_t i = pos + 2;
        while (i < text.size() && is_blank(text[i])) ++i;
        if (text.substr(i, kPrefix.size()) != kPrefix) {
            ++pos;
            continue;
        }
        i += kPrefix.size();
        const std::size_t start = i;
        while (i < text.size() && is_name_byte(text[i])) ++i;
        const std::string_view name = text.substr(start, i - start);
        // A name ends at the first byte outside letters, digits and underscore, so "${input.a-b}"
        // yields "a", and "${input.}" yields nothing. The closing brace is not looked for.
        if (!name.empty() && seen.insert(name).second) names.emplace_back(name);
        pos = i;
    }
    return names;
}

DeriveGraph build_derive_graph(const std::vector<FlatInput>& inputs) {
    DeriveGraph g;
    g.nodes.reserve(inputs.size());
    for (const auto& in : inputs) g.nodes.push_back(in.name);
    for (const auto& in : inputs) {
        if (!in.derive) continue;
        for (auto& to : collect_input_refs(*in.derive)) {
            std::pair<std::string, std::string> edge{in.name, std::move(to)};
            // The names from one expression are already distinct; this check matters when the same
            // input name is listed more than once.
            if (std::find(g.edges.begin(), g.edges.end(), edge) == g.edges.end()) g.edges.push_back(std::move(edge));
        }
    }
    return g;
}

}  // namespace kl::wizard
