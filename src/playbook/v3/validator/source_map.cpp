/*
 * Turns a stream of YAML events into a map from dotted path to position, then uses such a map to
 * place findings. The builder keeps one stack frame per open collection: a start event pushes, an
 * end event pops, and each finished value moves the enclosing frame on to its next index or key.
 * Lookup comes later and needs only the finished map, trying the exact path before coarser ones.
 */
#include "playbook/v3/validator/source_map.hpp"

#include <charconv>

#include "records/reader.hpp"

namespace kl::validator {

// Paths start afresh in each document of a stream, so for a path found in several documents the
// earliest position is kept.
void SourceMap::insert_first(const std::string& path, FindingLocation location) {
    entries_.try_emplace(path, location);
}

// Null when the path is unknown. The pointer leads into the map's own entry, which later inserts
// do not move.
const FindingLocation* SourceMap::find(const std::string& path) const {
    auto it = entries_.find(path);
    return it == entries_.end() ? nullptr : &it->second;
}

namespace {

std::string join(const std::string& prefix, std::string_view piece) {
    if (prefix.empty()) return std::string(piece);
    std::string out = prefix;
    out += '.';
    out += piece;
    return out;
}

}  // namespace

std::optional<SourceMapBuilder::Located> SourceMapBuilder::current_path(FindingLocation at) const {
    if (stack_.empty()) return std::nullopt;
    const Frame& top = stack_.back();
    if (!top.recorded) return std::nullopt;
    // The second item under "routes" has prefix "routes" and index 1, giving "routes.1".
    if (!top.mapping) return Located{join(top.prefix, std::to_string(top.next_index)), at};
    if (top.has_key && top.key_is_text) return Located{join(top.prefix, top.key), top.key_location};
    return std::nullopt;
}

bool SourceMapBuilder::expecting_key() const {
    return !stack_.empty() && stack_.back().mapping && !stack_.back().has_key;
}

// A null key marks one that has no text: its value is still consumed in step but gets no path.
// Needs an open mapping on the stack.
void SourceMapBuilder::take_key(const std::string* key, FindingLocation at) {
    Frame& top = stack_.back();
    top.has_key = true;
    top.key_is_text = key != nullptr;
    top.key = key ? *key : std::string();
    top.key_location = at;
}

// Must run once per finished value, whether or not it had a path, or later items get wrong indexes
// and values are taken for keys.
void SourceMapBuilder::advance_top() {
    if (stack_.empty()) return;
    Frame& top = stack_.back();
    if (top.mapping) {
        top.has_key = false;
        top.key_is_text = false;
    } else {
        ++top.next_index;
    }
}

void SourceMapBuilder::on_event(const records::Event& event) {
    using records::EventKind;
    const FindingLocation at{event.line, event.column};
    switch (event.kind) {
        case EventKind::scalar:
            // Stored before the key test because a key can carry an anchor too. A later anchor of
            // the same name replaces the earlier one.
            if (!event.anchor.empty()) scalar_anchors_[event.anchor] = event.text;
            if (expecting_key()) return take_key(&event.text, at);
            if (auto here = current_path(at)) map_.insert_first(here->path, here->location);
            return advance_top();
        case EventKind::alias:
            if (expecting_key()) {
                auto it = scalar_anchors_.find(event.anchor);
                return take_key(it == scalar_anchors_.end() ? nullptr : &it->second, at);
            }
            // An alias stands where a value stands: counting it keeps the
            // indexes of later items and the keys after it in step.
            if (auto here = current_path(at)) map_.insert_first(here->path, here->location);
            return advance_top();
        case EventKind::seq_start:
        case EventKind::map_start: {
            Frame frame;
            frame.mapping = event.kind == EventKind::map_start;
            if (expecting_key()) {
                frame.is_key = true;
                frame.recorded = false;
            } else if (auto here = current_path(at)) {
                map_.insert_first(here->path, here->location);
                frame.prefix = std::move(here->path);
            } else {
                // Below an unrecorded frame this is false again, so the whole subtree stays
                // without paths.
                frame.recorded = stack_.empty();  // the document root, or a value without a path
            }
            stack_.push_back(std::move(frame));
            return;
        }
        case EventKind::seq_end:
        case EventKind::map_end: {
            if (stack_.empty()) return;
            const bool was_key = stack_.back().is_key;
            stack_.pop_back();
            // A collection that served as a key leaves its parent waiting for the value, so the
            // parent takes a key here and does not advance.
            if (was_key && !stack_.empty()) return take_key(nullptr, at);
            return advance_top();
        }
        case EventKind::end_of_input: return;
    }
}

SourceMap build_source_map(std::string_view text) {
    SourceMap map;
    SourceMapBuilder builder(map);
    // A true result is a failure, and events before it may already have filled the map; a fresh
    // one is returned so that no partial positions escape.
    if (records::scan_yaml_stream(text, [&](const records::Event& e) { builder.on_event(e); })) {
        // A text that is not YAML locates nothing; its read error is the
        // template reader's to report, not the map's.
        return SourceMap();
    }
    return map;
}

namespace {

// "+1" and "01" both read as 1. Digits too large for 64 bits give nullopt, so the piece stays a
// text key.
std::optional<std::uint64_t> index_piece(std::string_view piece) {
    std::string_view digits = piece;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// "config.ports[].0" becomes "config", "ports" and the index 0. Empty pieces are dropped.
std::vector<PathSegment> split_segments(std::string_view path) {
    std::vector<PathSegment> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t dot = path.find('.', start);
        if (dot == std::string_view::npos) dot = path.size();
        std::string_view piece = path.substr(start, dot - start);
        if (piece.size() >= 2 && piece.substr(piece.size() - 2) == "[]") piece.remove_suffix(2);
        if (!piece.empty()) {
            if (auto index = index_piece(piece)) out.emplace_back(*index);
            else out.emplace_back(std::string(piece));
        }
        start = dot + 1;
    }
    return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement is never replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// "routes[].host" is tried as written, then as "routes.0.host", then as "routes". Without
// brackets, "a.b.c" falls back to "a.b" and then "a".
std::optional<FindingLocation> lookup(const std::string& path, const SourceMap& map) {
    if (const auto* hit = map.find(path)) return *hit;
    const std::size_t brackets = path.find("[]");
    if (brackets != std::string::npos) {
        if (const auto* hit = map.find(replace_all(path, "[]", ".0"))) return *hit;
        if (const auto* hit = map.find(path.substr(0, brackets))) return *hit;
    }
    std::string parent = path;
    for (std::size_t dot = parent.rfind('.'); dot != std::string::npos; dot = parent.rfind('.')) {
        parent.resize(dot);
        if (const auto* hit = map.find(parent)) return *hit;
    }
    return std::nullopt;
}

}  // namespace

// Segments and a location already present are kept. The path "$" gets no segments.
ValidationFinding locate_finding(ValidationFinding finding, const SourceMap* map) {
    if (finding.segments.empty() && !finding.path.empty() && finding.path != "$")
        finding.segments = split_segments(finding.path);
    if (map && !finding.location) finding.location = lookup(finding.path, *map);
    return finding;
}

}  // namespace kl::validator
