// The field tables of the secret-store settings.

#include "playbook/v3/detail/codecs.hpp"

namespace kl::playbook::v3 {

// The template spellings use hyphens where the enumerators have underscores, so the words cannot
// be derived from the C++ names.
KL_DEFINE_ENUM(ProviderKind, "ProviderKind", {ProviderKind::hashicorp_vault, "hashicorp-vault"},
        {ProviderKind::qvr_kv, "qvr-kv"}, {ProviderKind::filesystem, "filesystem"},
        {ProviderKind::mozilla_sops, "mozilla-sops"});

// `kind` has no default in any of the four store tables, although each struct initialises it. Here
// `namespace` is read into vault_namespace.
KL_DEFINE_RECORD(VaultConfig, "VaultConfig",
    KL_FIELD("kind", kind),
    KL_FIELD("addr", addr),
    KL_FIELD("auth", auth),
    KL_FIELD("namespace", vault_namespace),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(KvConfig, "KvConfig",
    KL_FIELD("kind", kind),
    KL_FIELD("endpoint", endpoint),
    KL_REJECT_UNKNOWN);

// `encryption` may be left out and then keeps "qkey" from the struct.
KL_DEFINE_RECORD(LocalConfig, "LocalConfig",
    KL_FIELD("kind", kind),
    KL_FIELD("encryption", encryption).with_default(),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(SopsConfig, "SopsConfig",
    KL_FIELD("kind", kind),
    KL_FIELD("age_key", age_key),
    KL_REJECT_UNKNOWN);

// The keys are short store names, separate from the `kind` words inside each block.
KL_DEFINE_RECORD(ProvidersBlock, "ProvidersBlock",
    KL_FIELD("vault", vault),
    KL_FIELD("kv", kv),
    KL_FIELD("local", local),
    KL_FIELD("sops", sops),
    KL_REJECT_UNKNOWN);

}  // namespace kl::playbook::v3
