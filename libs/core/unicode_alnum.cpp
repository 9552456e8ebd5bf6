#include "core/unicode_alnum.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "core/utf8.hpp"

namespace kl {

namespace {

// What the Alphabetic property holds beyond letters and numbers (combining
// vowel signs, circled letters, ...), sorted inclusive ranges. RE2 knows the
// general categories but not that property.
struct CodeRange {
    char32_t first, last;
};
constexpr CodeRange alphabetic_marks[] = {
#include "core/alphabetic_marks.inc"
};

}  // namespace

bool is_unicode_alphanumeric(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    static const RE2 letter_or_number(R"([\p{L}\p{N}])");
    std::string text;
    append_utf8(text, cp);
    if (RE2::FullMatch(text, letter_or_number)) return true;
    const auto* end = std::end(alphabetic_marks);
    const auto* at = std::upper_bound(std::begin(alphabetic_marks), end, cp,
                                      [](char32_t c, const CodeRange& r) { return c < r.first; });
    return at != std::begin(alphabetic_marks) && cp <= (at - 1)->last;
}

}  // namespace kl
