#include "core/json_text.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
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
    const std::string& error() const { return error_; }

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(nlohmann::json::number_integer_t v) { return put(v); }
    bool number_unsigned(nlohmann::json::number_unsigned_t v) { return put(v); }
    bool number_float(nlohmann::json::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(std::move(v)); }
    bool binary(nlohmann::json::binary_t& v) { return put(std::move(v)); }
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
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
        error_ = e.what();
        return false;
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
    std::string error_;
};

// Hands the rows of a root array to a sink as the parser reads them. Only
// the keys around the value being read are held.
class RowScan {
public:
    using Kind = JsonRowSink::Kind;
    using Places = std::vector<std::pair<std::size_t, std::size_t>>;
    // `one_row`: the root object is the one row, else the root is an array
    // of rows. `places`: where each row lies in `text`, for a reader that
    // does not tell where it is (else value_begins and value_ends tell).
    RowScan(JsonRowSink& sink, bool one_row, std::string_view text, const Places* places = nullptr)
        : sink_(sink), one_row_(one_row), members_at_(one_row ? 1 : 2), text_(text), places_(places) {}

    // A value begins or ends at byte `at` of the text.
    void value_begins(std::size_t at) {
        if (depth_ == members_at_ - 1) row_from_ = at;
    }
    void value_ends(std::size_t at) {
        if (root_read_ && depth_ == members_at_ - 1) sink_.row_end(text_.substr(row_from_, at - row_from_));
    }

    // Whether the root is what the scan reads rows from.
    bool root_read() const { return root_read_; }
    const std::string& error() const { return error_; }

    bool null() { return put(Kind::null); }
    bool boolean(bool) { return put(Kind::boolean); }
    bool number_integer(nlohmann::json::number_integer_t) { return put(Kind::number); }
    bool number_unsigned(nlohmann::json::number_unsigned_t) { return put(Kind::number); }
    bool number_float(nlohmann::json::number_float_t, const std::string&) { return put(Kind::number); }
    bool string(std::string& v) { return put(Kind::string, &v); }
    bool binary(nlohmann::json::binary_t&) { return put(Kind::null); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        if (root_read_ && depth_ >= members_at_) path_[level()].swap(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
        error_ = e.what();
        return false;
    }

private:
    // The place in the path of what is met at the current depth.
    std::size_t level() const { return static_cast<std::size_t>(depth_ - members_at_); }
    // The path of a value met at the current depth: the keys of the objects
    // within the row, "" for an element of an array within it.
    std::span<const std::string> path() const { return {path_.data(), level() + 1}; }
    bool in_array() const { return arrays_[static_cast<std::size_t>(depth_ - 1)]; }
    bool put(Kind kind, std::string* text = nullptr) {
        if (!root_read_) return true;
        if (!one_row_ && depth_ == 1) {  // an element of the root that is no container
            row_is_object_ = false;
            sink_.row(false);
            placed_row_ended();
            return true;
        }
        // What rows that are no objects hold.
        if (depth_ < members_at_ || !row_is_object_) return true;
        if (in_array()) path_[level()].clear();
        sink_.value(path(), kind, text ? *text : empty_);
        empty_.clear();
        return true;
    }
    bool open(bool object) {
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
        return true;
    }
    bool close() {
        --depth_;
        if (root_read_ && depth_ == members_at_ - 1) placed_row_ended();
        return true;
    }
    void placed_row_ended() {
        if (!places_) return;
        if (rows_ended_ < places_->size()) {
            const auto [from, size] = (*places_)[rows_ended_];
            sink_.row_end(text_.substr(from, size));
        }
        ++rows_ended_;
    }

    JsonRowSink& sink_;
    bool one_row_;
    int members_at_;  // the depth of a row's members
    std::string_view text_;
    const Places* places_;
    std::size_t rows_ended_ = 0;
    std::size_t row_from_ = 0;
    int depth_ = 0;
    bool root_read_ = false;
    bool row_is_object_ = false;
    // Whether each open container is an array, outermost first.
    std::vector<bool> arrays_;
    // The key (or "") each open container within a row is the value of,
    // then the key of the value being read.
    std::vector<std::string> path_;
    std::string empty_;
    std::string error_;
};

// A JSON text read without the library's parser, which spends most of a
// long listing's reading time on its own bookkeeping of each character. It
// takes only what it is sure the library takes alike (no exponent, no lone
// surrogate, valid UTF-8, nothing past the root but white space, within the
// nesting limit); anything else is left to the library, whose verdict and
// words then hold. Checking (Emit false) hands nothing over; a text that
// passed is then read again handing each event to `h`.
template <bool Emit, class Handler>
class PlainJson {
public:
    PlainJson(std::string_view text, Handler* h, int max_depth) : t_(text), h_(h), max_depth_(max_depth) {}

    // Of a text read, how many objects its root holds.
    std::size_t objects_within() const { return objects_within_; }

    bool read() {
        std::vector<bool> objects;  // the open containers, outermost first: an object or an array
        skip_space();
        for (;;) {
            // A value is due.
            if (i_ >= t_.size()) return false;
            const char c = t_[i_];
            if constexpr (Emit && kTellsPlaces) h_->value_begins(i_);
            if (c == '{' && objects.size() == 1) ++objects_within_;
            if (c == '{' || c == '[') {
                const bool object = c == '{';
                if (static_cast<int>(objects.size()) + 1 > max_depth_) return false;
                ++i_;
                if constexpr (Emit) object ? h_->start_object(kUnknownSize) : h_->start_array(kUnknownSize);
                objects.push_back(object);
                skip_space();
                if (i_ < t_.size() && t_[i_] == (object ? '}' : ']')) {
                    ++i_;
                    if constexpr (Emit) object ? h_->end_object() : h_->end_array();
                    objects.pop_back();
                } else if (object) {
                    if (!key()) return false;
                    continue;
                } else {
                    continue;
                }
            } else if (c == '"') {
                if (!string()) return false;
                if constexpr (Emit) h_->string(buf_);
            } else if (c == 't' || c == 'f' || c == 'n') {
                if (!literal()) return false;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                if (!number()) return false;
            } else {
                return false;
            }
            if constexpr (Emit && kTellsPlaces) h_->value_ends(i_);
            // After a value: the next one, the end of containers, or the end.
            for (;;) {
                skip_space();
                if (objects.empty()) return i_ == t_.size();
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
                if constexpr (Emit) objects.back() ? h_->end_object() : h_->end_array();
                objects.pop_back();
                if constexpr (Emit && kTellsPlaces) h_->value_ends(i_);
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
        if constexpr (Emit) h_->key(buf_);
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
            if constexpr (Emit) {
                if (word == "null") h_->null();
                else h_->boolean(word == "true");
            }
            return true;
        }
        return false;
    }
    bool digits() {
        const std::size_t from = i_;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
        return i_ > from;
    }
    // Numbers as the grammar writes them, without an exponent; an integer
    // of up to 18 digits, which every integer type holds, or a fraction,
    // read as the library reads it.
    bool number() {
        const std::size_t from = i_;
        const bool negative = t_[i_] == '-';
        if (negative) ++i_;
        if (i_ >= t_.size()) return false;
        const std::size_t whole_from = i_;
        if (t_[i_] == '0') ++i_;
        else if (!digits()) return false;
        if (i_ - whole_from > 18) return false;
        bool fraction = false;
        if (i_ < t_.size() && t_[i_] == '.') {
            ++i_;
            if (!digits()) return false;
            fraction = true;
        }
        if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) return false;
        if constexpr (Emit) {
            if (fraction) {
                number_text_.assign(t_.data() + from, i_ - from);
                double v = 0;
                std::from_chars(t_.data() + from, t_.data() + i_, v);
                h_->number_float(v, number_text_);
            } else {
                std::uint64_t v = 0;
                for (std::size_t k = whole_from; k < i_; ++k) v = v * 10 + static_cast<std::uint64_t>(t_[k] - '0');
                if (negative) h_->number_integer(-static_cast<std::int64_t>(v));
                else h_->number_unsigned(v);
            }
        }
        return true;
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
        if constexpr (!Emit) return;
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
        if constexpr (Emit) buf_.clear();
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
            if constexpr (Emit) buf_.append(t_.data() + from, i_ - from);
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
            if constexpr (Emit) buf_ += plain;
        }
    }

    std::string_view t_;
    Handler* h_;
    int max_depth_;
    std::size_t i_ = 0;
    std::size_t objects_within_ = 0;
    std::string buf_;
    std::string number_text_;
};

}  // namespace

namespace {

// Where each value at `level` of a text lies (0: the root value, 1: each
// element of the root), from its first byte to its last: strings and
// brackets are followed, nothing is checked. For the text the JSON library
// reads, which does not tell where it is; what it takes is read right.
RowScan::Places value_places(std::string_view text, int level) {
    RowScan::Places places;
    constexpr std::size_t none = std::string_view::npos;
    std::size_t from = none;  // where the value open at `level` began
    const auto ended = [&](std::size_t end) {
        if (from == none) return;
        places.emplace_back(from, end - from);
        from = none;
    };
    int depth = 0;
    std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // the parser passes over a byte-order mark
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            if (depth == level && from == none) from = i;
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            if (depth == level) ended(std::min(i + 1, text.size()));
        } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == ',' || c == ':') {
            if (depth == level) ended(i);
        } else if (c == '[' || c == '{') {
            if (depth == level && from == none) from = i;
            ++depth;
        } else if (c == ']' || c == '}') {
            if (depth == level) ended(i);
            if (--depth == level) ended(i + 1);
        } else if (depth == level && from == none) {
            from = i;
        }
    }
    ended(text.size());
    return places;
}

bool scan(std::string_view text, JsonRowSink& sink, bool one_row, const JsonLimits& limits) {
    if (PlainJson<false, RowScan> check(text, nullptr, limits.max_depth); text.size() <= limits.max_bytes && check.read()) {
        if (!one_row) sink.rows_ahead(check.objects_within());
        RowScan scan(sink, one_row, text);
        PlainJson<true, RowScan>(text, &scan, limits.max_depth).read();
        return scan.root_read();
    }
    if (auto problem = json_limits_problem(text, limits)) throw kl::Error(*problem);
    const RowScan::Places places = value_places(text, one_row ? 0 : 1);
    RowScan scan(sink, one_row, text, &places);
    if (!nlohmann::json::sax_parse(text, &scan)) throw_parse_error(scan.error());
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
    if (text.size() <= limits.max_bytes && PlainJson<false, PrunedBuilder>(text, nullptr, limits.max_depth).read()) {
        PrunedBuilder builder(keep);
        PlainJson<true, PrunedBuilder>(text, &builder, limits.max_depth).read();
        return std::move(builder.value());
    }
    if (auto problem = json_limits_problem(text, limits)) throw kl::Error(*problem);
    PrunedBuilder builder(keep);
    if (!nlohmann::json::sax_parse(text, &builder)) throw_parse_error(builder.error());
    return std::move(builder.value());
}

nlohmann::json parse_json_or_discarded(std::string_view text, const JsonLimits& limits) {
    if (json_limits_problem(text, limits)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace kl
