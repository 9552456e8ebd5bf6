#pragma once
// Parser of one lexed `${...}` unit into a syntax tree.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eval/reflang/lex.hpp"
#include "eval/value.hpp"

namespace kl::eval::reflang {

enum class Namespace { Input, Secrets, Needs, Asset, Instance, Tenant, System, Context, Env, Self };

std::optional<Namespace> namespace_from_word(std::string_view word);
const char* namespace_word(Namespace ns);

enum class CompareOp { Eq, NotEq, Contains };

enum class ExprKind { Literal, Path, ProviderRead, Call, If, Compare };

struct Expr {
    ExprKind kind = ExprKind::Literal;
    // Literal: its text; Call: the function name; ProviderRead: the provider.
    std::string text;
    // ProviderRead: the raw argument.
    std::string argument;
    // Path.
    Namespace ns = Namespace::Input;
    std::vector<std::string> segments;
    // Compare.
    CompareOp op = CompareOp::Eq;
    // Call: the arguments; If: condition, then, else; Compare: left, right.
    std::vector<Expr> children;
    // Literal: the typed value of `text`, worked out once when parsed.
    EvalValue literal;
};

enum class ParseErrorKind { Lex, Expected, UnexpectedEof, UnknownNamespace, IfArity, Unmatched, TrailingContent, TooDeep };

struct ParseError {
    explicit ParseError(ParseErrorKind k = ParseErrorKind::Expected) : kind(k) {}

    ParseErrorKind kind;
    LexError lex{LexErrorKind::UnterminatedExpression};  // Lex
    std::string expected;                                  // Expected, UnexpectedEof
    std::string found;                                     // Expected: debug form of the token
    std::string name;                                      // UnknownNamespace
    std::size_t got = 0;                                   // IfArity
    char character = 0;                                    // Unmatched
    std::size_t offset = 0;

    static ParseError from_lex(LexError e);
    std::string message() const;
};

// Calls and comparisons nest at most this deep, so that evaluation of
// arbitrary text cannot exhaust the stack.
inline constexpr std::size_t kMaxNesting = 64;

struct ParseResult {
    bool ok = false;
    Expr expr;
    ParseError error;
};

ParseResult parse(const std::vector<Token>& tokens);

}  // namespace kl::eval::reflang
