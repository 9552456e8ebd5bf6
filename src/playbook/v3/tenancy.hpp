/*
 * Describes the tenancy settings as plain comparable records, with scoped enums for the fixed
 * choices. Only the mode has a value of its own; everything else is optional, so an unset strategy
 * stays distinguishable from a chosen one.
 */
#pragma once
// The `tenancy` section: how one instance serves several tenants.

#include <optional>
#include <string>

#include "records/record_fwd.hpp"

namespace kl::playbook::v3 {

enum class TenancyMode { single, multi, multi_subdomain };
enum class DbStrategy { per_tenant_schema, per_tenant_database, shared };
// `shared` also exists in `DbStrategy`; scoped enums keep the two apart.
enum class StorageStrategy { per_tenant_volume, shared };

struct Quota {
    std::optional<std::string> storage;
    std::optional<std::string> requests_per_minute;  // a text, as written
    friend bool operator==(const Quota&, const Quota&) = default;
};

struct Tenancy {
    TenancyMode mode = TenancyMode::single;
    std::optional<std::string> hostname_pattern;
    std::optional<DbStrategy> db_strategy;
    std::optional<StorageStrategy> storage_strategy;
    std::optional<Quota> quota;
    friend bool operator==(const Tenancy&, const Tenancy&) = default;
};

KL_DECLARE_ENUM(TenancyMode);
KL_DECLARE_ENUM(DbStrategy);
KL_DECLARE_ENUM(StorageStrategy);
KL_DECLARE_RECORD(Quota);
KL_DECLARE_RECORD(Tenancy);

}  // namespace kl::playbook::v3
