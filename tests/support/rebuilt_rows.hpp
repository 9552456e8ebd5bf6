#pragma once

// A scan of rows (kl::scan_json_rows) put back together, and a parsed value
// in the shape a scan gives it: what the tests and the fuzz target compare
// with the JSON library's own reading of the same text.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace kl::test {

// One value per row (null for a row that is no object), booleans and
// numbers by their kind alone; and the text of each row as it ended.
class RebuiltRows : public kl::JsonRowSink {
public:
    nlohmann::json rows = nlohmann::json::array();
    std::vector<std::string> texts;

    void row_end(std::string_view text) override { texts.emplace_back(text); }

    void row(bool object) override { rows.push_back(object ? nlohmann::json::object() : nlohmann::json()); }
    void value(std::span<const std::string> path, Kind kind, std::string& text) override {
        // Down to the array or object the value goes into: an element of an
        // array is its last one so far.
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

// The parsed value in the shape a scan gives it.
inline nlohmann::json scanned_shape(const nlohmann::json& v) {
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

// The value's text with each number's type beside it ("u", "i", "f").
inline std::string typed_text(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.dump() + "u";
    if (v.is_number_integer()) return v.dump() + "i";
    if (v.is_number_float()) return v.dump() + "f";
    if (!v.is_array() && !v.is_object()) return v.dump();
    std::string out = v.is_array() ? "[" : "{";
    for (auto it = v.begin(); it != v.end(); ++it)
        out += (v.is_object() ? nlohmann::json(it.key()).dump() + ":" : std::string()) + typed_text(*it) + ",";
    return out + (v.is_array() ? "]" : "}");
}

}  // namespace kl::test
