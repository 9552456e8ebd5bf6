#pragma once
// The `profiles` and `internal_networks` sections: named sets of edits that
// turn a template into a variant of itself, and the private networks of an
// instance.

#include <map>
#include <optional>
#include <string>

#include "records/record_fwd.hpp"
#include "records/yaml_value.hpp"

namespace kl::playbook::v3 {

struct Profile {
    std::optional<std::string> description;
    // Path in the template (keys joined by ".", [n] for list items, a
    // trailing "+" to append) to the value put there; applied in key order.
    std::map<std::string, records::YamlValue> overrides;
    friend bool operator==(const Profile&, const Profile&) = default;
};

struct InternalNetwork {
    std::string id;
    friend bool operator==(const InternalNetwork&, const InternalNetwork&) = default;
};

KL_DECLARE_RECORD(Profile);
KL_DECLARE_RECORD(InternalNetwork);

}  // namespace kl::playbook::v3
