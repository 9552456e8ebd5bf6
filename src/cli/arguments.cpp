/*
 * Connects the fields of an argument record to the command line in two passes, with the overload
 * chosen by the field's type. Definer shapes an argument and registers it on the command; Reader
 * later takes the parsed matches and converts their text into the field. Numbers and KEY=VALUE
 * pairs go through the same parsers in both passes, so text accepted by a check also converts. The
 * two sets of overloads must therefore change together: a stored value that does not convert
 * raises DefinitionMismatch, and an absent one that is needed raises ConversionError.
 */
#include "cli/arguments.hpp"

#include <charconv>
#include <limits>

#include "core/ascii.hpp"

namespace kl::cli {

namespace ap = argparse;
namespace fs = std::filesystem;

namespace {

// Malformed text and a number above `max` both give nothing: with max 65535, "65536" is refused
// just like a word.
std::optional<std::uint64_t> parse_unsigned(const std::string& s, std::uint64_t max) {
    const auto out = unsigned_decimal(s);
    if (!out || *out > max) return std::nullopt;
    return out;
}

// One optional sign, "+" or "-", then digits only.
std::optional<std::int64_t> parse_signed(const std::string& s) {
    std::string_view v = s;
    // std::from_chars reads a leading "-" but not a "+", so one plus is removed by hand.
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    // Refuses "", "+", "++5" and "+-5". The emptiness test comes first because the later ones
    // index the first character.
    if (v.empty() || v[0] == '+' || (s[0] == '+' && v[0] == '-')) return std::nullopt;
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // A value outside 64 bits sets `ec`; trailing text as in "12x" leaves `end` short of the end.
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return out;
}

// A check returns nothing when the value is accepted and the complaint otherwise. `max` is
// captured by value because the closure outlives this call.
ap::ValueCheck unsigned_check(std::uint64_t max) {
    return [max](const std::string& s) -> std::optional<std::string> {
        if (parse_unsigned(s, max)) return std::nullopt;
        return "expected a whole number from 0 to " + std::to_string(max);
    };
}

std::optional<std::string> signed_check(const std::string& s) {
    if (parse_signed(s)) return std::nullopt;
    return "expected a whole number from " + std::to_string(std::numeric_limits<std::int64_t>::min()) + " to " +
           std::to_string(std::numeric_limits<std::int64_t>::max());
}

// The KEY=VALUE values of deploy's --input and --need: split at the first
// "=", the key non-empty, the value kept whole (it may hold more "=").
std::optional<KeyValue> parse_key_val(const std::string& s) {
    // "A=b=c" gives key "A" and value "b=c", and "A=" gives an empty value; "A" and "=x" are
    // refused.
    auto eq = s.find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    return KeyValue{s.substr(0, eq), s.substr(eq + 1)};
}

std::optional<std::string> key_val_check(const std::string& s) {
    if (parse_key_val(s)) return std::nullopt;
    return "expected KEY=VALUE, got `" + s + "` (key must be non-empty)";
}

}  // namespace

std::string with_examples(const std::string& about, const std::string& examples, bool full_stop) {
    return about + (full_stop ? "." : "") + "\n\nExamples: " + examples;
}

const char* const kChannelHelp =
    "Release channel to fetch on `--source remote` (and the remote fallback of `--source local`)";

// `verb` lands in the middle of a sentence, so it has to be a bare infinitive: "deploy" gives "Use
// this to deploy a brand-new template".
std::string channel_long_help(const char* verb) {
    return std::string(kChannelHelp) +
           ".\n\n- `stable` (default): only E2E-tested versions — same as the server's own default, no query param "
           "sent. - `all`: include untested/insecure versions too. Use this to " +
           verb + " a brand-new template on purpose before it has an E2E-passing version.";
}

const char* const kJsonHelp = "Machine-readable JSON output";

std::string missing_argument(const std::string& id) {
    return "the following required argument was not provided: " + id;
}

// ------------------------------------------------------------------ Definer

void Definer::field(std::string&, ap::Arg a) { add_value(std::move(a), true); }
// The unnamed reference only selects the overload; no field is read or written while defining. An
// optional can represent absence, so the argument is not made required.
void Definer::field(std::optional<std::string>&, ap::Arg a) { add_value(std::move(a), false); }
void Definer::field(std::optional<fs::path>&, ap::Arg a) {
    a.text = false;
    add_value(std::move(a), false);
}
// A switch bypasses add_value, since it takes no value and is not made required here.
void Definer::field(bool&, ap::Arg a) {
    a.takes_value = false;
    cmd_.add(std::move(a));
}
void Definer::field(std::vector<std::string>&, ap::Arg a) {
    a.repeatable = true;
    add_value(std::move(a), false);
}
void Definer::field(std::vector<KeyValue>&, ap::Arg a) {
    a.repeatable = true;
    // Replaces any check the caller had put on the argument.
    a.check = key_val_check;
    add_value(std::move(a), false);
}
void Definer::field(std::uint16_t&, ap::Arg a) {
    // Bounding the value here, at 65535, is what lets Reader narrow it later without losing bits.
    a.check = unsigned_check(0xFFFF);
    add_value(std::move(a), true);
}
void Definer::field(std::uint32_t&, ap::Arg a) {
    a.check = unsigned_check(0xFFFFFFFFu);
    add_value(std::move(a), true);
}
void Definer::field(std::uint64_t&, ap::Arg a) {
    a.check = unsigned_check(std::numeric_limits<std::uint64_t>::max());
    add_value(std::move(a), true);
}
void Definer::field(std::int64_t&, ap::Arg a) {
    a.check = signed_check;
    // The signed check accepts a leading minus, so this overload also flags the argument for
    // negative numbers; the unsigned ones leave the flag alone.
    a.negative_numbers = true;
    add_value(std::move(a), true);
}

void Definer::add_value(ap::Arg a, bool needs_value) {
    a.takes_value = true;
    // A default value lifts the requirement. A `required` already set by the caller is kept even
    // when needs_value is false.
    if (needs_value && !a.default_value) a.required = true;
    cmd_.add(std::move(a));
}

// ------------------------------------------------------------------- Reader

void Reader::field(std::string& out, const ap::Arg& a) { out = one(a.id); }
void Reader::field(std::optional<std::string>& out, const ap::Arg& a) {
    auto v = m_.take(a.id);
    // An absent argument leaves `out` as it was; of several values the first is used.
    if (v && !v->values.empty()) out = v->values.front();
}
void Reader::field(std::optional<fs::path>& out, const ap::Arg& a) {
    auto v = m_.take(a.id);
    if (v && !v->values.empty()) out = fs::path(v->values.front());
}
void Reader::field(bool& out, const ap::Arg& a) {
    // Even a switch that was not given needs a stored "false", because one() throws when there is
    // no value.
    std::string word = one(a.id);
    if (word != "true" && word != "false") mismatch(a.id, word, "a switch (true or false)");
    out = word == "true";
}
void Reader::field(std::vector<std::string>& out, const ap::Arg& a) {
    // Replaces the whole list when the argument is present, unlike the KeyValue overload, which
    // appends to what `out` already holds.
    if (auto v = m_.take(a.id)) out = v->values;
}
void Reader::field(std::vector<KeyValue>& out, const ap::Arg& a) {
    auto v = m_.take(a.id);
    if (!v) return;
    for (const auto& s : v->values) {
        auto kv = parse_key_val(s);
        if (!kv) mismatch(a.id, s, "a KEY=VALUE pair");
        out.push_back(*kv);
    }
}
void Reader::field(std::uint16_t& out, const ap::Arg& a) {
    // The cast cannot truncate, as unsigned_value has already refused anything above 0xFFFF.
    out = static_cast<std::uint16_t>(unsigned_value(a, 0xFFFF, "an unsigned 16-bit integer"));
}
void Reader::field(std::uint32_t& out, const ap::Arg& a) {
    out = static_cast<std::uint32_t>(unsigned_value(a, 0xFFFFFFFFu, "an unsigned 32-bit integer"));
}
void Reader::field(std::uint64_t& out, const ap::Arg& a) {
    out = unsigned_value(a, std::numeric_limits<std::uint64_t>::max(), "an unsigned 64-bit integer");
}
void Reader::field(std::int64_t& out, const ap::Arg& a) {
    std::string word = one(a.id);
    auto v = parse_signed(word);
    if (!v) mismatch(a.id, word, "a signed 64-bit integer");
    out = *v;
}

std::string Reader::one(const std::string& id) {
    auto v = m_.take(id);
    // An argument present without values is treated like an absent one.
    if (!v || v->values.empty()) throw ConversionError{missing_argument(id)};
    return v->values.front();
}

// `wanted` completes the mismatch sentence after "is not", so it is a noun phrase with its
// article.
std::uint64_t Reader::unsigned_value(const ap::Arg& a, std::uint64_t max, const char* wanted) {
    std::string word = one(a.id);
    auto v = parse_unsigned(word, max);
    if (!v) mismatch(a.id, word, wanted);
    return *v;
}

// A value that the tree stored but the record cannot take: the definition
// and the conversion disagree about the argument's type.
void Reader::mismatch(const std::string& id, const std::string& value, const std::string& wanted) {
    // This must always throw: callers dereference their failed parse result right after the call.
    throw DefinitionMismatch{"Mismatch between definition and access of `" + id + "`. The stored value `" + value +
                             "` is not " + wanted};
}

}  // namespace kl::cli
