// The field tables of the tenancy section.

#include "playbook/v3/detail/codecs.hpp"

namespace kl::playbook::v3 {

// These spellings are what a document must use for `mode`; here they match the enumerators
// exactly.
KL_DEFINE_ENUM(TenancyMode, "TenancyMode", {TenancyMode::single, "single"}, {TenancyMode::multi, "multi"},
        {TenancyMode::multi_subdomain, "multi_subdomain"});
KL_DEFINE_ENUM(DbStrategy, "DbStrategy", {DbStrategy::per_tenant_schema, "per_tenant_schema"},
        {DbStrategy::per_tenant_database, "per_tenant_database"}, {DbStrategy::shared, "shared"});
KL_DEFINE_ENUM(StorageStrategy, "StorageStrategy", {StorageStrategy::per_tenant_volume, "per_tenant_volume"},
        {StorageStrategy::shared, "shared"});

// Both limits are optional, so an empty `quota` mapping reads as a present quota with no limits,
// which differs from no quota at all.
KL_DEFINE_RECORD(Quota, "Quota",
    KL_FIELD("storage", storage),
    KL_FIELD("requests_per_minute", requests_per_minute),
    KL_REJECT_UNKNOWN);

// A tenancy section without `mode` reads as `single`, the member's initialiser.
KL_DEFINE_RECORD(Tenancy, "Tenancy",
    KL_FIELD("mode", mode).with_default(),
    KL_FIELD("hostname_pattern", hostname_pattern),
    KL_FIELD("db_strategy", db_strategy),
    KL_FIELD("storage_strategy", storage_strategy),
    KL_FIELD("quota", quota),
    KL_REJECT_UNKNOWN);

}  // namespace kl::playbook::v3
