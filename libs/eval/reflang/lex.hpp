#pragma once
// Lexer of one `${...}` unit. Offsets are bytes from the unit's `$`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kl::eval::reflang {

enum class TokenKind {
    Dollar,
    LBrace,
    RBrace,
    Dot,
    Colon,
    LParen,
    RParen,
    Comma,
    Ident,
    StrLit,
    NumLit,
    BoolLit,
    Eq,
    NotEq,
    ContainsKw,
};

struct Token {
    TokenKind kind;
    std::string text;         // Ident and StrLit
    std::int64_t number = 0;  // NumLit
    bool boolean = false;     // BoolLit
    std::size_t start = 0;
    std::size_t end = 0;

    // How messages show the token's kind and payload, e.g. Ident("name").
    std::string debug_form() const;
};

enum class LexErrorKind {
    UnterminatedExpression,
    UnterminatedString,
    UnexpectedChar,
    InvalidNumber,
    InvalidEscape,
};

struct LexError {
    explicit LexError(LexErrorKind k = LexErrorKind::UnterminatedExpression) : kind(k) {}

    LexErrorKind kind;
    std::size_t offset = 0;
    std::size_t end = 0;
    char32_t character = 0;  // UnexpectedChar
    std::string text;        // InvalidNumber, InvalidEscape

    std::string message() const;
};

// Either the tokens of the unit (ending with its closing brace) or the first
// error. Exactly one of the two is meaningful, as `ok` says.
struct LexResult {
    bool ok = false;
    std::vector<Token> tokens;
    LexError error{LexErrorKind::UnterminatedExpression};
};

// Lexes `text`, which must begin with "${", up to the first closing brace
// outside a quoted string; bytes after that brace are ignored.
LexResult lex(std::string_view text);
// Same, reusing `tokens` (cleared first) to save allocations in hot loops.
// Returns true on success; on failure fills `error`.
bool lex_into(std::string_view text, std::vector<Token>& tokens, LexError& error);

}  // namespace kl::eval::reflang
