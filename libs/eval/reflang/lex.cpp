/*
 * Splits one `${...}` unit into tokens in a single left-to-right pass, keeping byte offsets so
 * that errors can point into the text. lex_into drives the pass, and lex wraps it with a fresh
 * vector. Each loop step skips a blank, takes a punctuation mark, or applies the rule for a raw
 * argument, operator, string, number or word. One flag, `raw`, is carried between steps and
 * changes how the text after a provider's colon is read. The pass succeeds only at a closing
 * brace.
 */
#include "eval/reflang/lex.hpp"

#include <charconv>
#include <string>

#include "eval/text.hpp"

namespace kl::eval::reflang {

namespace {

// These names end up in error text: debug_form passes them to the parser's "expected ..., found
// ..." messages, so changing one changes what is reported.
const char* kind_name(TokenKind kind) {
    switch (kind) {
        case TokenKind::Dollar: return "Dollar";
        case TokenKind::LBrace: return "LBrace";
        case TokenKind::RBrace: return "RBrace";
        case TokenKind::Dot: return "Dot";
        case TokenKind::Colon: return "Colon";
        case TokenKind::LParen: return "LParen";
        case TokenKind::RParen: return "RParen";
        case TokenKind::Comma: return "Comma";
        case TokenKind::Ident: return "Ident";
        case TokenKind::StrLit: return "StrLit";
        case TokenKind::NumLit: return "NumLit";
        case TokenKind::BoolLit: return "BoolLit";
        case TokenKind::Eq: return "Eq";
        case TokenKind::NotEq: return "NotEq";
        case TokenKind::ContainsKw: return "ContainsKw";
    }
    return "?";
}

// Spelled out in ASCII, these tests don't depend on the locale and are well defined for negative
// `char` values. Bytes from 0x80 up pass none of them, so non-ASCII text is accepted only in
// quoted strings and raw arguments.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

// Decodes the whole UTF-8 character at `pos`, not just its first byte, so that the range covers a
// multi-byte symbol. `pos` must lie inside the text.
LexError unexpected_char(std::string_view text, std::size_t pos) {
    LexError e{LexErrorKind::UnexpectedChar};
    Utf8Char d = decode_utf8_char(text, pos);
    e.offset = pos;
    e.end = pos + d.length;
    e.character = d.code_point;
    return e;
}

LexError unterminated_expression(std::size_t end) {
    LexError e{LexErrorKind::UnterminatedExpression};
    e.offset = 0;
    e.end = end;
    return e;
}

void push(std::vector<Token>& tokens, TokenKind kind, std::size_t start, std::size_t end) {
    Token& t = tokens.emplace_back();
    t.kind = kind;
    t.start = start;
    t.end = end;
}

// Reads a quoted string starting at `start` (the quote). On success sets
// `pos` one past the closing quote.
bool lex_string(std::string_view text, std::size_t start, std::size_t& pos, std::vector<Token>& tokens,
                LexError& error) {
    // `start` is a copy, so lex_into can pass its own position as both `start` and `pos`. `pos` is
    // written only on success.
    const char quote = text[start];
    std::string value;
    std::size_t i = start + 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == quote) {
            Token& t = tokens.emplace_back();
            t.kind = TokenKind::StrLit;
            t.text = std::move(value);
            t.start = start;
            t.end = i + 1;
            pos = i + 1;
            return true;
        }
        if (c != '\\') {
            value.push_back(c);
            ++i;
            continue;
        }
        // A backslash as the last byte is reported as a bad escape, not as an unterminated string.
        // The check also keeps text[i + 1] below in bounds.
        if (i + 1 >= text.size()) {
            error = LexError{LexErrorKind::InvalidEscape};
            error.offset = i;
            error.end = i + 1;
            error.text = "\\";
            return false;
        }
        switch (text[i + 1]) {
            case '"': value.push_back('"'); break;
            case '\'': value.push_back('\''); break;
            case '$': value.push_back('$'); break;
            case '\\': value.push_back('\\'); break;
            case 'n': value.push_back('\n'); break;
            case 'r': value.push_back('\r'); break;
            case 't': value.push_back('\t'); break;
            default: {
                // The range starts at the backslash and takes in the full character after it: for
                // `\q` at offset 5 it runs from 5 to 7.
                Utf8Char d = decode_utf8_char(text, i + 1);
                error = LexError{LexErrorKind::InvalidEscape};
                error.offset = i;
                error.end = i + 1 + d.length;
                error.text = "\\";
                error.text.append(text.substr(i + 1, d.length));
                return false;
            }
        }
        // Steps over both characters at once, so an escaped quote never reaches the closing-quote
        // test above.
        i += 2;
    }
    error = LexError{LexErrorKind::UnterminatedString};
    error.offset = start;
    error.end = text.size();
    return false;
}

}  // namespace

std::string Token::debug_form() const {
    std::string out = kind_name(kind);
    switch (kind) {
        case TokenKind::Ident:
        case TokenKind::StrLit:
            out += "(" + quote_text(text) + ")";
            break;
        case TokenKind::NumLit:
            out += "(" + std::to_string(number) + ")";
            break;
        case TokenKind::BoolLit:
            out += boolean ? "(true)" : "(false)";
            break;
        default:
            break;
    }
    return out;
}

std::string LexError::message() const {
    const std::string at = std::to_string(offset);
    switch (kind) {
        case LexErrorKind::UnterminatedExpression:
            return "unterminated `${...}` expression at offset " + at;
        case LexErrorKind::UnterminatedString:
            return "unterminated string literal at offset " + at;
        case LexErrorKind::UnexpectedChar:
            return "unexpected character " + quote_char(character) + " at offset " + at;
        case LexErrorKind::InvalidNumber:
            return "invalid number literal " + quote_text(text) + " at offset " + at;
        case LexErrorKind::InvalidEscape:
            return "invalid escape sequence " + quote_text(text) + " at offset " + at;
    }
    return "lex error at offset " + at;
}

// On failure the vector keeps the tokens read before the error, so callers must go by the return
// value and not by whether it is empty.
bool lex_into(std::string_view text, std::vector<Token>& tokens, LexError& error) {
    tokens.clear();
    // Handled apart because unexpected_char would decode at offset 0, where empty text has no
    // byte.
    if (text.empty()) {
        error = LexError{LexErrorKind::UnexpectedChar};
        error.character = 0;
        return false;
    }
    if (text.size() < 2 || text[0] != '$' || text[1] != '{') {
        error = unexpected_char(text, 0);
        return false;
    }
    if (text.size() == 2) {
        error = unterminated_expression(2);
        return false;
    }
    // With these two in place `tokens` is never empty inside the loop, which tokens.back() in the
    // colon case relies on.
    push(tokens, TokenKind::Dollar, 0, 1);
    push(tokens, TokenKind::LBrace, 1, 2);

    bool raw = false;
    std::size_t pos = 2;
    while (pos < text.size()) {
        const char c = text[pos];
        if (is_blank(c)) {
            ++pos;
            continue;
        }
        switch (c) {
            case '(': push(tokens, TokenKind::LParen, pos, pos + 1); ++pos; continue;
            case ')': push(tokens, TokenKind::RParen, pos, pos + 1); ++pos; continue;
            case ',': push(tokens, TokenKind::Comma, pos, pos + 1); ++pos; continue;
            case '.': push(tokens, TokenKind::Dot, pos, pos + 1); ++pos; continue;
            case '{': push(tokens, TokenKind::LBrace, pos, pos + 1); ++pos; continue;
            case ':': {
                // Read before the push, which makes the colon the last token. Only a plain
                // identifier turns on raw mode; after `true` or a string, what follows the colon
                // is lexed normally.
                const bool after_ident = tokens.back().kind == TokenKind::Ident;
                push(tokens, TokenKind::Colon, pos, pos + 1);
                ++pos;
                if (after_ident) raw = true;
                continue;
            }
            case '}':
                push(tokens, TokenKind::RBrace, pos, pos + 1);
                return true;
            default:
                break;
        }
        // Blanks right after the colon are already skipped, but later ones are kept, and quotes
        // and backslashes have no meaning here: `${env: "A" }` gives `"A" ` with its quotes and
        // trailing blank.
        if (raw) {
            // The raw argument of a provider read: everything up to the
            // closing brace, verbatim.
            const std::size_t close = text.find('}', pos);
            const std::size_t end = close == std::string_view::npos ? text.size() : close;
            Token& t = tokens.emplace_back();
            t.kind = TokenKind::StrLit;
            t.text = std::string(text.substr(pos, end - pos));
            t.start = pos;
            t.end = end;
            raw = false;
            if (close == std::string_view::npos) {
                error = unterminated_expression(text.size());
                return false;
            }
            // Stops on the brace itself, not past it, so that the next step emits RBrace and
            // returns success.
            pos = end;
            continue;
        }
        raw = false;
        const bool has_next = pos + 1 < text.size();
        if (c == '!' || c == '=') {
            if (has_next && text[pos + 1] == '=') {
                push(tokens, c == '!' ? TokenKind::NotEq : TokenKind::Eq, pos, pos + 2);
                pos += 2;
                continue;
            }
            error = unexpected_char(text, pos);
            return false;
        }
        if (c == '\'' || c == '"') {
            if (!lex_string(text, pos, pos, tokens, error)) return false;
            continue;
        }
        // A minus belongs to a number only when a digit follows at once. There is no subtraction:
        // `a-1` lexes as the identifier a and the number -1.
        if (is_digit(c) || (c == '-' && has_next && is_digit(text[pos + 1]))) {
            const std::size_t start = pos;
            std::size_t i = c == '-' ? pos + 1 : pos;
            while (i < text.size() && is_digit(text[i])) ++i;
            std::int64_t value = 0;
            const auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + i, value);
            // from_chars reads the minus sign itself and reports values that don't fit:
            // 9223372036854775808 is rejected, while -9223372036854775808 is still accepted.
            if (ec != std::errc() || ptr != text.data() + i) {
                error = LexError{LexErrorKind::InvalidNumber};
                error.offset = start;
                error.end = i;
                error.text = std::string(text.substr(start, i - start));
                return false;
            }
            Token& t = tokens.emplace_back();
            t.kind = TokenKind::NumLit;
            t.number = value;
            t.start = start;
            t.end = i;
            pos = i;
            continue;
        }
        if (is_ident_start(c)) {
            const std::size_t start = pos;
            std::size_t i = pos + 1;
            while (i < text.size() && is_ident_char(text[i])) ++i;
            const std::string_view word = text.substr(start, i - start);
            Token& t = tokens.emplace_back();
            t.start = start;
            t.end = i;
            // Whole words are compared, with case, so `contains_all` and `True` stay identifiers.
            // `if` is an Ident too; the parser gives it meaning when a parenthesis follows.
            if (word == "contains") {
                t.kind = TokenKind::ContainsKw;
            } else if (word == "true" || word == "false") {
                t.kind = TokenKind::BoolLit;
                t.boolean = word == "true";
            } else {
                t.kind = TokenKind::Ident;
                t.text = std::string(word);
            }
            pos = i;
            continue;
        }
        error = unexpected_char(text, pos);
        return false;
    }
    // The text ran out before a closing brace: `${1` gives the range 0 to 3.
    error = unterminated_expression(text.size());
    return false;
}

LexResult lex(std::string_view text) {
    LexResult r;
    r.ok = lex_into(text, r.tokens, r.error);
    // Drops the partial tokens of a failed pass, so that a failed result carries only its error.
    if (!r.ok) r.tokens.clear();
    return r;
}

}  // namespace kl::eval::reflang
