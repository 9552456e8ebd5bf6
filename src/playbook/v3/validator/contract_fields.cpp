// Field tables of the contract document. Records other than the contract
// itself and `_meta` skip keys they do not name; those two keep them.

#include "playbook/v3/validator/contract.hpp"
#include "records/record.hpp"

namespace kl::validator {

// These words are what a document writes for `severity`. Sorting a report goes by the enumerator
// order in contract.hpp, so reordering this table would not change it.
KL_DEFINE_ENUM(Severity, "Severity", {Severity::error, "error"}, {Severity::warn, "warn"},
               {Severity::info, "info"});

KL_DEFINE_ENUM(CollisionStrategy, "CollisionStrategy", {CollisionStrategy::offset, "offset"},
               {CollisionStrategy::retry, "retry"}, {CollisionStrategy::abort, "abort"});

// `{"path": "image"}` alone reads as a rule of severity error with a null rule object and neither
// id nor message.
KL_DEFINE_RECORD(RuleIr, "RuleIr",
    KL_FIELD("path", path),
    KL_FIELD("rule", rule).with_default(),
    KL_FIELD("severity", severity).with_default(),
    KL_FIELD("id", id),
    KL_FIELD("message", message));

KL_DEFINE_RECORD(CheckCatalogEntry, "CheckCatalogEntry",
    KL_FIELD("title", title),
    KL_FIELD("description_markdown", description_markdown),
    KL_FIELD("why_it_matters", why_it_matters),
    KL_FIELD("example_fix", example_fix),
    KL_FIELD("doc_url", doc_url));

KL_DEFINE_RECORD(CertResolverAliases, "CertResolverAliases",
    KL_FIELD("canonical", canonical).with_default());

// Both numbers lack a default, unlike the offsets, so a pool has to state its own range.
KL_DEFINE_RECORD(PortPool, "PortPool",
    KL_FIELD("base", base),
    KL_FIELD("max_offset", max_offset),
    KL_FIELD("family_offsets", family_offsets).with_default());

KL_DEFINE_RECORD(PortAllocation, "PortAllocation",
    KL_FIELD("pools", pools).with_default(),
    KL_FIELD("collision_strategy", collision_strategy).with_default());

// A key named here leaves `extra`; a new KL_FIELD therefore changes where existing users of
// `extra` find that key.
KL_DEFINE_RECORD(ContractMeta, "ContractMeta",
    KL_FIELD("cert_resolver_aliases", cert_resolver_aliases),
    KL_FIELD("port_allocation", port_allocation),
    KL_KEEP_UNKNOWN(extra));

// An archetype written as `{}` still counts as present: validate_template finds it, applies no
// archetype rules and reports nothing unknown.
KL_DEFINE_RECORD(ArchetypeIr, "ArchetypeIr",
    KL_FIELD("description", description),
    KL_FIELD("examples", examples).with_default(),
    KL_FIELD("defaults", defaults).with_default(),
    KL_FIELD("required_blocks", required_blocks).with_default(),
    KL_FIELD("prohibited", prohibited).with_default(),
    KL_FIELD("scaffold_template", scaffold_template),
    KL_FIELD("curation", curation));

// The key `_meta` differs from its member `meta`; without this line the block would land in
// `extra` untyped. An empty document gives a contract without archetypes, under which
// validate_template reports each template's archetype as unknown.
KL_DEFINE_RECORD(ContractIr, "ContractIr",
    KL_FIELD("spec_target", spec_target).with_default(),
    KL_FIELD("contract_file_version", contract_file_version).with_default(),
    KL_FIELD("last_updated", last_updated).with_default(),
    KL_FIELD("archetypes", archetypes).with_default(),
    KL_FIELD("universal_rules", universal_rules).with_default(),
    KL_FIELD("check_catalog", check_catalog).with_default(),
    KL_FIELD("content_sha256", content_sha256).with_default(),
    KL_FIELD("_meta", meta),
    KL_KEEP_UNKNOWN(extra));

}  // namespace kl::validator
