#include "edgewarden-core/rule.hpp"

#include <fmt/core.h>
#include <algorithm>
#include <iterator>
#include <re2/re2.h>

#include "core/error.hpp"
#include "core/unicode_alnum.hpp"
#include "core/utf8.hpp"

namespace kl::edgewarden {

RuleExpr RuleExpr::leaf(Kind kind, std::string text) {
    RuleExpr e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}

RuleExpr RuleExpr::binary(Kind kind, RuleExpr left, RuleExpr right) {
    RuleExpr e;
    e.kind = kind;
    e.operands.reserve(2);
    e.operands.push_back(std::move(left));
    e.operands.push_back(std::move(right));
    return e;
}

RuleExpr RuleExpr::negation(RuleExpr operand) {
    RuleExpr e;
    e.kind = Kind::not_;
    e.operands.push_back(std::move(operand));
    return e;
}

namespace {

// The input as the error shows it: the quote, the backslash, tab, line feed
// and carriage return as their short escapes, the ASCII space as it is, and
// every other character that is not a visible, ordinary one (a letter, mark,
// digit, punctuation or symbol) as "\u{hex}": controls, NUL included; format
// characters such as a zero-width space; every other space (a no-break or
// an ideographic one); line and paragraph separators; private-use and
// unassigned code points. The character that stopped the parse is often
// such an invisible one, and must be seen.
bool ordinary_char(std::string_view one_char) {
    static const RE2 ordinary(R"([\p{L}\p{M}\p{N}\p{P}\p{S} ])");
    return RE2::FullMatch(one_char, ordinary);
}

std::string quoted_input(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const kl::Utf8Char c = kl::decode_utf8_char(text, i);
        const bool shown_as_code = c.valid && c.code_point != '\t' && c.code_point != '\n' && c.code_point != '\r' &&
                                   !ordinary_char(text.substr(i, c.length));
        if (shown_as_code) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c.code_point));
        else kl::append_debug_escaped(out, c.code_point, '"');
        i += c.length;
    }
    out += '"';
    return out;
}

// Left-over input is shown as it stands, unquoted, but for the characters
// that are not visible, ordinary ones: those (line breaks and tabs among
// them) as "\u{hex}", so the character that was left over can be seen and
// cannot break or forge the line it is shown on.
std::string visible_input(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const kl::Utf8Char c = kl::decode_utf8_char(text, i);
        if (c.valid && !ordinary_char(text.substr(i, c.length)))
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c.code_point));
        else out.append(text.substr(i, c.length));
        i += c.length;
    }
    return out;
}

}  // namespace

std::string RuleParseError::debug_text() const {
    std::string_view name = code == Code::tag ? "Tag" : code == Code::character ? "Char" : "TakeWhile1";
    return "Error(Error { input: " + quoted_input(input) + ", code: " + std::string(name) + " })";
}

namespace {

using Kind = RuleExpr::Kind;
using Code = RuleParseError::Code;

// Deeper parentheses than any real rule holds would only exhaust the stack;
// past this the group form is not tried and the rule fails to parse.
constexpr int max_group_depth = 256;

// Alphanumeric in the Unicode sense, or "_".
bool is_identifier_char(std::string_view t, std::size_t i, std::size_t& len) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
        len = 1;
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    const kl::Utf8Char ch = kl::decode_utf8_char(t, i);
    len = ch.length;
    return ch.valid && kl::is_unicode_alphanumeric(ch.code_point);
}

class Parser {
public:
    explicit Parser(std::string_view text) : t_(text) {}

    bool expression(std::size_t i, RuleExpr& out, std::size_t& next) {
        return chain(i, "||", Kind::or_, &Parser::conjunction, out, next);
    }

    RuleParseError error() const { return {t_.substr(err_pos_), err_code_}; }

private:
    bool fail(Code code, std::size_t pos) {
        err_code_ = code;
        err_pos_ = pos;
        return false;
    }
    std::size_t ws(std::size_t i) const {
        while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\t' || t_[i] == '\n' || t_[i] == '\r')) ++i;
        return i;
    }
    bool at(std::size_t i, char c) const { return i < t_.size() && t_[i] == c; }
    bool starts(std::size_t i, std::string_view s) const { return t_.substr(std::min(i, t_.size()), s.size()) == s; }

    using Operand = bool (Parser::*)(std::size_t, RuleExpr&, std::size_t&);

    // operand (ws op ws operand)*, folded to the left. Once an operator is
    // matched its right operand is required.
    bool chain(std::size_t i, std::string_view op, Kind kind, Operand operand, RuleExpr& out, std::size_t& next) {
        RuleExpr acc;
        std::size_t p;
        if (!(this->*operand)(i, acc, p)) return false;
        while (true) {
            std::size_t j = ws(p);
            if (!starts(j, op)) break;
            RuleExpr right;
            std::size_t q;
            if (!(this->*operand)(ws(j + op.size()), right, q)) return false;
            acc = RuleExpr::binary(kind, std::move(acc), std::move(right));
            p = q;
        }
        out = std::move(acc);
        next = p;
        return true;
    }

    bool conjunction(std::size_t i, RuleExpr& out, std::size_t& next) {
        return chain(i, "&&", Kind::and_, &Parser::unary, out, next);
    }

    bool unary(std::size_t i, RuleExpr& out, std::size_t& next) {
        std::size_t p = i;
        bool negated = false;
        std::size_t j = ws(i);
        if (at(j, '!')) {
            negated = true;
            p = ws(j + 1);
        }
        RuleExpr e;
        std::size_t q;
        if (!primary(p, e, q)) return false;
        out = negated ? RuleExpr::negation(std::move(e)) : std::move(e);
        next = ws(q);
        return true;
    }

    bool primary(std::size_t i, RuleExpr& out, std::size_t& next) {
        return group(i, out, next) || typed(i, out, next) || generic(i, out, next);
    }

    bool group(std::size_t i, RuleExpr& out, std::size_t& next) {
        std::size_t p = ws(i);
        if (!at(p, '(')) return fail(Code::character, p);
        if (depth_ == max_group_depth) return fail(Code::character, p);
        ++depth_;
        RuleExpr inner;
        std::size_t q;
        bool ok = expression(ws(p + 1), inner, q);
        --depth_;
        if (!ok) return false;
        q = ws(q);
        if (!at(q, ')')) return fail(Code::character, q);
        out = std::move(inner);
        next = ws(q + 1);
        return true;
    }

    bool typed(std::size_t i, RuleExpr& out, std::size_t& next) {
        static constexpr std::pair<std::string_view, Kind> names[] = {
            {"HostRegexp", Kind::host_regexp}, {"Host", Kind::host}, {"PathPrefix", Kind::path_prefix},
            {"Path", Kind::path}};
        std::size_t p = ws(i);
        const std::pair<std::string_view, Kind>* name = nullptr;
        for (const auto& n : names)
            if (starts(p, n.first)) {
                name = &n;
                break;
            }
        if (!name) return fail(Code::tag, p);
        p = ws(p + name->first.size());
        if (!at(p, '(')) return fail(Code::character, p);
        p = ws(p + 1);
        if (!at(p, '`')) return fail(Code::character, p);
        std::size_t close = t_.find('`', p + 1);
        if (close == std::string_view::npos) return fail(Code::tag, p + 1);
        std::string_view arg = t_.substr(p + 1, close - p - 1);
        p = ws(close + 1);
        if (!at(p, ')')) return fail(Code::character, p);
        out = RuleExpr::leaf(name->second, std::string(arg));
        next = ws(p + 1);
        return true;
    }

    bool generic(std::size_t i, RuleExpr& out, std::size_t& next) {
        std::size_t start = ws(i);
        std::size_t p = start;
        std::size_t len = 0;
        while (p < t_.size() && is_identifier_char(t_, p, len)) p += len;
        if (p == start) return fail(Code::take_while1, start);
        std::string_view name = t_.substr(start, p - start);
        p = ws(p);
        if (!at(p, '(')) return fail(Code::character, p);
        std::size_t content = ws(p + 1);
        int depth = 1;
        std::size_t q = content;
        for (; q < t_.size(); ++q) {
            if (t_[q] == '(') ++depth;
            else if (t_[q] == ')' && --depth == 0) break;
        }
        if (q == t_.size()) return fail(Code::character, content);
        std::string text;
        text.reserve(name.size() + q - content + 2);
        text.append(name).append("(").append(t_.substr(content, q - content)).append(")");
        out = RuleExpr::leaf(Kind::generic, std::move(text));
        next = ws(q + 1);
        return true;
    }

    std::string_view t_;
    Code err_code_ = Code::take_while1;
    std::size_t err_pos_ = 0;
    int depth_ = 0;
};

void collect_hosts(const RuleExpr& e, bool patterns_only, std::vector<std::string>& out) {
    switch (e.kind) {
        case Kind::host:
            if (!patterns_only) out.push_back(e.text);
            break;
        case Kind::host_regexp: out.push_back(e.text); break;
        case Kind::and_:
        case Kind::or_:
        case Kind::not_:
            for (const RuleExpr& o : e.operands) collect_hosts(o, patterns_only, out);
            break;
        default: break;
    }
}

void write_rule(const RuleExpr& e, int parent_binding, std::string& out) {
    auto matcher = [&](std::string_view name) { out.append(name).append("(`").append(e.text).append("`)"); };
    switch (e.kind) {
        case Kind::host: matcher("Host"); return;
        case Kind::host_regexp: matcher("HostRegexp"); return;
        case Kind::path: matcher("Path"); return;
        case Kind::path_prefix: matcher("PathPrefix"); return;
        case Kind::generic: out += e.text; return;
        case Kind::not_: {
            // Only one "!" is read in a row, so a negated negation keeps its
            // parentheses.
            bool wrap = parent_binding >= 3;
            if (wrap) out += '(';
            out += '!';
            write_rule(e.operands[0], 3, out);
            if (wrap) out += ')';
            return;
        }
        case Kind::and_:
        case Kind::or_: {
            // || binds loosest, then &&; a right operand of the same kind
            // needs parentheses to keep the left fold.
            int binding = e.kind == Kind::or_ ? 1 : 2;
            bool wrap = binding < parent_binding;
            if (wrap) out += '(';
            write_rule(e.operands[0], binding, out);
            out += e.kind == Kind::or_ ? " || " : " && ";
            write_rule(e.operands[1], binding + 1, out);
            if (wrap) out += ')';
            return;
        }
    }
}

}  // namespace

std::variant<RuleParse, RuleParseError> parse_rule(std::string_view text) {
    Parser parser(text);
    RuleExpr expr;
    std::size_t next = 0;
    if (!parser.expression(0, expr, next)) return parser.error();
    return RuleParse{std::move(expr), text.substr(next)};
}

RuleExpr parse_whole_rule(std::string_view text) {
    auto result = parse_rule(kl::trim_unicode_whitespace(text));
    if (auto* err = std::get_if<RuleParseError>(&result)) throw kl::Error(err->debug_text());
    auto& parsed = std::get<RuleParse>(result);
    if (!kl::trim_unicode_whitespace(parsed.rest).empty())
        throw kl::Error("trailing input: " + visible_input(parsed.rest));
    return std::move(parsed.expr);
}

std::string rule_text(const RuleExpr& expr) {
    std::string out;
    write_rule(expr, 0, out);
    return out;
}

std::vector<std::string> rule_hosts(const RuleExpr& expr) {
    std::vector<std::string> out;
    collect_hosts(expr, false, out);
    return out;
}

std::vector<std::string> rule_host_patterns(const RuleExpr& expr) {
    std::vector<std::string> out;
    collect_hosts(expr, true, out);
    return out;
}

}  // namespace kl::edgewarden
