/*
 * Parses the contract JSON and gives its failures, and those of merging archetype defaults, their
 * texts. Each error struct pairs a kind with a detail text and can be rendered as a message for
 * people or as a debug form, or turned into a `kl::Error` that carries the struct as payload. The
 * context functions start from that conversion and put a description of the failed step on it.
 */
#include "playbook/v3/validator/contract.hpp"

#include "core/utf8.hpp"
#include "records/record.hpp"

namespace kl::validator {
namespace {

// Builds the form `Kind(text)`, with the text quoted by `debug_quoted`.
std::string debug_of(std::string_view kind, const std::string& text) {
    return std::string(kind) + "(" + kl::debug_quoted(text) + ")";
}

std::string_view kind_name(ContractIrError::Kind kind) {
    using K = ContractIrError::Kind;
    switch (kind) {
        case K::IrFileNotFound: return "IrFileNotFound";
        case K::IrParseFailed: return "IrParseFailed";
        case K::PathResolutionFailed: return "PathResolutionFailed";
        case K::UnknownPredicate: return "UnknownPredicate";
        case K::PredicateEvalFailed: return "PredicateEvalFailed";
    }
    // Reached only by a value outside the enumerators, since each of them returns above. A new
    // kind needs a case here and in `message`.
    return "IrParseFailed";
}

std::string_view kind_name(DefaultsMergeError::Kind kind) {
    using K = DefaultsMergeError::Kind;
    switch (kind) {
        case K::ArchetypeNotInIr: return "ArchetypeNotInIr";
        case K::SerializationFailed: return "SerializationFailed";
        case K::DeserializationFailed: return "DeserializationFailed";
    }
    return "ArchetypeNotInIr";
}

}  // namespace

std::string_view severity_name(Severity severity) { return records::enum_name(severity); }

std::string ContractIrError::message() const {
    switch (kind) {
        case Kind::IrFileNotFound: return "contract IR file not found or unreadable: " + text;
        case Kind::IrParseFailed: return "failed to parse contract IR JSON: " + text;
        case Kind::PathResolutionFailed: return "failed to resolve path: " + text;
        case Kind::UnknownPredicate: return "unknown predicate key: " + text;
        case Kind::PredicateEvalFailed: return "predicate evaluation failed: " + text;
    }
    return text;
}

std::string ContractIrError::debug_form() const { return debug_of(kind_name(kind), text); }

// The payload lets a catcher recover the kind and the raw text without parsing the message.
kl::Error ContractIrError::to_error() const { return kl::Error::with_payload(message(), *this); }

std::string DefaultsMergeError::message() const {
    switch (kind) {
        case Kind::ArchetypeNotInIr:
            // The escape is an em dash and part of the message text.
            return "archetype `" + text + "` not present in contract IR \u2014 no defaults to merge";
        case Kind::SerializationFailed: return "serialization roundtrip failed: " + text;
        case Kind::DeserializationFailed: return "deserialization failed: " + text;
    }
    return text;
}

std::string DefaultsMergeError::debug_form() const { return debug_of(kind_name(kind), text); }

kl::Error DefaultsMergeError::to_error() const { return kl::Error::with_payload(message(), *this); }

ContractIr read_contract(std::string_view json_text) {
    try {
        return records::read_json<ContractIr>(json_text);
    } catch (const kl::Error& e) {
        // Only the message of the reading error is carried over, behind the prefix for
        // `IrParseFailed`. Exceptions of other types pass through unchanged.
        throw ContractIrError{ContractIrError::Kind::IrParseFailed, e.message()}.to_error();
    }
}

// The embedded text is parsed again on each call, and a failure is thrown in the same form as for
// any other contract text.
ContractIr load_embedded_contract() { return read_contract(embedded_contract_text()); }

kl::Error contract_ir_load_context(const ContractIrError& error) {
    return error.to_error().context("failed to load bundled contract IR");
}

kl::Error archetype_defaults_context(const DefaultsMergeError& error) {
    return error.to_error().context("failed to apply archetype defaults");
}

// These are the keys of the `TemplateV3` field table, repeated by hand, so a section added or
// renamed there must be changed here too. The set sorts them, so the order in this list has no
// effect.
std::set<std::string> known_top_level_keys() {
    return {"spec",    "identity",   "image",     "routes",  "needs",         "storage",  "secrets",  "config",
            "providers", "components", "lifecycle", "resources", "build",     "runtime",  "healthcheck",
            "actions", "observability", "tenancy", "profiles", "provides",      "labels",   "internal_networks"};
}

}  // namespace kl::validator
