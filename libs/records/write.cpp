// Writers: YAML text, JSON text and JSON values from a YamlValue.

#include <cmath>
#include <nlohmann/json.hpp>

#include <unordered_set>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "output/yaml_writer.hpp"
#include "records/record.hpp"

namespace kl::records {
namespace {

// ---------------------------------------------------------------------------
// JSON.

// A tagged key has no text form: dropping its tag would make two different
// keys one, so it fails like a null or a collection key.
std::string json_key(const YamlValue& k) {
    switch (k.kind()) {
        case YamlValue::Kind::string: return k.as_string();
        case YamlValue::Kind::boolean: return k.as_bool() ? "true" : "false";
        case YamlValue::Kind::unsigned_int: return std::to_string(k.as_u64());
        case YamlValue::Kind::signed_int: return std::to_string(k.as_i64());
        case YamlValue::Kind::floating:
            if (!std::isfinite(k.as_double())) throw kl::Error("float key must be finite (got NaN or +/-inf)");
            return format_yaml_float(k.as_double());
        default: throw kl::Error("key must be a string");
    }
}

template <class J>
void to_json_impl(const YamlValue& v, J& out, SameTextKeys same) {
    using K = YamlValue::Kind;
    switch (v.kind()) {
        case K::null: out = nullptr; return;
        case K::boolean: out = v.as_bool(); return;
        case K::unsigned_int: out = v.as_u64(); return;
        case K::signed_int: out = v.as_i64(); return;
        case K::floating:
            if (std::isfinite(v.as_double())) out = v.as_double();
            else out = nullptr;
            return;
        case K::string: out = v.as_string(); return;
        case K::sequence:
            out = J::array();
            out.template get_ref<typename J::array_t&>().reserve(v.items().size());
            for (const auto& item : v.items()) {
                J j;
                to_json_impl(item, j, same);
                out.push_back(std::move(j));
            }
            return;
        case K::mapping: {
            out = J::object();
            auto& object = out.template get_ref<typename J::object_t&>();
            // The keys seen are kept in a hash set: an ordered object finds a
            // key only by walking its entries, so its entries are appended
            // directly and a mapping of many keys costs linear time.
            std::unordered_set<std::string> seen;
            seen.reserve(v.size());
            // An ordered object's entries (a const key beside its value)
            // are copied, subtrees and all, each time their vector grows:
            // it is given its room at once.
            if constexpr (std::is_same_v<J, nlohmann::ordered_json>)
                static_cast<typename J::object_t::Container&>(object).reserve(v.size());
            for (std::size_t i = 0; i < v.size(); ++i) {
                std::string key = json_key(v.key_at(i));
                // Distinct YAML keys can give one text (1 and "1"); keeping
                // either would silently drop the other's value, unless the
                // caller asked for the later one.
                const bool repeated = !seen.insert(key).second;
                if (repeated && same == SameTextKeys::refuse)
                    throw kl::Error("two keys of one mapping give the same JSON key " + kl::debug_quoted(key));
                J j;
                to_json_impl(v.value_at(i), j, same);
                if (repeated)
                    out[key] = std::move(j);
                else if constexpr (std::is_same_v<J, nlohmann::ordered_json>)
                    static_cast<typename J::object_t::Container&>(object).emplace_back(std::move(key), std::move(j));
                else
                    object.emplace(std::move(key), std::move(j));
            }
            return;
        }
        case K::tagged: {
            // "!" and the tag's name: one leading "!" of the tag stands for
            // that first "!", so "!env" stays "!env" and "!" becomes "!!".
            const std::string& tag = v.tag();
            std::string key = tag == "!" ? "!!" : "!" + (tag.starts_with('!') ? tag.substr(1) : tag);
            J j;
            to_json_impl(v.tagged_value(), j, same);
            out = J::object();
            out[std::move(key)] = std::move(j);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// YAML.

// A YamlValue as the YAML writer's tree.
struct ValueTree {
    using Node = const YamlValue*;

    static bool is_mapping(Node n) { return n->is_mapping(); }
    static bool is_sequence(Node n) { return n->is_sequence(); }
    static std::size_t size(Node n) { return n->size(); }
    template <class F>
    static void for_each_item(Node n, F&& f) {
        for (const auto& item : n->items()) f(&item);
    }
    template <class F>
    static void for_each_entry(Node n, F&& f) {
        for (std::size_t i = 0; i < n->size(); ++i) f(&n->key_at(i), &n->value_at(i));
    }
    static const std::string* tag(Node n) { return n->is_tagged() ? &n->tag() : nullptr; }
    static Node untag(Node n) { return &n->tagged_value(); }
    static const std::string* string(Node n) { return n->is_string() ? &n->as_string() : nullptr; }
    static bool is_null(Node n) { return n->is_null(); }
    static std::string scalar_text(Node n) {
        using K = YamlValue::Kind;
        switch (n->kind()) {
            case K::boolean: return n->as_bool() ? "true" : "false";
            case K::unsigned_int:
            case K::signed_int:
            case K::floating: return *text_form(*n);
            default: return "null";
        }
    }
};

// Record files keep tabs as they are, write control characters as \xNN and
// use double quotes where a literal block would need an indentation hint.
constexpr output::yaml::ScalarStyle kRecordScalars{false, false, false};

}  // namespace

void yaml_to_json(const YamlValue& v, nlohmann::ordered_json& out, SameTextKeys same) {
    to_json_impl(v, out, same);
}
void yaml_to_json(const YamlValue& v, nlohmann::json& out, SameTextKeys same) { to_json_impl(v, out, same); }

YamlValue json_to_yaml(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return YamlValue();
        case nlohmann::json::value_t::boolean: return YamlValue(v.get<bool>());
        case nlohmann::json::value_t::number_unsigned: return YamlValue(v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: return YamlValue(v.get<std::int64_t>());
        case nlohmann::json::value_t::number_float: return YamlValue(v.get<double>());
        case nlohmann::json::value_t::string: return YamlValue(v.get<std::string>());
        case nlohmann::json::value_t::array: {
            YamlValue out = YamlValue::sequence();
            for (const auto& item : v) out.push_back(json_to_yaml(item));
            return out;
        }
        case nlohmann::json::value_t::object: {
            YamlValue out = YamlValue::mapping();
            for (const auto& [k, item] : v.items()) out.append_entry(YamlValue(k), json_to_yaml(item));
            return out;
        }
        default: return YamlValue();
    }
}

std::string emit_json(const YamlValue& v, JsonLayout layout, KeyOrder order) {
    int indent = layout == JsonLayout::pretty ? 2 : -1;
    if (order == KeyOrder::sorted) {
        nlohmann::json j;
        to_json_impl(v, j, SameTextKeys::refuse);
        return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    nlohmann::ordered_json j;
    to_json_impl(v, j, SameTextKeys::refuse);
    return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string emit_yaml(const YamlValue& v) {
    return output::yaml::BlockWriter<ValueTree>(kRecordScalars).document(&v);
}

}  // namespace kl::records
