/*
 * Gathers what can be upgraded under a home directory and picks the one deployment a target string
 * means. Manifests and deploy records are first reduced to the same candidate form, so matching
 * treats both alike. Only the single match is then filled in: a manifest is loaded again by uid,
 * while a record uses its candidate's data plus the image Docker reports. No match, several
 * matches and a record without a version come back as variant alternatives, not as exceptions.
 */
#include "update/upgrade_target.hpp"

#include <algorithm>
#include <system_error>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "docker/container_document.hpp"
#include "docker/runtime.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/storage.hpp"

namespace kl::update {

namespace fs = std::filesystem;

namespace {

UpgradeCandidate from_record(const manifest::DeployRecord& r) {
    UpgradeCandidate c;
    c.uid = r.instance_uid;
    c.species = r.species;
    c.origin = DeploymentOrigin::deploy_record;
    // Components are kept by name, so the first non-empty one is the first
    // in ascending component order.
    for (const auto& [component, rec] : r.components) {
        if (!rec.container_name.empty()) {
            c.container = rec.container_name;
            break;
        }
    }
    // With no component naming a container, the uid stands in, so the candidate never has an empty
    // name unless the uid is empty.
    if (c.container.empty()) c.container = r.instance_uid;
    // The last good version wins over the history: last_good at 1.2 with a history ending in 1.3
    // gives 1.2. With neither, version stays empty and resolving reports TargetWithoutVersion.
    if (r.last_good && r.last_good->version) {
        c.version = r.last_good->version;
    } else if (!r.history.empty()) {
        c.version = r.history.back().version;
    }
    return c;
}

}  // namespace

std::vector<UpgradeCandidate> upgrade_candidates(const fs::path& home, docker::Runtime& docker,
                                                 const std::function<void(std::string_view)>& warn,
                                                 std::optional<std::string>& listing_note) {
    std::vector<UpgradeCandidate> candidates;
    try {
        for (const auto& m : manifest::list_manifests_with_status(home, docker)) {
            UpgradeCandidate c;
            c.uid = m.instance.id;
            c.species = m.instance.name;
            c.container = m.container.name;
            candidates.push_back(std::move(c));
        }
    } catch (const Error& e) {
        // A failed listing does not stop the search: deploy records are still gathered, and the
        // note reaches the resolver's caller only inside TargetNotFound.
        listing_note = e.message();
    }

    std::vector<UpgradeCandidate> records;
    std::error_code ec;
    // The error_code overload keeps a missing manifests directory from throwing; it simply yields
    // no records.
    fs::directory_iterator it(home / "manifests", ec);
    if (!ec) {
        manifest::DeployRecordStore store(home);
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code dir_ec;
            if (!fs::is_directory(it->path(), dir_ec)) continue;
            const std::string uid = it->path().filename().string();
            try {
                if (auto record = store.load(uid)) records.push_back(from_record(*record));
            } catch (const Error& e) {
                // The uid is a directory's name and the parse error quotes the
                // record's bytes: both shown escaped.
                warn("⚠  deploy-record ilegível em '" + terminal_safe(uid) + "': " + terminal_safe(chain_text(e)) +
                     "\n");
            }
        }
    }
    // Directory iteration has no defined order, so sorting by uid keeps the candidates, and the
    // uids of an ambiguous target, in a repeatable order.
    std::stable_sort(records.begin(), records.end(),
                     [](const UpgradeCandidate& a, const UpgradeCandidate& b) { return a.uid < b.uid; });
    candidates.insert(candidates.end(), records.begin(), records.end());
    return candidates;
}

CurrentDeployment manifest_deployment(manifest::LocalManifest m) {
    CurrentDeployment d;
    d.uid = m.instance.id;
    d.species = m.instance.name;
    d.version = m.template_.version;
    d.image = m.container.image;
    d.container = m.container.name;
    d.manifest = std::move(m);
    return d;
}

TargetResolution resolve_upgrade_target(const std::string& target, const fs::path& home, docker::Runtime& docker,
                                        const std::function<void(std::string_view)>& warn) {
    std::optional<std::string> note;
    auto candidates = upgrade_candidates(home, docker, warn, note);

    // Points into candidates, which must not change from here on. If "blog" is one candidate's
    // container and another's species, only the first matches, because species are tried only
    // after uids and containers.
    std::vector<const UpgradeCandidate*> matches;
    for (const auto& c : candidates)
        if (c.uid == target || c.container == target) matches.push_back(&c);
    if (matches.empty())
        for (const auto& c : candidates)
            if (c.species == target) matches.push_back(&c);

    if (matches.empty()) return TargetNotFound{note};
    if (matches.size() > 1) {
        TargetAmbiguous a;
        for (const auto* c : matches) a.uids.push_back(c->uid);
        return a;
    }

    const UpgradeCandidate& c = *matches.front();
    CurrentDeployment d;
    d.uid = c.uid;
    d.origin = c.origin;
    if (c.origin == DeploymentOrigin::manifest) {
        // This replaces all of d, so the uid is set again from the matched candidate; origin
        // returns to its default, manifest.
        d = manifest_deployment(manifest::load_manifest(home, c.uid));
        d.uid = c.uid;
        return d;
    }
    if (!c.version) return TargetWithoutVersion{c.uid};
    d.species = c.species;
    d.version = *c.version;
    d.container = c.container;
    // A container that is not found leaves the image empty, just as a Docker error does, and
    // neither stops the resolution.
    try {
        if (const auto document = docker.inspect_container(c.container)) d.image = document->image();
    } catch (const Error&) {
        d.image.clear();  // shown and planned from only: an image Docker cannot tell reads empty
    }
    return d;
}

}  // namespace kl::update
