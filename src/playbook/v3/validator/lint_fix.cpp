#include "playbook/v3/validator/lint_fix.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "records/reader.hpp"
#include "records/record.hpp"
#include "playbook/v3/validator/source_map.hpp"

namespace kl::validator {

namespace {

struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
};

// "routes[0].host" as the source map names it: "routes.0.host".
std::string dotted(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '[') out += '.';
        else if (c != ']') out += c;
    }
    return out;
}

// The value the rewrite's steps lead to in `now`, if the way there is the
// one the rewrite was found on in `before`: the same kinds of node, and at
// each mapping the same key (a key the edit changed is another place).
const records::YamlValue* value_at(const records::YamlValue& before, const records::YamlValue& now,
                                   const std::vector<std::size_t>& steps) {
    const records::YamlValue* was = &before;
    const records::YamlValue* at = &now;
    for (const std::size_t i : steps) {
        if (was->is_sequence() && at->is_sequence() && i < was->size() && i < at->size()) {
            was = &was->items()[i];
            at = &at->items()[i];
        } else if (was->is_mapping() && at->is_mapping() && i < was->size() && i < at->size() &&
                   was->key_at(i) == at->key_at(i)) {
            was = &was->value_at(i);
            at = &at->value_at(i);
        } else {
            return nullptr;
        }
    }
    return at;
}

}  // namespace

LintFixResult apply_lint_rewrites(std::string_view text, const std::vector<lint::LintRewrite>& rewrites) {
    // The source span of every scalar value, under its dotted path.
    std::map<std::string, Span> spans;
    SourceMap unused;
    SourceMapBuilder paths(unused);
    auto failure = records::scan_yaml_stream(text, [&](const records::Event& e) {
        if (e.kind == records::EventKind::scalar)
            if (auto located = paths.current_path({e.line, e.column}))
                spans.emplace(located->path, Span{e.start, e.end});
        paths.on_event(e);
    });
    if (failure) throw kl::Error("the template is not YAML: " + *failure);

    struct Edit {
        Span span;
        std::string replacement;
        const lint::LintRewrite* rewrite;
    };
    std::vector<Edit> edits;
    LintFixResult result{std::string(text), {}};
    const bool every_value_has_a_source = std::all_of(rewrites.begin(), rewrites.end(), [&](const auto& r) {
        return r.current == r.proposed || spans.count(dotted(r.path)) > 0;
    });
    if (!every_value_has_a_source) {
        // A value reached through an alias has no source of its own: every
        // occurrence of each found text in the whole file is replaced.
        for (const auto& r : rewrites) {
            if (r.current == r.proposed || r.current.empty()) continue;
            std::string next;
            std::size_t from = 0;
            for (auto at = result.text.find(r.current); at != std::string::npos; at = result.text.find(r.current, from)) {
                next.append(result.text, from, at - from);
                next += r.proposed;
                from = at + r.current.size();
            }
            next.append(result.text, from, std::string::npos);
            result.text = std::move(next);
        }
    }
    for (const auto& r : rewrites) {
        if (r.current == r.proposed || !every_value_has_a_source) continue;
        auto found = spans.find(dotted(r.path));
        const Span span = found->second;
        const std::string source(text.substr(span.start, span.end - span.start));
        std::string replacement = lint::lint_rewrite_text(source);
        // A value whose placeholders are not written out as they read (split
        // over lines, escaped) is written again whole, double-quoted.
        if (replacement == source) replacement = nlohmann::json(r.proposed).dump();
        edits.push_back({span, std::move(replacement), &r});
    }
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.span.start > b.span.start; });

    for (const auto& e : edits) result.text.replace(e.span.start, e.span.end - e.span.start, e.replacement);

    // The edited text must read with exactly the proposed values in place.
    const records::YamlValue before = records::parse_yaml(text);
    const records::YamlValue value = records::parse_yaml(result.text);
    for (const auto& r : rewrites) {
        if (r.current == r.proposed) continue;
        const auto* now = value_at(before, value, r.steps);
        if (!now || !now->is_string() || now->as_string() != r.proposed)
            throw kl::Error("the rewrite of `" + r.path + "` does not read back as proposed");
    }
    for (const auto& r : rewrites)
        if (r.current != r.proposed) result.applied.push_back(r);
    return result;
}

}  // namespace kl::validator
