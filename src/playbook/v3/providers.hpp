/*
 * Describes up to four secret stores, each with its own settings type and a `kind` word.
 * ProvidersBlock holds them as separate optionals, so several can be set together and an absent
 * one stays distinct from one with default settings. These types just hold and compare values;
 * providers_fields.cpp gives their keys.
 */
#pragma once
// The `providers` section: settings of external secret stores, carried as
// data.

#include <optional>
#include <string>

#include "records/record_fwd.hpp"

namespace kl::playbook::v3 {

enum class ProviderKind { hashicorp_vault, qvr_kv, filesystem, mozilla_sops };

struct VaultConfig {
    ProviderKind kind = ProviderKind::hashicorp_vault;
    std::string addr;
    std::string auth;
    // `namespace` is a C++ keyword, so the member needs another name than its key.
    std::optional<std::string> vault_namespace;  // key `namespace`
    friend bool operator==(const VaultConfig&, const VaultConfig&) = default;
};

struct KvConfig {
    ProviderKind kind = ProviderKind::qvr_kv;
    std::string endpoint;
    friend bool operator==(const KvConfig&, const KvConfig&) = default;
};

struct LocalConfig {
    ProviderKind kind = ProviderKind::filesystem;
    // Used when the key is left out, as the field table marks it with_default().
    std::string encryption = "qkey";
    friend bool operator==(const LocalConfig&, const LocalConfig&) = default;
};

struct SopsConfig {
    ProviderKind kind = ProviderKind::mozilla_sops;
    std::optional<std::string> age_key;
    friend bool operator==(const SopsConfig&, const SopsConfig&) = default;
};

struct ProvidersBlock {
    std::optional<VaultConfig> vault;
    std::optional<KvConfig> kv;
    std::optional<LocalConfig> local;
    std::optional<SopsConfig> sops;
    friend bool operator==(const ProvidersBlock&, const ProvidersBlock&) = default;
};

KL_DECLARE_ENUM(ProviderKind);
KL_DECLARE_RECORD(VaultConfig);
KL_DECLARE_RECORD(KvConfig);
KL_DECLARE_RECORD(LocalConfig);
KL_DECLARE_RECORD(SopsConfig);
KL_DECLARE_RECORD(ProvidersBlock);

}  // namespace kl::playbook::v3
