/*
 * Rewrites short texts for the template translation and for migrated hooks. Each function builds
 * and returns a new string and keeps no state. The placeholder rewriting is a single pass from
 * left to right; the slug and name functions step through whole UTF-8 characters, so a multi-byte
 * character is never split.
 */
#include "templates/placeholders.hpp"

#include "core/utf8.hpp"
#include "eval/text.hpp"

namespace kl::templates {

namespace {

// An empty name is refused, so `{{}}` stays as written. Lower-case letters and dots are refused
// too, which keeps an already qualified `inputs.PORT` from being prefixed twice.
bool is_input_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

}  // namespace

std::string qualify_input_placeholders(std::string_view text) {
    std::string out;
    std::string_view rest = text;
    for (;;) {
        const auto open = rest.find("{{");
        if (open == std::string_view::npos) {
            out += rest;
            return out;
        }
        out += rest.substr(0, open);
        const std::string_view after = rest.substr(open + 2);
        const auto close = after.find("}}");
        if (close == std::string_view::npos) {
            out += "{{";
            out += after;
            return out;
        }
        const std::string_view inner = after.substr(0, close);
        const auto bar = inner.find('|');
        // Without a bar, `bar` is npos and the whole inner text is the name. `{{ PORT|default(80)
        // }}` has its bar at 5 and becomes `{{inputs.PORT |default(80) }}`.
        const std::string_view name = kl::trim_unicode_whitespace(inner.substr(0, bar));
        if (is_input_name(name)) {
            out += "{{inputs.";
            out += name;
            if (bar != std::string_view::npos) {
                out += ' ';
                out += inner.substr(bar);
            }
            out += "}}";
        } else {
            out += "{{";
            out += inner;
            out += "}}";
        }
        // Continues behind the closing braces in the input, so text already written out is not
        // scanned again.
        rest = after.substr(close + 2);
    }
}

std::string dashes_dots_to_underscores(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '-' || c == '.') c = '_';
    return out;
}

std::string slug_from_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const auto ch = kl::decode_utf8_char(name, i);
        i += ch.length;
        const char32_t cp = ch.code_point;
        if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
            out += static_cast<char>(cp);
        } else if (cp >= 'A' && cp <= 'Z') {
            out += static_cast<char>(cp - 'A' + 'a');
        } else if (!out.empty() && out.back() != '-') {
            out += '-';
        }
    }
    // Removing one dash is enough, as two never stand together.
    if (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? "unnamed" : out;
}

std::string name_from_slug(std::string_view slug) {
    std::string out;
    // Stays set across neighbouring separators, each of which still gives its own blank: `init-db`
    // becomes "Init Db", `a--b` becomes "A  B".
    bool start = true;
    for (std::size_t i = 0; i < slug.size();) {
        const auto ch = kl::decode_utf8_char(slug, i);
        const std::string_view piece = slug.substr(i, ch.length);
        i += ch.length;
        if (piece == "_" || piece == "-") {
            out += ' ';
            start = true;
        } else if (start) {
            out += eval::to_upper(piece);
            start = false;
        } else {
            out += piece;
        }
    }
    return out;
}

}  // namespace kl::templates
