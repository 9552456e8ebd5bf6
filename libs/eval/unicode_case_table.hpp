#pragma once
// Tables generated from the Unicode character database (see
// tools/gen_case_table.py). Kept apart from text.hpp so that only the case
// mapping code sees them.

#include <cstddef>

namespace kl::eval::unicode {

struct CaseEntry {
    char32_t from;
    char32_t to[3];  // unused slots are 0
};

struct CodeRange {
    char32_t first;
    char32_t last;
};

extern const CaseEntry kLowerMap[];
extern const std::size_t kLowerMap_size;
extern const CaseEntry kUpperMap[];
extern const std::size_t kUpperMap_size;
extern const CodeRange kCaseIgnorable[];
extern const std::size_t kCaseIgnorable_size;
extern const CodeRange kCased[];
extern const std::size_t kCased_size;

}  // namespace kl::eval::unicode
