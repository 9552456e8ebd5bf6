#pragma once
// The values of a template's secrets: the instance's stored value first,
// then each provider in order (the store, a fresh random value, an
// environment variable, an input), else the placeholder or a failure.

#include <filesystem>
#include <string>
#include <string_view>

#include "eval/context.hpp"

namespace kl::playbook::v3 {
struct Secret;
struct TemplateV3;
}  // namespace kl::playbook::v3

namespace kl::deploy {

struct DeployContext;

// A stored value with this prefix is a placeholder (placeholder_value of
// deploy/guards.hpp), never taken as the real one.
inline constexpr std::string_view kPlaceholderPrefix = "KESTROLANE_PLACEHOLDER_";

// The instance's secret store as one run sees it. A plan reads it but never
// writes: whatever it resolves or generates stays in memory, so a plan that
// races an applying deploy cannot leave the store and the container with
// different values.
struct SecretStoreView {
    std::filesystem::path root;
    std::string instance_uid;
    bool writable = false;
};

struct ResolvedSecret {
    std::string value;
    bool placeholder = false;
};

// One secret's value. Throws kl::Error "failed to resolve secret `<name>`"
// over the SecretProviderError that ended the resolution (an unreadable or
// unwritable store, the last provider's reason, or "no provider resolved
// secret `<name>`"). Providers read inputs and the environment from `ctx`.
ResolvedSecret resolve_secret(const std::string& name, const playbook::v3::Secret& secret,
                              const SecretStoreView& store, const eval::EvalContext& ctx);

// Every secret of the template in name order into the context's `secrets`,
// and the names left on a placeholder into `placeholder_secrets`.
void resolve_secrets(DeployContext& ctx, const playbook::v3::TemplateV3& tpl, const SecretStoreView& store);

}  // namespace kl::deploy
