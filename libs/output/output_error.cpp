/*
 * Builds an error value step by step, renders it as text and carries it inside a general error.
 * The rvalue setters edit the object and move it out; the const ones copy it first and run the
 * rvalue setter on the copy. into_error uses to_string for the message and hands over the whole
 * object as payload, which find_output_error looks up by type.
 */
#include "output/output_error.hpp"

#include <fmt/core.h>

#include "core/utf8.hpp"

namespace kl::output {

OutputError OutputError::make(ErrorCode code, std::string message) {
    OutputError e;
    e.code = code;
    e.message = std::move(message);
    return e;
}

OutputError OutputError::with_detail(std::string key, std::string value) && {
    // The last value wins for a repeated key; emplace would keep the first.
    details.insert_or_assign(std::move(key), std::move(value));
    return std::move(*this);
}

OutputError OutputError::with_detail(std::string key, std::string value) const& {
    OutputError copy = *this;
    // std::move selects the && overload; a plain `copy` would pick this const& overload again and
    // recurse without end.
    return std::move(copy).with_detail(std::move(key), std::move(value));
}

OutputError OutputError::with_suggestion(std::string text) && {
    suggestion = std::move(text);
    return std::move(*this);
}

OutputError OutputError::with_suggestion(std::string text) const& {
    OutputError copy = *this;
    return std::move(copy).with_suggestion(std::move(text));
}

std::string OutputError::to_string() const { return fmt::format("[{}] {}", e_code(code), message); }

std::string OutputError::debug_string() const {
    std::string out = fmt::format("OutputError {{ code: {}, message: {}, details: {{", variant_name(code),
                                  kl::debug_quoted(message));
    bool first = true;
    for (const auto& [k, v] : details) {
        out += first ? "" : ", ";
        out += kl::debug_quoted(k) + ": " + kl::debug_quoted(v);
        first = false;
    }
    out += "}, suggestion: ";
    out += suggestion ? "Some(" + kl::debug_quoted(*suggestion) + ")" : std::string("None");
    out += " }";
    return out;
}

kl::Error OutputError::into_error() const { return kl::Error::with_payload(to_string(), *this); }

const OutputError* find_output_error(const kl::Error& err) { return err.payload<OutputError>(); }

}  // namespace kl::output
