/*
 * Turns the text of an override path into segments and builds the errors of the profile merge. The
 * parser first takes off a trailing "+", then splits at dots, then splits each piece at its
 * brackets. It is lenient: bracket text that is not well formed becomes a key, and just a path
 * that yields no segment is refused. Whether the segments fit a document is found out later, when
 * they are applied.
 */
#include "playbook/v3/profile_merge/path.hpp"

#include <charconv>

namespace kl::profile_merge {

ProfileMergeError ProfileMergeError::unknown(std::string profile) {
    ProfileMergeError e;
    e.kind = Kind::Unknown;
    e.text = std::move(profile);
    return e;
}

ProfileMergeError ProfileMergeError::serialization_failed(std::string cause) {
    ProfileMergeError e;
    e.kind = Kind::SerializationFailed;
    e.text = std::move(cause);
    return e;
}

ProfileMergeError ProfileMergeError::invalid_path(std::string description) {
    ProfileMergeError e;
    e.kind = Kind::InvalidPath;
    e.text = std::move(description);
    return e;
}

ProfileMergeError ProfileMergeError::type_mismatch(std::string path, std::string expected, std::string got) {
    ProfileMergeError e;
    e.kind = Kind::TypeMismatch;
    e.path = std::move(path);
    e.expected = std::move(expected);
    e.got = std::move(got);
    return e;
}

// The texts carry what the factories stored: TypeMismatch uses `path`, `expected` and `got`, the
// other kinds use `text`.
std::string ProfileMergeError::message() const {
    switch (kind) {
        case Kind::Unknown: return "unknown profile: " + text;
        case Kind::SerializationFailed: return "YAML round-trip failed: " + text;
        case Kind::InvalidPath: return "invalid path: " + text;
        case Kind::TypeMismatch: return "type mismatch at `" + path + "`: expected " + expected + ", got " + got;
    }
    return text;
}

// The payload is a copy of this value, so a handler can read the kind and fields without parsing
// the message.
kl::Error ProfileMergeError::to_error() const { return kl::Error::with_payload(message(), *this); }

namespace {

ProfilePathSegment key(std::string_view text) { return {ProfilePathSegment::Kind::key, std::string(text), 0}; }

// The text between brackets: "" appends, a decimal (with an optional "+")
// that fits 64 bits is an index, anything else is a key.
ProfilePathSegment bracketed(std::string_view inner) {
    if (inner.empty()) return {ProfilePathSegment::Kind::append, {}, 0};
    std::string_view digits = inner;
    // std::from_chars does not accept a leading "+", so it is taken off first. `[+5]` is index 5;
    // `[+]` leaves no digits and becomes the key "+".
    if (digits.front() == '+') digits.remove_prefix(1);
    bool all_digits = !digits.empty();
    for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
    if (all_digits) {
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // Digits too large for 64 bits make from_chars report an error, so
        // `[18446744073709551616]` falls through to a key.
        if (ec == std::errc() && end == digits.data() + digits.size())
            return {ProfilePathSegment::Kind::index, {}, value};
    }
    return key(inner);
}

// Splits one dot-free piece into a leading key and its brackets: `DB[0][]` gives key DB, index 0,
// append. A piece that starts with a bracket has no leading key.
void parse_piece(std::string_view piece, std::vector<ProfilePathSegment>& out) {
    std::size_t open = piece.find('[');
    if (open == std::string_view::npos) {
        out.push_back(key(piece));
        return;
    }
    if (open > 0) out.push_back(key(piece.substr(0, open)));
    while (open < piece.size()) {
        const std::size_t close = piece.find(']', open + 1);
        if (close == std::string_view::npos) {
            // Without a closing bracket the rest is kept as a key, bracket included: `a[0` gives
            // keys `a` and `[0`.
            out.push_back(key(piece.substr(open)));
            return;
        }
        out.push_back(bracketed(piece.substr(open + 1, close - open - 1)));
        open = close + 1;
        // Text straight after a closing bracket becomes one key, unsplit: `a[0]b[1]` gives `a`,
        // index 0 and key `b[1]`.
        if (open < piece.size() && piece[open] != '[') {
            out.push_back(key(piece.substr(open)));
            return;
        }
    }
}

}  // namespace

ProfilePath parse_override_path(std::string_view path) {
    ProfilePath out;
    std::string_view rest = path;
    if (!rest.empty() && rest.back() == '+') {
        out.append = true;
        rest.remove_suffix(1);
        // Makes `cap_add.+` mean the same as `cap_add+`. A bare `+` or `.+` leaves nothing and is
        // refused.
        if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
        if (rest.empty()) throw ProfileMergeError::invalid_path(std::string(path)).to_error();
    }
    out.display = std::string(rest);
    std::size_t start = 0;
    while (start <= rest.size()) {
        // Dots split before brackets are looked at, so a dot inside brackets still separates:
        // `a[x.y]` gives keys `a`, `[x` and `y]`.
        std::size_t dot = rest.find('.', start);
        if (dot == std::string_view::npos) dot = rest.size();
        const std::string_view piece = rest.substr(start, dot - start);
        // Empty pieces are dropped, so `a..b` and `.a.b.` both read as `a.b`.
        if (!piece.empty()) parse_piece(piece, out.segments);
        start = dot + 1;
    }
    // Reached with no segments by an empty path or one made of dots alone.
    if (out.segments.empty()) throw ProfileMergeError::invalid_path(std::string(path)).to_error();
    return out;
}

}  // namespace kl::profile_merge
