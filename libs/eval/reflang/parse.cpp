/*
 * Builds the syntax tree of one unit by recursive descent over the lexer's tokens. parse runs
 * Parser::unit, which calls expression and through it primary, where the token after a name
 * decides the form. Call arguments lead back to expression, and that is the only recursion. The
 * rules share the index pos_, which only moves forward. A rule that fails throws Failure, which
 * parse turns into the result's error, so no rule has to check what another returned.
 */
#include "eval/reflang/parse.hpp"

#include <array>

#include "eval/text.hpp"

namespace kl::eval::reflang {

namespace {

// The order must match the Namespace enumerators, since an index is cast to Namespace and back:
// `needs` is at 2, as is Namespace::Needs.
constexpr std::array<const char*, 10> kNamespaceWords = {"input",  "secrets", "needs",   "asset", "instance",
                                                         "tenant", "system",  "context", "env",   "self"};

struct Failure {
    ParseError error;
};

class Parser {
public:
    // An error at the end of the tokens has no token to point at, so it uses the end of the last
    // one, or 0 when there are none.
    explicit Parser(const std::vector<Token>& tokens)
        : tokens_(tokens), eof_offset_(tokens.empty() ? 0 : tokens.back().end) {}

    Expr unit() {
        expect(TokenKind::Dollar, "`$`");
        expect(TokenKind::LBrace, "`{`");
        Expr e = expression(0);
        expect(TokenKind::RBrace, "`}`");
        if (pos_ < tokens_.size()) {
            ParseError err{ParseErrorKind::TrailingContent};
            err.offset = tokens_[pos_].start;
            throw Failure{std::move(err)};
        }
        return e;
    }

private:
    const Token* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }

    [[noreturn]] void fail_expected(const char* what, const Token* t) const {
        ParseError err;
        if (t == nullptr) {
            err.kind = ParseErrorKind::UnexpectedEof;
            err.expected = what;
            err.offset = eof_offset_;
        } else {
            err.kind = ParseErrorKind::Expected;
            err.expected = what;
            err.found = t->debug_form();
            err.offset = t->start;
        }
        throw Failure{std::move(err)};
    }

    const Token& expect(TokenKind kind, const char* what) {
        const Token* t = peek();
        if (t == nullptr || t->kind != kind) fail_expected(what, t);
        ++pos_;
        return *t;
    }

    bool next_is(TokenKind kind) const {
        const Token* t = peek();
        return t != nullptr && t->kind == kind;
    }

    // Takes at most one comparison: in `${1 == 2 == 3}` the second `==` is left over, and unit
    // fails on it, expecting the closing brace. Both operands keep the same depth, since a
    // comparison can hold another only through a call's arguments.
    Expr expression(std::size_t depth) {
        Expr left = primary(depth);
        const Token* t = peek();
        if (t == nullptr) return left;
        CompareOp op;
        switch (t->kind) {
            case TokenKind::Eq: op = CompareOp::Eq; break;
            case TokenKind::NotEq: op = CompareOp::NotEq; break;
            case TokenKind::ContainsKw: op = CompareOp::Contains; break;
            default: return left;
        }
        ++pos_;
        Expr right = primary(depth);
        Expr cmp;
        cmp.kind = ExprKind::Compare;
        cmp.op = op;
        cmp.children.reserve(2);
        cmp.children.push_back(std::move(left));
        cmp.children.push_back(std::move(right));
        return cmp;
    }

    static Expr literal(std::string text) {
        Expr e;
        e.kind = ExprKind::Literal;
        // Must come before the move below, which takes the text away.
        e.literal = EvalValue::from_literal(text);
        e.text = std::move(text);
        return e;
    }

    Expr primary(std::size_t depth) {
        const Token* t = peek();
        if (t == nullptr) fail_expected("expression", nullptr);
        switch (t->kind) {
            case TokenKind::StrLit: ++pos_; return literal(t->text);
            // The text is rebuilt from the parsed number, so `007` becomes the literal 7.
            case TokenKind::NumLit: ++pos_; return literal(std::to_string(t->number));
            case TokenKind::BoolLit: ++pos_; return literal(t->boolean ? "true" : "false");
            case TokenKind::Ident: break;
            default: fail_expected("expression", t);
        }
        ++pos_;
        const std::string& name = t->text;
        const std::size_t start = t->start;
        const Token* next = peek();
        if (next != nullptr && next->kind == TokenKind::LParen) {
            std::vector<Expr> args = arguments(depth);
            // Only the bare name makes an If node; `x.if(...)` becomes a Call. The count is
            // checked after the arguments are parsed, so an error inside them is reported first.
            if (name == "if") {
                if (args.size() != 3) {
                    ParseError err{ParseErrorKind::IfArity};
                    err.got = args.size();
                    err.offset = start;
                    throw Failure{std::move(err)};
                }
                Expr e;
                e.kind = ExprKind::If;
                e.children = std::move(args);
                return e;
            }
            Expr e;
            e.kind = ExprKind::Call;
            e.text = name;
            e.children = std::move(args);
            return e;
        }
        // The lexer has put the raw text into one StrLit, so `env:HOME` gives the text env and the
        // argument HOME. In `${env:}` the closing brace comes next instead, and expect fails.
        if (next != nullptr && next->kind == TokenKind::Colon) {
            ++pos_;
            const Token& arg = expect(TokenKind::StrLit, "provider argument");
            Expr e;
            e.kind = ExprKind::ProviderRead;
            e.text = name;
            e.argument = arg.text;
            return e;
        }
        if (next != nullptr && next->kind == TokenKind::Dot) {
            ++pos_;
            const Token& member = expect(TokenKind::Ident, "identifier after `.`");
            // Tested before path_start, which would refuse a call's prefix that isn't a namespace,
            // as in `random.x(8)`. Only one dot may precede the parenthesis: `input.a.b(1)` is
            // read as a path and then fails on the parenthesis.
            if (next_is(TokenKind::LParen)) {
                Expr e;
                e.kind = ExprKind::Call;
                e.text = name + "." + member.text;
                e.children = arguments(depth);
                return e;
            }
            Expr e = path_start(name, start);
            e.segments.push_back(member.text);
            while (next_is(TokenKind::Dot)) {
                ++pos_;
                e.segments.push_back(expect(TokenKind::Ident, "identifier in path").text);
            }
            return e;
        }
        // A namespace on its own is a Path without segments.
        return path_start(name, start);
    }

    static Expr path_start(const std::string& name, std::size_t start) {
        const auto ns = namespace_from_word(name);
        if (!ns) {
            ParseError err{ParseErrorKind::UnknownNamespace};
            err.name = name;
            err.offset = start;
            throw Failure{std::move(err)};
        }
        Expr e;
        e.kind = ExprKind::Path;
        e.ns = *ns;
        return e;
    }

    // The caller must have seen the opening parenthesis at pos_; it isn't checked again here.
    std::vector<Expr> arguments(std::size_t depth) {
        const Token& open = tokens_[pos_];
        ++pos_;
        // The outermost call comes in with depth 0, so 64 nested calls pass (63 + 1 is not above
        // 64) and the 65th fails before its arguments are read.
        if (depth + 1 > kMaxNesting) {
            ParseError err{ParseErrorKind::TooDeep};
            err.offset = open.start;
            throw Failure{std::move(err)};
        }
        std::vector<Expr> args;
        // An empty list is accepted only here. After a comma an expression must follow, so `f(1,)`
        // fails in primary.
        if (next_is(TokenKind::RParen)) {
            ++pos_;
            return args;
        }
        args.reserve(3);  // most calls take one to three arguments
        for (;;) {
            args.push_back(expression(depth + 1));
            const Token* t = peek();
            // Only running out of tokens counts as unmatched. In `${f(1}` the closing brace is
            // still a token, so the error is the one at the end of the loop.
            if (t == nullptr) {
                ParseError err{ParseErrorKind::Unmatched};
                err.character = '(';
                err.offset = open.start;
                throw Failure{std::move(err)};
            }
            if (t->kind == TokenKind::Comma) {
                ++pos_;
                continue;
            }
            if (t->kind == TokenKind::RParen) {
                ++pos_;
                return args;
            }
            fail_expected("`,` or `)`", t);
        }
    }

    // Held by reference, so the vector must outlive the Parser. Rules keep pointers to tokens
    // across ++pos_, which works because the vector doesn't change during the parse.
    const std::vector<Token>& tokens_;
    std::size_t pos_ = 0;
    std::size_t eof_offset_;
};

}  // namespace

std::optional<Namespace> namespace_from_word(std::string_view word) {
    for (std::size_t i = 0; i < kNamespaceWords.size(); ++i) {
        if (word == kNamespaceWords[i]) return static_cast<Namespace>(i);
    }
    return std::nullopt;
}

const char* namespace_word(Namespace ns) { return kNamespaceWords[static_cast<std::size_t>(ns)]; }

ParseError ParseError::from_lex(LexError e) {
    ParseError err{ParseErrorKind::Lex};
    err.offset = e.offset;
    err.lex = std::move(e);
    return err;
}

std::string ParseError::message() const {
    const std::string at = " at offset " + std::to_string(offset);
    switch (kind) {
        case ParseErrorKind::Lex:
            // The lexer's message already names its offset, so `at` is left off.
            return "lex error: " + lex.message();
        case ParseErrorKind::Expected:
            return "expected " + expected + ", found " + quote_text(found) + at;
        case ParseErrorKind::UnexpectedEof:
            return "unexpected end of input; expected " + expected + at;
        case ParseErrorKind::UnknownNamespace:
            return "unknown namespace " + quote_text(name) + at;
        case ParseErrorKind::IfArity:
            return "`if` expects 3 arguments (cond, then, else), got " + std::to_string(got) + at;
        case ParseErrorKind::Unmatched:
            return std::string("unmatched ") + quote_char(static_cast<unsigned char>(character)) + at;
        case ParseErrorKind::TrailingContent:
            return "unexpected trailing content" + at;
        case ParseErrorKind::TooDeep:
            return "expression nested more than " + std::to_string(kMaxNesting) + " levels deep" + at;
    }
    return "parse error" + at;
}

// Only Failure is caught, so exhausted memory still comes out as an exception. `expr` is assigned
// only once unit has returned, so a failed parse leaves it at its default.
ParseResult parse(const std::vector<Token>& tokens) {
    ParseResult r;
    try {
        r.expr = Parser(tokens).unit();
        r.ok = true;
    } catch (Failure& f) {
        r.error = std::move(f.error);
    }
    return r;
}

}  // namespace kl::eval::reflang
