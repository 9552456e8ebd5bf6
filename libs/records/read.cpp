// The generic readers: scalars, collections, enumerations, the
// optional-value rule, records (mapping, empty node, JSON array form) and
// free values.

#include <algorithm>
#include <stdexcept>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/error.hpp"
#include "records/detail/scalar.hpp"
#include "records/record.hpp"

namespace kl::records {
namespace {

using detail::Resolved;

bool is_scalar(const Event& ev) { return ev.kind == EventKind::scalar; }

// Tags reach this code in their resolved form, so "!!int" is compared as "tag:yaml.org,2002:int",
// while a local tag such as "!Name" keeps its leading "!". The readers below tell the two families
// apart by these openings.
constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";

// substr clamps its length, so a tag shorter than the prefix simply compares unequal and nothing
// throws.
bool is_core_tag(std::string_view tag) { return tag.substr(0, core_tag_prefix.size()) == core_tag_prefix; }

// What a core tag that types its scalar (!!null, !!bool, !!int, !!float)
// says it holds, for the message of a text that does not fit it; empty for a
// tag that takes any text (!!str, and every tag outside the core schema).
std::string_view typed_tag_expectation(std::string_view tag) {
    // This test also guards the substr after it, which would throw if the tag were shorter than
    // the prefix.
    if (!is_core_tag(tag)) return {};
    std::string_view name = tag.substr(core_tag_prefix.size());
    if (name == "null") return "null";
    if (name == "bool") return "a boolean";
    if (name == "int") return "an integer";
    if (name == "float") return "a float";
    return {};
}

// A scalar under such a tag resolves to the tag's own kind or, when its text
// does not fit, to a string: that is refused, never taken as the text.
void refuse_unfit_typed_scalar(const Event& ev, Resolved::Kind resolved) {
    // A string result is the sign of a misfit: "!!int abc" resolves to a string and is refused as
    // not being an integer. "!!str abc" resolves to a string too, but has no expectation to break
    // and passes. The second message handed to ReadError says the same without quoting the
    // document's text; the other error helpers here keep that split as well.
    if (!ev.has_tag || resolved != Resolved::Kind::string) return;
    std::string_view expected = typed_tag_expectation(ev.tag);
    if (expected.empty()) return;
    throw ReadError(msg::invalid_value(msg::string_description(ev.text), expected),
                    msg::invalid_value("string", expected));
}

// What a number-reading scalar holds, on every road.
Resolved resolve_for_number(const Reader& r, const Event& ev) {
    // On the text road the kind follows from the text, the quoting and the tag together. On the
    // other roads the event already carries its kind, and the switch below only parses the digits
    // for that kind; a text that does not parse leaves the result as it was constructed.
    if (r.yaml_text()) {
        return detail::resolve_scalar(ev.text, ev.style == Style::plain, ev.has_tag ? std::string_view(ev.tag) : "");
    }
    Resolved res;
    switch (ev.scalar) {
        case ScalarKind::unsigned_int:
            if (detail::parse_unsigned(ev.text, res.u)) res.kind = Resolved::Kind::unsigned_int;
            break;
        case ScalarKind::signed_int:
            if (detail::parse_negative(ev.text, res.i)) res.kind = Resolved::Kind::signed_int;
            break;
        case ScalarKind::floating:
            // YAML spellings (".Inf", "1e3") as well as JSON numbers.
            res.kind = Resolved::Kind::floating;
            // The strtod fallback gives a number even where parse_float refuses the spelling, so a
            // floating event comes out as floating whatever its text.
            if (!detail::parse_float(ev.text, res.f)) res.f = std::strtod(ev.text.c_str(), nullptr);
            break;
        default: break;
    }
    return res;
}

// Returns the error instead of throwing it, so that callers write the throw themselves. A value of
// 300 for a field whose limit is 255 is named "integer `300`" in the first message and plain
// "integer" in the second.
ReadError out_of_range(const std::string& number, std::string_view expected) {
    return ReadError(msg::invalid_value("integer `" + number + "`", expected), msg::invalid_value("integer", expected));
}

// On the text road an integer past 64 bits is still an integer, named as
// written, not the floating-point number it would otherwise resolve to:
// out of the field's range where integers are of any size, else of the
// wrong kind (the legacy documents).
void refuse_wide_integer(const Reader& r, const Event& ev, std::string_view expected, bool negative_allowed) {
    // Returning normally means "not my case": the caller then goes on to its own wrong-type error.
    // Callers must therefore try this after the ordinary integer kinds and before
    // fail_invalid_type.
    if (!r.yaml_text()) return;
    // Which scalars count as integers by their text: with no tag, a plain one; under !!int, one in
    // any style; under a local tag, a plain one. A quoted "99999999999999999999" without a tag is
    // a string and is left to the caller.
    bool integer_text = ev.has_tag ? ev.tag == "tag:yaml.org,2002:int" || (!ev.tag.empty() && ev.tag[0] == '!' &&
                                                                           ev.style == Style::plain)
                                   : ev.style == Style::plain;
    std::string decimal;
    if (!integer_text || !detail::wide_integer(ev.text, decimal)) return;
    if (!r.options().integers_of_any_size)
        throw ReadError(msg::invalid_type("integer `" + decimal + "`", expected),
                        msg::invalid_type("integer", expected));
    // A field that does not report negatives as out of range gets the caller's wrong-type error
    // for a wide negative too, the same answer read_unsigned gives a small one such as -5.
    if (decimal[0] == '-' && !negative_allowed) return;
    throw out_of_range(decimal, expected);
}

ReadError not_null(std::string_view text) {
    return ReadError(msg::invalid_value(msg::string_description(text), "null"), msg::invalid_value("string", "null"));
}

// The second message puts an ellipsis where the unknown name would stand, so the accepted names
// are listed without repeating the document's text.
ReadError unknown_variant(std::string_view text, const std::vector<std::string_view>& names) {
    return ReadError(msg::unknown_variant(text, names), msg::unknown_variant("\u2026", names));
}

}  // namespace

// On the text road any scalar is taken by its text, so a plain 12 or true reads as "12" or "true",
// and an input with no node reads as an empty string. On the other roads the scalar must already
// be a string; a number there is a type error.
std::string read_string(Reader& r) {
    const Event& ev = r.peek();
    if (is_scalar(ev) && (r.yaml_text() || ev.scalar == ScalarKind::string)) {
        std::string out = ev.text;
        r.advance();
        return out;
    }
    if (ev.kind == EventKind::end_of_input && r.yaml_text()) return {};
    r.fail_invalid_type(ev, "a string");
}

// On the text road a quoted "true" is refused unless it stands under !!bool. On the other roads
// the event must already be marked boolean, so a string "true" does not pass. Failing leaves the
// reader on the scalar, since advance comes after the check.
bool read_bool(Reader& r) {
    const Event& ev = r.peek();
    if (is_scalar(ev)) {
        bool b = false;
        // YAML: a plain flag word under any tag, or any scalar that the
        // standard bool tag forces.
        bool ok = r.yaml_text() ? ((ev.style == Style::plain || ev.tag == "tag:yaml.org,2002:bool") &&
                                   detail::parse_bool(ev.text, b))
                                : (ev.scalar == ScalarKind::boolean && detail::parse_bool(ev.text, b));
        if (ok) {
            r.advance();
            return b;
        }
    }
    r.fail_invalid_type(ev, "a boolean");
}

// Reads an integer in 0..max, where max is the limit of the field's width. The range check comes
// before advance, so an error is raised while the reader still stands on the number: with max 255,
// the text 300 throws and is not consumed.
std::uint64_t read_unsigned(Reader& r, std::uint64_t max, std::string_view by_width) {
    std::string_view expected = r.number_name(by_width);
    const Event& ev = r.peek();
    if (is_scalar(ev)) {
        Resolved res = resolve_for_number(r, ev);
        if (res.kind == Resolved::Kind::unsigned_int) {
            if (res.u > max) throw out_of_range(std::to_string(res.u), expected);
            r.advance();
            return res.u;
        }
        // "-0" is the integer 0, in range for every width.
        if (r.options().integers_of_any_size && res.kind == Resolved::Kind::signed_int && res.i == 0) {
            r.advance();
            return 0;
        }
        // A negative number is out of range on the JSON and value roads. On the text road that
        // depends on the field's own rule, set through set_number_rules; without it the number
        // falls through to the wrong-type error at the end.
        if (res.kind == Resolved::Kind::signed_int && (!r.yaml_text() || r.negative_out_of_range())) {
            throw out_of_range(std::to_string(res.i), expected);
        }
        refuse_wide_integer(r, ev, expected, r.negative_out_of_range());
    }
    r.fail_invalid_type(ev, expected);
}

// Non-negative numbers arrive as unsigned_int and are checked against max; negative ones arrive as
// signed_int and are checked against min. For limits -128..127, the text 200 fails the first check
// and -129 the second.
std::int64_t read_signed(Reader& r, std::int64_t min, std::int64_t max, std::string_view by_width) {
    std::string_view expected = r.number_name(by_width);
    const Event& ev = r.peek();
    if (is_scalar(ev)) {
        Resolved res = resolve_for_number(r, ev);
        if (res.kind == Resolved::Kind::unsigned_int) {
            // Comparing as unsigned catches values above the signed 64-bit range as well, so the
            // cast on return cannot change the number. It needs max to be non-negative.
            if (res.u > static_cast<std::uint64_t>(max))
                throw out_of_range(std::to_string(res.u), expected);
            r.advance();
            return static_cast<std::int64_t>(res.u);
        }
        if (res.kind == Resolved::Kind::signed_int) {
            // Only min is tested, which relies on signed_int never carrying a positive number.
            if (res.i < min) throw out_of_range(std::to_string(res.i), expected);
            r.advance();
            return res.i;
        }
        refuse_wide_integer(r, ev, expected, true);
    }
    r.fail_invalid_type(ev, expected);
}

// Integers are accepted and converted, so 3 reads as 3.0; past 2^53 the conversion may round.
// There is no range check, and an integer too wide for 64 bits is taken as the floating-point
// number it resolves to.
double read_float(Reader& r) {
    const Event& ev = r.peek();
    if (is_scalar(ev)) {
        Resolved res = resolve_for_number(r, ev);
        double out = 0;
        bool ok = true;
        switch (res.kind) {
            case Resolved::Kind::unsigned_int: out = static_cast<double>(res.u); break;
            case Resolved::Kind::signed_int: out = static_cast<double>(res.i); break;
            case Resolved::Kind::floating: out = res.f; break;
            default: ok = false;
        }
        if (ok) {
            r.advance();
            return out;
        }
    }
    r.fail_invalid_type(ev, r.number_name("f64"));
}

// ---------------------------------------------------------------------------
// Optional values and collections.

bool take_absent_optional(Reader& r) {
    // True means that the value is absent or null and any null node has been consumed. False
    // leaves the reader where it was, so the caller can read the same node as the real value. End
    // of input counts as absent and is not advanced over.
    const Event& ev = r.peek();
    if (ev.kind == EventKind::end_of_input) return true;
    // Under the null tag a mapping or a sequence is no null either: refused
    // at its place, as a scalar that is none is.
    if (r.yaml_text() && r.options().null_tag_on_plain_null_forms && ev.has_tag &&
        ev.tag == "tag:yaml.org,2002:null" && (ev.kind == EventKind::map_start || ev.kind == EventKind::seq_start)) {
        const std::string found = r.describe(ev);
        ReadError e(msg::invalid_value(found, "null"), msg::invalid_value(found, "null"));
        if (r.options().errors_at_node) r.locate(e, r.index());
        throw e;
    }
    if (!is_scalar(ev)) return false;
    if (r.yaml_text()) {
        // With this option the null tag is strict about style: the scalar must be plain and spell
        // a null. Without it, a quoted scalar under the same tag reaches the next check and is
        // reported as a present value.
        if (r.options().null_tag_on_plain_null_forms && ev.has_tag && ev.tag == "tag:yaml.org,2002:null") {
            if (ev.style != Style::plain || !Reader::is_null_text(ev.text)) {
                ReadError e = not_null(ev.text);
                if (r.options().errors_at_node) r.locate(e, r.index());
                throw e;
            }
            r.advance();
            return true;
        }
        // A quoted "null" is text, so the optional holds a value.
        if (ev.style != Style::plain) return false;
        if (!ev.has_tag) {
            if (!Reader::is_null_text(ev.text)) return false;
            r.advance();
            return true;
        }
        if (ev.tag == "tag:yaml.org,2002:null") {
            // In this mode a null tag needs a written null: "!!null ~" is absent, while "!!null"
            // with nothing after it is refused, as is "!!null abc".
            if (ev.text.empty() || !Reader::is_null_text(ev.text)) {
                ReadError e = not_null(ev.text);
                if (r.options().errors_at_node) r.locate(e, r.index());
                throw e;
            }
            r.advance();
            return true;
        }
        // Under any other tag the value is present even if its text looks null, so "!!str null"
        // goes on to the string reader.
        return false;
    }
    // On the value road a tagged null is not absent: read_enum takes such a node as a variant name
    // with unit content, so it must be left for the caller.
    if (ev.scalar == ScalarKind::null && !(r.value_road() && ev.has_tag)) {
        r.advance();
        return true;
    }
    return false;
}

namespace {

// True means the collection has been entered, and the caller must loop on next_item or next_entry
// until it returns false, because that last call is what leaves the collection. False means an
// empty node stood in its place: it is already consumed, nothing was entered, and the loop must
// not be started.
bool begin_collection(Reader& r, EventKind start, std::string_view expected) {
    const Event& ev = r.peek();
    if (ev.kind == start) {
        r.enter_collection(ev);
        r.advance();
        return true;
    }
    if (r.yaml_text() && Reader::is_empty_node(ev)) {
        // End of input is never advanced over, so the readers of the enclosing levels still see
        // it.
        if (ev.kind != EventKind::end_of_input) r.advance();
        return false;
    }
    if (r.value_road() && r.options().null_is_empty && is_scalar(ev) && ev.scalar == ScalarKind::null) {
        r.advance();
        return false;
    }
    r.fail_invalid_type(ev, expected);
}

// True leaves the reader at the start of the next item, which the caller must read or skip whole
// before calling again. Both ways of ending, the closing event and the end of the input, call
// leave_collection, so it pairs with the enter_collection of begin_collection.
bool next_in(Reader& r, EventKind end) {
    // The item before is read whole: what it was made of is not needed
    // again.
    r.forget_read_items();
    const Event& ev = r.peek();
    if (ev.kind == end) {
        r.advance();
        r.leave_collection();
        return false;
    }
    if (ev.kind == EventKind::end_of_input) {
        r.leave_collection();
        return false;
    }
    return true;
}

}  // namespace

bool begin_sequence(Reader& r) { return begin_collection(r, EventKind::seq_start, "a sequence"); }
bool next_item(Reader& r) { return next_in(r, EventKind::seq_end); }
bool begin_mapping(Reader& r) { return begin_collection(r, EventKind::map_start, "a map"); }
bool next_entry(Reader& r) { return next_in(r, EventKind::map_end); }

// Returns the key and also pushes one path step for it, which the caller must pop after reading
// the value. On the text road any scalar serves as a key, so a plain 1 gives "1"; on the other
// roads the key must be a string.
std::string read_map_key(Reader& r) {
    // Taken before enter_alias: afterwards peek shows the node the alias points to, and a key
    // written as an alias could no longer be told from one written out.
    bool direct = r.peek().kind == EventKind::scalar;
    std::size_t resume = r.enter_alias();
    std::size_t start = r.index();
    const Event& ev = r.peek();
    std::string key;
    try {
        if (is_scalar(ev) && (r.yaml_text() || ev.scalar == ScalarKind::string)) {
            key = ev.text;
            r.advance();
        } else {
            r.fail_invalid_type(ev, "a string");
        }
    } catch (ReadError& e) {
        // The key's path step is not pushed yet, so an error about the key is placed at the key's
        // own position, under the path of its mapping.
        r.locate(e, start);
        throw;
    }
    // npos means the key was no alias and there is nowhere to go back to. Otherwise the reader
    // returns to the place after the alias, where the value follows.
    if (resume != Reader::npos) r.leave_alias(resume, start);
    if (direct) r.push_key(r.event_at(start).text);
    else r.push_unknown_key();
    return key;
}

// ---------------------------------------------------------------------------
// Enumerations.

std::size_t read_enum(Reader& r, std::string_view enum_name, const std::vector<std::string_view>& names) {
    // Gives the position in names, which is the function's result, so the caller's variants must
    // stand in the same order as the names. The comparison is exact, case included.
    auto match = [&](std::string_view text) -> std::size_t {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == text) return i;
        throw unknown_variant(text, names);
    };
    const Event& ev = r.peek();
    if (r.json()) {
        if (is_scalar(ev) && ev.scalar == ScalarKind::string) {
            std::size_t i = match(ev.text);
            r.advance();
            return i;
        }
        r.fail_invalid_type(ev, "enum " + std::string(enum_name));
    }
    // Only a local tag names a variant: "!Fast" selects "Fast". A core tag is passed over here, so
    // "!!str Fast" is matched by its text further down.
    bool enum_tag = ev.has_tag && !ev.tag.empty() && ev.tag[0] == '!';
    if (ev.kind == EventKind::end_of_input) throw ReadError(msg::unknown_variant("", names));
    if (enum_tag) {
        // The leading "!" is cut off, except from a tag that is nothing but "!", which is matched
        // as it stands.
        std::string_view tag_text = ev.tag == "!" ? std::string_view("!") : std::string_view(ev.tag).substr(1);
        std::size_t i = match(tag_text);
        if (is_scalar(ev)) {
            if (r.value_road()) {
                // A tagged value names the variant; its content is the unit.
                if (ev.scalar != ScalarKind::null) r.fail_invalid_type(ev, "unit");
            } else if (ev.style != Style::plain || !Reader::is_null_text(ev.text)) {
                throw not_null(ev.text);
            }
            // Reached when the content is null, the one thing a variant without data may hold:
            // "!Fast ~" passes, "!Fast 3" was refused above.
            r.advance();
            return i;
        }
        throw ReadError(msg::invalid_type(ev.kind == EventKind::seq_start ? "sequence" : "map", "unit"));
    }
    // A value names a variant by a string or by a tag, nothing else.
    if (r.value_road() && !(is_scalar(ev) && ev.scalar == ScalarKind::string))
        r.fail_invalid_type(ev, "a Value::Tagged enum");
    if (is_scalar(ev)) {
        std::size_t i = match(ev.text);
        r.advance();
        return i;
    }
    throw ReadError(
        msg::invalid_type(ev.kind == EventKind::seq_start ? "sequence" : "map", "a YAML tag starting with '!'"));
}

// ---------------------------------------------------------------------------
// Records.

RecordInfo::RecordInfo(std::string_view record_name, std::vector<FieldInfo> entries)
    : name(record_name), expected("struct " + std::string(record_name)) {
    // Sorts the table into settings and real fields. The settings take effect in table order, so a
    // later entry that sets the unknown-key policy overrides an earlier one, including the one
    // made by keep_unknown.
    for (auto& e : entries) {
        switch (e.role) {
            case FieldInfo::Role::unknown_policy: unknown = e.policy; break;
            case FieldInfo::Role::keep_unknown:
                unknown = UnknownKeys::keep;
                // keep_ops holds the operations and keep is a plain pointer to the same object, so
                // keep stays valid only as long as keep_ops holds it.
                keep_ops = e.ops;
                keep = keep_ops.get();
                break;
            case FieldInfo::Role::repeats_replace: repeats_replace = true; break;
            case FieldInfo::Role::field:
                // The key is taken before the entry is moved away. The two lists grow together, so
                // keys[i] belongs to fields[i]; keys is the list shown in unknown-field errors.
                keys.push_back(e.key);
                fields.push_back(std::move(e));
                break;
        }
    }
}

// Compares each pair of member addresses. A repeat is a mistake in the program's field table and
// not in a document, hence logic_error and not ReadError. The entries are counted from 1: equal
// addresses at positions 0 and 2 are reported as entries 1 and 3.
void require_distinct_members(std::string_view record, const std::vector<const void*>& members) {
    for (std::size_t i = 0; i < members.size(); ++i)
        for (std::size_t j = i + 1; j < members.size(); ++j)
            if (members[i] == members[j])
                throw std::logic_error("the field table of " + std::string(record) +
                                       " names one member twice (entries " + std::to_string(i + 1) + " and " +
                                       std::to_string(j + 1) + ")");
}

namespace {

constexpr std::size_t no_field = static_cast<std::size_t>(-1);

// The first match in table order wins, and a field's own key is tried before its aliases. An alias
// of an earlier field therefore hides a later field whose key has the same text.
std::size_t match_key(const RecordInfo& info, std::string_view text) {
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
        const FieldInfo& f = info.fields[i];
        if (f.key == text) return i;
        for (std::string_view a : f.aliases)
            if (a == text) return i;
    }
    return no_field;
}

// Lets an unsigned number on the value road stand for a field by its position, counted from 0, so
// key 1 means the second field. Records that keep unknown keys are excluded. `index` is meaningful
// only when the result is true.
bool is_index_key(const Reader& r, const RecordInfo& info, const Event& key, std::uint64_t& index) {
    return r.options().index_keys && r.value_road() && info.unknown != UnknownKeys::keep && is_scalar(key) &&
           key.scalar == ScalarKind::unsigned_int && detail::parse_unsigned(key.text, index);
}

// Reports the first missing required field in table order. Fields with any other presence are left
// as the record was constructed.
void check_required(const RecordInfo& info, const std::vector<bool>& filled) {
    for (std::size_t i = 0; i < info.fields.size(); ++i)
        if (!filled[i] && info.fields[i].presence == Presence::required)
            throw ReadError(msg::missing_field(info.fields[i].key));
}

// Fills the fields by position: element 0 goes to the first field of the table, and so on. The
// order of the table is thus part of the accepted format, and moving a field changes what an array
// means.
void read_array_form(Reader& r, void* record, const RecordInfo& info, const Event& start) {
    r.enter_collection(start);
    r.advance();
    std::vector<bool> filled(info.fields.size(), false);
    std::size_t n = 0;
    for (; n < info.fields.size(); ++n) {
        if (r.peek().kind == EventKind::seq_end) break;
        // The number rules belong to one field. They are set just before its read and cleared
        // right after, so they do not carry over to the next element.
        r.set_number_rules(info.fields[n].number_name, info.fields[n].negative_out_of_range);
        info.fields[n].ops->read(r, record);
        r.set_number_rules({}, false);
        filled[n] = true;
    }
    // There are more elements than fields. JSON text stops at the first extra one and places the
    // error there.
    if (r.peek().kind != EventKind::seq_end) {
        if (r.dialect() == Dialect::json_text) {
            ReadError e("trailing characters");
            r.locate(e, r.index());
            throw e;
        }
        // Elsewhere the extra elements are counted to give the true length: with 2 fields and 4
        // elements, n is 2, two nodes are skipped, and the message says 4.
        std::size_t len = n;
        while (r.peek().kind != EventKind::seq_end && r.peek().kind != EventKind::end_of_input) {
            r.skip_node();
            ++len;
        }
        if (r.dialect() == Dialect::json_buffered)
            throw ReadError(msg::invalid_length(len, std::to_string(info.fields.size()) + " elements in sequence"));
        throw ReadError(msg::invalid_length(len, "fewer elements in array"));
    }
    // The array ended early, which is fine as long as the missing tail is optional. The length
    // reported is the index of the first missing required field, not the number of elements: with
    // one element, an optional second field and a required third, it is 2.
    for (std::size_t i = n; i < info.fields.size(); ++i) {
        if (info.fields[i].presence == Presence::required)
            throw ReadError(msg::invalid_length(
                i, info.expected + " with " + std::to_string(info.fields.size()) + " elements"));
    }
    r.advance();
    r.leave_collection();
}

}  // namespace

void read_record(Reader& r, void* record, const RecordInfo& info) {
    const Event& ev = r.peek();
    // Runs parallel to info.fields. It serves both to detect repeated keys and to find required
    // fields that never came.
    std::vector<bool> filled(info.fields.size(), false);
    if (ev.kind == EventKind::map_start) {
        r.enter_collection(ev);
        r.advance();
        while (true) {
            // A key given again and again (a record that takes the later
            // value) costs no more than one.
            r.forget_read_items();
            const Event& k = r.peek();
            if (k.kind == EventKind::map_end) {
                r.advance();
                break;
            }
            if (k.kind == EventKind::end_of_input) break;
            // Noted before the alias is followed, as in read_map_key: the path shows the text of a
            // key written in place and an unknown step for one reached through an alias.
            bool direct = is_scalar(k);
            std::size_t field = no_field;
            // A view into the event or into the field table, not a copy. It is used up within this
            // pass of the loop, before the next forget_read_items, and is copied where a kept key
            // must outlive the pass.
            std::string_view key_text;
            {
                std::size_t resume = r.enter_alias();
                std::size_t kstart = r.index();
                const Event& kk = r.peek();
                try {
                    std::uint64_t index = 0;
                    if (is_index_key(r, info, kk, index)) {
                        key_text = kk.text;
                        // An index past the last field is an unknown key: refused under the reject
                        // policy, otherwise left as no_field and skipped below with its value. An
                        // index in range takes the field's key as its text, so paths name the
                        // field and not the number.
                        if (index < info.fields.size()) {
                            field = static_cast<std::size_t>(index);
                            key_text = info.fields[field].key;
                        } else if (info.unknown == UnknownKeys::reject) {
                            throw ReadError(msg::unknown_field(key_text, info.keys));
                        }
                        r.advance();
                    } else if (is_scalar(kk) && !(r.value_road() && kk.scalar != ScalarKind::string)) {
                        key_text = kk.text;
                        field = match_key(info, key_text);
                        if (field == no_field && info.unknown == UnknownKeys::reject)
                            throw ReadError(msg::unknown_field(key_text, info.keys));
                        r.advance();
                    } else {
                        r.fail_invalid_type(kk, "field identifier");
                    }
                } catch (ReadError& e) {
                    r.locate(e, kstart);
                    throw;
                }
                if (resume != Reader::npos) r.leave_alias(resume, kstart);
            }
            // The check is by field and not by text, so a key and one of its aliases in the same
            // mapping count as a repeat. Unknown keys are not checked here. It runs before the
            // value is read, so the second value is never looked at.
            if (field != no_field && filled[field] && !info.repeats_replace)
                throw ReadError(msg::duplicate_field(info.fields[field].key));
            if (direct) r.push_key(key_text);
            else r.push_unknown_key();
            // An unknown key still has a value that must be consumed, by keeping or by skipping
            // it; otherwise the loop would take that value for the next key.
            if (field == no_field) {
                if (info.unknown == UnknownKeys::keep) {
                    info.keep->read_kept(r, record, std::string(key_text));
                } else {
                    r.skip_node();
                }
                r.pop_path();
                continue;
            }
            r.set_number_rules(info.fields[field].number_name, info.fields[field].negative_out_of_range);
            if (info.fields[field].null_is_value) info.fields[field].ops->read_present(r, record);
            else info.fields[field].ops->read(r, record);
            r.set_number_rules({}, false);
            filled[field] = true;
            r.pop_path();
        }
        r.leave_collection();
    } else if (r.yaml_text() && Reader::is_empty_node(ev)) {
        // An empty node is a record with no keys given: no field is read, and the check at the end
        // still refuses it if one of them is required.
        if (ev.kind != EventKind::end_of_input) r.advance();
    } else if (r.value_road() && r.options().null_is_empty && is_scalar(ev) && ev.scalar == ScalarKind::null) {
        r.advance();
    } else if (ev.kind == EventKind::seq_start && (r.json() || r.options().records_from_sequences) &&
               info.unknown != UnknownKeys::keep) {
        // Unknown keys can only be kept from a mapping: a record that keeps
        // them has no sequence form.
        read_array_form(r, record, info, ev);
        // The array form checks its missing fields itself, with a message about length, so the
        // check by name below must not run: `filled` was not updated for it.
        return;
    } else {
        r.fail_invalid_type(ev, info.expected);
    }
    // Shared by the mapping and the empty forms, so an empty node and an empty mapping give the
    // same missing-field error.
    check_required(info, filled);
}

// Writes the members in table order, followed by the kept unknown keys. Whatever `out` held before
// is replaced.
void write_record(const void* record, const RecordInfo& info, YamlValue& out) {
    out = YamlValue::mapping();
    // A key and a value per field, room made once: a payload of many records
    // would otherwise hold up to twice the room each needs.
    out.items().reserve(2 * info.fields.size());
    for (const FieldInfo& f : info.fields) {
        if (f.never_write) continue;
        // The field's own operations decide what counts as empty, so the test can differ from type
        // to type.
        if (f.omit_if_empty && f.ops->empty(record)) continue;
        YamlValue v;
        f.ops->write(record, v);
        out.append_entry(YamlValue(f.key), std::move(v));
    }
    if (info.keep) {
        // A kept key that names a member (or an alias of one) was put there
        // by hand, never by a reader: written, it would replace the member
        // or be read back as it, so it is left out.
        const auto names_a_member = [&](const YamlValue& key) {
            // A reader hands over kept keys as text, so a key that is no string cannot name a
            // member. The test looks at the table and not at `out`: a kept key that names a member
            // is dropped even when that member was just omitted as empty.
            if (!key.is_string()) return false;
            const std::string_view text = key.as_string();
            return std::any_of(info.fields.begin(), info.fields.end(), [&](const FieldInfo& f) {
                return f.key == text || std::find(f.aliases.begin(), f.aliases.end(), text) != f.aliases.end();
            });
        };
        YamlValue kept;
        info.keep->write(record, kept);
        if (kept.is_mapping())
            for (std::size_t i = 0; i < kept.size(); ++i)
                if (!names_a_member(kept.key_at(i))) out.insert(kept.key_at(i), kept.value_at(i));
    }
}

void read_items_leniently(Reader& r, const std::function<void(Reader&)>& read_item,
                          const std::function<void(DroppedItem)>& drop, bool index_in_path) {
    if (!begin_sequence(r)) return;
    std::size_t i = 0;
    while (next_item(r)) {
        // Taken before the index is pushed and before anything of the item is read, so that a
        // failed item can be undone completely and then skipped as one node.
        Reader::Mark at = r.mark();
        if (index_in_path) r.push_index(i);
        try {
            read_item(r);
        } catch (ReadError& e) {
            // A fatal error ends the whole read; the others cost just the one item.
            if (e.fatal()) throw;
            r.locate(e, at.pos);
            drop(DroppedItem{i, r.display(e)});
            // The item may have failed halfway, at any depth. Going back to its start first lets
            // skip_node step over exactly one item; skipping from the place of failure would leave
            // the reader inside it. The path needs no pop here, since the mark is older than
            // push_index.
            r.restore(at);
            r.skip_node();
            ++i;
            continue;
        }
        if (index_in_path) r.pop_path();
        // Dropped items are counted too, so an index always refers to the position in the
        // document.
        ++i;
    }
}

// ---------------------------------------------------------------------------
// Free values.

namespace {

std::string duplicate_entry(const YamlValue& key) {
    switch (key.kind()) {
        case YamlValue::Kind::string: {
            std::string d = msg::string_description(key.as_string());
            // The cut at 7 removes the opening word and space, "string ", and depends on
            // string_description keeping that wording.
            return "duplicate entry with key " + d.substr(7);  // the quoted text
        }
        case YamlValue::Kind::null: return "duplicate entry with null key";
        case YamlValue::Kind::boolean: return std::string("duplicate entry with key ") + (key.as_bool() ? "true" : "false");
        case YamlValue::Kind::unsigned_int: return "duplicate entry with key " + std::to_string(key.as_u64());
        case YamlValue::Kind::signed_int: return "duplicate entry with key " + std::to_string(key.as_i64());
        case YamlValue::Kind::floating: return "duplicate entry with key " + format_yaml_float(key.as_double());
        default: return "duplicate entry in YAML map";
    }
}

YamlValue scalar_value(const Reader& r, const Event& ev) {
    if (r.yaml_text()) {
        bool standard = ev.has_tag && is_core_tag(ev.tag);
        YamlValue v;
        // Under a local tag the content is typed as if it had no tag, then wrapped: "!x 5" becomes
        // a tagged number, while a quoted "5" under the same tag stays a string.
        if (ev.has_tag && !standard) {
            v = ev.style == Style::plain ? YamlValue::from_plain_scalar(ev.text) : YamlValue(ev.text);
            return YamlValue::tagged(ev.tag, std::move(v));
        }
        // A core tag decides the type and is not kept on the value: "!!str 5" becomes the plain
        // string "5". Numbers break out of the switch to have their written text considered; the
        // other kinds return at once.
        if (standard) {
            Resolved res = detail::resolve_scalar(ev.text, ev.style == Style::plain, ev.tag);
            refuse_unfit_typed_scalar(ev, res.kind);
            switch (res.kind) {
                case Resolved::Kind::null: return YamlValue();
                case Resolved::Kind::boolean: return YamlValue(res.b);
                case Resolved::Kind::unsigned_int: v = YamlValue(static_cast<unsigned long long>(res.u)); break;
                case Resolved::Kind::signed_int: v = YamlValue(static_cast<long long>(res.i)); break;
                case Resolved::Kind::floating: v = YamlValue(res.f); break;
                case Resolved::Kind::string: return YamlValue(ev.text);
            }
            // A typed number keeps its text where that text, written plain,
            // reads back as the same kind of number ("!!float 2.50" stays
            // "2.50"); "!!float 1" is written "1.0", which stays a float.
            if (YamlValue::from_plain_scalar(ev.text).kind() == v.kind()) v.set_written(ev.text);
            return v;
        }
        return ev.style == Style::plain ? YamlValue::from_plain_scalar(ev.text) : YamlValue(ev.text);
    }
    YamlValue v;
    switch (ev.scalar) {
        case ScalarKind::null: break;
        case ScalarKind::boolean: v = YamlValue(ev.text == "true"); break;
        case ScalarKind::string: v = YamlValue(ev.text); break;
        default: {
            Resolved res = resolve_for_number(r, ev);
            if (res.kind == Resolved::Kind::unsigned_int) v = YamlValue(static_cast<unsigned long long>(res.u));
            else if (res.kind == Resolved::Kind::signed_int) v = YamlValue(static_cast<long long>(res.i));
            else v = YamlValue(res.f);
            // A number from the value road keeps its spelling; one from JSON is held by its value
            // alone.
            if (r.value_road()) v.set_written(ev.text);
        }
    }
    if (r.value_road() && ev.has_tag) return YamlValue::tagged(ev.tag, std::move(v));
    return v;
}

// Builds the whole tree below the current node by recursion and leaves the reader after that node.
// An alias is followed and its target built in place, so the result contains no aliases.
void build_value(Reader& r, YamlValue& out, RepeatedKeys repeated) {
    std::size_t resume = r.enter_alias();
    std::size_t start = r.index();
    const Event& ev = r.peek();
    // Concerns sequences and mappings; scalars handle their tag in scalar_value. On the text road
    // only local tags survive, and "!!seq" or "!!map" add nothing to the value. On the value road
    // any tag is kept.
    bool keep_tag = ev.has_tag && (r.value_road() || (!ev.tag.empty() && ev.tag[0] == '!'));
    // Errors raised here stand for this node; placed, no enclosing reader
    // moves them.
    auto placed = [&](ReadError e) {
        if (r.options().errors_at_node) r.locate(e, start);
        return e;
    };
    switch (ev.kind) {
        case EventKind::scalar:
            try {
                out = scalar_value(r, ev);
            } catch (ReadError& e) {
                throw placed(std::move(e));
            }
            r.advance();
            break;
        case EventKind::seq_start: {
            r.enter_collection(ev);
            r.advance();
            out = YamlValue::sequence();
            std::size_t i = 0;
            while (next_item(r)) {
                r.push_index(i++);
                // The slot is made first and filled in place. The reference stays valid through
                // the recursion, because deeper calls change that element and do not grow this
                // list.
                out.items().emplace_back();
                build_value(r, out.items().back(), repeated);
                r.pop_path();
            }
            // Wrapped last, because the loop above adds its items to a bare sequence.
            if (keep_tag) out = YamlValue::tagged(ev.tag, std::move(out));
            break;
        }
        case EventKind::map_start: {
            r.enter_collection(ev);
            r.advance();
            out = YamlValue::mapping();
            // In JSON a repeated key replaces the earlier value, whatever `repeated` asks for;
            // that setting matters on the other roads only.
            bool last_wins = r.json();
            std::unordered_set<std::string> seen;
            while (next_entry(r)) {
                bool direct = r.peek().kind == EventKind::scalar;
                std::size_t kstart = r.index();
                YamlValue key;
                build_value(r, key, repeated);
                if (direct && r.event_at(kstart).kind == EventKind::scalar) r.push_key(r.event_at(kstart).text);
                else r.push_unknown_key();
                // String keys are looked up in a hash set, so a large mapping is not searched
                // again for each of them. Other keys are compared with the entries built so far.
                bool dup = key.is_string() ? !seen.insert(key.as_string()).second : out.find(key) != nullptr;
                if (dup && !last_wins && repeated == RepeatedKeys::refuse) {
                    // The key's step is taken off first, so the error refers to the mapping that
                    // holds the repeat and not to the entry.
                    r.pop_path();
                    throw placed(ReadError(duplicate_entry(key)));
                }
                YamlValue value;
                build_value(r, value, repeated);
                r.pop_path();
                // Where repeats are neither refused nor settled by JSON's rule, the repeated key
                // is appended as a further entry.
                if (dup && last_wins) out.insert(std::move(key), std::move(value));
                else out.append_entry(std::move(key), std::move(value));
            }
            if (keep_tag) out = YamlValue::tagged(ev.tag, std::move(out));
            break;
        }
        // An input without a node reads as null, and nothing is advanced over.
        case EventKind::end_of_input: out = YamlValue(); break;
        default: r.fail_invalid_type(ev, "any value");
    }
    if (resume != Reader::npos) r.leave_alias(resume, start);
}

}  // namespace

void read_yaml_value(Reader& r, YamlValue& out, RepeatedKeys repeated) { build_value(r, out, repeated); }

namespace {

constexpr std::string_view untagged_input = "untagged and internally tagged enums do not support enum input";

// Searches the whole tree. The items of a mapping include its keys as well as its values, so a
// tagged key is found too.
bool holds_tag(const YamlValue& v) {
    if (v.is_tagged()) return true;
    for (const YamlValue& item : v.items())
        if (holds_tag(item)) return true;
    return false;
}

// One scalar of YAML text as a generic value holds it: typed by the core
// schema, with its text in the canonical form the value road parses.
void type_scalar(Event& ev) {
    // The event is rewritten in place, so its text, style and tag must all be used before the
    // switch changes them. TRUE becomes a boolean with the text "true"; a number gets the decimal
    // text of its value.
    Resolved res = detail::resolve_scalar(ev.text, ev.style == Style::plain, ev.has_tag ? std::string_view(ev.tag) : "");
    refuse_unfit_typed_scalar(ev, res.kind);
    switch (res.kind) {
        case Resolved::Kind::null:
            ev.scalar = ScalarKind::null;
            ev.text = "~";
            break;
        case Resolved::Kind::boolean:
            ev.scalar = ScalarKind::boolean;
            ev.text = res.b ? "true" : "false";
            break;
        case Resolved::Kind::unsigned_int:
            ev.scalar = ScalarKind::unsigned_int;
            ev.text = std::to_string(res.u);
            break;
        case Resolved::Kind::signed_int:
            ev.scalar = ScalarKind::signed_int;
            ev.text = std::to_string(res.i);
            break;
        case Resolved::Kind::floating:
            ev.scalar = ScalarKind::floating;
            ev.text = format_yaml_float(res.f);
            break;
        case Resolved::Kind::string:
            ev.scalar = ScalarKind::string;
            // The text stays as it is, but the quoted style marks it as a string, so that a text
            // such as "12" under !!str is not later taken for a number by its looks.
            ev.style = Style::double_quoted;
            break;
    }
}

}  // namespace

namespace {

// A failed build_value leaves behind the path steps it had pushed. The path is cut back to its
// length on entry before the error is placed, so that it names this value and not a place below
// it. The tag test waits for the finished tree, since a tag may sit at any depth.
void read_kept_value(Reader& r, YamlValue& out, bool keep_tags) {
    std::size_t start = r.index();
    std::size_t path = r.path_size();
    try {
        build_value(r, out, RepeatedKeys::refuse);
        if (!keep_tags && holds_tag(out)) throw ReadError(std::string(untagged_input));
    } catch (ReadError& e) {
        r.truncate_path(path);
        r.locate(e, start);
        throw;
    }
}

}  // namespace

void read_untagged_value(Reader& r, YamlValue& out) { read_kept_value(r, out, false); }

void read_value_keeping_tags(Reader& r, YamlValue& out) { read_kept_value(r, out, true); }

namespace {

// The first event after the node of a buffered copy that starts at `i`.
std::size_t after_copied(const EventList& events, std::size_t i) {
    const Event& ev = events[i];
    // The link of an opening event is the index of its closing event, so one step jumps over the
    // whole collection: a mapping that opens at 4 and closes at 9 is followed by event 10.
    if (ev.kind == EventKind::seq_start || ev.kind == EventKind::map_start) return std::size_t{ev.link} + 1;
    return i + 1;
}

// The steps from a buffered copy's root down to the node that starts at
// `target`: a mapping's key as written ("?" for a key that is no scalar), a
// sequence's index. An event inside a key stays with its mapping.
std::vector<ReadError::Step> steps_in_copy(const EventList& events, std::size_t target) {
    // Descends one level per pass. For {a: [x, y]} the events are 0 map, 1 a, 2 sequence, 3 x, 4
    // y, 5 and 6 the two ends. Target 4 lies in the value of "a", which gives the step "a" and
    // moves to 2; there it is the second item, which gives index 1. The result is "a", 1.
    std::vector<ReadError::Step> steps;
    std::size_t at = 0;
    while (at != target) {
        const Event& ev = events[at];
        const std::size_t end = ev.link;
        std::optional<std::size_t> inner;
        if (ev.kind == EventKind::map_start) {
            for (std::size_t k = at + 1; k < end && !inner;) {
                // The key begins at k, its value at v and the next entry at `next`. A target
                // before v therefore lies in the key, and one before `next` in the value.
                const std::size_t v = after_copied(events, k), next = after_copied(events, v);
                if (target < v) return steps;
                if (target < next) {
                    steps.emplace_back(events[k].kind == EventKind::scalar ? events[k].text : std::string("?"));
                    inner = v;
                }
                k = next;
            }
        } else if (ev.kind == EventKind::seq_start) {
            std::size_t index = 0;
            for (std::size_t i = at + 1; i < end && !inner; i = after_copied(events, i), ++index)
                if (target < after_copied(events, i)) {
                    steps.emplace_back(index);
                    inner = i;
                }
        }
        // No child contains the target, as with a closing event, so the steps found so far are the
        // nearest enclosing place. Without this return the loop would never end.
        if (!inner) return steps;
        at = *inner;
    }
    return steps;
}

}  // namespace

EventStream buffer_generic_value(Reader& r) {
    // Turns a node into events that the value road can read again, for instance once per candidate
    // type: scalars typed, tags checked and removed.
    EventStream node = r.buffer_node();
    bool text_road = node.dialect == Dialect::yaml_text;
    // A reader that places errors at their node looks at every event as
    // written first: a refusal names the event's own place and the path
    // down to it, keys as written.
    if (r.options().errors_at_node) {
        // This pass only checks. It must finish before the loop below rewrites the events, because
        // type_scalar replaces texts and steps_in_copy needs the keys as written.
        for (std::size_t i = 0; i < node.events.size(); ++i) {
            const Event& ev = node.events[i];
            try {
                if (ev.has_tag && !is_core_tag(ev.tag)) throw ReadError(std::string(untagged_input));
                if (ev.kind == EventKind::scalar && text_road)
                    refuse_unfit_typed_scalar(ev, detail::resolve_scalar(ev.text, ev.style == Style::plain,
                                                                         ev.has_tag ? std::string_view(ev.tag) : "")
                                                      .kind);
            } catch (ReadError& e) {
                for (auto& step : steps_in_copy(node.events, i)) {
                    if (auto* key = std::get_if<std::string>(&step)) std::move(e).at_key(std::move(*key));
                    else std::move(e).at_item(std::get<std::size_t>(step));
                }
                r.locate_in_copy(e, ev);
                throw;
            }
        }
    }
    for (Event& ev : node.events) {
        if (ev.has_tag) {
            if (!is_core_tag(ev.tag)) throw ReadError(std::string(untagged_input));
            // A core tag on a collection is dropped at once. A scalar keeps its tag a little
            // longer, since type_scalar needs it to choose the type, and loses it right after.
            if (ev.kind != EventKind::scalar) {
                ev.has_tag = false;
                ev.tag.clear();
            }
        }
        if (ev.kind == EventKind::scalar && text_road) type_scalar(ev);
        ev.has_tag = false;
        ev.tag.clear();
    }
    // From here on readers go by each event's scalar kind and no longer by its style and text. On
    // the text road that holds only because type_scalar has set the kind of each scalar.
    node.dialect = Dialect::yaml_value;
    return node;
}

// Tells what a scalar would be read as without consuming it, so a caller can choose a reader
// first. It can still throw, for a typed core tag whose text does not fit.
ScalarClass classify_scalar(const Reader& r, const Event& ev) {
    using K = Resolved::Kind;
    auto of = [](K k) {
        switch (k) {
            case K::null: return ScalarClass::null;
            case K::boolean: return ScalarClass::boolean;
            case K::unsigned_int:
            case K::signed_int: return ScalarClass::integer;
            case K::floating: return ScalarClass::floating;
            case K::string: break;
        }
        return ScalarClass::text;
    };
    if (!r.yaml_text()) {
        switch (ev.scalar) {
            case ScalarKind::null: return ScalarClass::null;
            case ScalarKind::boolean: return ScalarClass::boolean;
            case ScalarKind::unsigned_int:
            case ScalarKind::signed_int: return ScalarClass::integer;
            case ScalarKind::floating: return ScalarClass::floating;
            default: return ScalarClass::text;
        }
    }
    if (ev.has_tag && is_core_tag(ev.tag)) {
        // A core tag that does not type its scalar makes it text, so "!!str 12" is text although
        // 12 alone is an integer.
        if (typed_tag_expectation(ev.tag).empty()) return ScalarClass::text;
        K got = detail::resolve_scalar(ev.text, ev.style == Style::plain, ev.tag).kind;
        refuse_unfit_typed_scalar(ev, got);
        return of(got);
    }
    // Here the scalar has no tag or a local one, and a local tag has no say: plain text is classed
    // by its looks and quoted text is text.
    if (ev.style != Style::plain) return ScalarClass::text;
    return of(detail::resolve_plain(ev.text).kind);
}

void Codec<nlohmann::json>::read(Reader& r, nlohmann::json& out) {
    YamlValue v;
    // Goes through a YamlValue, so JSON values follow the same rules for tags, aliases and numbers
    // as free values. Repeated keys are refused, except on the JSON roads, where the last one
    // wins.
    build_value(r, v, RepeatedKeys::refuse);
    yaml_to_json(v, out);
}

void Codec<nlohmann::json>::write(const nlohmann::json& v, YamlValue& out) { out = json_to_yaml(v); }

// Only null counts as empty: an empty object or array is a value of its own and is still written
// when empty fields are omitted.
bool Codec<nlohmann::json>::empty(const nlohmann::json& v) { return v.is_null(); }

// ---------------------------------------------------------------------------
// Untagged unions.

ReadError union_mismatch(std::string_view union_name) {
    return ReadError("data did not match any variant of untagged enum " + std::string(union_name))
        .placed_by_enclosing_record();
}

// ---------------------------------------------------------------------------
// Entry points.

void raise_read_error(const Reader& r, const ReadError& e) { throw kl::Error(r.display(e)); }

void start_document(Reader& r) {
    const EventStream& s = r.stream();
    // A stream of one event has no node in it. A failed stream is left alone here, so that its own
    // error is reported and not a missing document. Without the option an empty text goes on to
    // the readers, which treat it as an empty node.
    if (r.options().require_document && r.yaml_text() && !s.failed && s.events.size() == 1)
        throw ReadError::fixed("EOF while parsing a value");
}

// Meant to run after the root value has been read; run earlier, it would refuse a text of several
// documents before an error in the first one could be reported. The limit to a single document
// applies to YAML text alone.
void finish_document(Reader& r) {
    r.peek();
    if (r.yaml_text() && r.stream().more_documents)
        throw ReadError::fixed("deserializing from YAML containing more than one document is not supported");
}

YamlValue parse_yaml(std::string_view text, ReadOptions options) { return read_yaml<YamlValue>(text, options); }

}  // namespace kl::records
