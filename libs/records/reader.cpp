/*
 * Walks a document held as a flat run of events, and turns whatever goes wrong into an error with
 * a message, a position and a key path. One cursor, `pos_`, is shared by peeking, skipping, alias
 * replay and copying; containers and aliases are crossed through the `link` index in their events.
 * Entering an alias or a collection must be paired with leaving it, since the resume index, the
 * replay count and the remaining depth depend on that. Errors start as bare messages, `locate` or
 * `locate_in_copy` places them once, and `display` words them for the kind of source.
 */
#include "records/reader.hpp"

#include <cmath>

#include "core/number_text.hpp"
#include "core/utf8.hpp"
#include "records/detail/scalar.hpp"

namespace kl::records {

// Calling `locate` here marks the error as placed, so a later `Reader::locate` returns at once and
// cannot overwrite its position. The path stays empty, and a line of 0 makes `display` add no
// position.
ReadError ReadError::fixed(std::string message, std::uint32_t line, std::uint32_t column) {
    ReadError e(std::move(message));
    e.fatal_ = true;
    e.locate(line, column, {});
    return e;
}

namespace msg {

std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t len, std::string_view expected) {
    return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// The caller's order is kept in the result. `unknown_field` and `unknown_variant` deal with an
// empty list before calling, so their messages never end in "expected nothing".
std::string expected_names(const std::vector<std::string_view>& names) {
    auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.empty()) return "nothing";
    if (names.size() == 1) return tick(names[0]);
    if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += tick(names[i]);
    }
    return out;
}

std::string unknown_field(std::string_view key, const std::vector<std::string_view>& expected) {
    if (expected.empty()) return "unknown field `" + std::string(key) + "`, there are no fields";
    return "unknown field `" + std::string(key) + "`, expected " + expected_names(expected);
}
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
    if (expected.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
    return "unknown variant `" + std::string(name) + "`, expected " + expected_names(expected);
}

std::string string_description(std::string_view text) { return "string " + kl::debug_quoted(text); }

// NaN and the infinities have no digits to lay out, so they are named before the digit conversion.
std::string float_display(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Shortest round-trip digits, always positional, with a decimal point.
    return kl::positional_text(kl::shortest_digits(v), true);
}

}  // namespace msg

// Keeps a reference to the stream, which must outlive the reader. Both limits are fixed here from
// the event count: 1,000 events allow 100,000 alias jumps and 210,000 replayed events.
Reader::Reader(const EventStream& stream, ReadOptions options) : stream_(stream), options_(options) {
    std::uint64_t n = stream.events.size();
    jump_limit_ = 100 * n;
    // Aliases replay anchored nodes without copying them, but the work they
    // cause (and, for free values, the memory built from them) grows with the
    // replayed events: bound that too, not only the jumps.
    replay_limit_ = 200'000 + 10 * n;
}

// `stream_` refers to the stream that `pull` keeps filling, so events made through `pull_` show up
// in it without a copy.
Reader::Reader(JsonPull& pull, ReadOptions options) : stream_(pull.stream()), pull_(&pull), options_(options) {
    // JSON has no aliases: nothing is replayed, and a node is copied
    // (buffer_node) only once.
    jump_limit_ = replay_limit_ = static_cast<std::uint64_t>(-1);
}

const Event& Reader::peek() {
    // On a pulled stream the event under the cursor may not exist yet, so it is made before the
    // list is indexed.
    if (pull_ && pos_ >= stream_.events.size()) pull_->make(pos_);
    const Event& ev = stream_.events[pos_];
    // A syntax error surfaces only when the cursor gets to the end, so the events ahead of it are
    // still read normally. The failure text already holds its position, hence no line or column is
    // passed.
    if (ev.kind == EventKind::end_of_input && stream_.failed) throw ReadError::fixed(stream_.failure);
    return ev;
}

// The count runs over the reader's whole life rather than per alias. The caller must note `pos_`
// right after this call, because `leave_alias` needs it as `anchored_start`.
std::size_t Reader::enter_alias() {
    const Event& ev = peek();
    if (ev.kind != EventKind::alias) return npos;
    if (++jumps_ > jump_limit_) throw ReadError::fixed("repetition limit exceeded");
    std::size_t resume = pos_ + 1;
    pos_ = ev.link;
    return resume;
}

// The cursor must stand just past the anchored node, so that the difference is the number of
// events replayed: a sequence of three scalars adds 5, its start and end included. An alias inside
// that node adds its own work separately and counts as one event here.
void Reader::leave_alias(std::size_t resume, std::size_t anchored_start) {
    replayed_ += pos_ - anchored_start;
    if (replayed_ > replay_limit_) throw ReadError::fixed("repetition limit exceeded");
    pos_ = resume;
}

// An alias is stepped over as a single event, so its target costs nothing. The end of input is not
// consumed, which keeps the next `peek` on an existing event.
void Reader::skip_node() {
    const Event& ev = peek();
    if ((ev.kind == EventKind::seq_start || ev.kind == EventKind::map_start)) {
        // A container whose end is not made yet is passed over to its end.
        if (ev.link == 0 && pull_) pull_->pass_over(pos_);
        // `pass_over` fills in the link of the start event, and `ev` still refers to that event,
        // so the link has to be read after the call.
        const std::size_t end = ev.link;
        // Cut short by a syntax error, it ends where the stream does.
        pos_ = stream_.events[end].kind == EventKind::end_of_input ? end : end + 1;
        return;
    }
    if (ev.kind == EventKind::end_of_input) return;
    ++pos_;
}

// The check comes before the decrement, so with `max_nesting` at 128 the 128th open collection is
// accepted and the 129th raises the error.
void Reader::enter_collection(const Event& start) {
    if (depth_left_ == 0) throw ReadError::fixed("recursion limit exceeded", start.line, start.column);
    --depth_left_;
}

namespace {

void append_key(std::string& path, std::string_view key) {
    if (!path.empty()) path += '.';
    path += key;
}

// An index at the root gets a leading dot: item 2 is ".[2]", whereas below the key `items` it is
// "items[2]".
void append_index(std::string& path, std::size_t index) {
    if (path.empty()) path = ".";
    path += '[' + std::to_string(index) + ']';
}

// The first event after the node that starts at `i`; past the events made
// for a container whose end is not made yet.
std::size_t after_node(const EventList& events, std::size_t i) {
    const Event& ev = events[i];
    if (ev.kind == EventKind::seq_start || ev.kind == EventKind::map_start)
        return ev.link == 0 ? events.size() : std::size_t{ev.link} + 1;
    return i + 1;
}

// The node an alias stands for; any other event starts its own node.
std::size_t resolve_alias(const EventList& events, std::size_t i) {
    return events[i].kind == EventKind::alias ? events[i].link : i;
}

// Running off the list counts as closed too, because a container still being pulled has no end
// event yet.
bool closes(const EventList& events, std::size_t i) {
    return i >= events.size() || events[i].kind == EventKind::end_of_input ||
           events[i].kind == EventKind::seq_end || events[i].kind == EventKind::map_end;
}

// Where the value one step below the node at `node` starts, as written there
// (an alias stays an alias). A key given twice names its later value, which
// is the one a reader keeps.
std::optional<std::size_t> value_below(const EventList& events, std::size_t node,
                                       const ReadError::Step& step) {
    const std::size_t at = resolve_alias(events, node);
    if (const auto* key = std::get_if<std::string>(&step)) {
        if (events[at].kind != EventKind::map_start) return std::nullopt;
        std::optional<std::size_t> found;
        // Goes over the entries as key and value pairs, jumping nested containers whole so that
        // their keys are not mistaken for this mapping's. A key written as an alias is compared by
        // its anchored text, and a key whose value is not there yet ends the search.
        for (std::size_t k = at + 1; !closes(events, k);) {
            const std::size_t v = after_node(events, k);
            if (closes(events, v)) break;
            const Event& written = events[resolve_alias(events, k)];
            if (written.kind == EventKind::scalar && written.text == *key) found = v;
            k = after_node(events, v);
        }
        return found;
    }
    if (events[at].kind != EventKind::seq_start) return std::nullopt;
    std::size_t left = std::get<std::size_t>(step);
    for (std::size_t i = at + 1; !closes(events, i); i = after_node(events, i))
        if (left-- == 0) return i;
    return std::nullopt;
}

}  // namespace

std::string Reader::path_text() const {
    std::string out;
    for (const auto& seg : path_) {
        switch (seg.kind) {
            case Seg::key:
                append_key(out, seg.key);
                break;
            case Seg::unknown:
                append_key(out, "?");
                break;
            case Seg::index:
                append_index(out, seg.index);
                break;
        }
    }
    return out;
}

// Steps are followed until one cannot be found; from then on only the path grows. With steps `a`
// and 1 where `a` holds a scalar, the error gets the position of that scalar and the path "a[1]".
// `node_index` must still name an event in the list, which on a pulled stream may call for a
// `KeepingRead`.
void Reader::locate(ReadError& e, std::size_t node_index) const {
    if (e.located()) return;
    std::string path = path_text();
    std::size_t at = node_index;
    bool reached = true;
    for (const auto& step : e.below()) {
        if (reached) {
            auto value = value_below(stream_.events, at, step);
            if (value) at = *value;
            reached = value.has_value();
        }
        if (const auto* key = std::get_if<std::string>(&step)) append_key(path, *key);
        else append_index(path, std::get<std::size_t>(step));
    }
    const Event& ev = stream_.events[at];
    e.locate(ev.line, ev.column, std::move(path));
}

// The copy's indices do not match this reader's stream, so the steps extend the path only and the
// position is taken from `at`.
void Reader::locate_in_copy(ReadError& e, const Event& at) const {
    if (e.located()) return;
    std::string path = path_text();
    for (const auto& step : e.below()) {
        if (const auto* key = std::get_if<std::string>(&step)) append_key(path, *key);
        else append_index(path, std::get<std::size_t>(step));
    }
    e.locate(at.line, at.column, std::move(path));
}

std::string Reader::display(const ReadError& e) const {
    std::string out;
    if (options_.redact_values) {
        if (!e.path().empty()) out = e.path() + ": ";
        return out + e.redacted();
    }
    bool json_road = json();
    if (!json_road && !value_road() && !e.path().empty()) out = e.path() + ": ";
    out += e.message();
    if (value_road() || e.line() == 0) return out;
    if (json_road) {
        out += " at line " + std::to_string(e.line()) + " column " + std::to_string(e.column());
        return out;
    }
    if (e.line() == 1 && e.column() == 1) {
        if (options_.start_position == StartPosition::offset) out += " at position 0";
        return out;
    }
    out += " at line " + std::to_string(e.line()) + " column " + std::to_string(e.column());
    return out;
}

// Null and string scalars of known kind are answered directly, so the JSON string "12" is not
// described as an integer. The other known kinds hold their written form and are resolved again
// from it to get the value.
std::string Reader::describe(const Event& ev, bool kind_only) const {
    switch (ev.kind) {
        case EventKind::seq_start: return "sequence";
        case EventKind::map_start: return "map";
        case EventKind::end_of_input: return "unit value";
        case EventKind::scalar: break;
        default: return "unexpected event";
    }
    using K = detail::Resolved::Kind;
    detail::Resolved r;
    if (ev.scalar == ScalarKind::unknown) {
        r = detail::resolve_scalar(ev.text, ev.style == Style::plain, ev.has_tag ? std::string_view(ev.tag) : "");
    } else {
        switch (ev.scalar) {
            case ScalarKind::null: return json() ? "null" : "unit value";
            case ScalarKind::string: return kind_only ? "string" : msg::string_description(ev.text);
            default: r = detail::resolve_plain(ev.text); break;
        }
    }
    switch (r.kind) {
        case K::null: return "unit value";
        case K::boolean:
            if (kind_only) return "boolean";
            return std::string("boolean `") + (r.b ? "true" : "false") + "`";
        case K::unsigned_int: return kind_only ? "integer" : "integer `" + std::to_string(r.u) + "`";
        case K::signed_int: return kind_only ? "integer" : "integer `" + std::to_string(r.i) + "`";
        case K::floating: return kind_only ? "floating point" : "floating point `" + msg::float_display(r.f) + "`";
        case K::string: break;
    }
    if (json() && ev.scalar == ScalarKind::floating) {
        if (kind_only) return "floating point";
        // A JSON number outside the integer range reads as a float.
        double f = std::strtod(ev.text.c_str(), nullptr);
        return "floating point `" + msg::float_display(f) + "`";
    }
    return kind_only ? "string" : msg::string_description(ev.text);
}

// Builds both wordings at once, since whether values may be shown is decided only in `display`.
void Reader::fail_invalid_type(const Event& ev, std::string_view expected) const {
    throw ReadError(msg::invalid_type(describe(ev), expected), msg::invalid_type(describe(ev, true), expected));
}

// Recursion expands aliases at each level, and the depth limit also stops a node that contains an
// alias to itself. `start` is taken after `enter_alias`, so it is the index of the anchored node.
void Reader::copy_node(EventStream& out) {
    std::size_t resume = enter_alias();
    std::size_t start = pos_;
    const Event& ev = peek();
    if (ev.kind == EventKind::seq_start || ev.kind == EventKind::map_start) {
        enter_collection(ev);
        // The start event is copied with a link into the source stream; its place is remembered so
        // the link can be set to the end's index in the copy.
        std::size_t at = out.events.size();
        out.events.push_back(ev);
        EventKind end = ev.kind == EventKind::seq_start ? EventKind::seq_end : EventKind::map_end;
        ++pos_;
        while (peek().kind != end && peek().kind != EventKind::end_of_input) copy_node(out);
        Event close = peek();
        if (close.kind == end) ++pos_;
        // If the input ended early, `close` is an end-of-input event; changing its kind keeps
        // starts and ends paired in the copy.
        close.kind = end;
        out.events[at].link = static_cast<std::uint32_t>(out.events.size());
        out.events.push_back(std::move(close));
        leave_collection();
    } else {
        out.events.push_back(ev);
        if (ev.kind != EventKind::end_of_input) ++pos_;
    }
    // Checked after each node, children included, so an expansion is stopped while it grows rather
    // than once it is complete.
    if (out.events.size() > replay_limit_) throw ReadError::fixed("repetition limit exceeded");
    if (resume != npos) leave_alias(resume, start);
}

// Keeps the dialect so that a reader of the copy applies the same rules, and adds an end-of-input
// event for it to stop on.
EventStream Reader::buffer_node() {
    EventStream out;
    out.dialect = stream_.dialect;
    copy_node(out);
    Event sentinel;
    sentinel.kind = EventKind::end_of_input;
    out.events.push_back(sentinel);
    return out;
}

}  // namespace kl::records
