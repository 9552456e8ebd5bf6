#pragma once
// The archetype contract ("contract IR" in messages): a JSON document
// compiled into the program that fixes, per archetype a template can declare,
// the rules its templates must satisfy, the defaults a deploy merges into
// them and the scaffold `template new` starts from; plus the rules every
// template must satisfy and a catalogue documenting the finding codes.
//
// The document is read anew on every use and the typed form owns all of its
// data; nothing refers back into the text.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "records/json_box.hpp"
#include "records/record_fwd.hpp"

namespace kl::validator {

enum class Severity : std::uint8_t { error, warn, info };
KL_DECLARE_ENUM(Severity);
// "error", "warn" or "info".
std::string_view severity_name(Severity severity);

// One rule: where in the template's JSON form it looks, and a rule object of
// keyword predicates over what it finds there.
struct RuleIr {
    std::string path;
    records::JsonBox rule;  // JSON null when the document leaves it out
    Severity severity = Severity::error;
    std::optional<std::string> id;
    std::optional<std::string> message;

    friend bool operator==(const RuleIr&, const RuleIr&) = default;
};
KL_DECLARE_RECORD(RuleIr);

// Documentation of one finding code.
struct CheckCatalogEntry {
    std::optional<std::string> title;
    std::optional<std::string> description_markdown;
    std::optional<std::string> why_it_matters;
    std::optional<std::string> example_fix;
    std::optional<std::string> doc_url;

    friend bool operator==(const CheckCatalogEntry&, const CheckCatalogEntry&) = default;
};
KL_DECLARE_RECORD(CheckCatalogEntry);

struct CertResolverAliases {
    // Canonical certificate-resolver name -> the names that stand for it.
    std::map<std::string, std::vector<std::string>> canonical;

    friend bool operator==(const CertResolverAliases&, const CertResolverAliases&) = default;
};
KL_DECLARE_RECORD(CertResolverAliases);

enum class CollisionStrategy : std::uint8_t { offset, retry, abort };
KL_DECLARE_ENUM(CollisionStrategy);

struct PortPool {
    std::uint16_t base = 0;
    std::uint16_t max_offset = 0;
    std::map<std::string, std::uint16_t> family_offsets;

    friend bool operator==(const PortPool&, const PortPool&) = default;
};
KL_DECLARE_RECORD(PortPool);

struct PortAllocation {
    std::map<std::string, PortPool> pools;
    CollisionStrategy collision_strategy = CollisionStrategy::offset;

    friend bool operator==(const PortAllocation&, const PortAllocation&) = default;
};
KL_DECLARE_RECORD(PortAllocation);

// The `_meta` block.
struct ContractMeta {
    std::optional<CertResolverAliases> cert_resolver_aliases;
    std::optional<PortAllocation> port_allocation;
    std::map<std::string, records::JsonBox> extra;  // every other key, unchanged

    friend bool operator==(const ContractMeta&, const ContractMeta&) = default;
};
KL_DECLARE_RECORD(ContractMeta);

struct ArchetypeIr {
    std::optional<std::string> description;
    std::vector<std::string> examples;
    records::JsonBox defaults;  // merged into templates by the deploy; null when absent
    std::vector<RuleIr> required_blocks;
    std::vector<RuleIr> prohibited;
    std::optional<std::string> scaffold_template;
    std::optional<records::JsonBox> curation;

    friend bool operator==(const ArchetypeIr&, const ArchetypeIr&) = default;
};
KL_DECLARE_RECORD(ArchetypeIr);

struct ContractIr {
    std::string spec_target;
    std::string contract_file_version;
    std::string last_updated;
    std::map<std::string, ArchetypeIr> archetypes;
    std::vector<RuleIr> universal_rules;
    // Language code -> check code -> entry.
    std::map<std::string, std::map<std::string, CheckCatalogEntry>> check_catalog;
    std::string content_sha256;  // carried as written; nothing recomputes it
    std::optional<ContractMeta> meta;  // `_meta`
    std::map<std::string, records::JsonBox> extra;  // every other top-level key, unchanged

    friend bool operator==(const ContractIr&, const ContractIr&) = default;
};
KL_DECLARE_RECORD(ContractIr);

// The errors of the contract. Only IrParseFailed is ever produced (the
// contract is never read from a file, and rule evaluation reports through
// findings); the other kinds belong to the type with their texts.
struct ContractIrError {
    enum class Kind : std::uint8_t {
        IrFileNotFound,
        IrParseFailed,
        PathResolutionFailed,
        UnknownPredicate,
        PredicateEvalFailed,
    };
    Kind kind = Kind::IrParseFailed;
    std::string text;

    // "failed to parse contract IR JSON: <text>" and the like.
    std::string message() const;
    // The kind's name and the text in double quotes: IrParseFailed("...").
    std::string debug_form() const;
    // As the program's error, carrying this value as its payload.
    kl::Error to_error() const;
};

// The errors of merging an archetype's defaults into a template.
struct DefaultsMergeError {
    enum class Kind : std::uint8_t { ArchetypeNotInIr, SerializationFailed, DeserializationFailed };
    Kind kind = Kind::ArchetypeNotInIr;
    std::string text;

    std::string message() const;
    std::string debug_form() const;
    kl::Error to_error() const;
};

// Reads a contract document. Any read error stops the read with a kl::Error
// whose payload is IrParseFailed carrying the reader's description and
// position; no partial contract is produced.
ContractIr read_contract(std::string_view json_text);

// The document compiled into the program.
std::string_view embedded_contract_text();
// Reads the embedded document anew; each call returns an independent copy.
ContractIr load_embedded_contract();

// A load failure under the context every caller gives it.
kl::Error contract_ir_load_context(const ContractIrError& error);
// A defaults-merge failure under the deploy step's context.
kl::Error archetype_defaults_context(const DefaultsMergeError& error);

// The 22 top-level keys of a v3 template.
std::set<std::string> known_top_level_keys();

}  // namespace kl::validator
