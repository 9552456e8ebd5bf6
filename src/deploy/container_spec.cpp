// The spec record's table, its two JSON layouts, its digests and the mounts
// a set of specs plans.

#include "deploy/container_spec.hpp"

#include <algorithm>

#include "core/digest.hpp"
#include "deploy/reporter.hpp"
#include "records/record.hpp"

namespace kl::deploy {

// Empty collections and unset options are left out, except `command`, whose
// null tells "the image's own command" apart from an explicit empty list.
KL_DEFINE_RECORD(ContainerSpec, "ContainerSpec",
    KL_FIELD("image", image),
    KL_FIELD("name", name),
    KL_FIELD("env", env).with_default(),
    KL_FIELD("labels", labels).with_default(),
    KL_FIELD("networks", networks).with_default(),
    KL_FIELD("network_aliases", network_aliases).with_default().omit_if_empty(),
    KL_FIELD("volumes", volumes).with_default(),
    KL_FIELD("ports", ports).with_default(),
    KL_FIELD("entrypoint", entrypoint).omit_if_absent(),
    KL_FIELD("command", command),
    KL_FIELD("restart_policy", restart_policy).omit_if_absent(),
    KL_FIELD("network_mode", network_mode).omit_if_absent(),
    KL_FIELD("ip", ip).omit_if_absent(),
    KL_FIELD("dns", dns).with_default().omit_if_empty(),
    KL_FIELD("tmpfs", tmpfs).with_default().omit_if_empty(),
    KL_FIELD("user", user).omit_if_absent(),
    KL_FIELD("cap_add", cap_add).with_default().omit_if_empty(),
    KL_FIELD("health_flags", health_flags).with_default().omit_if_empty(),
    KL_NOT_SERIALIZED(config_file_mounts));

// The compact text is what hash_rendered_spec digests, so a change to the field table's order,
// keys or omission rules changes the hashes of specs that did not change themselves. Since
// config_file_mounts is not serialized, two specs that differ only there hash the same.
std::string container_spec_json(const ContainerSpec& spec, bool pretty) {
    return records::to_json(spec, pretty ? records::JsonLayout::pretty : records::JsonLayout::compact);
}

namespace {

void mask_all(std::vector<std::string>& texts, const std::vector<std::string>& secrets) {
    for (auto& text : texts) text = redact_secrets(text, secrets);
}
// An unset list stays unset instead of becoming an empty one, so a masked `command` still prints
// as null.
void mask_all(std::optional<std::vector<std::string>>& texts, const std::vector<std::string>& secrets) {
    if (texts) mask_all(*texts, secrets);
}
void mask_all(std::optional<std::string>& text, const std::vector<std::string>& secrets) {
    if (text) *text = redact_secrets(*text, secrets);
}

}  // namespace

// Works on a copy because creation and hashing need the real values: a masked text would give
// another digest. Fields are masked one by one, so a text field added to ContainerSpec needs its
// own line here, or rendered_spec_text would print its secrets.
ContainerSpec masked_spec(const ContainerSpec& spec, const std::vector<std::string>& secrets) {
    ContainerSpec out = spec;
    out.image = redact_secrets(out.image, secrets);
    out.name = redact_secrets(out.name, secrets);
    for (auto& [key, value] : out.env) value = redact_secrets(value, secrets);
    for (auto& [key, value] : out.labels) value = redact_secrets(value, secrets);
    mask_all(out.networks, secrets);
    for (auto& [network, aliases] : out.network_aliases) mask_all(aliases, secrets);
    mask_all(out.volumes, secrets);
    mask_all(out.ports, secrets);
    mask_all(out.entrypoint, secrets);
    mask_all(out.command, secrets);
    mask_all(out.restart_policy, secrets);
    mask_all(out.network_mode, secrets);
    mask_all(out.ip, secrets);
    mask_all(out.dns, secrets);
    mask_all(out.tmpfs, secrets);
    mask_all(out.user, secrets);
    mask_all(out.cap_add, secrets);
    mask_all(out.health_flags, secrets);
    mask_all(out.config_file_mounts, secrets);
    return out;
}

std::string hash_rendered_spec(const ContainerSpec& spec) {
    return "sha256:" + sha256_hex(container_spec_json(spec));
}

// Two specs make two lines of 72 bytes ("sha256:", 64 hex digits, a line feed), and the digest is
// taken over those 144 bytes.
std::string hash_rendered_spec_set(const std::vector<ContainerSpec>& specs) {
    std::string lines;
    for (const auto& spec : specs) {
        lines += hash_rendered_spec(spec);
        lines += '\n';
    }
    return "sha256-set:" + sha256_hex(lines);
}

// An empty list also takes the set form, as the digest of an empty text, so front() is reached
// only when there is one element.
std::string record_spec_hash(const std::vector<ContainerSpec>& specs) {
    return specs.size() == 1 ? hash_rendered_spec(specs.front()) : hash_rendered_spec_set(specs);
}

std::vector<PlannedMount> planned_host_mounts(const std::vector<ContainerSpec>& specs) {
    std::vector<PlannedMount> out;
    for (const auto& spec : specs) {
        for (const auto& volume : spec.volumes) {
            auto colon = volume.find(':');
            if (colon == std::string::npos) continue;
            // Only the first colon splits: "data:/var/lib:ro" gives source "data" and target
            // "/var/lib:ro", the mode staying in the target.
            PlannedMount mount{spec.name, volume.substr(colon + 1), volume.substr(0, colon), false};
            const auto& configs = spec.config_file_mounts;
            if (std::find(configs.begin(), configs.end(), mount.target) != configs.end()) continue;
            // "pgdata" counts as a named volume, "/srv/pg" and "./pg" as host paths. An entry such
            // as ":/data" has an empty source and stays false; the empty test must come first,
            // since front() on an empty string is undefined.
            mount.named_volume = !mount.source.empty() && mount.source.front() != '/' && mount.source.front() != '.';
            out.push_back(std::move(mount));
        }
    }
    return out;
}

}  // namespace kl::deploy
