#pragma once
// Gives a finding's dotted path a line and column in the template text. The
// text is read once as YAML events; every value node (scalar, mapping,
// sequence, alias) is recorded under the path of keys and indexes leading to
// it (routes.0.host), at its key when it is a mapping value. An alias counts
// as the value it stands for; keys have no entry of their own.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "playbook/v3/validator/findings.hpp"

namespace kl::records {
struct Event;
}

namespace kl::validator {

class SourceMap {
public:
    // Records the position unless the path already has one: the first wins.
    void insert_first(const std::string& path, FindingLocation location);
    const FindingLocation* find(const std::string& path) const;
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

private:
    std::unordered_map<std::string, FindingLocation> entries_;
};

class SourceMapBuilder {
public:
    explicit SourceMapBuilder(SourceMap& map) : map_(map) {}
    void on_event(const records::Event& event);

    struct Located {
        std::string path;
        FindingLocation location;
    };
    // The path of the node that starts now and the position to record for
    // it: in a sequence the item's own position, in a mapping its key's.
    // None at the document root, where a key is expected, and inside a node
    // that has no path of its own (a key that is a collection, a value whose
    // key is not text).
    std::optional<Located> current_path(FindingLocation at) const;

private:
    struct Frame {
        bool mapping = false;
        bool recorded = true;  // false inside a key, or below a key that is not text
        bool is_key = false;   // this collection is itself a mapping key
        std::string prefix;
        bool has_key = false;  // mapping: a key was read, its value comes next
        bool key_is_text = false;  // a collection or an alias of one names no path
        std::string key;
        FindingLocation key_location;
        std::size_t next_index = 0;
    };
    bool expecting_key() const;
    void take_key(const std::string* key, FindingLocation at);
    void advance_top();

    SourceMap& map_;
    std::vector<Frame> stack_;
    // Anchored scalars, so that an alias used as a key names its text.
    std::unordered_map<std::string, std::string> scalar_anchors_;
};

// The map of every document of the text. A text that stops being YAML
// anywhere gives an empty map: validation then runs without positions.
SourceMap build_source_map(std::string_view text);

// The finding with its segments (when it has none yet) and its location
// (when it has none yet and a map is given) filled as far as they can be.
// Lookup order: the whole path; with "[]" in it, the path with every "[]"
// read as the first item; the part before the first "[]"; then each parent.
ValidationFinding locate_finding(ValidationFinding finding, const SourceMap* map);

}  // namespace kl::validator
