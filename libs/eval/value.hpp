#pragma once
// Values of the reference language and their text forms.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kl::eval {

class EvalValue {
public:
    enum class Type { Null, Bool, Integer, Float, String };

    EvalValue() = default;
    static EvalValue null() { return EvalValue(); }
    static EvalValue boolean(bool b) { return EvalValue(Storage(b)); }
    static EvalValue integer(std::int64_t i) { return EvalValue(Storage(i)); }
    static EvalValue floating(double d) { return EvalValue(Storage(d)); }
    static EvalValue string(std::string s) { return EvalValue(Storage(std::move(s))); }

    // Types a literal's text: an integer if it reads as one, else a float,
    // else exactly true/false, else a string.
    static EvalValue from_literal(std::string_view text);

    Type type() const { return static_cast<Type>(v_.index()); }
    bool is_null() const { return type() == Type::Null; }
    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_integer() const { return std::get<std::int64_t>(v_); }
    double as_float() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }

    // The text a value stands for in strings and comparisons.
    std::string text() const;
    void append_text(std::string& out) const;
    // Only for messages: Integer(42), String("x"), Float(1.0).
    std::string debug_form() const;
    bool truthy() const;

    friend bool operator==(const EvalValue&, const EvalValue&) = default;

private:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string>;
    explicit EvalValue(Storage v) : v_(std::move(v)) {}
    Storage v_;
};

// Shortest decimal digits that read back to `value`, positional, no exponent;
// whole numbers without a fraction; NaN, inf, -inf; -0 kept.
std::string format_float(double value);
// The message form: at least one fraction digit, exponent form below 1e-4 and
// from 1e16 on.
std::string format_float_debug(double value);

// Reads a decimal float: optional sign, digits with optional fraction and
// exponent, or inf/infinity/nan in any letter case.
bool parse_float(std::string_view text, double& out);

}  // namespace kl::eval
