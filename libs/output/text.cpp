/*
 * Turns JSON-like values into JSON or YAML text and converts key-sorted values to the ordered
 * type. Both JSON forms share dump, which rethrows library exceptions as kl::Error. For YAML, the
 * root is wrapped in a JsonTree::Node and yaml::BlockWriter walks it, calling JsonTree's functions
 * to classify nodes and fetch children and text. Nodes only point into the value, so it must stay
 * alive and unchanged during the walk.
 */
#include "output/text.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "output/yaml_writer.hpp"

namespace kl::output {

using json = nlohmann::ordered_json;

namespace {

std::string dump(const json& value, int indent) {
    try {
        // strict makes invalid UTF-8 throw instead of being replaced or dropped. A negative indent
        // gives the one-line form.
        return value.dump(indent, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
        throw kl::Error(e.what());
    }
}

// The envelope's values as the YAML writer's tree. A mapping key is a node
// of its own that holds only the key's text.
struct JsonTree {
    // Exactly one pointer is set in the nodes built here: `key` for a mapping key, `value` for
    // anything else. Functions that can receive a key must test for it before they dereference
    // `value`.
    struct Node {
        const json* value = nullptr;
        const std::string* key = nullptr;
    };

    static bool is_mapping(const Node& n) { return n.value && n.value->is_object(); }
    static bool is_sequence(const Node& n) { return n.value && n.value->is_array(); }
    static std::size_t size(const Node& n) { return n.value->size(); }
    template <class F>
    static void for_each_item(const Node& n, F&& f) {
        for (const auto& item : *n.value) f(Node{&item, nullptr});
    }
    template <class F>
    static void for_each_entry(const Node& n, F&& f) {
        for (auto it = n.value->begin(); it != n.value->end(); ++it) f(Node{nullptr, &it.key()}, Node{&it.value(), nullptr});
    }
    // JSON values carry no tags, so the writer's tagged branches are not taken and untag merely
    // completes the tree interface.
    static const std::string* tag(const Node&) { return nullptr; }
    static Node untag(const Node& n) { return n; }
    static const std::string* string(const Node& n) {
        if (n.key) return n.key;
        return n.value->is_string() ? &n.value->get_ref<const std::string&>() : nullptr;
    }
    static bool is_null(const Node& n) { return !n.key && n.value->is_null(); }
    static std::string scalar_text(const Node& n) {
        const json& v = *n.value;
        switch (v.type()) {
            case json::value_t::null: return "null";
            case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
            case json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
            // Read apart from signed integers: through int64_t, 18446744073709551615 would come
            // out as -1.
            case json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
            case json::value_t::number_float: return yaml::float_text(v.get<double>());
            default: throw kl::Error("YAML cannot carry a binary value");
        }
    }
};

}  // namespace

json sorted_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            json out = json::object();
            // Iteration yields sorted keys and the ordered type keeps insertion order, so the
            // sorting survives the copy at each level.
            for (const auto& [k, v] : value.items()) out[k] = sorted_value(v);
            return out;
        }
        case nlohmann::json::value_t::array: {
            json out = json::array();
            for (const auto& v : value) out.push_back(sorted_value(v));
            return out;
        }
        case nlohmann::json::value_t::string: return value.get<std::string>();
        case nlohmann::json::value_t::boolean: return value.get<bool>();
        case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>();
        case nlohmann::json::value_t::number_float: return value.get<double>();
        case nlohmann::json::value_t::binary: return json::binary(value.get_binary());
        // Null lands here and stays null.
        default: return nullptr;
    }
}

std::string to_json_compact(const json& value) { return dump(value, -1); }

std::string to_json_pretty(const json& value) { return dump(value, 2); }

std::string to_yaml_text(const json& value) {
    return yaml::BlockWriter<JsonTree>().document(JsonTree::Node{&value, nullptr});
}

}  // namespace kl::output
