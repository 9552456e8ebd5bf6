/*
 * Merges an adoption record's overrides into a rendered container spec, one kind after another,
 * each with its own rule for a clash: an environment entry overwrites by key, a mount takes the
 * place of a volume, a network already listed is not added again, and an image half without an
 * override stays as it was. A kl::Error from the secret store becomes a warning and an empty
 * optional, so one unreadable secret does not stop the remaining overrides.
 */
#include "deploy/adoption_overrides.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "adopt/observed_spec.hpp"
#include "core/error.hpp"
#include "deploy/container_spec.hpp"
#include "manifest/adoption_record.hpp"
#include "secrets/store.hpp"

namespace kl::deploy {

namespace {

std::optional<std::string> override_value(const kl::manifest::OverrideEnv& entry, std::string_view uid,
                                          const std::filesystem::path& secrets_root,
                                          const std::function<void(std::string_view)>& warn) {
    // A recorded value wins even when it is empty, because only its presence is tested; the secret
    // store is then not asked.
    if (entry.value) return entry.value;
    try {
        std::optional<std::string> stored = kl::secrets::read_instance_secret(secrets_root, uid, entry.key);
        if (!stored)
            // The operator knows the default location; the message names it
            // whatever root this host uses.
            warn(fmt::format("warn: override de env `{}` para `{}` não pôde ser restaurado (secret não persistido em "
                             "/opt/kestrolane/{}/secrets/{}) — mantendo o valor do template\n",
                             entry.key, uid, uid, entry.key));
        return stored;
    } catch (const kl::Error& e) {
        warn(fmt::format("warn: falha ao ler secret de override `{}` para `{}`: {} — mantendo o valor do template\n",
                         entry.key, uid, e.message()));
        return std::nullopt;
    }
}

void override_volume(std::vector<std::string>& volumes, const kl::manifest::OverrideMount& mount) {
    std::string entry = fmt::format("{}:{}", mount.source, mount.target);
    // The leading colon makes the whole target match: for "/data", "vol:/data" is replaced while
    // "vol:/var/data" is not.
    const std::string suffix = ":" + mount.target;
    // A template volume with a mode suffix does not end with its target and
    // is kept; the override then sits beside it.
    auto same_target = std::find_if(volumes.begin(), volumes.end(),
                                    [&](const std::string& volume) { return volume.ends_with(suffix); });
    if (same_target != volumes.end())
        *same_target = std::move(entry);
    else
        volumes.push_back(std::move(entry));
}

}  // namespace

std::vector<std::string> apply_adoption_overrides(ContainerSpec& spec, const kl::manifest::Overrides& overrides,
                                                  std::string_view instance_uid,
                                                  const std::filesystem::path& secrets_root,
                                                  const std::function<void(std::string_view)>& warn) {
    std::vector<std::string> stored_values;
    for (const auto& entry : overrides.env) {
        auto value = override_value(entry, instance_uid, secrets_root, warn);
        if (!value) continue;
        // Copied before the move below empties the value. Only non-empty values from the store are
        // reported, since an empty string gives the caller nothing to mask.
        if (!entry.value && !value->empty()) stored_values.push_back(*value);
        spec.env[entry.key] = std::move(*value);
    }
    for (const auto& mount : overrides.volumes) override_volume(spec.volumes, mount);
    for (const auto& network : overrides.networks)
        if (std::find(spec.networks.begin(), spec.networks.end(), network) == spec.networks.end())
            spec.networks.push_back(network);
    if (overrides.image_repo || overrides.image_tag) {
        // Both halves are split off so that one can change alone: with only the tag overridden to
        // "1.3", "app:1.2" becomes "app:1.3".
        auto [repo, tag] = kl::adopt::split_image_ref(spec.image);
        spec.image = fmt::format("{}:{}", overrides.image_repo.value_or(repo), overrides.image_tag.value_or(tag));
    }
    return stored_values;
}

}  // namespace kl::deploy
