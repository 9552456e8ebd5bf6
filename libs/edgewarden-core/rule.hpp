#pragma once
// Router rules: the matcher calls of a router joined by "!", "&&" and "||",
// parsed into a tree so that the doctor can reason about the hosts and
// paths a router answers. Matchers this library does not model are kept as
// their text, so a valid rule never fails only because of them.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kl::edgewarden {

struct RuleExpr {
    enum class Kind : std::uint8_t { host, host_regexp, path, path_prefix, and_, or_, not_, generic };
    Kind kind = Kind::generic;
    // The argument between the back-quotes (host .. path_prefix), or the
    // whole call of another matcher (generic).
    std::string text;
    // and_/or_: left, right; not_: the operand.
    std::vector<RuleExpr> operands;

    static RuleExpr leaf(Kind kind, std::string text);
    static RuleExpr binary(Kind kind, RuleExpr left, RuleExpr right);
    static RuleExpr negation(RuleExpr operand);

    friend bool operator==(const RuleExpr&, const RuleExpr&) = default;
};

// Why a parse failed: the input left where it failed and the kind of the
// parser that gave up there.
struct RuleParseError {
    enum class Code : std::uint8_t { tag, character, take_while1 };
    std::string_view input;
    Code code = Code::take_while1;

    // Error(Error { input: "…", code: Char })
    std::string debug_text() const;
};

struct RuleParse {
    RuleExpr expr;
    std::string_view rest;  // unconsumed input; always a suffix of the text
};

// Parses the longest prefix of `text` that forms an expression.
std::variant<RuleParse, RuleParseError> parse_rule(std::string_view text);

// A whole rule: trimmed of Unicode white space, parsed, and nothing but
// white space may be left over. Throws kl::Error "trailing input: {}" or
// the parse error's debug text.
RuleExpr parse_whole_rule(std::string_view text);

// The rule written back in matcher syntax (for writers and messages).
std::string rule_text(const RuleExpr& expr);

// The arguments of Host and HostRegexp matchers, depth first, left before
// right, negations included; a host written twice is listed twice.
std::vector<std::string> rule_hosts(const RuleExpr& expr);
// The arguments of HostRegexp matchers only, in the same order.
std::vector<std::string> rule_host_patterns(const RuleExpr& expr);

}  // namespace kl::edgewarden
