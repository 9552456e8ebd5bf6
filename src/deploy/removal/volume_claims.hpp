#pragma once
// Which instance a volume belongs to when it is taken by its uid prefix:
// "app-1-data" begins with "app-" too, so removing `app` must not take a
// volume that `app-1` (or any instance listing it) holds.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kl::removal {

// Whether `volume` begins with `uid` followed by "-", byte for byte.
bool has_uid_prefix(std::string_view volume, std::string_view uid);

class VolumeClaims {
public:
    // A known instance and the volumes its record lists.
    void add_instance(const std::string& uid, const std::vector<std::string>& data_volumes);
    // The instance other than `uid` that claims `volume`: one whose record
    // lists it, else one with a longer uid that prefixes it. None when no
    // other instance does.
    std::optional<std::string> claimed_by_other(const std::string& volume, const std::string& uid) const;

private:
    std::set<std::string> uids_;
    std::map<std::string, std::set<std::string>> listed_;  // volume -> uids that list it
};

}  // namespace kl::removal
