/*
 * Decides whether another instance holds a volume, from recorded volume lists first and then from
 * uid prefixes.
 */
#include "deploy/removal/volume_claims.hpp"

namespace kl::removal {

bool has_uid_prefix(std::string_view volume, std::string_view uid) {
    return volume.size() > uid.size() && volume.compare(0, uid.size(), uid) == 0 && volume[uid.size()] == '-';
}

void VolumeClaims::add_instance(const std::string& uid, const std::vector<std::string>& data_volumes) {
    uids_.insert(uid);
    for (const auto& v : data_volumes) listed_[v].insert(uid);
}

std::optional<std::string> VolumeClaims::claimed_by_other(const std::string& volume, const std::string& uid) const {
    if (auto it = listed_.find(volume); it != listed_.end())
        for (const auto& other : it->second)
            if (other != uid) return other;
    // Shorter uids don't count: for `app-1` and volume `app-1-data`, `app` also matches as a
    // prefix but is skipped as less specific.
    for (const auto& other : uids_)
        if (other.size() > uid.size() && has_uid_prefix(volume, other)) return other;
    return std::nullopt;
}

}  // namespace kl::removal
