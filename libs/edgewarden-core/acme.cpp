#include "edgewarden-core/acme.hpp"

#include "core/error.hpp"
#include "core/json_text.hpp"

namespace kl::edgewarden {

namespace {

// The store is read with the nesting budget of a typed JSON read: a member
// nested deeper than this fails the file, even where its key is one the
// model skips.
constexpr int acme_nesting_budget = 128;

}  // namespace

// Each resolver's value is taken whole before it is typed, which is also
// what decides the wording of a record array that is too long.
AcmeFile read_acme_file(std::string_view json_text) {
    // Text that does not open an object is refused by the reader for what
    // it is, before any depth counts.
    const std::size_t first = json_text.find_first_not_of(" \t\n\r");
    if (first != std::string_view::npos && json_text[first] == '{')
        if (auto problem = kl::json_limits_problem(json_text, {kl::max_json_text_bytes, acme_nesting_budget}))
            throw kl::Error(*problem);
    return records::read_json_buffered<AcmeFile>(json_text);
}

}  // namespace kl::edgewarden
