/*
 * Edits a template by way of its YAML form: the template is written to a YAML value, a profile's
 * overrides are applied to it, and the result is read back as a template. Each override is parsed
 * into segments; descend follows all but the last, and write_last makes the change at the last.
 * Work is done on copies that replace the original once all steps have succeeded, so a failing
 * profile leaves the template as it was. Failures are thrown as kl::Error carrying a
 * ProfileMergeError.
 */
#include "playbook/v3/profile_merge/apply.hpp"

#include <cstdint>
#include <limits>

#include "playbook/v3/template_io.hpp"

namespace kl::profile_merge {

using records::YamlValue;

// The three numeric kinds share the name "number". A tagged node is named "tagged", not by the
// type under its tag.
std::string_view yaml_type_name(const YamlValue& value) {
    switch (value.kind()) {
        case YamlValue::Kind::null: return "null";
        case YamlValue::Kind::boolean: return "bool";
        case YamlValue::Kind::unsigned_int:
        case YamlValue::Kind::signed_int:
        case YamlValue::Kind::floating: return "number";
        case YamlValue::Kind::string: return "string";
        case YamlValue::Kind::sequence: return "sequence";
        case YamlValue::Kind::mapping: return "mapping";
        case YamlValue::Kind::tagged: return "tagged";
    }
    return "null";
}

namespace {

// The node a tagged node tags, however many tags deep.
YamlValue& looked_through(YamlValue& node) {
    // A pointer is used because the walk has to move from node to node, which a reference cannot
    // do.
    YamlValue* at = &node;
    while (at->is_tagged()) at = &at->tagged_value();
    return *at;
}

// Callers pass the node as found, before looking through tags, so a tagged scalar is reported as
// "tagged".
[[noreturn]] void mismatch(std::string path, std::string_view expected, const YamlValue& node) {
    throw ProfileMergeError::type_mismatch(std::move(path), std::string(expected), std::string(yaml_type_name(node)))
        .to_error();
}

[[noreturn]] void invalid(std::string description) { throw ProfileMergeError::invalid_path(std::move(description)).to_error(); }

// An append segment has no index of its own, so it prints as the largest 64-bit value. `a[].b` on
// an existing list therefore fails with index 18446744073709551615 in its text.
std::uint64_t printed_index(const ProfilePathSegment& s) {
    return s.kind == ProfilePathSegment::Kind::append ? std::numeric_limits<std::uint64_t>::max() : s.index;
}

// Where segment `n` of a path stands, for an error text. Only made for an
// error: a path of many segments would otherwise copy itself once each.
std::string segment_text(const ProfilePath& path, std::size_t n) {
    return path.display + " (segment " + std::to_string(n) + ")";
}

// A mapping to work in, at segment `n` of `path`: a null node becomes an
// empty one.
YamlValue& as_mapping(YamlValue& node, const ProfilePath& path, std::size_t n) {
    YamlValue& inner = looked_through(node);
    // Assigning through `inner` replaces just the null itself, so a tag around it stays in place.
    if (inner.is_null()) inner = YamlValue::mapping();
    if (!inner.is_mapping()) mismatch(segment_text(path, n), "mapping", node);
    return inner;
}

// Takes one step down and returns the child. Missing keys are created, but missing list items are
// not: an index has to name an existing item.
YamlValue& descend(YamlValue& node, const ProfilePathSegment& s, const ProfilePath& path, std::size_t n) {
    if (s.kind == ProfilePathSegment::Kind::key) {
        YamlValue& map = as_mapping(node, path, n);
        if (YamlValue* child = map.find(s.key)) return *child;
        // The new child is a mapping whatever segment follows. If `routes` is missing,
        // `routes[0].port` creates an empty mapping for it, then fails at `[0]` with expected
        // sequence, got mapping.
        map.append_entry(YamlValue(s.key), YamlValue::mapping());
        // append_entry added the pair at the end, so the last position is the new child.
        return map.value_at(map.size() - 1);
    }
    YamlValue& seq = looked_through(node);
    if (!seq.is_sequence()) mismatch(segment_text(path, n), "sequence", node);
    // The append test is needed beside the range test: an append segment stores index 0, which
    // would otherwise lead into the first item.
    if (s.kind == ProfilePathSegment::Kind::append || s.index >= seq.size())
        invalid(path.display + " (cannot descend through index " + std::to_string(printed_index(s)) + " in seq of len " +
                std::to_string(seq.size()) + ")");
    return seq.items()[s.index];
}

// Makes the change at the last segment. For `[]` and `[n]` the node must already be a sequence,
// and a null is refused; for a key, a null node becomes a mapping first.
void write_last(YamlValue& node, const ProfilePath& path, const YamlValue& value) {
    const ProfilePathSegment& s = path.segments.back();
    if (s.kind != ProfilePathSegment::Kind::key) {
        YamlValue& seq = looked_through(node);
        if (!seq.is_sequence()) mismatch(path.display, "sequence", node);
        if (s.kind == ProfilePathSegment::Kind::append) return append_yaml_value(seq, value);
        const std::size_t len = seq.size();
        // An index equal to the length is accepted here: with two items, `[2]+` appends and `[3]+`
        // fails.
        if (path.append) {
            // An index in an append path only bounds where the value may go:
            // it is added at the end.
            if (s.index > len)
                invalid(path.display + " (append idx " + std::to_string(s.index) + " > len " + std::to_string(len) + ")");
            return append_yaml_value(seq, value);
        }
        // Replacing needs an item that exists: with two items, `[1]` is the last index accepted.
        if (s.index >= len)
            invalid(path.display + " (idx " + std::to_string(s.index) + " out of range, len " + std::to_string(len) + ")");
        seq.items()[s.index] = value;
        return;
    }
    // A key needs a mapping to live in, wherever it stands in the path.
    YamlValue& map = as_mapping(node, path, path.segments.size() - 1);
    if (!path.append) return map.insert(YamlValue(s.key), value);
    YamlValue* target = map.find(s.key);
    if (!target) {
        map.append_entry(YamlValue(s.key), YamlValue::sequence());
        target = &map.value_at(map.size() - 1);
    }
    YamlValue& seq = looked_through(*target);
    // A key present without a value, such as `cap_add:`, counts as an empty list when appending.
    if (seq.is_null()) seq = YamlValue::sequence();
    if (!seq.is_sequence()) mismatch(path.display, "sequence", *target);
    append_yaml_value(seq, value);
}

}  // namespace

void append_yaml_value(YamlValue& sequence, const YamlValue& value) {
    // Looks through tags just to decide whether to spread the value. A tagged sequence adds its
    // items without the outer tag, while any other tagged value is pushed with its tag. To append
    // a list as one item, wrap it: `[[1, 2]]` adds the single item `[1, 2]`.
    const YamlValue& items = value.untagged();
    if (items.is_sequence()) {
        for (const auto& item : items.items()) sequence.push_back(item);
    } else {
        sequence.push_back(value);
    }
}

void apply_override(YamlValue& document, std::string_view path_text, const YamlValue& value) {
    const ProfilePath path = parse_override_path(path_text);
    YamlValue* node = &document;
    // Stops before the last segment, which write_last handles. The parser refuses paths without
    // segments, so back() there has an element. Mappings created on the way stay in the document
    // if a later step throws.
    for (std::size_t n = 0; n + 1 < path.segments.size(); ++n) node = &descend(*node, path.segments[n], path, n);
    write_last(*node, path, value);
}

void apply_overrides(YamlValue& document, const std::map<std::string, YamlValue>& overrides) {
    // The edits go to a copy, so a throw partway leaves `document` untouched. The map orders paths
    // as text, not by number: `a[10]` is applied before `a[2]`.
    YamlValue edited = document;
    for (const auto& [path, value] : overrides) apply_override(edited, path, value);
    document = std::move(edited);
}

namespace {

// Writing and reading back fail with the merge's own error, the cause's text kept.
template <class F>
auto round_trip(F&& step) {
    // Wraps the conversions but not the overrides, whose InvalidPath and TypeMismatch errors keep
    // their own kind. Exceptions other than kl::Error pass through unchanged.
    try {
        return step();
    } catch (const kl::Error& e) {
        throw ProfileMergeError::serialization_failed(e.message()).to_error();
    }
}

}  // namespace

void apply_profile(playbook::v3::TemplateV3& t, std::string_view name) {
    const auto profile = t.profiles.find(std::string(name));
    if (profile == t.profiles.end()) throw ProfileMergeError::unknown(std::string(name)).to_error();
    // Skips the round trip, so a profile without overrides cannot fail with SerializationFailed.
    if (profile->second.overrides.empty()) return;
    YamlValue document = round_trip([&] { return playbook::v3::to_yaml_value(t); });
    // `profile` points into t.profiles, so it must be used before `t` is assigned below.
    apply_overrides(document, profile->second.overrides);
    // The new template is fully read before the assignment, so a failed read leaves `t` as it was.
    t = round_trip([&] { return playbook::v3::read_template_value(document); });
}

}  // namespace kl::profile_merge
