/*
 * Gathers the running provider containers and picks the single one that serves a need. Labelled
 * containers come from one Docker listing, adopted ones from records whose containers are
 * inspected one by one; both become the same struct and are merged by uid before the choice is
 * made. The two sources fail differently: a bad listing or label ends the call, while an
 * unreadable record registry costs just the adopted assets.
 */
#include "deploy/needs/asset_registry.hpp"

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>

#include "core/error.hpp"
#include "core/log.hpp"
#include "docker/runtime.hpp"
#include "manifest/adoption_record.hpp"

namespace kl::deploy::needs {

namespace {

constexpr std::string_view kAssetClassLabel = "qvr.labels/asset_class";
constexpr std::string_view kTypeLabel = "qvr.labels/type";
constexpr std::string_view kUidLabel = "qvr.labels/uid";

spdlog::logger& logger() {
    // The target keeps the name operators already filter on.
    static const auto log = kl::log::get("kestrolane::playbook::v3::asset_dispatcher::registry");
    return *log;
}

// If this could return, control in select_asset would run on from a failed pin check into the
// search by option.
[[noreturn]] void fail(AssetMatchError error) { throw error.to_error(); }

AssetMatchError::Kind listing_failure_kind(const Error& e) {
    return e.payload<docker::ListingLineError>() ? AssetMatchError::Kind::docker_ps_parse
                                                 : AssetMatchError::Kind::docker_command;
}

std::string label_or_empty(const docker::Labels& labels, std::string_view key) {
    auto it = labels.find(key);
    return it == labels.end() ? std::string() : it->second;
}

// Either mark is enough. The class label counts by its presence, whatever its value, even an empty
// one.
bool is_asset(const docker::ListedContainer& row) {
    auto type = row.labels.find(std::string(kTypeLabel));
    if (type != row.labels.end() && type->second == "asset") return true;
    return row.labels.count(std::string(kAssetClassLabel)) > 0;
}

// A labelled asset row; a missing uid or name ends the whole listing.
DiscoveredAsset labelled_asset(const docker::ListedContainer& row) {
    DiscoveredAsset asset;
    // The species decides which option a container can serve. With no species label the type
    // stands in, so type `postgres` alone is offered as `postgres`; with neither label it is
    // empty.
    asset.species = row.labels.count("qvr.labels/species") ? row.labels.at("qvr.labels/species")
                                                           : label_or_empty(row.labels, kTypeLabel);
    asset.version = label_or_empty(row.labels, "qvr.labels/version");
    asset.network = label_or_empty(row.labels, "qvr.labels/network");
    asset.deployed_at = label_or_empty(row.labels, "qvr.labels/deployed_at");
    asset.container_id = row.id;
    auto uid = row.labels.find(std::string(kUidLabel));
    // The uid is the key list_assets merges by and the value a pin is compared with, so its
    // absence is an error, where the labels above merely become empty strings.
    if (uid == row.labels.end()) fail(AssetMatchError::listing(AssetMatchError::Kind::missing_label, std::string(kUidLabel)));
    asset.uid = uid->second;
    // `Names` is no label but the docker ps column that holds a container's name; the error reuses
    // the missing_label kind for it.
    if (row.name.empty()) fail(AssetMatchError::listing(AssetMatchError::Kind::missing_label, "Names"));
    asset.container_name = row.name;
    return asset;
}

std::vector<DiscoveredAsset> labelled_assets(docker::Runtime& docker) {
    std::vector<DiscoveredAsset> assets;
    try {
        docker.list_running_with_label(std::string(kAssetClassLabel), [&](const docker::ListedContainer& row) {
            if (is_asset(row)) assets.push_back(labelled_asset(row));
        });
    } catch (const Error& e) {
        // An error from labelled_asset leaves the listing callback through here. Rethrown as it
        // is, it keeps its missing_label kind; without this test it would be wrapped again as
        // docker_command.
        if (e.payload<AssetMatchError>()) throw;
        // Every cause kept: an engine that could not be read says why.
        fail(AssetMatchError::listing(listing_failure_kind(e), kl::chain_text(e)));
    }
    return assets;
}

// The running containers of adoption records; records whose container is
// gone or stopped are left on disk and only warned about.
std::vector<DiscoveredAsset> adopted_assets(docker::Runtime& docker, const std::filesystem::path& adopted_root) {
    std::vector<manifest::AdoptionRecord> records;
    try {
        records = manifest::AdoptionRecord::list_all(adopted_root);
    } catch (const Error& e) {
        // `records` stays empty after this, so the loop below does nothing and the caller gets an
        // empty list.
        logger().warn("failed to read adoption registry, continuing with labels only: {}", e.message());
    }
    std::vector<DiscoveredAsset> assets;
    for (const auto& record : records) {
        // Asked outside the try block above, so an error from the inspection itself propagates
        // unchanged and ends list_assets.
        const docker::ContainerState state = docker.container_state(record.container);
        if (state.presence != docker::Presence::present) {
            logger().warn("adopted container no longer exists; skipping (record left on disk) "
                          "event=orphan_adoption_record uid={} container={}",
                          record.uid, record.container);
            continue;
        }
        if (!state.running) {
            logger().warn("adopted container exists but isn't running; skipping until it's started (record left "
                          "on disk) event=adopted_container_not_running uid={} container={}",
                          record.uid, record.container);
            continue;
        }
        DiscoveredAsset asset;
        asset.container_name = record.container;
        // Cuts the id to the twelve characters of Docker's short form; a shorter id is taken
        // whole.
        asset.container_id = state.id.substr(0, 12);
        asset.species = record.species;
        asset.version = record.version;
        asset.network = record.network;
        asset.deployed_at = record.adopted_at;
        asset.uid = record.uid;
        assets.push_back(std::move(asset));
    }
    return assets;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

}  // namespace

AssetMatchError AssetMatchError::listing(Kind kind, std::string detail) {
    AssetMatchError e;
    e.kind = kind;
    e.detail = std::move(detail);
    return e;
}

AssetMatchError AssetMatchError::ambiguous(std::string class_name, std::string option,
                                           std::vector<DiscoveredAsset> candidates) {
    AssetMatchError e;
    e.kind = Kind::ambiguous;
    e.class_name = std::move(class_name);
    e.option = std::move(option);
    e.candidates = std::move(candidates);
    return e;
}

AssetMatchError AssetMatchError::pin_not_found(std::string pin, std::vector<std::string> uids) {
    AssetMatchError e;
    e.kind = Kind::pin_not_found;
    e.pin = std::move(pin);
    e.uids = std::move(uids);
    return e;
}

AssetMatchError AssetMatchError::pin_species_not_allowed(std::string pin, std::string species,
                                                         std::vector<std::string> options) {
    AssetMatchError e;
    e.kind = Kind::pin_species_not_allowed;
    e.pin = std::move(pin);
    e.species = std::move(species);
    e.options = std::move(options);
    return e;
}

std::string AssetMatchError::message() const {
    switch (kind) {
        case Kind::docker_command: return fmt::format("docker command failed: {}", detail);
        case Kind::docker_ps_parse: return fmt::format("failed to parse docker ps output: {}", detail);
        case Kind::missing_label: return fmt::format("missing required label: {}", detail);
        case Kind::ambiguous: {
            // Sorting pointers copies no asset and leaves the payload's own order alone. Ordering
            // by uid, then name, gives the same text for the same set, however the candidates
            // arrived.
            std::vector<const DiscoveredAsset*> sorted;
            for (const auto& c : candidates) sorted.push_back(&c);
            std::sort(sorted.begin(), sorted.end(), [](const DiscoveredAsset* a, const DiscoveredAsset* b) {
                return std::tie(a->uid, a->container_name) < std::tie(b->uid, b->container_name);
            });
            std::vector<std::string> shown;
            for (const auto* c : sorted) shown.push_back(fmt::format("{} ({})", c->uid, c->container_name));
            return fmt::format(
                "[ambiguous_asset_match] class `{0}` option `{1}` matched {2} candidates, refusing to guess: {3} — "
                "disambiguate with `--need {0}=<uid>`",
                class_name, option, candidates.size(), joined(shown, ", "));
        }
        case Kind::pin_not_found:
            return fmt::format("[asset_pin_not_found] pin `{}` not found among running candidates: [{}]", pin,
                               joined(uids, ", "));
        case Kind::pin_species_not_allowed: {
            std::vector<std::string> quoted;
            for (const auto& o : options) quoted.push_back(fmt::format("\"{}\"", o));
            return fmt::format("[asset_pin_species_not_allowed] pin `{}` has species `{}`, which is not in options [{}]",
                               pin, species, joined(quoted, ", "));
        }
    }
    // Each enumerator returns inside the switch, so just a value outside the enumeration gets
    // here.
    return detail;
}

// The error carries a copy of the whole value beside its text, which lets labelled_assets
// recognise it by payload.
kl::Error AssetMatchError::to_error() const { return kl::Error::with_payload(message(), *this); }

std::vector<DiscoveredAsset> list_assets(docker::Runtime& docker, const std::filesystem::path& adopted_root) {
    std::map<std::string, DiscoveredAsset> by_uid;
    // insert_or_assign overwrites and try_emplace below does not, which sets the precedence. With
    // uid `u1` labelled on `a`, then on `b`, and a record for `u1` on `c`, the result holds `b`
    // alone.
    for (auto& asset : labelled_assets(docker)) by_uid.insert_or_assign(asset.uid, std::move(asset));
    // Records are inspected even when a label already claims their uid: a
    // stale record is worth its warning either way. The labelled container wins.
    for (auto& asset : adopted_assets(docker, adopted_root)) by_uid.try_emplace(asset.uid, std::move(asset));

    std::vector<DiscoveredAsset> candidates;
    for (auto& [uid, asset] : by_uid) candidates.push_back(std::move(asset));
    // The map yields candidates by uid, and a stable sort keeps that order between equal names:
    // uid 2 named `x`, uid 1 named `x` and uid 3 named `a` come out as 3, 1, 2.
    std::stable_sort(candidates.begin(), candidates.end(), [](const DiscoveredAsset& a, const DiscoveredAsset& b) {
        return a.container_name < b.container_name;
    });
    return candidates;
}

std::optional<DiscoveredAsset> select_asset(const std::vector<DiscoveredAsset>& candidates,
                                            std::string_view class_name, const std::vector<std::string>& options,
                                            const std::optional<std::string>& pin) {
    // A pin bypasses the preference order and settles choices that would otherwise be ambiguous:
    // with options `a`, `b` and one of each running, pinning the uid of `b` returns `b`. An empty
    // string still counts as a pin.
    if (pin) {
        // The pin comes from the operator: it must name a running candidate
        // of a species the need accepts.
        auto found = std::find_if(candidates.begin(), candidates.end(),
                                  [&](const DiscoveredAsset& c) { return c.uid == *pin; });
        if (found == candidates.end()) {
            std::vector<std::string> uids;
            for (const auto& c : candidates) uids.push_back(c.uid);
            std::sort(uids.begin(), uids.end());
            fail(AssetMatchError::pin_not_found(*pin, std::move(uids)));
        }
        if (std::find(options.begin(), options.end(), found->species) != options.end()) return *found;
        fail(AssetMatchError::pin_species_not_allowed(*pin, found->species, options));
    }
    // The first option that any candidate serves decides; a later option is
    // never consulted once an earlier one has candidates.
    for (const auto& option : options) {
        std::vector<DiscoveredAsset> group;
        for (const auto& c : candidates)
            if (c.species == option) group.push_back(c);
        if (group.empty()) continue;
        if (group.size() == 1) return group.front();
        // With options `a`, `b` and candidates a1, a2, b1 this throws for `a`, although `b` alone
        // would have been a clear choice.
        fail(AssetMatchError::ambiguous(std::string(class_name), option, std::move(group)));
    }
    // Also the result for an empty options list. It is no error: discover_assets passes it on as
    // "nothing suitable runs".
    return std::nullopt;
}

std::optional<DiscoveredAsset> discover_assets(docker::Runtime& docker, const std::filesystem::path& adopted_root,
                                               std::string_view class_name, const std::vector<std::string>& options,
                                               const std::optional<std::string>& pin) {
    // The list is a temporary; that works because select_asset returns a copy of the chosen
    // candidate, not a reference into the list.
    return select_asset(list_assets(docker, adopted_root), class_name, options, pin);
}

}  // namespace kl::deploy::needs
