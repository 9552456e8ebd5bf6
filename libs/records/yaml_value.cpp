/*
 * Builds, searches, edits and compares YAML values that share one layout: a kind, a number slot,
 * one string and one vector of child values. The kind decides how the string and the vector are
 * read, and a mapping is a flat run of key, value, key, value. Lookup and erasure therefore step
 * by two, and edits must keep each pair whole. A null value becomes a sequence or a mapping on its
 * first insertion. Integers are normalised on construction, so comparison can begin with the kind.
 */
#include "records/yaml_value.hpp"

#include <cmath>
#include <limits>

#include "output/yaml_writer.hpp"
#include "records/detail/scalar.hpp"

namespace kl::records {

YamlValue::YamlValue(double v) : kind_(Kind::floating) {
    // One canonical NaN, so equal values compare equal.
    num_.f = std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v;
}

// A non-negative value is stored as unsigned, so 5 built from an int and 5 built from an unsigned
// have the same kind and compare equal. Only values below zero become signed_int. The unnamed int
// parameter just tells this overload apart from the public constructors.
YamlValue::YamlValue(std::int64_t v, int) {
    if (v < 0) {
        kind_ = Kind::signed_int;
        num_.i = v;
    } else {
        kind_ = Kind::unsigned_int;
        num_.u = static_cast<std::uint64_t>(v);
    }
}

YamlValue YamlValue::sequence() {
    YamlValue v;
    v.kind_ = Kind::sequence;
    return v;
}

YamlValue YamlValue::mapping() {
    YamlValue v;
    v.kind_ = Kind::mapping;
    return v;
}

YamlValue YamlValue::tagged(std::string tag, YamlValue inner) {
    YamlValue v;
    v.kind_ = Kind::tagged;
    v.str_ = std::move(tag);
    v.items_.push_back(std::move(inner));
    return v;
}

// Nulls, booleans and strings return straight from the switch; only numbers break out of it, to
// have their source text attached afterwards. For "0x1F" the number slot holds 31 and the string
// keeps "0x1F".
YamlValue YamlValue::from_plain_scalar(std::string_view text) {
    detail::Resolved r = detail::resolve_plain(text);
    YamlValue v;
    switch (r.kind) {
        case detail::Resolved::Kind::null: return v;
        case detail::Resolved::Kind::boolean: return YamlValue(r.b);
        case detail::Resolved::Kind::unsigned_int: v = YamlValue(r.u, 0); break;
        case detail::Resolved::Kind::signed_int: v = YamlValue(r.i, 0); break;
        case detail::Resolved::Kind::floating: v = YamlValue(r.f); break;
        case detail::Resolved::Kind::string: return YamlValue(text);
    }
    // "1.10" is a version to its author, not 1.1: the text form keeps it.
    v.str_ = text;
    return v;
}

double YamlValue::as_double() const {
    switch (kind_) {
        case Kind::unsigned_int: return static_cast<double>(num_.u);
        case Kind::signed_int: return static_cast<double>(num_.i);
        case Kind::floating: return num_.f;
        default: return 0;
    }
}

// The result is a reference to this value or to one nested inside it, so it must not outlive this
// value.
const YamlValue& YamlValue::untagged() const {
    const YamlValue* v = this;
    while (v->kind_ == Kind::tagged) v = &v->items_.front();
    return *v;
}

void YamlValue::push_back(YamlValue v) {
    if (kind_ == Kind::null) kind_ = Kind::sequence;
    items_.push_back(std::move(v));
}

const YamlValue* YamlValue::find(const YamlValue& key) const {
    if (kind_ != Kind::mapping) return nullptr;
    // Writing the bound as i + 1 < size, not i < size - 1, keeps an empty vector from wrapping the
    // unsigned subtraction.
    for (std::size_t i = 0; i + 1 < items_.size(); i += 2)
        if (items_[i] == key) return &items_[i + 1];
    return nullptr;
}

YamlValue* YamlValue::find(const YamlValue& key) {
    // The cast to const selects the const overload; without it this function would call itself
    // forever. Dropping const from the result is valid because this object is not const here.
    return const_cast<YamlValue*>(static_cast<const YamlValue*>(this)->find(key));
}

const YamlValue* YamlValue::find(std::string_view key) const {
    if (kind_ != Kind::mapping) return nullptr;
    // Only string keys can match, so an integer key 1 is not found by the text "1"; the overload
    // taking a YamlValue finds it.
    for (std::size_t i = 0; i + 1 < items_.size(); i += 2)
        if (items_[i].kind_ == Kind::string && items_[i].str_ == key) return &items_[i + 1];
    return nullptr;
}

YamlValue* YamlValue::find(std::string_view key) {
    return const_cast<YamlValue*>(static_cast<const YamlValue*>(this)->find(key));
}

void YamlValue::insert(YamlValue key, YamlValue value) {
    if (kind_ == Kind::null) kind_ = Kind::mapping;
    if (YamlValue* present = find(key)) {
        *present = std::move(value);
        return;
    }
    append_entry(std::move(key), std::move(value));
}

void YamlValue::append_entry(YamlValue key, YamlValue value) {
    if (kind_ == Kind::null) kind_ = Kind::mapping;
    items_.push_back(std::move(key));
    items_.push_back(std::move(value));
}

bool YamlValue::erase(std::string_view key) {
    if (kind_ != Kind::mapping) return false;
    for (std::size_t i = 0; i + 1 < items_.size(); i += 2) {
        if (items_[i].kind_ == Kind::string && items_[i].str_ == key) {
            // Both halves of the entry go together: with i = 2, elements 2 and 3 are removed and
            // later pairs move down by two, so keys stay at even indexes.
            items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i), items_.begin() + static_cast<std::ptrdiff_t>(i + 2));
            return true;
        }
    }
    return false;
}

YamlValue& YamlValue::operator[](std::string_view key) {
    if (YamlValue* present = find(key)) return *present;
    // append_entry turns a null into a mapping and pushes the value last, which is why back() is
    // the new null value. A later insertion may reallocate the vector and leave the returned
    // reference dangling.
    append_entry(YamlValue(key), YamlValue());
    return items_.back();
}

// Integer 1 and floating 1.0 differ because their kinds do. Children are compared in stored order,
// so two mappings with the same entries in a different order are unequal.
bool operator==(const YamlValue& a, const YamlValue& b) {
    using K = YamlValue::Kind;
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case K::null: return true;
        case K::boolean: return a.num_.b == b.num_.b;
        case K::unsigned_int: return a.num_.u == b.num_.u;
        case K::signed_int: return a.num_.i == b.num_.i;
        case K::floating:
            return a.num_.f == b.num_.f || (std::isnan(a.num_.f) && std::isnan(b.num_.f));
        case K::string: return a.str_ == b.str_;
        case K::sequence:
        case K::mapping: return a.items_ == b.items_;
        case K::tagged: return a.str_ == b.str_ && a.items_ == b.items_;
    }
    return false;
}

std::optional<std::string> text_form(const YamlValue& v) {
    using K = YamlValue::Kind;
    switch (v.kind()) {
        // A null gives an empty string that is present, which callers can tell apart from the
        // nullopt of a value with no text form.
        case K::null: return std::string();
        case K::boolean: return std::string(v.as_bool() ? "true" : "false");
        case K::unsigned_int:
            return v.written().empty() ? std::to_string(v.as_u64()) : v.written();
        case K::signed_int:
            return v.written().empty() ? std::to_string(v.as_i64()) : v.written();
        case K::floating:
            return v.written().empty() ? format_yaml_float(v.as_double()) : v.written();
        case K::string: return v.as_string();
        default: return std::nullopt;
    }
}

std::string format_yaml_float(double v) { return output::yaml::float_text(v); }

}  // namespace kl::records
