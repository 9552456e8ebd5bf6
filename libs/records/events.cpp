// Building event streams: YAML text through libyaml, JSON text through a
// small tokenizer of our own (it keeps positions and repeated keys, which a
// value tree would lose), and the two kinds of in-memory values.

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "core/files.hpp"
#include "records/detail/scalar.hpp"
#include "core/json_text.hpp"
#include "records/json_list.hpp"
#include "records/reader.hpp"
#include "records/record.hpp"

namespace kl::records {
namespace {

std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

std::string yaml_problem(const yaml_parser_t& p) {
    std::string out = p.problem ? p.problem : "unknown YAML error";
    out += " at line " + std::to_string(p.problem_mark.line + 1) + " column " +
           std::to_string(p.problem_mark.column + 1);
    if (p.context) {
        out += ", ";
        out += p.context;
        out += " at line " + std::to_string(p.context_mark.line + 1) + " column " +
               std::to_string(p.context_mark.column + 1);
    }
    return out;
}

Style yaml_style(yaml_scalar_style_t s) {
    switch (s) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE: return Style::single_quoted;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return Style::double_quoted;
        case YAML_LITERAL_SCALAR_STYLE: return Style::literal;
        case YAML_FOLDED_SCALAR_STYLE: return Style::folded;
        default: return Style::plain;
    }
}

// Frees the parser on every way out of a load, the early returns of scan_yaml_stream and an
// exception from its visitor included. libyaml reads the input through the pointer it was given,
// so the text must outlive the guard.
struct ParserGuard {
    yaml_parser_t parser;
    ParserGuard() { yaml_parser_initialize(&parser); }
    ~ParserGuard() { yaml_parser_delete(&parser); }
};

// Owns at most one libyaml event. `live` may be set only after a successful parse and is cleared
// with the delete, so no event is freed twice. The anchor, tag and value pointers die with the
// event, which is why the loaders copy them into strings before the next reset().
struct EventGuard {
    yaml_event_t event;
    bool live = false;
    ~EventGuard() {
        if (live) yaml_event_delete(&event);
    }
    void reset() {
        if (live) yaml_event_delete(&event);
        live = false;
    }
};

// The start of a container opened while the tokenizer passed over a value:
// it has no event.
constexpr std::uint32_t no_event = static_cast<std::uint32_t>(-1);

// Ends a stream with one end_of_input event and points the containers still open at it, so a
// reader can follow a container's link even when the text failed partway. For a map start and one
// key, with 0 in `open`, the sentinel lands at index 2 and events[0].link becomes 2.
void close_stream(EventStream& s, const std::vector<std::uint32_t>& open) {
    Event sentinel;
    sentinel.kind = EventKind::end_of_input;
    std::uint32_t at = u32(s.events.size());
    for (std::uint32_t i : open)
        if (i != no_event) s.events[i].link = at;
    s.events.push_back(std::move(sentinel));
}

}  // namespace

namespace {

// libyaml asserts on a null input, and an empty view may carry one (a view
// made empty by default or by a substr at the end): the program would abort
// on an empty document instead of reading it.
void set_input(yaml_parser_t& parser, std::string_view text) {
    // Static because the parser keeps the pointer after this function returns; a local byte would
    // be gone by the first parse.
    static const unsigned char empty = 0;
    const auto* data = text.data() ? reinterpret_cast<const unsigned char*>(text.data()) : &empty;
    yaml_parser_set_input_string(&parser, data, text.size());
}

}  // namespace

// Reads the first document into a flat list. A container's link is the index of its end event, and
// an alias's link is the index of the event that carries the anchor. On a failure the events read
// so far stay in the list, with `failed` and `failure` set, and close_stream still completes them.
EventStream load_yaml_events(std::string_view text) {
    EventStream s;
    s.dialect = Dialect::yaml_text;
    ParserGuard pg;
    set_input(pg.parser, text);
    // Anchor name to event index. A name defined again replaces the earlier entry, so an alias
    // refers to the latest anchor before it, as YAML asks.
    std::unordered_map<std::string, std::uint32_t> anchors;
    std::vector<std::uint32_t> open;
    bool in_document = false;
    bool done = false;
    EventGuard eg;
    while (!done) {
        eg.reset();
        if (!yaml_parser_parse(&pg.parser, &eg.event)) {
            s.failed = true;
            s.failure = yaml_problem(pg.parser);
            break;
        }
        eg.live = true;
        const yaml_event_t& ev = eg.event;
        // Must run before the event is pushed: it stores the current length of the list, which is
        // the index the event is about to take.
        auto remember_anchor = [&](const yaml_char_t* anchor) {
            if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = u32(s.events.size());
        };
        auto keep_anchor = [&](Event& e, const yaml_char_t* anchor) {
            if (anchor) e.anchor = reinterpret_cast<const char*>(anchor);
        };
        auto position = [&](Event& e) {
            e.line = u32(ev.start_mark.line + 1);
            e.column = u32(ev.start_mark.column + 1);
        };
        switch (ev.type) {
            case YAML_STREAM_START_EVENT:
            case YAML_NO_EVENT: break;
            // An empty text goes from stream start straight to here, so its stream holds nothing
            // but the sentinel.
            case YAML_STREAM_END_EVENT: done = true; break;
            case YAML_DOCUMENT_START_EVENT:
                if (in_document || !s.events.empty()) {
                    s.more_documents = true;
                    done = true;
                    break;
                }
                in_document = true;
                break;
            case YAML_DOCUMENT_END_EVENT:
                in_document = false;
                // A later document, if any, starts with DOCUMENT_START.
                {
                    // Look one event ahead: another document means more than one.
                    eg.reset();
                    // An error past the end of the first document does not fail the load: that
                    // document was read whole, and what follows it is something other than the end
                    // of the stream, so it counts as a further document.
                    if (!yaml_parser_parse(&pg.parser, &eg.event)) {
                        s.more_documents = true;
                    } else {
                        eg.live = true;
                        if (eg.event.type != YAML_STREAM_END_EVENT) s.more_documents = true;
                    }
                    done = true;
                }
                break;
            case YAML_ALIAS_EVENT: {
                Event e;
                e.kind = EventKind::alias;
                position(e);
                // Anchors are registered when a container opens, so an alias inside that container
                // finds it: `&a [*a]` gives an alias at index 1 whose link is 0, the list that
                // holds it. Code that follows links has to expect such a cycle.
                auto it = anchors.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
                if (it == anchors.end()) {
                    s.failed = true;
                    s.failure = "unknown anchor at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
                    done = true;
                    break;
                }
                e.link = it->second;
                s.events.push_back(std::move(e));
                break;
            }
            case YAML_SCALAR_EVENT: {
                remember_anchor(ev.data.scalar.anchor);
                Event e;
                e.kind = EventKind::scalar;
                position(e);
                e.style = yaml_style(ev.data.scalar.style);
                // Copied by length, not as a C string, since a double-quoted scalar may contain a
                // NUL written as an escape.
                e.text.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
                keep_anchor(e, ev.data.scalar.anchor);
                if (ev.data.scalar.tag) {
                    e.has_tag = true;
                    e.tag = reinterpret_cast<const char*>(ev.data.scalar.tag);
                }
                s.events.push_back(std::move(e));
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
                remember_anchor(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
                Event e;
                e.kind = seq ? EventKind::seq_start : EventKind::map_start;
                position(e);
                keep_anchor(e, seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
                const yaml_char_t* tag = seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag;
                if (tag) {
                    e.has_tag = true;
                    e.tag = reinterpret_cast<const char*>(tag);
                }
                open.push_back(u32(s.events.size()));
                s.events.push_back(std::move(e));
                // Checked after the push, so the container that goes one level too deep is in the
                // stream and lends its position to the message. It is also in `open`, and so gets
                // its link from close_stream like the others.
                if (open.size() > static_cast<std::size_t>(max_scanned_nesting)) {
                    s.failed = true;
                    s.failure = "recursion limit exceeded at line " + std::to_string(s.events.back().line) +
                                " column " + std::to_string(s.events.back().column);
                    done = true;
                }
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                Event e;
                e.kind = ev.type == YAML_SEQUENCE_END_EVENT ? EventKind::seq_end : EventKind::map_end;
                position(e);
                if (!open.empty()) {
                    // The link is taken before the end event is pushed, when the list's length is
                    // that event's index. For `[1]` the start is 0, the scalar 1 and the end 2, so
                    // events[0].link is 2.
                    s.events[open.back()].link = u32(s.events.size());
                    open.pop_back();
                }
                s.events.push_back(std::move(e));
                break;
            }
        }
    }
    close_stream(s, open);
    return s;
}

// Walks all documents of the text and hands over one event at a time, keeping no list. Because
// nothing is kept, `link` is not filled in, tags are not copied and an alias carries its name
// without being looked up. An empty result means the stream was read to its end; when a problem is
// returned, the visitor has already seen the events before it.
std::optional<std::string> scan_yaml_stream(std::string_view text, const std::function<void(const Event&)>& visit) {
    ParserGuard pg;
    set_input(pg.parser, text);
    EventGuard eg;
    while (true) {
        eg.reset();
        if (!yaml_parser_parse(&pg.parser, &eg.event)) return yaml_problem(pg.parser);
        eg.live = true;
        const yaml_event_t& ev = eg.event;
        Event e;
        e.line = u32(ev.start_mark.line + 1);
        e.column = u32(ev.start_mark.column + 1);
        // libyaml's mark index counts characters, not bytes, so after non-ASCII text these two
        // values are not byte offsets.
        e.start = ev.start_mark.index;
        e.end = ev.end_mark.index;
        auto anchor = [&](const yaml_char_t* name) {
            if (name) e.anchor = reinterpret_cast<const char*>(name);
        };
        switch (ev.type) {
            case YAML_STREAM_END_EVENT: return std::nullopt;
            case YAML_SCALAR_EVENT:
                e.kind = EventKind::scalar;
                e.style = yaml_style(ev.data.scalar.style);
                e.text.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
                anchor(ev.data.scalar.anchor);
                break;
            case YAML_SEQUENCE_START_EVENT:
                e.kind = EventKind::seq_start;
                anchor(ev.data.sequence_start.anchor);
                break;
            case YAML_SEQUENCE_END_EVENT: e.kind = EventKind::seq_end; break;
            case YAML_MAPPING_START_EVENT:
                e.kind = EventKind::map_start;
                anchor(ev.data.mapping_start.anchor);
                break;
            case YAML_MAPPING_END_EVENT: e.kind = EventKind::map_end; break;
            case YAML_ALIAS_EVENT:
                e.kind = EventKind::alias;
                anchor(ev.data.alias.anchor);
                break;
            default: continue;  // stream and document markers
        }
        visit(e);
    }
}

// ---------------------------------------------------------------------------
// JSON text.

// Named rather than anonymous: the pull readers declared in the header hold
// a tokenizer in their state.
namespace json_reading {

// Length of the valid UTF-8 sequence starting at `i`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // The decoder's own length is hidden for an invalid sequence, because string() takes 0 as the
    // sign to refuse the text.
    const kl::Utf8Char c = kl::decode_utf8_char(s, i);
    return c.valid ? c.length : 0;
}

// Reads JSON in small steps. Nesting lives in `open_` rather than on the call stack, so a caller
// can stop between two steps and resume later. The order is start() once, step() while depth() is
// above 0, then finish(). `open_` and `open_kinds_idx_` grow and shrink together, one entry per
// open container. The text and the output stream are referred to, not copied, so both must outlive
// the tokenizer.
class JsonTokenizer {
public:
    JsonTokenizer(std::string_view text, EventStream& out) : t_(text), out_(out) {}

    void run() {
        if (!start()) return;
        // Containers are closed iteratively below.
        while (!open_.empty()) {
            if (!step()) return;
        }
        // The result can be dropped, as a failure is already recorded in the stream.
        finish();
    }

    // The parts of run(), for a caller that takes the events as they come:
    // the root value, one further token of an open container, and the end of
    // the text. Each returns false once the text has failed.
    bool start() {
        if (t_.size() > max_json_text_bytes) {
            out_.failed = true;
            out_.failure = "JSON text larger than the " + kl::size_text(max_json_text_bytes) + " allowed";
            return false;
        }
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        return value();
    }
    bool step() { return continue_container(); }
    // Reads on to the end of the container open `depth` levels down (1: the
    // outermost) without making the events inside it, only its end. False
    // once the text has failed.
    bool pass_over(std::size_t depth) {
        silent_depth_ = depth;
        silent_ = true;
        // A successful run turns `silent_` off by itself, when continue_container closes the
        // container at `depth`; the same step brings open_.size() below `depth` and ends the loop.
        // With three containers open and a depth of 2, the innermost closes silently, the second
        // closes with its end event, and the outermost stays open.
        while (open_.size() >= depth) {
            if (!step()) {
                silent_ = false;
                return false;
            }
        }
        return true;
    }
    bool finish() {
        skip_ws();
        return at_end() || fail("trailing characters");
    }
    std::size_t depth() const { return open_.size(); }
    // The next character that is not white space ('\0' at the end).
    char peek_value() {
        skip_ws();
        return at_end() ? '\0' : cur();
    }

    // Indexes of the start events of the open containers, outermost first, with no_event for one
    // opened while passing over.
    std::vector<std::uint32_t>& open() { return open_kinds_idx_; }

private:
    // Silence acts here, after a token has been read and checked, so text that is passed over must
    // still be valid JSON and can still fail.
    void emit(Event&& e) {
        if (!silent_) out_.events.push_back(std::move(e));
    }
    bool at_end() const { return i_ >= t_.size(); }
    char cur() const { return t_[i_]; }
    // Must not be called at the end of the text. It moves by one byte, so columns count bytes: a
    // two-byte letter advances the column by 2.
    void bump() {
        if (t_[i_] == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        ++i_;
    }
    void skip_ws() {
        while (!at_end() && (cur() == ' ' || cur() == '\t' || cur() == '\n' || cur() == '\r')) bump();
    }
    // Returns false so that a caller can fail and return in one statement. At the end of the text
    // the column is one past the last byte and is stepped back: `[1` is reported at column 2, not
    // 3. Column 1 stays, as there is no byte before it on that line.
    bool fail(const std::string& m) {
        out_.failed = true;
        std::uint32_t line = line_, col = col_;
        if (at_end() && col > 1) --col;
        out_.failure = m + " at line " + std::to_string(line) + " column " + std::to_string(col);
        return false;
    }
    Event make(EventKind k) {
        Event e;
        e.kind = k;
        e.line = line_;
        e.column = col_;
        return e;
    }

    // Reads one value; containers are opened and left for continue_container.
    bool value() {
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        char c = cur();
        if (c == '{' || c == '[') {
            // Like the YAML text, a hostile document is not read to its end.
            if (open_.size() >= static_cast<std::size_t>(max_json_nesting)) return fail("recursion limit exceeded");
            Event e = make(c == '{' ? EventKind::map_start : EventKind::seq_start);
            open_.push_back({c == '{', true});
            // Taken before emit(), while the list's length is still the index the start event will
            // get. A container opened in silence records no_event, so that no link is later
            // written through an index that has no event.
            open_kinds_idx_.push_back(silent_ ? no_event : u32(out_.events.size()));
            emit(std::move(e));
            bump();
            return true;
        }
        if (c == '"') {
            Event e = make(EventKind::scalar);
            e.style = Style::double_quoted;
            e.scalar = ScalarKind::string;
            if (!string(e.text)) return false;
            emit(std::move(e));
            return true;
        }
        if (c == 't' || c == 'f' || c == 'n') {
            Event e = make(EventKind::scalar);
            std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            // Checks the letters of the word and no further. In `[truex]` the word passes, and the
            // next step refuses the x because it is neither a comma nor the closing bracket; at
            // the root, finish() refuses it as trailing characters.
            for (char w : word) {
                if (at_end()) return fail("EOF while parsing a value");
                if (cur() != w) return fail("expected ident");
                bump();
            }
            e.text = word;
            e.scalar = c == 'n' ? ScalarKind::null : ScalarKind::boolean;
            emit(std::move(e));
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail("expected value");
    }

    // Checks the JSON grammar digit by digit and keeps the number as it was written in e.text; the
    // kind says how to read it. `7` is unsigned_int, `-7` is signed_int, and `1e2` and `7.0` are
    // floating because of how they are spelled. An integer too large for 64 bits, such as
    // 18446744073709551616, becomes floating instead of failing.
    bool number() {
        Event e = make(EventKind::scalar);
        std::size_t start = i_;
        bool neg = false, frac = false;
        if (cur() == '-') {
            neg = true;
            bump();
        }
        if (at_end()) return fail("EOF while parsing a value");
        // A leading zero must stand alone before the fraction or exponent: `0` and `0.5` pass,
        // `01` is refused.
        if (cur() == '0') {
            bump();
            if (!at_end() && cur() >= '0' && cur() <= '9') return fail("invalid number");
        } else if (cur() >= '1' && cur() <= '9') {
            while (!at_end() && cur() >= '0' && cur() <= '9') bump();
        } else {
            return fail("invalid number");
        }
        if (!at_end() && cur() == '.') {
            frac = true;
            bump();
            if (at_end() || !(cur() >= '0' && cur() <= '9')) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
            while (!at_end() && cur() >= '0' && cur() <= '9') bump();
        }
        if (!at_end() && (cur() == 'e' || cur() == 'E')) {
            frac = true;
            bump();
            if (!at_end() && (cur() == '+' || cur() == '-')) bump();
            if (at_end() || !(cur() >= '0' && cur() <= '9')) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
            while (!at_end() && cur() >= '0' && cur() <= '9') bump();
        }
        e.text = t_.substr(start, i_ - start);
        if (frac) {
            e.scalar = ScalarKind::floating;
        } else {
            std::uint64_t u;
            std::int64_t s;
            // The parsers are used to learn whether the number fits; the values they produce are
            // not kept. The sign picks the parser, so one of the two variables stays unset and
            // must not be read.
            bool ok = neg ? detail::parse_negative(e.text, s) : detail::parse_unsigned(e.text, u);
            e.scalar = ok ? (neg ? ScalarKind::signed_int : ScalarKind::unsigned_int) : ScalarKind::floating;
        }
        if (e.scalar == ScalarKind::floating) {
            // Converted just to test the range: `1e400` overflows to infinity and is refused here.
            // The event keeps the text, not this value.
            double f = std::strtod(e.text.c_str(), nullptr);
            if (!std::isfinite(f)) return fail("number out of range");
        }
        emit(std::move(e));
        return true;
    }


    // Takes exactly four hex digits in either case and leaves the cursor after them: `00e9` gives
    // 0xE9. A failure may leave `cp` partly built, so callers return at once.
    bool hex4(std::uint32_t& cp) {
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return fail("EOF while parsing a string");
            char c = cur();
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return fail("invalid escape");
            cp = cp * 16 + static_cast<std::uint32_t>(d);
            bump();
        }
        return true;
    }

    // Starts on the opening quote and stops just past the closing one, appending the decoded text
    // to `out`. On a failure `out` may hold the first part of the string; both callers then return
    // before emitting the event, so that part is never seen.
    bool string(std::string& out) {
        bump();  // opening quote
        while (true) {
            if (at_end()) return fail("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(cur());
            if (c == '"') {
                bump();
                return true;
            }
            // This covers a raw tab or line break between the quotes as well: JSON wants them
            // written as escapes.
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                std::size_t len = utf8_length(t_, i_);
                if (len == 0) return fail("invalid unicode code point");
                for (std::size_t k = 0; k < len; ++k) {
                    out += cur();
                    bump();
                }
                continue;
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                bump();
                continue;
            }
            bump();
            if (at_end()) return fail("EOF while parsing a string");
            char e = cur();
            bump();
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        // A leading surrogate means nothing alone, so the second escape must
                        // follow at once. The length test comes first because cur() and t_[i_ + 1]
                        // may not be read past the end.
                        if (i_ + 1 < t_.size() && cur() == '\\' && t_[i_ + 1] == 'u') {
                            bump();
                            bump();
                            std::uint32_t lo;
                            if (!hex4(lo)) return false;
                            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                            // Each half carries ten bits. For the pair D83D DE00: 0xD83D - 0xD800
                            // is 0x3D, shifted it is 0xF400, 0xDE00 - 0xDC00 is 0x200, and the sum
                            // with 0x10000 is 0x1F600.
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            return fail("lone leading surrogate in hex escape");
                        }
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return fail("lone leading surrogate in hex escape");
                    }
                    kl::append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default: return fail("invalid escape");
            }
        }
    }

    // One step in the innermost container: its closing bracket, or the separator and the next
    // element, where an object's key and value go together. An element that is itself a container
    // is just opened, and the next step works inside it. After start(), `[1,{}]` takes four steps:
    // the 1, the object's start, its end, the list's end.
    bool continue_container() {
        // The reference is lost when value() pushes a frame or the frame is popped, so `f` must
        // not be used after either.
        Frame& f = open_.back();
        skip_ws();
        if (at_end()) return fail(f.object ? "EOF while parsing an object" : "EOF while parsing a list");
        char close = f.object ? '}' : ']';
        if (cur() == close) {
            // The end of a container passed over is made: it is where the
            // reader resumes.
            if (silent_ && open_.size() == silent_depth_) silent_ = false;
            Event e = make(f.object ? EventKind::map_end : EventKind::seq_end);
            // Set before emit(), when the length is the index of the end event. A container whose
            // start was made before the silence began can close without an end event; its link is
            // then the index of the next event made, the end of the container being passed over.
            if (open_kinds_idx_.back() != no_event) out_.events[open_kinds_idx_.back()].link = u32(out_.events.size());
            emit(std::move(e));
            bump();
            open_.pop_back();
            open_kinds_idx_.pop_back();
            return true;
        }
        // `first` tells a fresh container from one that already has an element: no comma may stand
        // before the first element, and one must stand before the others. Since a closing bracket
        // is refused after a comma, `[]` passes and `[1,]` fails.
        if (!f.first) {
            if (cur() != ',') return fail(f.object ? "expected `,` or `}`" : "expected `,` or `]`");
            bump();
            skip_ws();
            if (at_end()) return fail(f.object ? "EOF while parsing an object" : "EOF while parsing a list");
            if (cur() == close) return fail("trailing comma");
        }
        f.first = false;
        if (f.object) {
            if (cur() != '"') return fail("key must be a string");
            Event k = make(EventKind::scalar);
            k.style = Style::double_quoted;
            k.scalar = ScalarKind::string;
            if (!string(k.text)) return false;
            emit(std::move(k));
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (cur() != ':') return fail("expected `:`");
            bump();
        }
        return value();
    }

    struct Frame {
        bool object;
        bool first;
    };
    std::string_view t_;
    EventStream& out_;
    std::size_t i_ = 0;
    std::uint32_t line_ = 1;
    std::uint32_t col_ = 1;
    std::vector<Frame> open_;
    std::vector<std::uint32_t> open_kinds_idx_;
    // Passing over a value: no events are made until the container open
    // `silent_depth_` levels down ends.
    bool silent_ = false;
    // Compared with the size of `open_` before the frame is popped, so 1 is the outermost
    // container. It has a meaning only while `silent_` is set.
    std::size_t silent_depth_ = 0;
};

// In-memory values are walked recursively; a value nested deeper than any
// document the readers accept is refused rather than risking the stack.
// What a text reader takes, the walk takes too: containers as deep as the
// text readers' ceiling, each container and each value under a tag of its
// own (a tag is a level of the walk).
constexpr int max_value_depth = 2 * std::max(max_scanned_nesting, kl::max_json_nesting) + 1;

// Appends a JSON value in the shape the tokenizer gives: in an object, key and value events in
// turn, and in both containers a start linked to its end. The root is at depth 0. Unlike the text
// loaders, which mark the stream as failed, nesting that is too deep throws.
void json_events(const nlohmann::json& v, EventStream& s, int depth) {
    if (depth > max_value_depth) throw kl::Error("recursion limit exceeded");
    Event e;
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            // An index, not a reference: the pushes for the members can reallocate the list before
            // the link is written.
            std::uint32_t at = u32(s.events.size());
            e.kind = EventKind::map_start;
            s.events.push_back(e);
            for (const auto& [k, item] : v.items()) {
                Event key;
                key.kind = EventKind::scalar;
                key.style = Style::double_quoted;
                key.scalar = ScalarKind::string;
                key.text = k;
                s.events.push_back(std::move(key));
                json_events(item, s, depth + 1);
            }
            s.events[at].link = u32(s.events.size());
            Event end;
            end.kind = EventKind::map_end;
            s.events.push_back(end);
            return;
        }
        case nlohmann::json::value_t::array: {
            std::uint32_t at = u32(s.events.size());
            e.kind = EventKind::seq_start;
            s.events.push_back(e);
            for (const auto& item : v) json_events(item, s, depth + 1);
            s.events[at].link = u32(s.events.size());
            Event end;
            end.kind = EventKind::seq_end;
            s.events.push_back(end);
            return;
        }
        default: break;
    }
    e.kind = EventKind::scalar;
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            e.scalar = ScalarKind::null;
            e.text = "null";
            break;
        case nlohmann::json::value_t::boolean:
            e.scalar = ScalarKind::boolean;
            e.text = v.get<bool>() ? "true" : "false";
            break;
        case nlohmann::json::value_t::number_unsigned:
            e.scalar = ScalarKind::unsigned_int;
            e.text = std::to_string(v.get<std::uint64_t>());
            break;
        case nlohmann::json::value_t::number_integer: {
            std::int64_t i = v.get<std::int64_t>();
            // nlohmann stores a value built from a plain int as signed even when it is positive. A
            // 5 made that way is given as unsigned_int, the kind the tokenizer picks for the
            // digits `5`.
            e.scalar = i < 0 ? ScalarKind::signed_int : ScalarKind::unsigned_int;
            e.text = std::to_string(i);
            break;
        }
        case nlohmann::json::value_t::number_float:
            e.scalar = ScalarKind::floating;
            e.text = format_yaml_float(v.get<double>());
            break;
        case nlohmann::json::value_t::string:
            e.scalar = ScalarKind::string;
            e.style = Style::double_quoted;
            e.text = v.get<std::string>();
            break;
        // Binary and discarded values have no JSON notation, so they are given as null.
        default:
            e.scalar = ScalarKind::null;
            e.text = "null";
            break;
    }
    s.events.push_back(std::move(e));
}

// Appends a YAML value, with `tag` carrying the tag of an enclosing tagged value down to the event
// it belongs to, as a tag has no event of its own. The pointer refers into the value being walked,
// so nothing is copied until the event is made.
void value_events(const YamlValue& v, EventStream& s, const std::string* tag, int depth) {
    using K = YamlValue::Kind;
    if (depth > max_value_depth) throw kl::Error("recursion limit exceeded");
    if (v.kind() == K::tagged) {
        // A tag already carried wins over an inner one: a value tagged !b inside one tagged !a
        // gives a single event with !a.
        value_events(v.tagged_value(), s, tag ? tag : &v.tag(), depth + 1);
        return;
    }
    Event e;
    if (tag) {
        e.has_tag = true;
        e.tag = *tag;
    }
    switch (v.kind()) {
        case K::sequence:
        case K::mapping: {
            bool seq = v.kind() == K::sequence;
            std::uint32_t at = u32(s.events.size());
            e.kind = seq ? EventKind::seq_start : EventKind::map_start;
            s.events.push_back(std::move(e));
            // One loop serves both kinds, so a mapping's items() has to give its keys and values
            // in turn, the order in which a stream holds them. The tag went to the container's own
            // start event, hence the nullptr for the items.
            for (const auto& item : v.items()) value_events(item, s, nullptr, depth + 1);
            s.events[at].link = u32(s.events.size());
            Event end;
            end.kind = seq ? EventKind::seq_end : EventKind::map_end;
            s.events.push_back(end);
            return;
        }
        case K::null:
            e.scalar = ScalarKind::null;
            e.text = "~";
            break;
        case K::boolean:
            e.scalar = ScalarKind::boolean;
            e.text = v.as_bool() ? "true" : "false";
            break;
        // Numbers keep the text they were written with, so a value read
        // back from the tree keeps it too.
        case K::unsigned_int:
            e.text = v.written().empty() ? std::to_string(v.as_u64()) : v.written();
            // Zero written with a sign ("-0") is read as the negative form
            // it is spelled in, or the text would not read back at all.
            e.scalar = e.text.front() == '-' ? ScalarKind::signed_int : ScalarKind::unsigned_int;
            break;
        case K::signed_int:
            e.scalar = ScalarKind::signed_int;
            e.text = v.written().empty() ? std::to_string(v.as_i64()) : v.written();
            break;
        case K::floating:
            e.scalar = ScalarKind::floating;
            // The written form is preferred because formatting the double again could change the
            // spelling, for example of `1.50`.
            e.text = v.written().empty() ? format_yaml_float(v.as_double()) : v.written();
            break;
        case K::string:
            e.scalar = ScalarKind::string;
            e.style = Style::double_quoted;
            e.text = v.as_string();
            break;
        // Unwrapped at the top of the function, so it does not get this far.
        case K::tagged: break;
    }
    e.kind = EventKind::scalar;
    s.events.push_back(std::move(e));
}

}  // namespace json_reading

using json_reading::JsonTokenizer;
using json_reading::json_events;
using json_reading::value_events;

// Tokenizes the whole text in one go. After a success no container is open and close_stream adds
// just the sentinel; after a failure the list names the containers the text left open, and they
// are linked to it.
EventStream load_json_events(std::string_view text, Dialect dialect) {
    EventStream s;
    s.dialect = dialect;
    JsonTokenizer tok(text, s);
    tok.run();
    std::vector<std::uint32_t> open = tok.open();
    close_stream(s, open);
    return s;
}

// The tokenizer writes into `stream` of the same object through a reference, so a State must stay
// where it was built; JsonPull holds it by pointer. The phase goes from fresh to open to ended and
// never back.
struct JsonPull::State {
    State(std::string_view text, Dialect dialect) : tok(text, stream) { stream.dialect = dialect; }
    EventStream stream;
    JsonTokenizer tok;
    enum class Phase : std::uint8_t { fresh, open, ended } phase = Phase::fresh;

    // The text's end, or where it failed: the containers still open end
    // there, as in a stream made whole.
    void end() {
        close_stream(stream, tok.open());
        phase = Phase::ended;
    }
    // Moves the tokenizer by one step, which can add two events when an object's key comes with
    // its value. For the text `7` the first call makes the scalar, and the second finds depth 0,
    // checks that nothing follows and adds the sentinel. Once ended, a call does nothing.
    void make_one() {
        switch (phase) {
            case Phase::fresh:
                phase = Phase::open;
                if (!tok.start()) end();
                return;
            case Phase::open:
                if (tok.depth() > 0) {
                    if (!tok.step()) end();
                    return;
                }
                tok.finish();  // a failure is left in the stream
                end();
                return;
            case Phase::ended: return;
        }
    }
};

// The text is viewed, not copied, and must stay alive for as long as events are pulled from it.
JsonPull::JsonPull(std::string_view text, Dialect dialect) : state_(std::make_unique<State>(text, dialect)) {}
JsonPull::~JsonPull() = default;

// Later calls of make(), pass_over() and forget_read() change the list behind this reference, so
// an event should be found again by its index rather than held by address.
const EventStream& JsonPull::stream() const { return state_->stream; }

// Reads just far enough for events[index] to exist. If the text ends or fails first, the list
// stops at the sentinel and `index` may still lie past it.
void JsonPull::make(std::size_t index) {
    State& s = *state_;
    while (s.stream.events.size() <= index && s.phase != State::Phase::ended) s.make_one();
}

// `start` is the index of a container's start event. With starts 0 and 3 open, 3 is found at depth
// 2, and the tokenizer runs to that container's end. If the container has already closed it is not
// in the list, and nothing is done.
void JsonPull::pass_over(std::size_t start) {
    State& s = *state_;
    const std::vector<std::uint32_t>& open = s.tok.open();
    for (std::size_t depth = open.size(); depth > 0; --depth) {
        if (open[depth - 1] != start) continue;
        if (!s.tok.pass_over(depth)) s.end();
        return;
    }
}

// Lets a long container be read without keeping its finished items. It acts when all events made
// so far have been read, and cuts the list back to the innermost open start. With a list open at 0
// and its first item at 1 to 4, `pos` goes from 5 to 1 and the next item is made at 1 again.
// Starts of open containers keep their indexes; any other index at or past the new `pos` no longer
// refers to the same event.
bool JsonPull::forget_read(std::size_t& pos) {
    State& s = *state_;
    const std::vector<std::uint32_t>& open = s.tok.open();
    if (s.phase != State::Phase::open || open.empty() || pos != s.stream.events.size()) return false;
    const std::size_t kept = std::size_t{open.back()} + 1;
    if (kept >= s.stream.events.size()) return false;
    s.stream.events.resize(kept);
    pos = kept;
    return true;
}

// `whole` comes before `tok`, which writes into it through a reference, so this object too must
// not be moved once built.
struct JsonListScan::State {
    explicit State(std::string_view text) : tok(text, whole) { whole.dialect = Dialect::json_text; }
    EventStream whole;  // the root's start and the item being scanned
    JsonTokenizer tok;
    bool list = false;
    bool done = false;
};

JsonListScan::JsonListScan(std::string_view text) : state_(std::make_unique<State>(text)) {
    State& s = *state_;
    // Looked at before start(), which would consume the bracket. For any other root `done` is set
    // at once without reading it, so next() gives nothing and failed() stays false.
    s.list = s.tok.peek_value() == '[';
    // Only a list is scanned here; the whole-text reader has the words for
    // every other root.
    s.done = !s.list || !s.tok.start();
}

JsonListScan::~JsonListScan() = default;

bool JsonListScan::root_is_list() const { return state_->list; }
// Needs a list whose start has been read; for any other root the event list is empty and has no
// front.
const Event& JsonListScan::list_start() const { return state_->whole.events.front(); }

// Steps until one item is complete, moves its events into a stream of their own and leaves just
// the list's start behind, so what is held follows the size of one item and not of the text. An
// item that fails is still returned, with its failure, and ends the scan.
std::optional<EventStream> JsonListScan::next() {
    State& s = *state_;
    if (s.done) return std::nullopt;
    EventList& events = s.whole.events;
    // events[0] is the list's start; an item's events follow it.
    constexpr std::size_t base = 1;
    bool failed = false;
    while (true) {
        if (!s.tok.step()) {
            failed = true;
            break;
        }
        if (s.tok.depth() == 0) {
            // The list closed (an item cannot be open then); what follows it
            // must be white space.
            s.done = true;
            events.resize(base);  // the list's end
            if (!s.tok.finish()) failed = true;
            break;
        }
        // Being back at depth 1 means the item is whole: a scalar gets here in one step, a
        // container with the step that closes it.
        if (s.tok.depth() == 1 && events.size() > base) break;  // one item, complete
    }
    if (failed) s.done = true;
    if (events.size() == base) return std::nullopt;  // no item began: the failure, if any, is the scan's

    EventStream item;
    item.dialect = Dialect::json_text;
    for (std::size_t i = base; i < events.size(); ++i) {
        Event& e = events[i];
        // Links were counted in `whole`, where the list's start takes index 0. For an item `[1]`
        // at 1 to 3 the link 3 becomes 2, its end in the new stream. A container the text left
        // open has no real link yet; close_stream sets it below.
        if (e.kind == EventKind::seq_start || e.kind == EventKind::map_start) e.link -= u32(base);
        item.events.push_back(std::move(e));
    }
    events.resize(base);
    std::vector<std::uint32_t> open;
    if (failed) {
        // The containers the text left open inside the item end where its
        // events end, as in the whole-text stream; the failure is the item's.
        item.failed = true;
        item.failure = std::move(s.whole.failure);
        // The failure now belongs to the item, so it is cleared here and failed() does not report
        // it a second time.
        s.whole.failed = false;
        s.whole.failure.clear();
        // The enclosing list, at index 0, is open as well but is not part of the item, so it is
        // left out.
        for (std::uint32_t i : s.tok.open())
            if (i >= base) open.push_back(i - u32(base));
    }
    close_stream(item, open);
    return item;
}

bool JsonListScan::failed() const { return state_->whole.failed; }
const std::string& JsonListScan::failure() const { return state_->whole.failure; }

// The walk closes what it opens, so no container is left for close_stream to link and it adds just
// the sentinel. Nesting that is too deep throws out of here instead of marking the stream as
// failed.
EventStream json_value_events(const nlohmann::json& value) {
    EventStream s;
    s.dialect = Dialect::json_value;
    json_events(value, s, 0);
    std::vector<std::uint32_t> open;
    close_stream(s, open);
    return s;
}

// Starts the walk with no tag and at depth 0. As with JSON values, a problem is thrown, so a
// stream that is returned is whole.
EventStream yaml_value_events(const YamlValue& value) {
    EventStream s;
    s.dialect = Dialect::yaml_value;
    value_events(value, s, nullptr, 0);
    std::vector<std::uint32_t> open;
    close_stream(s, open);
    return s;
}

}  // namespace kl::records
