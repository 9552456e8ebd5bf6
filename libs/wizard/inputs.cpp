#include "wizard/inputs.hpp"

#include <algorithm>
#include <unordered_set>

#include "output/yaml_writer.hpp"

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

// A default or option that is a float is shown as YAML writes it: shortest
// round-trip digits, positional between 1e-5 and 1e16 with a point or an
// exponent, so the text reads back as a float.
std::string yaml_float_text(double v) { return kl::output::yaml::float_text(v); }

struct TextOf {
    std::optional<std::string> operator()(std::nullptr_t) const { return std::string(); }
    std::optional<std::string> operator()(bool b) const { return std::string(b ? "true" : "false"); }
    std::optional<std::string> operator()(std::int64_t i) const { return std::to_string(i); }
    std::optional<std::string> operator()(std::uint64_t u) const { return std::to_string(u); }
    std::optional<std::string> operator()(double d) const { return yaml_float_text(d); }
    std::optional<std::string> operator()(const std::string& s) const { return s; }
    std::optional<std::string> operator()(const DeclaredValue::Structured&) const { return std::nullopt; }
};

FlatInput flatten_one(const std::string& name, const InputDeclaration& d, InputTier tier) {
    FlatInput f;
    f.name = name;
    f.options.reserve(d.options.size());
    for (const auto& o : d.options) {
        if (auto text = value_to_text(o)) f.options.push_back(std::move(*text));
    }
    f.help = d.help;
    if (d.default_value) f.default_value = value_to_text(*d.default_value);
    f.derive = d.derive;
    f.when = d.when ? d.when : d.condition;
    f.validation = d.validation;
    f.secret = d.secret;
    f.editable = d.editable;
    f.tier = tier;
    f.type = d.type;
    return f;
}

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<std::string> value_to_text(const DeclaredValue& v) { return std::visit(TextOf{}, v.value); }

std::vector<FlatInput> flatten_inputs(const InputConfig& config) {
    std::vector<FlatInput> out;
    out.reserve(config.required.size() + config.optional.size() + config.advanced.size());
    for (const auto& [name, decl] : config.required) out.push_back(flatten_one(name, decl, InputTier::Required));
    for (const auto& [name, decl] : config.optional) out.push_back(flatten_one(name, decl, InputTier::Optional));
    for (const auto& [name, decl] : config.advanced) out.push_back(flatten_one(name, decl, InputTier::Advanced));
    return out;
}

std::vector<std::string> collect_input_refs(std::string_view text) {
    static constexpr std::string_view kPrefix = "input.";
    std::vector<std::string> names;
    std::unordered_set<std::string_view> seen;
    std::size_t pos = 0;
    while (pos + 1 < text.size()) {
        if (text[pos] != '$' || text[pos + 1] != '{') {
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
            if (std::find(g.edges.begin(), g.edges.end(), edge) == g.edges.end()) g.edges.push_back(std::move(edge));
        }
    }
    return g;
}

}  // namespace kl::wizard
