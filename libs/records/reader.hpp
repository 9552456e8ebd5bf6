#pragma once
// The reading machinery shared by every record: one document flattened into
// a vector of events (from YAML text, JSON text, a JSON value or a YAML
// value), and the reader state that walks it: position, key path, nesting
// depth, alias replay with its work limit, and the reading error.

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/yaml_value.hpp"

namespace kl::records {

// How deep collections may nest in a document that is read.
inline constexpr int max_nesting = 128;

enum class Style : std::uint8_t { plain, single_quoted, double_quoted, literal, folded };
enum class EventKind : std::uint8_t { scalar, seq_start, seq_end, map_start, map_end, alias, end_of_input };

// Where the events came from. The text roads carry positions; the value
// roads do not. Each road has its own few rules (JSON has an array form of
// records, YAML strings take any scalar, values strip tags, ...).
enum class Dialect : std::uint8_t { yaml_text, yaml_value, json_text, json_value, json_buffered };

// What a scalar is, where the source already knows it (JSON, YAML values).
// YAML text scalars are `unknown` and resolved from their text and style.
enum class ScalarKind : std::uint8_t { unknown, null, boolean, unsigned_int, signed_int, floating, string };

struct Event {
    EventKind kind = EventKind::end_of_input;
    Style style = Style::plain;
    ScalarKind scalar = ScalarKind::unknown;
    bool has_tag = false;
    std::uint32_t line = 0;    // 1-based; 0 when the source has no positions
    std::uint32_t column = 0;
    // alias: index of the anchored node's first event; seq/map start: index
    // of the matching end event.
    std::uint32_t link = 0;
    std::string text;  // scalar text (numbers in their written form)
    std::string tag;   // as resolved: "!local", "tag:yaml.org,2002:int"
    std::string anchor;  // YAML text: the node's anchor name, if any
    // scan_yaml_stream only: the node's source span [start, end) in the text
    // (a scalar's quotes included), for edits that touch nothing else.
    std::size_t start = 0;
    std::size_t end = 0;
};

// A double-ended queue: a reader keeps references to events (a key's text
// in its key path) while a stream read as it is made grows behind them.
using EventList = std::deque<Event>;

// One document's events. The last event of a YAML text whose parser failed
// is followed by `failure` (the syntax error), raised when a reader reaches it.
struct EventStream {
    Dialect dialect = Dialect::yaml_text;
    EventList events;
    bool failed = false;
    std::string failure;  // full message, position included
    bool more_documents = false;  // YAML text: another document follows
};

// A JSON text whose events are made as a reader asks for them, so that what
// a reader holds grows with what it reads rather than with the text:
// - a value the reader passes over (an unknown key's) is checked to be JSON
//   but makes no events, only its container's end;
// - the items of a list (and the entries of a map) that the reader has read
//   are forgotten when it goes on to the next one.
// The events that are made are those of load_json_events, at the same
// indices until forgotten; a failure of the text is met at the same point.
// The text must outlive it.
class JsonPull {
public:
    explicit JsonPull(std::string_view text, Dialect dialect = Dialect::json_text);
    JsonPull(const JsonPull&) = delete;
    JsonPull& operator=(const JsonPull&) = delete;
    ~JsonPull();
    const EventStream& stream() const;
    // Makes events until the one at `index` exists, or the stream has ended
    // (its last event is then end_of_input).
    void make(std::size_t index);
    // The container whose start is at `start` and whose end is not made yet:
    // reads on to its end without making the events inside it, and makes its
    // end (its start's link then names it).
    void pass_over(std::size_t start);
    // When every event made has been read (`pos` is past the last one),
    // forgets those after the start of the innermost container still open
    // and moves `pos` back to where the next one will be made. False when
    // nothing was forgotten.
    bool forget_read(std::size_t& pos);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A reading error: the message, and once a reader has placed it, the
// position of the node and the key path. Converted into kl::Error (with the
// display form) at the public entry points.
class ReadError : public std::exception {
public:
    explicit ReadError(std::string message) : message_(std::move(message)) {}
    // `redacted`: the same message naming only the kind of the value found,
    // for texts that may not show data (a scalar can be a password).
    ReadError(std::string message, std::string redacted)
        : message_(std::move(message)), redacted_(std::move(redacted)), has_redacted_(true) {}
    // An error that is already complete and must not be placed by an outer
    // reader (syntax errors, limits). It concerns the document as a whole, so
    // a list read item by item does not drop one item for it.
    static ReadError fixed(std::string message, std::uint32_t line = 0, std::uint32_t column = 0);

    // An error that the reader of the enclosing record places, at that
    // record's start and key path, rather than the reader of the node that
    // raised it (the errors of untagged unions).
    ReadError&& placed_by_enclosing_record() && {
        deferred_ = true;
        return std::move(*this);
    }
    bool deferred() const { return deferred_; }
    void undefer() { deferred_ = false; }

    // One step from a node to a value inside it: the value of a mapping key,
    // or the item of a sequence at an index.
    using Step = std::variant<std::string, std::size_t>;
    // Places the error at a value inside the node being read instead of at
    // the node itself: a rule checked on a whole collection can point at the
    // one value it refuses. Steps chain downwards:
    //   throw ReadError(msg).at_key(name).at_key("length");
    ReadError&& at_key(std::string key) && {
        below_.emplace_back(std::move(key));
        return std::move(*this);
    }
    ReadError&& at_item(std::size_t index) && {
        below_.emplace_back(index);
        return std::move(*this);
    }
    const std::vector<Step>& below() const { return below_; }

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }
    const std::string& redacted() const { return has_redacted_ ? redacted_ : message_; }
    bool fatal() const { return fatal_; }
    bool located() const { return located_; }
    std::uint32_t line() const { return line_; }
    std::uint32_t column() const { return column_; }
    const std::string& path() const { return path_; }
    void locate(std::uint32_t line, std::uint32_t column, std::string path) {
        located_ = true;
        line_ = line;
        column_ = column;
        path_ = std::move(path);
    }

private:
    std::string message_;
    std::string redacted_;
    bool has_redacted_ = false;
    bool fatal_ = false;
    bool located_ = false;
    bool deferred_ = false;
    std::uint32_t line_ = 0;
    std::uint32_t column_ = 0;
    std::string path_;
    std::vector<Step> below_;
};

// How the position of a YAML reading error at the very start of the input
// is shown: left out, or as " at position 0".
enum class StartPosition : std::uint8_t { omit, offset };

struct ReadOptions {
    StartPosition start_position = StartPosition::omit;
    // YAML text with no document at all (empty, or only comments) fails with
    // "EOF while parsing a value" instead of reading as an empty node.
    bool require_document = false;
    // A record may also be written as a sequence of its field values in
    // declared order (JSON always allows it); records that keep unknown
    // keys never do.
    bool records_from_sequences = false;
    // A plain unsigned integer key n names the record's n-th field; a
    // larger n is an unknown key (value road).
    bool index_keys = false;
    // Value road: a null reads as an empty record, sequence or map. Off, a
    // null there is the wrong kind of value like any other scalar.
    bool null_is_empty = true;
    // Errors name the key path and the kind of the value found, never the
    // value itself (for logs of data that may hold secrets).
    bool redact_values = false;
    // Every error is placed at the node it concerns, with the key path down
    // to it: the null tag's refusal of an optional value at that value, and
    // inside a free value or a node buffered for a union, a scalar that does
    // not fit its tag at the scalar, a refused tag at its node and a
    // repeated key at its mapping. Off, the reader of the enclosing record
    // or field places them at its own start.
    bool errors_at_node = false;
    // The standard null tag over an optional value in YAML text. On (the
    // legacy documents), it may stand on every plain null form, the empty
    // value included, and on nothing else: a quoted value under it is refused
    // like any other text that is no null. Off, the empty value under it is
    // refused and a quoted value under it is read as the value.
    bool null_tag_on_plain_null_forms = false;
    // An integer is one whatever its size or sign as written: one written
    // past 64 bits is out of the field's range in YAML text (named as
    // written), and "-0" is the integer 0, in range for an unsigned field.
    // Off (the legacy documents), an unsigned field takes a plain whole
    // number with at most a "+" ahead, and a number past 64 bits or "-0" is
    // of the wrong kind like any other text.
    bool integers_of_any_size = false;
};

// The texts of reading errors, filled in.
namespace msg {
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& expected);
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);
// `a`; `a` or `b`; one of `a`, `b`, `c`
std::string expected_names(const std::vector<std::string_view>& names);
// "string \"x\"" with quotes, backslashes and control characters escaped.
std::string string_description(std::string_view text);
// Float display that always keeps a decimal point ("8080.0", "1.5", "inf").
std::string float_display(double v);
}  // namespace msg

// The reader state walking one EventStream.
class Reader {
public:
    Reader(const EventStream& stream, ReadOptions options = {});
    // Reads a JSON text as its events are made (JsonPull), which must
    // outlive the reader.
    explicit Reader(JsonPull& pull, ReadOptions options = {});

    Dialect dialect() const { return stream_.dialect; }
    const EventStream& stream() const { return stream_; }
    bool yaml_text() const { return stream_.dialect == Dialect::yaml_text; }
    bool json() const {
        return stream_.dialect == Dialect::json_text || stream_.dialect == Dialect::json_value ||
               stream_.dialect == Dialect::json_buffered;
    }
    bool value_road() const { return stream_.dialect == Dialect::yaml_value; }

    // The next event, not consumed. Raises the stream's syntax error when the
    // reader has reached it.
    const Event& peek();
    std::size_t index() const { return pos_; }
    void advance() { ++pos_; }
    const Event& event_at(std::size_t i) const { return stream_.events[i]; }

    // Alias replay: when the next event is an alias, counts the jump and moves
    // to the anchored node; returns where to resume, or npos when the next
    // event is not an alias. `leave_alias` resumes and counts the work.
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t enter_alias();
    void leave_alias(std::size_t resume, std::size_t anchored_start);

    // Skips one node without reading it (no depth, no alias replay).
    void skip_node();
    // Between two items of a list (or entries of a map) read one by one:
    // on a stream read as it is made, the items already read are forgotten.
    // Indices of events past the collection's start are then no longer
    // valid. Nothing happens on a stream made whole.
    void forget_read_items() {
        if (pull_ && keeping_ == 0) pull_->forget_read(pos_);
    }
    // While one lives, nothing read is forgotten: around a value whose
    // reader may then point at a value inside it (a field's check).
    class KeepingRead {
    public:
        explicit KeepingRead(Reader& r) : r_(r) { ++r_.keeping_; }
        ~KeepingRead() { --r_.keeping_; }
        KeepingRead(const KeepingRead&) = delete;
        KeepingRead& operator=(const KeepingRead&) = delete;

    private:
        Reader& r_;
    };

    // Nesting depth: raises "recursion limit exceeded" at the event.
    void enter_collection(const Event& start);
    void leave_collection() { ++depth_left_; }

    // Key path, for error display.
    void push_key(std::string_view key) { path_.push_back({Seg::key, key, 0}); }
    void push_unknown_key() { path_.push_back({Seg::unknown, {}, 0}); }
    void push_index(std::size_t i) { path_.push_back({Seg::index, {}, i}); }
    void pop_path() { path_.pop_back(); }
    std::size_t path_size() const { return path_.size(); }
    void truncate_path(std::size_t n) { path_.resize(n); }
    std::string path_text() const;

    // Gives an unplaced error the node's position and the current key path;
    // for an error that names a value inside the node (ReadError::at_key,
    // at_item), that value's position and the path down to it. Where the
    // document does not spell the value out under that key (a key written
    // otherwise, a record in its array form) the error stays at the nearest
    // node that was found, with the full path.
    void locate(ReadError& e, std::size_t node_index) const;
    // Places an error met at an event of a copy of the node being read
    // (buffer_node) at that event's own position, with the key path down to
    // it (ReadError::at_key, at_item).
    void locate_in_copy(ReadError& e, const Event& at) const;

    // The final display text of an error; with `redact_values` set, the key
    // path and the redacted message on every road.
    std::string display(const ReadError& e) const;

    // Description of the node starting at the event, for "invalid type";
    // `kind_only` leaves out the scalar's value ("integer", "string").
    std::string describe(const Event& ev, bool kind_only = false) const;
    [[noreturn]] void fail_invalid_type(const Event& ev, std::string_view expected) const;

    // YAML text scalar helpers.
    static bool is_empty_node(const Event& ev) {
        return ev.kind == EventKind::end_of_input ||
               (ev.kind == EventKind::scalar && ev.style == Style::plain && ev.text.empty());
    }
    static bool is_null_text(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

    // Events of one node copied out (aliases expanded, within the same work
    // limit), for readers that try several forms of an untagged union.
    EventStream buffer_node();

    const ReadOptions& options() const { return options_; }

    // Where the reader stands, to resume after a failed item of a list that
    // is read item by item: `restore` returns there (depth and key path
    // included) so that the item can be skipped whole.
    struct Mark {
        std::size_t pos;
        int depth_left;
        std::size_t path_size;
    };
    Mark mark() const { return {pos_, depth_left_, path_.size()}; }
    void restore(const Mark& m) {
        pos_ = m.pos;
        depth_left_ = m.depth_left;
        path_.resize(m.path_size);
        number_name_ = {};
        negative_out_of_range_ = false;
    }

    // A field may name its numbers otherwise than by width ("usize"), and
    // may count a negative number in YAML text as out of its range rather
    // than of the wrong kind; the record reader sets both while that field's
    // value is read.
    std::string_view number_name(std::string_view by_width) const {
        return number_name_.empty() ? by_width : number_name_;
    }
    bool negative_out_of_range() const { return negative_out_of_range_; }
    void set_number_rules(std::string_view name, bool negative_out_of_range) {
        number_name_ = name;
        negative_out_of_range_ = negative_out_of_range;
    }

private:
    enum class Seg : std::uint8_t { key, index, unknown };
    struct PathSeg {
        Seg kind;
        std::string_view key;
        std::size_t index;
    };
    void copy_node(EventStream& out);

    const EventStream& stream_;
    JsonPull* pull_ = nullptr;
    int keeping_ = 0;
    ReadOptions options_;
    std::size_t pos_ = 0;
    int depth_left_ = max_nesting;
    std::uint64_t jumps_ = 0;
    std::uint64_t replayed_ = 0;
    std::uint64_t jump_limit_ = 0;
    std::uint64_t replay_limit_ = 0;
    std::vector<PathSeg> path_;
    std::string_view number_name_;
    bool negative_out_of_range_ = false;
};

// Building event streams.
// YAML text. The parser's cost per token grows with the nesting depth, so a
// hostile document must not be parsed to its end: parsing stops at the first
// collection nested deeper than max_scanned_nesting and the stream fails
// there with "recursion limit exceeded". That ceiling lies far above
// max_nesting so that a skipped unknown value may still nest deeper than a
// read one.
inline constexpr int max_scanned_nesting = 1024;
EventStream load_yaml_events(std::string_view text);
// Hands every node event of every document of a YAML text to `visit`, in
// order, with its start position (line and column from 1) and its anchor
// name. Stream and document markers are not handed over; an alias event
// carries the name of the anchor it refers to, and no link.
// Returns the parser's error (with its position) when the text stops being
// YAML; the events before it have been visited.
std::optional<std::string> scan_yaml_stream(std::string_view text, const std::function<void(const Event&)>& visit);
// The events of a JSON text, made whole. Readers read a JSON text through a
// JsonPull instead, which holds only what they have not yet read.
EventStream load_json_events(std::string_view text, Dialect dialect = Dialect::json_text);
EventStream yaml_value_events(const YamlValue& value);

}  // namespace kl::records
