/*
 * Walks a YAML value depth first and, for strings in the examined places, proposes the same text
 * with its `{{ ... }}` tokens turned into `${...}` references. The recursion carries two parallel
 * stacks, `path` for keys and indexes and `steps` for positions, pushed before a descent and
 * popped after it, so both describe the current node when a string is reached. The place is judged
 * from `path` alone. A proposal is appended only when the rewritten text differs, and the input
 * value itself is not modified.
 */
#include "playbook/v3/semantic_lint/lint.hpp"

#include <optional>

#include "core/utf8.hpp"
#include "records/yaml_value.hpp"

namespace kl::lint {

namespace {

using records::YamlValue;

// Null when segment `i` is a sequence index. The subscript is unchecked, so callers keep `i` below
// the path's size.
const std::string* key_at(const std::vector<WalkSegment>& path, std::size_t i) {
    return std::get_if<std::string>(&path[i]);
}

bool is_key(const std::vector<WalkSegment>& path, std::size_t i, std::string_view key) {
    const auto* k = key_at(path, i);
    return k && *k == key;
}

bool holds_key(const std::vector<WalkSegment>& path, std::string_view key) {
    for (std::size_t i = 0; i < path.size(); ++i)
        if (is_key(path, i, key)) return true;
    return false;
}

// Whether the text at `path` is one the lint looks at.
bool examined(const std::vector<WalkSegment>& path) {
    const std::string* last = nullptr;
    // Searches backwards for the nearest key, skipping trailing indexes, so an item of a list
    // under `derive` counts as `derive`.
    for (std::size_t i = path.size(); i-- > 0;) {
        if ((last = key_at(path, i))) break;
    }
    // This branch decides alone: `config.optional[0].default` is examined because `optional`
    // directly follows `config`, while `env.default` gets false here and does not reach the `env`
    // test below.
    if (last && (*last == "derive" || *last == "default")) {
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            if (is_key(path, i, "config") &&
                (is_key(path, i + 1, "required") || is_key(path, i + 1, "optional") || is_key(path, i + 1, "advanced")))
                return true;
        }
        return false;
    }
    if (last && *last == "host" && holds_key(path, "routes")) return true;
    // The last segment is the text's own key or index; the one before it is
    // the mapping or sequence holding it.
    const auto held_by = [&](std::string_view key) { return path.size() > 1 && is_key(path, path.size() - 2, key); };
    if (held_by("env")) return true;
    if (holds_key(path, "conditional_env") && holds_key(path, "cases")) return true;
    // A root `labels` covers texts at any depth below it, but a `labels` further down covers only
    // its direct entries. The size test leaves out a text that is itself the value of a root
    // `labels`.
    return path.size() > 1 && (is_key(path, 0, "labels") || held_by("labels"));
}

// The reference a token's inner text becomes, if the lint understands it.
std::optional<std::string> reference_for(std::string_view inner) {
    // The shortest inner text that can become a reference is seven characters, such as `input.a`,
    // so the length test loses nothing.
    if (inner.empty() || inner == "else" || inner.size() <= 6) return std::nullopt;
    if (inner.starts_with('#') || inner.starts_with('/') || inner.starts_with('>') || inner.starts_with('^'))
        return std::nullopt;
    if (inner.find_first_of("()") != std::string_view::npos) return std::nullopt;
    // The instance is named by its uid: `instance.id` is no field of it.
    if (inner == "instance_id" || inner == "instance.id") return "instance.uid";
    // `inputs.domain` becomes `input.domain`, while the other two prefixes stay as they are. The
    // remainder must be a non-empty identifier; since dots are allowed, `inputs.db.name` passes,
    // but `inputs.a b` does not.
    const std::pair<std::string_view, std::string_view> prefixes[] = {
        {"inputs.", "input."}, {"input.", "input."}, {"instance.", "instance."}};
    for (const auto& [prefix, becomes] : prefixes) {
        if (!inner.starts_with(prefix)) continue;
        const std::string_view rest = inner.substr(prefix.size());
        if (is_lint_identifier(rest)) return std::string(becomes) + std::string(rest);
    }
    return std::nullopt;
}

// Dots go between keys and not before an index, which gives `routes[0].host`.
std::string path_text(const std::vector<WalkSegment>& path) {
    std::string out;
    for (const auto& s : path) {
        if (const auto* key = std::get_if<std::string>(&s)) {
            if (!out.empty()) out += '.';
            out += *key;
        } else {
            out += '[' + std::to_string(std::get<std::uint64_t>(s)) + ']';
        }
    }
    return out;
}

}  // namespace

bool is_lint_identifier(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string lint_rewrite_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // On the last character `compare` sees only one character, which cannot equal the two
        // braces, so there is no read past the end.
        if (text.compare(i, 2, "{{") != 0) {
            out += text[i++];
            continue;
        }
        const std::size_t close = text.find("}}", i + 2);
        // With no closing braces ahead, the opening one is copied as plain text and the scan moves
        // on by a single character.
        if (close == std::string_view::npos) {
            out += text[i++];
            continue;
        }
        const std::string_view token = text.substr(i, close + 2 - i);
        const std::string_view inner = kl::trim_unicode_whitespace(text.substr(i + 2, close - i - 2));
        // `{{ inputs.domain }}:80` becomes `${input.domain}:80`. Trimming affects only the lookup;
        // an unknown token is copied with its original spacing.
        if (auto ref = reference_for(inner)) out += "${" + *ref + "}";
        else out += token;
        i = close + 2;
    }
    return out;
}

void semantic_lint(const YamlValue& value, std::vector<WalkSegment>& path, std::vector<std::size_t>& steps,
                   std::vector<LintRewrite>& out) {
    if (value.is_sequence()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            path.emplace_back(static_cast<std::uint64_t>(i));
            steps.push_back(i);
            semantic_lint(value.items()[i], path, steps, out);
            steps.pop_back();
            path.pop_back();
        }
    } else if (value.is_mapping()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            const YamlValue& key = value.key_at(i);
            path.emplace_back(key.is_string() ? key.as_string() : std::string("<non-string-key>"));
            steps.push_back(i);
            semantic_lint(value.value_at(i), path, steps, out);
            steps.pop_back();
            path.pop_back();
        }
    } else if (value.is_string()) {
        const std::string& text = value.as_string();
        // The cheap search for braces comes first, so paths are inspected only for texts that
        // might hold a token.
        if (text.find("{{") == std::string::npos || !examined(path)) return;
        std::string proposed = lint_rewrite_text(text);
        if (proposed != text) out.push_back({path_text(path), text, std::move(proposed), steps});
    }
}

// Steps start empty even when the caller passes a filled `path`: they count from `value`, whereas
// the path text includes the caller's prefix.
void semantic_lint(const YamlValue& value, std::vector<WalkSegment>& path, std::vector<LintRewrite>& out) {
    std::vector<std::size_t> steps;
    semantic_lint(value, path, steps, out);
}

std::vector<LintRewrite> semantic_lint(const YamlValue& value) {
    std::vector<WalkSegment> path;
    std::vector<LintRewrite> out;
    semantic_lint(value, path, out);
    return out;
}

}  // namespace kl::lint
