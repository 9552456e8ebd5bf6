// A listing's rows are read by the program's own scanner where the text is
// plain JSON and by the JSON library otherwise. Whatever the text, the scan
// of rows, the scan of one row and the pruned parse must take and refuse
// what the library does, with its words, and hand over what it parses, and
// the text of each row.

#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
    // Each row's text, read again, is the parsed row.
    const auto texts_read = [](const std::vector<std::string>& texts, const std::vector<nlohmann::json>& wanted) {
        if (texts.size() != wanted.size()) std::abort();
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (typed_text(kl::parse_json(texts[i])) != typed_text(wanted[i])) std::abort();
    };
    texts_read(one.texts, parsed.is_object() ? std::vector<nlohmann::json>{parsed} : std::vector<nlohmann::json>{});
    if (listed) texts_read(rows.texts, std::vector<nlohmann::json>(parsed.begin(), parsed.end()));
    return 0;
}
