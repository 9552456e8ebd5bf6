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

namespace {

// The scan's events put back together: one value per row (null for a row
// that is no object), booleans and numbers by their kind alone.
class RebuiltRows : public kl::JsonRowSink {
public:
    nlohmann::json rows = nlohmann::json::array();

    void row(bool object) override { rows.push_back(object ? nlohmann::json::object() : nlohmann::json()); }
    void value(std::span<const std::string> path, Kind kind, std::string& text) override {
        nlohmann::json* parent = &rows.back();
        for (std::size_t i = 0; i + 1 < path.size(); ++i)
            parent = parent->is_array() ? &parent->back() : &(*parent)[path[i]];
        nlohmann::json made;
        switch (kind) {
            case Kind::null: made = nullptr; break;
            case Kind::boolean: made = "<boolean>"; break;
            case Kind::number: made = "<number>"; break;
            case Kind::string: made = text; break;
            case Kind::array: made = nlohmann::json::array(); break;
            case Kind::object: made = nlohmann::json::object(); break;
        }
        if (parent->is_array()) parent->push_back(std::move(made));
        else (*parent)[path.back()] = std::move(made);
    }
};

nlohmann::json scanned_shape(const nlohmann::json& v) {
    if (v.is_boolean()) return "<boolean>";
    if (v.is_number()) return "<number>";
    if (!v.is_array() && !v.is_object()) return v;
    nlohmann::json out = v.is_array() ? nlohmann::json::array() : nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (v.is_array()) out.push_back(scanned_shape(*it));
        else out[it.key()] = scanned_shape(*it);
    }
    return out;
}

// The value's text with each number's type beside it.
std::string typed_text(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.dump() + "u";
    if (v.is_number_integer()) return v.dump() + "i";
    if (v.is_number_float()) return v.dump() + "f";
    if (!v.is_array() && !v.is_object()) return v.dump();
    std::string out = v.is_array() ? "[" : "{";
    for (auto it = v.begin(); it != v.end(); ++it)
        out += (v.is_object() ? nlohmann::json(it.key()).dump() + ":" : std::string()) + typed_text(*it) + ",";
    return out + (v.is_array() ? "]" : "}");
}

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
