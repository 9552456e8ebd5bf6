// Lexes, parses and evaluates arbitrary text as one unit, and interpolates it
// as a template string. Nothing may crash, hang or allocate without bound, and
// the lexer's offsets must stay inside the text. The same bytes also drive a
// generator of expressions whose value is known (literals, comparisons, if,
// default, concat, upper, lower, input paths): what the evaluator gives must
// be what a small reference evaluator here works out.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "eval/eval.hpp"
#include "eval/reflang/lex.hpp"
#include "eval/reflang/parse.hpp"

namespace {

// Takes each input down two routes that share one fixed context. Raw text passes from lexer to
// parser to evaluator, a failed stage ending the route, and there only offsets, the closing token
// and survival are checked. The same bytes are then spent as choices that build an expression and
// its expected value side by side, so the result is compared both as a value and as interpolated
// text. The generator repeats the values of `input.name` and `input.n` by hand, so they must
// change together with the context.
const kl::eval::EvalContext& context() {
    static const kl::eval::EvalContext ctx = [] {
        kl::eval::EvalContext c;
        c.inputs = {{"a", "x"}, {"name", "shop"}, {"n", "3"}, {"empty", ""}};
        c.secrets = {{"s", "secret"}};
        c.env = {{"HOME", "/root"}};
        c.context_values["k"] = kl::eval::EvalValue::floating(1.5);
        kl::eval::NeedContext db;
        db.class_name = "database";
        db.extra = {{"port", "5432"}};
        c.needs["db"] = db;
        c.assets["pg"] = {{"host", "pg"}};
        c.routes["web"] = kl::eval::RouteContext{"h", "https://h", 443};
        c.networks["n"] = kl::eval::NetworkContext{"n", "10.0.0.0/24"};
        c.tenant = kl::eval::TenantContext{"t", std::nullopt};
        return c;
    }();
    return ctx;
}

// Traps rather than asserts, so a broken rule still stops the run in a build with NDEBUG.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

void lex_parse_evaluate(std::string_view unit) {
    const auto lexed = kl::eval::reflang::lex(unit);
    if (!lexed.ok) {
        check(lexed.error.offset <= unit.size() && lexed.error.end <= unit.size());
        (void)lexed.error.message();
        return;
    }
    // Tokens must be non-empty, in order and without overlap; gaps between them are allowed, since
    // blanks yield no token.
    std::size_t last_end = 0;
    for (const auto& t : lexed.tokens) {
        check(t.start >= last_end && t.end > t.start && t.end <= unit.size());
        last_end = t.end;
        (void)t.debug_form();
    }
    check(lexed.tokens.back().kind == kl::eval::reflang::TokenKind::RBrace);
    const auto parsed = kl::eval::reflang::parse(lexed.tokens);
    if (!parsed.ok) {
        check(parsed.error.offset <= unit.size());
        (void)parsed.error.message();
        return;
    }
    // An arbitrary expression has no known result, so either outcome is accepted and only rendered
    // to text.
    const auto value = kl::eval::evaluate(parsed.expr, context());
    if (value.ok) {
        (void)value.value.text();
        (void)value.value.debug_form();
    } else {
        (void)value.error.message();
    }
}

// Reads the input as choices; past its end every choice is 0.
class Choices {
public:
    Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    // Spends one byte per choice, so `range` must not be 0 and a range above 256 would never be
    // fully reached.
    unsigned next(unsigned range) { return pos_ < size_ ? data_[pos_++] % range : 0; }
    // Builds the number from the high byte down in an unsigned type, where shifting cannot
    // overflow; bytes missing at the end of the input count as 0.
    std::int64_t raw64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | next(256);
        return static_cast<std::int64_t>(v);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// An expression without its "${" and "}", paired with the value the evaluator must give for it.
struct Known {
    std::string source;
    kl::eval::EvalValue value;
};

// The text form used for joining, comparing and interpolating. Generated values have only these
// three types, so another one is a mistake in the generator and traps.
std::string text_of(const kl::eval::EvalValue& v) {
    switch (v.type()) {
        case kl::eval::EvalValue::Type::Integer: return std::to_string(v.as_integer());
        case kl::eval::EvalValue::Type::Bool: return v.as_bool() ? "true" : "false";
        case kl::eval::EvalValue::Type::String: return v.as_string();
        default: check(false);
    }
    return {};
}

// Text is false only when empty or "false": `concat(0)` is the text "0" and counts as true, while
// the integer 0 does not.
bool truthy(const kl::eval::EvalValue& v) {
    switch (v.type()) {
        case kl::eval::EvalValue::Type::Integer: return v.as_integer() != 0;
        case kl::eval::EvalValue::Type::Bool: return v.as_bool();
        default: return !v.as_string().empty() && v.as_string() != "false";
    }
}

std::string ascii_case(std::string text, bool upper) {
    for (char& c : text) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Once the input is spent the choice is 0, so this gives a blank from then on.
std::string space(Choices& in) { return in.next(3) == 0 ? " " : ""; }

// Declared ahead because calls generate their arguments, which may be calls again.
Known generate(Choices& in, int depth, bool compare_allowed);

// Arguments of a call, each of which may be a comparison.
std::vector<Known> arguments(Choices& in, int depth, std::size_t count, std::string& source) {
    std::vector<Known> args;
    source += "(";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) source += "," + space(in);
        args.push_back(generate(in, depth + 1, true));
        source += args.back().source;
    }
    source += space(in) + ")";
    return args;
}

Known generate(Choices& in, int depth, bool compare_allowed) {
    using kl::eval::EvalValue;
    // From depth 4 only the four leaf forms remain. With at most three arguments per call, an
    // expression has no more than 81 leaves.
    const unsigned choice = in.next(depth >= 4 ? 4 : 10);
    switch (choice) {
        case 0: {
            // Integers: small, the ends of the range, any, or written with
            // leading zeros.
            const unsigned kind = in.next(4);
            // Gives -20 to 20; the cast comes before the subtraction because an unsigned result
            // would wrap.
            std::int64_t n = static_cast<std::int64_t>(in.next(41)) - 20;
            if (kind == 1) n = in.next(2) ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
            if (kind == 2) n = in.raw64();
            // Here n is still the small number, so negating it cannot overflow: -7 is written
            // "007" and expected as 7.
            if (kind == 3) return {"00" + std::to_string(n < 0 ? -n : n), EvalValue::integer(n < 0 ? -n : n)};
            return {std::to_string(n), EvalValue::integer(n)};
        }
        case 1: {
            const bool b = in.next(2);
            return {b ? "true" : "false", EvalValue::boolean(b)};
        }
        case 2: {
            // Letters that spell no number, boolean, NaN or infinity.
            static constexpr char letters[] = "bcdkpqwxyzBCDKPQWXYZ";
            std::string text;
            // The array's closing NUL is left out of the choice, and no letter is a quote, so the
            // text needs no escaping.
            for (unsigned n = in.next(6); n > 0; --n) text += letters[in.next(sizeof letters - 1)];
            const char quote = in.next(2) ? '"' : '\'';
            return {quote + text + quote, EvalValue::string(text)};
        }
        case 3:
            return in.next(2) ? Known{"input.name", EvalValue::string("shop")} : Known{"input.n", EvalValue::string("3")};
        case 4: {
            std::string source = "concat";
            std::string joined;
            // Zero arguments are allowed and give the empty text.
            for (const auto& a : arguments(in, depth, in.next(4), source)) joined += text_of(a.value);
            return {source, EvalValue::string(joined)};
        }
        case 5: {
            const bool upper = in.next(2);
            std::string source = upper ? "upper" : "lower";
            const auto args = arguments(in, depth, 1, source);
            return {source, EvalValue::string(ascii_case(text_of(args[0].value), upper))};
        }
        case 6: {
            std::string source = "if";
            const auto args = arguments(in, depth, 3, source);
            // The chosen argument keeps its type: `if(false,1,true)` is the boolean true, not the
            // text "true".
            return {source, truthy(args[0].value) ? args[1].value : args[2].value};
        }
        case 7: {
            std::string source = "default";
            const auto args = arguments(in, depth, 2, source);
            const auto& first = args[0].value;
            // Only empty text is replaced; 0 and false are kept, so `default(0,5)` is 0.
            const bool empty = first.type() == EvalValue::Type::String && first.as_string().empty();
            return {source, empty ? args[1].value : first};
        }
        default: {
            // An operand may not itself be a bare comparison, so another form is drawn at the same
            // depth. Each retry spends a byte, and spent input gives an integer, so this ends.
            if (!compare_allowed) return generate(in, depth, false);
            const Known left = generate(in, depth + 1, false);
            const Known right = generate(in, depth + 1, false);
            const std::string l = text_of(left.value), r = text_of(right.value);
            const unsigned op = in.next(3);
            static constexpr const char* ops[] = {"==", "!=", "contains"};
            // Operands compare by their text, so `007 == 7` and `input.n == 3` are both true, and
            // any text contains the empty one.
            const bool result = op == 0 ? l == r : op == 1 ? l != r : l.find(r) != std::string::npos;
            // A word operator needs its blanks: without them `input.n` would run on into
            // `input.ncontains`.
            const std::string gap = op == 2 ? " " : space(in);
            return {left.source + gap + ops[op] + gap + right.source, EvalValue::boolean(result)};
        }
    }
}

void check_known(const std::uint8_t* data, std::size_t size) {
    Choices in(data, size);
    const Known known = generate(in, 0, true);
    const std::string unit = "${" + space(in) + known.source + space(in) + "}";
    const auto value = kl::eval::evaluate_unit(unit, context());
    check(value.ok && value.value == known.value);
    const auto text = kl::eval::interpolate("<" + unit + ">", context());
    // The text around the unit must survive and the value appear in its plain form: "<${007}>"
    // becomes "<7>".
    check(text.ok && text.text == "<" + text_of(known.value) + ">");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    lex_parse_evaluate(text);
    // Supplies the opening so that inputs lacking it can also get as far as the expression.
    lex_parse_evaluate("${" + std::string(text));
    const auto r = kl::eval::interpolate(text, context());
    // A failed interpolation must not hand back a partly filled text.
    if (!r.ok) check(r.text.empty());
    check_known(data, size);
    return 0;
}
