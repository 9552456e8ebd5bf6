/*
 * Turns a JSON object of given values into checked slot values, or into a list of errors. Each
 * declared parameter takes its given value or else its default, and goes through one check chosen
 * by its type; that check returns either a reduced value or a message. Option entries are read
 * from YAML and given values from JSON, both down to text, so that the two can be compared.
 * Nothing is kept between calls except the compiled e-mail and URL patterns.
 */
#include "slots/values.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/utf8_chars.hpp"
#include "records/record.hpp"
#include "slots/text.hpp"

namespace kl::slots {

namespace {

using playbook::v3::ActionParam;
using playbook::v3::ActionParamType;

// The length rule of the text types; nothing when it passes.
std::optional<std::string> length_failure(const ActionParam& p, std::string_view text, std::uint64_t default_max) {
    // Limits are inclusive and the minimum is tested first. `default_max` applies only when the
    // parameter declares no maximum, so a declared one may also be larger than it.
    const auto n = kl::utf8_length(text);
    if (p.min_length && n < *p.min_length) return fmt::format("mínimo de {} caracteres", *p.min_length);
    const auto max = p.max_length.value_or(default_max);
    if (n > max) return fmt::format("máximo de {} caracteres", max);
    return std::nullopt;
}

const RE2& email_pattern() {
    static const RE2 re("^[A-Za-z0-9._%+][A-Za-z0-9._%+-]*@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}$");
    return re;
}

// No blank of any kind (the Unicode white space included) and no control
// character after the scheme.
const RE2& url_pattern() {
    static const RE2 re("^https?://[^\\s\\x00-\\x1f\\x7f\\x{85}\\p{Z}]+$");
    return re;
}

// Exactly one side is meant to be filled: a value when the check passed, a message when it did
// not. Build it through `fail` and `pass`, since callers look only at whether `value` is set. The
// messages name the broken rule and never repeat the given value, which may belong to a secret
// parameter.
struct Checked {
    std::optional<SlotValue> value;
    std::string failure;
};

Checked fail(std::string message) { return {std::nullopt, std::move(message)}; }
Checked pass(SlotValue v) { return {std::move(v), {}}; }

// Accepts JSON integers and decimal strings, and brings both to a signed 64-bit number before the
// limits are applied. The result is written back from that number, not from the given text.
Checked check_integer(const ActionParam& p, const nlohmann::json& v) {
    std::int64_t n = 0;
    // nlohmann's `is_number_integer` is also true for unsigned numbers, so these are set aside
    // here and checked against the signed maximum before the cast, which would otherwise turn
    // 9223372036854775808 negative.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        n = v.get<std::int64_t>();
    } else if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail("inteiro fora do intervalo");
        n = static_cast<std::int64_t>(u);
    } else if (v.is_number_float()) {
        // Any JSON float is refused, even one with a whole value such as 3.0.
        return fail("inteiro fora do intervalo");
    } else if (v.is_string()) {
        auto parsed = signed_decimal(v.get_ref<const std::string&>());
        if (!parsed) return fail("não é um inteiro");
        n = *parsed;
    } else {
        return fail("não é um inteiro");
    }
    if (p.min && n < *p.min) return fail(fmt::format("mínimo {}", *p.min));
    if (p.max && n > *p.max) return fail(fmt::format("máximo {}", *p.max));
    return pass({SlotValue::Kind::text, std::to_string(n), {}, {}});
}

Checked check_boolean(const ActionParam& p, const nlohmann::json& v) {
    bool b = false;
    if (v.is_boolean()) {
        // Besides a JSON boolean only the exact strings "true" and "false" count; "True", "1" and
        // the number 1 are refused.
        b = v.get<bool>();
    } else if (v.is_string() && (v == "true" || v == "false")) {
        b = v == "true";
    } else {
        return fail("esperado true ou false");
    }
    SlotValue out{SlotValue::Kind::boolean, b ? "true" : "false", {}, {}};
    for (const auto& o : p.options) {
        auto opt = read_param_option(o);
        // An option that matches but carries no fragment is passed over, so a later entry for the
        // same value can still supply one. With no such entry the boolean passes without a
        // fragment.
        if (opt.value == out.text && opt.fragment) {
            out.fragment = opt.fragment;
            break;
        }
    }
    return pass(std::move(out));
}

Checked check_text(const ActionParam& p, const nlohmann::json& v) {
    // Numbers and booleans are accepted here by way of their text: the JSON number 80 chooses a
    // select option written 80 or "80".
    auto text = slot_value_to_text(v);
    if (!text) return fail(kUnexpectedValueKind);
    const SlotValue plain{SlotValue::Kind::text, *text, {}, {}};
    switch (p.type) {
        case ActionParamType::select:
            for (const auto& o : p.options) {
                auto opt = read_param_option(o);
                // The comparison is exact and the first matching option wins. The length limits
                // and the validation pattern are not consulted for a select.
                if (opt.value == *text) return pass({SlotValue::Kind::choice, *text, opt.fragment, opt.label});
            }
            return fail("não é uma das opções declaradas");
        case ActionParamType::identifier: {
            bool ok = !text->empty();
            // ASCII only, and a digit may not come first: "a9" passes, "9a" stops at index 0. The
            // loop ends at the first bad byte, and an empty text never enters it because `ok`
            // starts false.
            for (std::size_t i = 0; ok && i < text->size(); ++i) {
                const unsigned char c = static_cast<unsigned char>((*text)[i]);
                const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
                ok = letter || (i > 0 && c >= '0' && c <= '9');
            }
            if (!ok) return fail("só letras, dígitos e _ (começando por letra ou _)");
            if (auto f = length_failure(p, *text, 64)) return fail(*f);
            return pass(plain);
        }
        case ActionParamType::email:
            if (!RE2::FullMatch(*text, email_pattern())) return fail("e-mail inválido");
            if (auto f = length_failure(p, *text, 254)) return fail(*f);
            return pass(plain);
        case ActionParamType::url:
            if (!RE2::FullMatch(*text, url_pattern())) return fail("URL inválida (http:// ou https://, sem espaço)");
            if (auto f = length_failure(p, *text, 2048)) return fail(*f);
            return pass(plain);
        // A type added to the enum without a case of its own lands here and is treated as a
        // string.
        default:  // string, password
            if (text->find('\0') != std::string::npos) return fail("caractere NUL não é aceito");
            if (auto f = length_failure(p, *text, 1024)) return fail(*f);
            if (p.validation) {
                RE2::Options opts;
                // A pattern that does not compile comes from the template, so it is reported as
                // this parameter's failure instead of going to RE2's log.
                opts.set_log_errors(false);
                RE2 re(unicode_classes(*p.validation), opts);
                if (!re.ok()) return fail(fmt::format("validation inválida no template: {}", re.error()));
                // The match may lie anywhere in the text: the pattern `[0-9]+` accepts "abc1". A
                // template that means the whole value has to write ^ and $ itself.
                if (!RE2::PartialMatch(*text, re)) return fail(fmt::format("não atende à regra `{}`", *p.validation));
            }
            return pass(plain);
    }
}

Checked check(const ActionParam& p, const nlohmann::json& v) {
    switch (p.type) {
        case ActionParamType::integer:
            return check_integer(p, v);
        case ActionParamType::boolean:
            return check_boolean(p, v);
        default:
            return check_text(p, v);
    }
}

// A declared default is checked as if the operator had given it, as its
// JSON value; a default with no JSON form counts as null.
nlohmann::json default_as_given(const ActionParam& p) {
    nlohmann::json given;
    try {
        records::yaml_to_json(*p.default_value, given);
    } catch (const std::exception&) {
        // Drops anything written before the exception. Null fails the check of every type, so such
        // a default is reported as an error and not treated as absent.
        given = nullptr;
    }
    return given;
}

// A select whose default is a number written as one of its options (1.10
// among [1.0, 1.10]) chooses that option, which the number's JSON text (1.1)
// does not name.
Checked check_default(const ActionParam& p, const nlohmann::json& given) {
    auto checked = check(p, given);
    // The second attempt is for a select that refused the JSON form; other types keep their first
    // result.
    if (checked.value || p.type != ActionParamType::select) return checked;
    const records::YamlValue& value = p.default_value->untagged();
    if (!value.is_number()) return checked;
    auto as_written = check(p, *records::text_form(value));
    // When the written form fails too, the failure of the first attempt is the one reported.
    return as_written.value ? as_written : checked;
}

}  // namespace

std::optional<std::string> yaml_scalar_text(const records::YamlValue& v) {
    switch (v.kind()) {
        case records::YamlValue::Kind::boolean:
        case records::YamlValue::Kind::unsigned_int:
        case records::YamlValue::Kind::signed_int:
        case records::YamlValue::Kind::floating:
        case records::YamlValue::Kind::string:
            return records::text_form(v);
        default:
            return std::nullopt;
    }
}

ParamOption read_param_option(const records::YamlValue& v) {
    ParamOption o;
    if (v.is_mapping()) {
        // A mapping without a usable `value` keeps the empty string, whereas a missing or
        // non-scalar `label` or `fragment` stays unset.
        if (const auto* value = v.find("value")) o.value = yaml_scalar_text(*value).value_or("");
        if (const auto* label = v.find("label")) o.label = yaml_scalar_text(*label);
        if (const auto* fragment = v.find("fragment")) o.fragment = yaml_scalar_text(*fragment);
        return o;
    }
    o.value = yaml_scalar_text(v).value_or("");
    return o;
}

std::optional<std::string> slot_value_to_text(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    // Must stay ahead of the signed test, which is also true for unsigned numbers:
    // 18446744073709551615 does not fit the signed type.
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_float()) return records::format_yaml_float(v.get<double>());
    return std::nullopt;
}

bool is_secret_param(const ActionParam& p) { return p.secret || p.type == ActionParamType::password; }

// The result is all or nothing: one error anywhere empties the values. If `values` is not an
// object, nothing counts as given, so defaults and the required rule decide alone.
ValidatedValues validate_slot_values(const std::vector<ActionParam>& params, const nlohmann::json& values) {
    ValidatedValues out;
    if (values.is_object()) {
        for (const auto& [key, _] : values.items()) {
            bool declared = false;
            for (const auto& p : params) declared = declared || p.name == key;
            if (!declared) out.errors.push_back({key, "parâmetro não declarado por este comando"});
        }
    }
    for (const auto& p : params) {
        nlohmann::json given;  // null: not given
        if (values.is_object()) {
            auto it = values.find(p.name);
            if (it != values.end()) given = *it;
        }
        bool from_default = false;
        // An explicit null is the same as a missing key, so sending null selects the default.
        // `required` matters only when there is no default.
        if (given.is_null()) {
            if (p.default_value) {
                given = default_as_given(p);
                from_default = true;
            } else if (p.required) {
                out.errors.push_back({p.name, "obrigatório"});
                continue;
            } else {
                continue;
            }
        }
        // Only a default still has its YAML form at hand, so only a default gets the second
        // attempt by written text. An operator's value is checked once, as JSON.
        auto checked = from_default ? check_default(p, given) : check(p, given);
        if (checked.value) {
            out.values.emplace(p.name, std::move(*checked.value));
        } else {
            out.errors.push_back({p.name, std::move(checked.failure)});
        }
    }
    // Values that passed are dropped along with the refused ones, so a caller cannot run a command
    // with part of its parameters.
    if (!out.errors.empty()) out.values.clear();
    return out;
}

}  // namespace kl::slots
