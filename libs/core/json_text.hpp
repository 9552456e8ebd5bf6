#pragma once
// JSON text from outside the program (server replies, Docker's answers,
// files on disk, daemon frames, operator values) parsed within a size and a
// nesting depth. The limits are checked on the bytes before the parser runs:
// a value nested deeper than anything the program reads would otherwise be
// built whole, and copying, comparing or writing it recurses once per level
// until the stack runs out. The record readers' own JSON tokenizer stops at
// the same limits (records::load_json_events).

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kl {

// How deep arrays and objects may nest in a JSON text: the YAML reader's
// ceiling (records::max_scanned_nesting), far above any document the
// program reads.
inline constexpr int max_json_nesting = 1024;
// How large a JSON text may be: room for the largest answers Docker gives
// (an inspect of every container of a busy host) and the ACME store.
inline constexpr std::size_t max_json_text_bytes = std::size_t{64} << 20;

struct JsonLimits {
    std::size_t max_bytes = max_json_text_bytes;
    int max_depth = max_json_nesting;
};

// Why `text` is outside the limits: "JSON text larger than the <size>
// allowed", or "recursion limit exceeded at line <l> column <c>" at the
// first bracket that opens one level too many. Nothing when it is within
// them. Only brackets outside strings count, without recursion; whether the
// text is JSON at all is left to the parser.
std::optional<std::string> json_limits_problem(std::string_view text, const JsonLimits& limits = {});

// The JSON value of `text`. Throws kl::Error with json_limits_problem's
// text, or with the parser's message for text that is not JSON, which names
// the place but never quotes the text.
nlohmann::json parse_json(std::string_view text, const JsonLimits& limits = {});

// Whether to build an object member: given where the object lies (the
// arrays and objects around the member from the top-level value down, each
// named by the key it is the value of, "" for the top-level value and for an
// element of an array) and the member's key.
using JsonMemberKeep = std::function<bool(std::span<const std::string> where, const std::string& key)>;

// The same, built without the object members `keep` refuses: it is asked
// about each member in document order; a member it refuses is skipped with
// its whole value, which is never built. For a large answer of which a
// reader takes a few members.
nlohmann::json parse_json_pruned(std::string_view text, const JsonMemberKeep& keep, const JsonLimits& limits = {});

// What a scan of rows hands over, member by member, building no value.
class JsonRowSink {
public:
    enum class Kind : unsigned char { null, boolean, number, string, array, object };
    virtual ~JsonRowSink() = default;
    // An element of the root array begins; only an object has members.
    virtual void row(bool object) = 0;
    // A value inside the current row: `path` holds the keys from the row's
    // member down to the value ("" for an element of an array), `text` a
    // string's text (empty for any other kind; the sink may take it). An
    // array or an object is handed over as it opens, then its contents.
    // A member given twice is handed over twice, in order.
    virtual void value(std::span<const std::string> path, Kind kind, std::string& text) = 0;
    // The row handed over last has ended: `text` is the whole of it as the
    // listing writes it, from its first byte to its last. A reader that
    // keeps a few of many rows keeps their places and reads them again.
    virtual void row_end(std::string_view text) {}
};

// Reads a JSON text whose root is an array, handing each element's values
// to `sink` as the parser meets them: a listing of many rows is read in time
// and memory that grow with it alone, and no row is ever built. False (and
// nothing handed over) when the root is not an array. Throws as parse_json
// does for text outside the limits or not JSON; rows handed over before the
// fault in the text are the caller's to drop.
bool scan_json_rows(std::string_view text, JsonRowSink& sink, const JsonLimits& limits = {});
// The same for a JSON text whose root object is the one row (a line of a
// listing that prints a row a line): false when the root is no object.
bool scan_json_row(std::string_view text, JsonRowSink& sink, const JsonLimits& limits = {});

// The same, for readers that take a failure as "no answer": a discarded
// value (is_discarded()) for text outside the limits or not JSON.
nlohmann::json parse_json_or_discarded(std::string_view text, const JsonLimits& limits = {});

}  // namespace kl
