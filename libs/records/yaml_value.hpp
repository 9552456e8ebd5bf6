#pragma once
// A small ordered YAML value: null, boolean, number, string, sequence,
// mapping or tagged value. Mappings keep insertion order, hold each key once
// (inserting a present key replaces its value in place) and take keys of any
// kind. Used for free-form values inside records and for merged templates.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::records {

class YamlValue {
public:
    enum class Kind : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string, sequence, mapping, tagged };

    YamlValue() = default;
    YamlValue(std::nullptr_t) {}
    YamlValue(bool b) : kind_(Kind::boolean) { num_.b = b; }
    YamlValue(const char* s) : kind_(Kind::string), str_(s) {}
    YamlValue(std::string s) : kind_(Kind::string), str_(std::move(s)) {}
    YamlValue(std::string_view s) : kind_(Kind::string), str_(s) {}
    YamlValue(int v) : YamlValue(static_cast<std::int64_t>(v), 0) {}
    YamlValue(unsigned v) : YamlValue(static_cast<std::uint64_t>(v), 0) {}
    YamlValue(long v) : YamlValue(static_cast<std::int64_t>(v), 0) {}
    YamlValue(unsigned long v) : YamlValue(static_cast<std::uint64_t>(v), 0) {}
    YamlValue(long long v) : YamlValue(static_cast<std::int64_t>(v), 0) {}
    YamlValue(unsigned long long v) : YamlValue(static_cast<std::uint64_t>(v), 0) {}
    YamlValue(double v);

    static YamlValue sequence();
    static YamlValue mapping();
    static YamlValue tagged(std::string tag, YamlValue inner);
    // A plain scalar resolved by the YAML 1.2 core rules (null, booleans,
    // integers in decimal/0x/0o/0b, floats, else a string). A number keeps
    // its text as written.
    static YamlValue from_plain_scalar(std::string_view text);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::null; }
    bool is_bool() const { return kind_ == Kind::boolean; }
    bool is_string() const { return kind_ == Kind::string; }
    bool is_number() const {
        return kind_ == Kind::unsigned_int || kind_ == Kind::signed_int || kind_ == Kind::floating;
    }
    bool is_sequence() const { return kind_ == Kind::sequence; }
    bool is_mapping() const { return kind_ == Kind::mapping; }
    bool is_tagged() const { return kind_ == Kind::tagged; }

    bool as_bool() const { return num_.b; }
    std::uint64_t as_u64() const { return num_.u; }
    std::int64_t as_i64() const { return num_.i; }
    double as_double() const;  // any number kind
    const std::string& as_string() const { return str_; }
    // A number as the YAML text wrote it ("0x1F", "1.10", "1e3"); empty for
    // a number that was not read from text. Equality ignores it.
    const std::string& written() const { return str_; }
    // Marks a number with the text it was written with.
    void set_written(std::string text) {
        if (is_number()) str_ = std::move(text);
    }
    // Tag of a tagged value (local tags keep their leading "!").
    const std::string& tag() const { return str_; }
    const YamlValue& tagged_value() const { return items_.front(); }
    YamlValue& tagged_value() { return items_.front(); }
    // The value with every tag layer removed.
    const YamlValue& untagged() const;

    // Sequence access.
    std::size_t size() const { return kind_ == Kind::mapping ? items_.size() / 2 : items_.size(); }
    const std::vector<YamlValue>& items() const { return items_; }
    std::vector<YamlValue>& items() { return items_; }
    void push_back(YamlValue v);

    // Mapping access, in insertion order.
    const YamlValue& key_at(std::size_t i) const { return items_[2 * i]; }
    const YamlValue& value_at(std::size_t i) const { return items_[2 * i + 1]; }
    YamlValue& value_at(std::size_t i) { return items_[2 * i + 1]; }
    const YamlValue* find(const YamlValue& key) const;
    YamlValue* find(const YamlValue& key);
    const YamlValue* find(std::string_view key) const;
    YamlValue* find(std::string_view key);
    const YamlValue* find(const char* key) const { return find(std::string_view(key)); }
    YamlValue* find(const char* key) { return find(std::string_view(key)); }
    const YamlValue* find(const std::string& key) const { return find(std::string_view(key)); }
    YamlValue* find(const std::string& key) { return find(std::string_view(key)); }
    // Inserts or replaces in place; turns a null into an empty mapping first.
    void insert(YamlValue key, YamlValue value);
    // Appends without looking for an equal key (the caller knows it is new).
    void append_entry(YamlValue key, YamlValue value);
    bool erase(std::string_view key);
    YamlValue& operator[](std::string_view key);

    friend bool operator==(const YamlValue& a, const YamlValue& b);
    friend bool operator!=(const YamlValue& a, const YamlValue& b) { return !(a == b); }

private:
    Kind kind_ = Kind::null;
    union {
        bool b;
        std::uint64_t u;
        std::int64_t i;
        double f;
    } num_{};
    std::string str_;               // string text, a number as written, or the tag of a tagged value
    std::vector<YamlValue> items_;  // sequence items; mapping key,value,key,value...; tagged: [inner]

    friend class YamlValueAccess;
    YamlValue(std::uint64_t v, int) : kind_(Kind::unsigned_int) { num_.u = v; }
    YamlValue(std::int64_t v, int);
};

// The text a scalar stands for: null the empty text, a flag "true" or
// "false", a number as written (else its shortest form), a string itself;
// nothing for a sequence, a mapping or a tagged value.
std::optional<std::string> text_form(const YamlValue& v);

// Shortest text that reads back as the same double, in the positional form
// between 1e-5 and 1e16 (a whole number keeps ".0") and with an exponent
// outside it; ".inf", "-.inf", ".nan" for the special values.
std::string format_yaml_float(double v);

}  // namespace kl::records
