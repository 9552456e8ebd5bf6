#pragma once
// Proposals to rewrite the double-brace placeholders of older templates as
// `${...}` references, for text values in the places a template
// interpolates: an input's derive or default, a route host, an env
// variable, a conditional environment case and a label. Tokens it does not
// understand stay as they are; nothing here fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kl::records {
class YamlValue;
}

namespace kl::lint {

struct LintRewrite {
    std::string path;      // routes[0].host
    std::string current;   // the whole text as found
    std::string proposed;  // the whole text rewritten
    // Where the text sits: at each step down, the position of the entry in
    // its mapping or of the item in its sequence. The path text cannot be
    // walked back, for a key may hold "." or "[" or be no text at all.
    std::vector<std::size_t> steps;

    // Two proposals are the same when they say the same thing.
    bool operator==(const LintRewrite& other) const {
        return path == other.path && current == other.current && proposed == other.proposed;
    }
};

// A mapping key (a key that is not text reads "<non-string-key>") or an index.
using WalkSegment = std::variant<std::string, std::uint64_t>;

// Appends one proposal per examined text that has a token to rewrite.
void semantic_lint(const records::YamlValue& value, std::vector<WalkSegment>& path, std::vector<LintRewrite>& out);
void semantic_lint(const records::YamlValue& value, std::vector<WalkSegment>& path, std::vector<std::size_t>& steps,
                   std::vector<LintRewrite>& out);
std::vector<LintRewrite> semantic_lint(const records::YamlValue& value);

// Not empty, and only ASCII letters, digits, "." and "_".
bool is_lint_identifier(std::string_view text);

// The text with every understood token rewritten; equal to `text` when none is.
std::string lint_rewrite_text(std::string_view text);

}  // namespace kl::lint
