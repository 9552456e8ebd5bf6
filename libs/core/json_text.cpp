#include "core/json_text.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"

namespace kl {

std::optional<std::string> json_limits_problem(std::string_view text, const JsonLimits& limits) {
    if (text.size() > limits.max_bytes)
        return fmt::format("JSON text larger than the {} allowed", kl::size_text(limits.max_bytes));
    int depth = 0;
    bool in_string = false;
    std::uint64_t line = 1, column = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        ++column;
        if (c == '\n') {
            ++line;
            column = 0;
            continue;
        }
        if (in_string) {
            if (c == '\\') {
                // The escaped character cannot end the string; a line break
                // there is the parser's to refuse.
                if (i + 1 < text.size() && text[i + 1] != '\n') {
                    ++i;
                    ++column;
                }
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limits.max_depth)
                return fmt::format("recursion limit exceeded at line {} column {}", line, column);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

namespace {

// The parser ends its message with the token it stopped in ("; last read:
// '...'"): a piece of the document, which may be a secret (an inspect
// document holds the container's environment). The line and column before
// it say where.
[[noreturn]] void throw_parse_error(std::string_view what) {
    throw kl::Error(std::string(what.substr(0, what.find("; last read:"))));
}

nlohmann::json parsed(std::string_view text, const JsonLimits& limits) {
    if (auto problem = json_limits_problem(text, limits)) throw kl::Error(*problem);
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw_parse_error(e.what());
    }
}

// Builds the value of a text as the parser reads it, leaving out the members
// `keep` refuses. Each event costs the same whatever has been built before
// it, so a listing of n rows is read in time linear in n. (The library's own
// filtering builder looks through the whole enclosing array for a dropped
// value each time an object ends: its time grows with the square of the
// rows.)
class PrunedBuilder {
public:
    explicit PrunedBuilder(const JsonMemberKeep& keep) : keep_(keep) {}

    nlohmann::json& value() { return root_; }

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(nlohmann::json::number_integer_t v) { return put(v); }
    bool number_unsigned(nlohmann::json::number_unsigned_t v) { return put(v); }
    bool number_float(nlohmann::json::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(std::move(v)); }
    bool start_object(std::size_t) { return open(nlohmann::json::object()); }
    bool start_array(std::size_t) { return open(nlohmann::json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        // Every member is asked about, also inside a refused one, with the
        // names of the arrays and objects around it; only the answers about
        // members of kept objects matter.
        const bool kept = keep_(std::span<const std::string>(names_), k);
        key_ = std::move(k);
        if (skipped_levels_ > 0) return true;
        if (!kept) {
            skip_next_ = true;
            return true;
        }
        member_ = &(*built_.back())[key_];
        return true;
    }

private:
    // Where the next value goes: the whole value, the end of an array, or
    // the member whose key was just read. None while a refused member's
    // value is passed over.
    nlohmann::json* place(nlohmann::json&& v) {
        if (skip_next_) {
            skip_next_ = false;
            return nullptr;
        }
        if (skipped_levels_ > 0) return nullptr;
        if (built_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        nlohmann::json& parent = *built_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *member_ = std::move(v);
        return member_;
    }
    template <class V>
    bool put(V&& v) {
        place(nlohmann::json(std::forward<V>(v)));
        return true;
    }
    bool open(nlohmann::json&& container) {
        // The name the keep rule knows this array or object by: the key it is
        // the value of, "" for the whole value and for an array's element.
        const bool in_object = !names_.empty() && objects_.back();
        names_.push_back(in_object ? key_ : std::string());
        objects_.push_back(container.is_object());
        if (skipped_levels_ > 0 || skip_next_) {
            skip_next_ = false;
            ++skipped_levels_;
            return true;
        }
        built_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        names_.pop_back();
        objects_.pop_back();
        if (skipped_levels_ > 0) --skipped_levels_;
        else built_.pop_back();
        return true;
    }

    const JsonMemberKeep& keep_;
    nlohmann::json root_;
    // The arrays and objects being built, outermost first. An element is
    // placed only once the one before it has closed, so these stay valid.
    std::vector<nlohmann::json*> built_;
    // Of every array and object open around the parser, built or passed
    // over: its name and whether it is an object.
    std::vector<std::string> names_;
    std::vector<bool> objects_;
    nlohmann::json* member_ = nullptr;
    std::string key_;
    bool skip_next_ = false;
    int skipped_levels_ = 0;
};

// Hands the rows of a root array to a sink as the reader meets them. Only
// the keys around the value being read are held.
class RowScan {
public:
    using Kind = JsonRowSink::Kind;
    // `one_row`: the root object is the one row, else the root is an array
    // of rows.
    RowScan(JsonRowSink& sink, bool one_row, std::string_view text)
        : sink_(sink), one_row_(one_row), members_at_(one_row ? 1 : 2), text_(text) {}

    // A value begins or ends at byte `at` of the text.
    void value_begins(std::size_t at) {
        if (depth_ == members_at_ - 1) row_from_ = at;
    }
    void value_ends(std::size_t at) {
        if (root_read_ && depth_ == members_at_ - 1) sink_.row_end(text_.substr(row_from_, at - row_from_));
    }

    // Whether the root is what the scan reads rows from.
    bool root_read() const { return root_read_; }

    void null() { put(Kind::null); }
    void boolean(bool) { put(Kind::boolean); }
    void number_integer(std::int64_t) { put(Kind::number); }
    void number_unsigned(std::uint64_t) { put(Kind::number); }
    void number_float(double, const std::string&) { put(Kind::number); }
    void string(std::string& v) { put(Kind::string, &v); }
    void start_object(std::size_t) { open(true); }
    void start_array(std::size_t) { open(false); }
    void end_object() { close(); }
    void end_array() { close(); }
    void key(std::string& k) {
        if (root_read_ && depth_ >= members_at_) path_[level()].swap(k);
    }

private:
    // The place in the path of what is met at the current depth.
    std::size_t level() const { return static_cast<std::size_t>(depth_ - members_at_); }
    // The path of a value met at the current depth: the keys of the objects
    // within the row, "" for an element of an array within it.
    std::span<const std::string> path() const { return {path_.data(), level() + 1}; }
    bool in_array() const { return arrays_[static_cast<std::size_t>(depth_ - 1)] != 0; }
    void put(Kind kind, std::string* text = nullptr) {
        if (!root_read_) return;
        if (!one_row_ && depth_ == 1) {  // an element of the root that is no container
            row_is_object_ = false;
            sink_.row(false);
            return;
        }
        // What rows that are no objects hold.
        if (depth_ < members_at_ || !row_is_object_) return;
        if (in_array()) path_[level()].clear();
        sink_.value(path(), kind, text ? *text : empty_);
        empty_.clear();
    }
    void open(bool object) {
        if (depth_ == 0) {
            root_read_ = one_row_ == object;
            if (one_row_ && object) {
                row_is_object_ = true;
                sink_.row(true);
            }
        } else if (root_read_) {
            if (!one_row_ && depth_ == 1) {
                row_is_object_ = object;
                sink_.row(object);
            } else if (depth_ >= members_at_) {
                put(object ? Kind::object : Kind::array);
            }
        }
        ++depth_;
        if (arrays_.size() < static_cast<std::size_t>(depth_)) arrays_.resize(static_cast<std::size_t>(depth_));
        arrays_[static_cast<std::size_t>(depth_ - 1)] = !object;
        if (depth_ >= members_at_ && path_.size() < level() + 1) path_.resize(level() + 1);
    }
    void close() { --depth_; }

    JsonRowSink& sink_;
    bool one_row_;
    int members_at_;  // the depth of a row's members
    std::string_view text_;
    std::size_t row_from_ = 0;
    int depth_ = 0;
    bool root_read_ = false;
    bool row_is_object_ = false;
    // Whether each open container is an array (1) or an object (0),
    // outermost first.
    std::vector<unsigned char> arrays_;
    // The key (or "") each open container within a row is the value of,
    // then the key of the value being read.
    std::vector<std::string> path_;
    std::string empty_;
};

// A JSON text read without the library's parser, which spends most of a
// long listing's reading time on its own bookkeeping of each character. It
// takes what the library takes, as the library reads it (a byte-order mark
// first, a NUL byte as the end, numbers with the library's types and values, valid UTF-8, nothing
// past the root but white space), within the nesting limit, and hands each
// event to `h` as it reads: a text is read once. What it refuses, the
// library refuses too, whose words then say why (see refuse()); what was
// handed over before the fault is the caller's to drop.
template <class Handler>
class PlainJson {
public:
    PlainJson(std::string_view text, Handler* h, int max_depth) : t_(text), h_(h), max_depth_(max_depth) {}

    // Where the reader stands: after a text read, its end; after a fault,
    // where it stopped.
    std::size_t where() const { return i_; }

    bool read() {
        // The open containers, outermost first: an object (1) or an array (0).
        std::vector<unsigned char> objects;
        if (t_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // the parser passes over a byte-order mark
        skip_space();
        for (;;) {
            // A value is due.
            if (i_ >= t_.size()) return false;
            const char c = t_[i_];
            if constexpr (kTellsPlaces) h_->value_begins(i_);
            if (c == '{' || c == '[') {
                const bool object = c == '{';
                if (static_cast<int>(objects.size()) + 1 > max_depth_) return false;
                ++i_;
                object ? h_->start_object(kUnknownSize) : h_->start_array(kUnknownSize);
                objects.push_back(object);
                skip_space();
                if (i_ < t_.size() && t_[i_] == (object ? '}' : ']')) {
                    ++i_;
                    object ? h_->end_object() : h_->end_array();
                    objects.pop_back();
                } else if (object) {
                    if (!key()) return false;
                    continue;
                } else {
                    continue;
                }
            } else if (c == '"') {
                if (!string()) return false;
                h_->string(buf_);
            } else if (c == 't' || c == 'f' || c == 'n') {
                if (!literal()) return false;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                if (!number()) return false;
            } else {
                return false;
            }
            if constexpr (kTellsPlaces) h_->value_ends(i_);
            // After a value: the next one, the end of containers, or the end.
            for (;;) {
                skip_space();
                // The parser takes a NUL byte for the end of the text: what
                // follows one is never read.
                if (objects.empty()) return i_ == t_.size() || t_[i_] == '\0';
                if (i_ >= t_.size()) return false;
                const char d = t_[i_];
                if (d == ',') {
                    ++i_;
                    skip_space();
                    if (objects.back() && !key()) return false;
                    break;
                }
                if (d != (objects.back() ? '}' : ']')) return false;
                ++i_;
                objects.back() ? h_->end_object() : h_->end_array();
                objects.pop_back();
                if constexpr (kTellsPlaces) h_->value_ends(i_);
            }
        }
    }

private:
    static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);
    // Whether the handler is told where each value begins and ends.
    static constexpr bool kTellsPlaces = requires(Handler& h) { h.value_begins(std::size_t{}); };

    void skip_space() {
        const char* const data = t_.data();
        std::size_t i = i_;
        while (i < t_.size() && (data[i] == ' ' || data[i] == '\n' || data[i] == '\r' || data[i] == '\t')) ++i;
        i_ = i;
    }
    // Of the eight bytes of `x` (the first the lowest), those that do not
    // stand for themselves in a string: a quote, a backslash, a control
    // character, a byte of a longer UTF-8 sequence. The lowest byte marked
    // (its top bit set) is the first such byte; above it, marks may be
    // wrong. Most of a listing's bytes are runs without them (ids, names).
    static std::uint64_t special_bytes(std::uint64_t x) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        const auto below = [&](std::uint64_t v, std::uint64_t n) { return (v - ones * n) & ~v & highs; };
        return below(x ^ (ones * '"'), 1) | below(x ^ (ones * '\\'), 1) | below(x, 0x20) | (x & highs);
    }
    static bool plain_byte(unsigned char b) { return b != '"' && b != '\\' && b >= 0x20 && b < 0x80; }
    // A member's key, its colon and the white space around it.
    bool key() {
        if (i_ >= t_.size() || t_[i_] != '"' || !string()) return false;
        h_->key(buf_);
        skip_space();
        if (i_ >= t_.size() || t_[i_] != ':') return false;
        ++i_;
        skip_space();
        return true;
    }
    bool literal() {
        for (std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
            if (t_.substr(i_, word.size()) != word) continue;
            i_ += word.size();
            if (word == "null") h_->null();
            else h_->boolean(word == "true");
            return true;
        }
        return false;
    }
    bool digits() {
        const std::size_t from = i_;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
        return i_ > from;
    }
    // A number as the grammar writes it, of the type and value the library
    // gives it: an integer its type holds is one (unsigned without a sign,
    // signed with one); any other number is floating point, and refused
    // past the largest finite value.
    bool number() {
        const std::size_t from = i_;
        const bool negative = t_[i_] == '-';
        if (negative) ++i_;
        if (i_ >= t_.size()) return false;
        const std::size_t whole_from = i_;
        if (t_[i_] == '0') ++i_;
        else if (!digits()) return false;
        const std::size_t whole_end = i_;
        bool integral = true;
        if (i_ < t_.size() && t_[i_] == '.') {
            ++i_;
            if (!digits()) return false;
            integral = false;
        }
        if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            ++i_;
            if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
            if (!digits()) return false;
            integral = false;
        }
        if (integral) {
            constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
            std::uint64_t v = 0;
            bool held = true;
            for (std::size_t k = whole_from; k < whole_end && held; ++k) {
                const auto digit = static_cast<std::uint64_t>(t_[k] - '0');
                held = v <= (most - digit) / 10;
                v = v * 10 + digit;
            }
            constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
            if (held && !negative) {
                h_->number_unsigned(v);
                return true;
            }
            if (held && v <= most_negative) {
                h_->number_integer(v == most_negative ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(v));
                return true;
            }
        }
        const std::string_view text = t_.substr(from, i_ - from);
        const std::optional<double> v = finite_value(text);
        if (!v) return false;
        number_text_.assign(text);
        h_->number_float(*v, number_text_);
        return true;
    }
    // A number's floating-point value as the library reads it (the C
    // library's, correctly rounded, as from_chars is), nothing when it is
    // not finite. Only a value out of from_chars' range (past the largest,
    // or below the least) asks the C library, in its locale, as the library
    // does.
    static std::optional<double> finite_value(std::string_view text) {
        double v = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(v)) return v;
        std::string copy(text);
        const char point = *std::localeconv()->decimal_point;
        std::replace(copy.begin(), copy.end(), '.', point);
        v = std::strtod(copy.c_str(), nullptr);
        if (!std::isfinite(v)) return std::nullopt;
        return v;
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool unit(std::uint32_t& out) {
        if (i_ + 4 > t_.size()) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = hex(t_[i_ + static_cast<std::size_t>(k)]);
            if (v < 0) return false;
            out = out * 16 + static_cast<std::uint32_t>(v);
        }
        i_ += 4;
        return true;
    }
    void put_code_point(std::uint32_t cp) {
        if (cp < 0x80) {
            buf_ += static_cast<char>(cp);
        } else if (cp < 0x800) {
            buf_ += static_cast<char>(0xC0 | (cp >> 6));
            buf_ += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            buf_ += static_cast<char>(0xE0 | (cp >> 12));
            buf_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf_ += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            buf_ += static_cast<char>(0xF0 | (cp >> 18));
            buf_ += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            buf_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf_ += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // The length of the UTF-8 sequence at `at` (RFC 3629), 0 when it is none.
    std::size_t utf8_length(std::size_t at) const {
        auto byte = [&](std::size_t k) { return at + k < t_.size() ? static_cast<unsigned char>(t_[at + k]) : 0u; };
        auto tail = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
        const unsigned b0 = byte(0);
        if (b0 >= 0xC2 && b0 <= 0xDF) return tail(1) ? 2 : 0;
        if (b0 >= 0xE0 && b0 <= 0xEF) {
            const unsigned b1 = byte(1);
            if (b0 == 0xE0 && (b1 < 0xA0 || b1 > 0xBF)) return 0;
            if (b0 == 0xED && (b1 < 0x80 || b1 > 0x9F)) return 0;
            return tail(1) && tail(2) ? 3 : 0;
        }
        if (b0 >= 0xF0 && b0 <= 0xF4) {
            const unsigned b1 = byte(1);
            if (b0 == 0xF0 && (b1 < 0x90 || b1 > 0xBF)) return 0;
            if (b0 == 0xF4 && (b1 < 0x80 || b1 > 0x8F)) return 0;
            return tail(1) && tail(2) && tail(3) ? 4 : 0;
        }
        return 0;
    }
    // A string from its opening quote; its text in buf_ when emitting.
    bool string() {
        ++i_;
        buf_.clear();
        const char* const data = t_.data();
        const std::size_t size = t_.size();
        for (;;) {
            const std::size_t from = i_;
            std::size_t i = i_;
            for (;;) {
                // To the first byte that does not stand for itself.
                if constexpr (std::endian::native == std::endian::little) {
                    std::uint64_t special = 0;
                    for (std::uint64_t x; i + 8 <= size; i += 8) {
                        std::memcpy(&x, data + i, 8);
                        if ((special = special_bytes(x)) != 0) break;
                    }
                    if (special != 0) i += static_cast<std::size_t>(std::countr_zero(special)) / 8;
                    else
                        while (i < size && plain_byte(static_cast<unsigned char>(data[i]))) ++i;
                } else {
                    while (i < size && plain_byte(static_cast<unsigned char>(data[i]))) ++i;
                }
                if (i >= size) break;
                const auto b = static_cast<unsigned char>(data[i]);
                if (b == '"' || b == '\\' || b < 0x20) break;
                if (b < 0x80) {
                    ++i;
                    continue;
                }
                const std::size_t n = utf8_length(i);
                if (n == 0) return false;
                i += n;
            }
            i_ = i;
            buf_.append(t_.data() + from, i_ - from);
            if (i_ >= t_.size()) return false;
            const char c = t_[i_];
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c != '\\' || i_ + 1 >= t_.size()) return false;  // a control character, or the text ends
            const char e = t_[i_ + 1];
            i_ += 2;
            char plain = 0;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!unit(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (i_ + 2 > t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u') return false;
                        i_ += 2;
                        if (!unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    put_code_point(cp);
                    continue;
                }
                default: return false;
            }
            buf_ += plain;
        }
    }

    std::string_view t_;
    Handler* h_;
    int max_depth_;
    std::size_t i_ = 0;
    std::string buf_;
    std::string number_text_;
};

}  // namespace

namespace {

// What the library's parser says of a text: only its message, for a text
// it refuses.
struct ParserVerdict {
    std::string error;
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(nlohmann::json::number_integer_t) { return true; }
    bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
    bool number_float(nlohmann::json::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(nlohmann::json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_object() { return true; }
    bool end_array() { return true; }
    bool key(std::string&) { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
        error = e.what();
        return false;
    }
};

// Why the reader refused `text`, stopping at byte `at`: the limits' words
// when the text is outside them (the first bracket too deep, wherever the
// reader stopped), else the parser's.
[[noreturn]] void refuse(std::string_view text, const JsonLimits& limits, std::size_t at) {
    if (auto problem = json_limits_problem(text, limits)) throw kl::Error(*problem);
    ParserVerdict verdict;
    if (!nlohmann::json::sax_parse(text, &verdict)) throw_parse_error(verdict.error);
    // The reader takes all the parser takes; should the two ever part, the
    // text is refused rather than read by halves.
    throw kl::Error(fmt::format("JSON text not read past byte {}", at));
}

bool scan(std::string_view text, JsonRowSink& sink, bool one_row, const JsonLimits& limits) {
    RowScan scan(sink, one_row, text);
    PlainJson<RowScan> reader(text, &scan, limits.max_depth);
    if (text.size() > limits.max_bytes || !reader.read()) refuse(text, limits, reader.where());
    return scan.root_read();
}

}  // namespace

bool scan_json_rows(std::string_view text, JsonRowSink& sink, const JsonLimits& limits) {
    return scan(text, sink, false, limits);
}

bool scan_json_row(std::string_view text, JsonRowSink& sink, const JsonLimits& limits) {
    return scan(text, sink, true, limits);
}

nlohmann::json parse_json(std::string_view text, const JsonLimits& limits) { return parsed(text, limits); }

nlohmann::json parse_json_pruned(std::string_view text, const JsonMemberKeep& keep, const JsonLimits& limits) {
    PrunedBuilder builder(keep);
    PlainJson<PrunedBuilder> reader(text, &builder, limits.max_depth);
    if (text.size() > limits.max_bytes || !reader.read()) refuse(text, limits, reader.where());
    return std::move(builder.value());
}

nlohmann::json parse_json_or_discarded(std::string_view text, const JsonLimits& limits) {
    if (json_limits_problem(text, limits)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace kl
