// A listing's rows are read by the program's own scanner where the text is
// plain JSON and by the JSON library otherwise. Whatever the text, the scan
// of rows, the scan of one row and the pruned parse must take and refuse
// what the library does, with its words, and hand over what it parses.

#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "support/rebuilt_rows.hpp"

namespace {

using kl::test::RebuiltRows;
using kl::test::scanned_shape;
using kl::test::typed_text;

template <class F>
std::string failure_of(F&& f) {
    try {
        f();
    } catch (const kl::Error& e) {
        return e.message();
    }
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    nlohmann::json parsed;
    const std::string parse_error = failure_of([&] { parsed = kl::parse_json(text); });

    RebuiltRows rows;
    bool listed = false;
    if (failure_of([&] { listed = kl::scan_json_rows(text, rows); }) != parse_error) std::abort();
    RebuiltRows one;
    bool row_read = false;
    if (failure_of([&] { row_read = kl::scan_json_row(text, one); }) != parse_error) std::abort();
    const auto keep_all = [](std::span<const std::string>, const std::string&) { return true; };
    nlohmann::json pruned;
    if (failure_of([&] { pruned = kl::parse_json_pruned(text, keep_all); }) != parse_error) std::abort();
    if (!parse_error.empty()) return 0;

    if (typed_text(pruned) != typed_text(parsed)) std::abort();
    if (row_read != parsed.is_object()) std::abort();
    if (one.rows != (parsed.is_object() ? nlohmann::json::array({scanned_shape(parsed)}) : nlohmann::json::array()))
        std::abort();
    if (listed != parsed.is_array()) std::abort();
    nlohmann::json expected = nlohmann::json::array();
    if (listed)
        for (const auto& row : parsed) expected.push_back(row.is_object() ? scanned_shape(row) : nlohmann::json());
    if (rows.rows != expected) std::abort();
    return 0;
}
