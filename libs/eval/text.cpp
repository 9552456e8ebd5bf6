/*
 * Maps UTF-8 text to lower or upper case and builds the quoted forms of texts and characters. One
 * loop, map_case, serves both directions: ASCII bytes take a short path through a callback, other
 * characters are decoded and looked up in the generated tables, and undecodable bytes are copied
 * through. Lower-casing a capital sigma is the one mapping that depends on the surrounding text,
 * so it scans both ways from the letter before choosing its form. Lookups are binary searches and
 * therefore need tables sorted by code point.
 */
#include "eval/text.hpp"

#include <algorithm>

#include "core/utf8.hpp"
#include "eval/unicode_case_table.hpp"

namespace kl::eval {

namespace {

// Returns nullptr when the character has no entry, which callers take to mean that it maps to
// itself.
const unicode::CaseEntry* find_mapping(const unicode::CaseEntry* table, std::size_t size, char32_t cp) {
    const auto* end = table + size;
    const auto* it = std::lower_bound(table, end, cp,
                                      [](const unicode::CaseEntry& e, char32_t c) { return e.from < c; });
    return it != end && it->from == cp ? it : nullptr;
}

bool in_ranges(const unicode::CodeRange* table, std::size_t size, char32_t cp) {
    const auto* end = table + size;
    // Finds the first range that starts after cp, so the one before it is the only range that can
    // hold cp. With ranges 10-20 and 30-40, cp 25 stops at 30, steps back to 10-20 and fails the
    // upper bound. The ranges must be sorted and must not overlap.
    const auto* it = std::upper_bound(table, end, cp,
                                      [](char32_t c, const unicode::CodeRange& r) { return c < r.first; });
    if (it == table) return false;
    --it;
    return cp >= it->first && cp <= it->last;
}

bool is_case_ignorable(char32_t cp) {
    return in_ranges(unicode::kCaseIgnorable, unicode::kCaseIgnorable_size, cp);
}

bool is_cased(char32_t cp) { return in_ranges(unicode::kCased, unicode::kCased_size, cp); }

void append_mapped(std::string& out, const unicode::CaseEntry* table, std::size_t size, char32_t cp) {
    if (const auto* e = find_mapping(table, size, cp)) {
        for (char32_t c : e->to) {
            // A zero slot ends the expansion, so a mapping to one character writes one and a full
            // entry writes three.
            if (c == 0) break;
            append_utf8(out, c);
        }
    } else {
        append_utf8(out, cp);
    }
}

// Decodes the character that ends just before byte `end`; used to walk the
// text backwards when deciding whether a capital sigma ends a word.
Utf8Char decode_before(std::string_view text, std::size_t end, std::size_t& start) {
    std::size_t s = end - 1;
    std::size_t steps = 0;
    while (s > 0 && steps < 3 && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s, ++steps;
    Utf8Char d = decode_utf8_char(text, s);
    // The sequence must end exactly at `end`. Otherwise the last byte alone counts as one invalid
    // character, so a backward walk still moves by at least one byte.
    if (!d.valid || s + d.length != end) {
        start = end - 1;
        return {0xFFFD, 1, false};
    }
    start = s;
    return d;
}

// Final_Sigma: a cased letter (possibly followed by case-ignorable ones)
// stands before, and no cased letter (after case-ignorable ones) after.
bool sigma_is_word_final(std::string_view text, std::size_t pos, std::size_t len) {
    // Starts as false so that a sigma with nothing but ignorable characters before it is not
    // final. Callers must pass end > 0 to decode_before, which this loop's condition ensures.
    bool cased_before = false;
    std::size_t end = pos;
    while (end > 0) {
        std::size_t start = 0;
        Utf8Char d = decode_before(text, end, start);
        if (d.valid && is_case_ignorable(d.code_point)) {
            end = start;
            continue;
        }
        cased_before = d.valid && is_cased(d.code_point);
        break;
    }
    if (!cased_before) return false;
    std::size_t i = pos + len;
    while (i < text.size()) {
        Utf8Char d = decode_utf8_char(text, i);
        if (d.valid && is_case_ignorable(d.code_point)) {
            i += d.length;
            continue;
        }
        // The first character that is not ignorable decides. An invalid byte counts as not cased,
        // so it ends the word.
        return !(d.valid && is_cased(d.code_point));
    }
    return true;
}

template <class MapAscii>
std::string map_case(std::string_view text, const unicode::CaseEntry* table, std::size_t size, bool lower,
                     MapAscii ascii) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(ascii(static_cast<char>(b)));
            ++i;
            continue;
        }
        Utf8Char d = decode_utf8_char(text, i);
        if (!d.valid) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        // Tested before the table because a table entry sees one character without its neighbours.
        // Sigma becomes U+03C2 at the end of a word and U+03C3 elsewhere, including when it stands
        // alone.
        if (lower && d.code_point == 0x03A3) {
            append_utf8(out, sigma_is_word_final(text, i, d.length) ? 0x03C2 : 0x03C3);
        } else {
            append_mapped(out, table, size, d.code_point);
        }
        i += d.length;
    }
    return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
    return map_case(text, unicode::kLowerMap, unicode::kLowerMap_size, true,
                    [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
}

std::string to_upper(std::string_view text) {
    return map_case(text, unicode::kUpperMap, unicode::kUpperMap_size, false,
                    [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
}

std::string upper_first(std::string_view text) {
    if (text.empty()) return {};
    Utf8Char d = decode_utf8_char(text, 0);
    std::string out;
    out.reserve(text.size() + 4);
    if (d.valid) {
        append_mapped(out, unicode::kUpperMap, unicode::kUpperMap_size, d.code_point);
    } else {
        out.push_back(text[0]);
    }
    out.append(text.substr(d.length));
    return out;
}

std::string quote_text(std::string_view text) { return kl::debug_quoted(text, '"'); }

std::string quote_char(char32_t cp) {
    std::string out = "'";
    kl::append_debug_escaped(out, cp, '\'');
    out.push_back('\'');
    return out;
}

}  // namespace kl::eval
