#pragma once
// The local manifest document (manifest.yaml) of an older-family instance.
// Every write starts from a manifest read from the same file; keys the reader
// does not know are dropped on the next write.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest_types.hpp"
#include "records/yaml_value.hpp"

namespace kl::manifest {

// Input name to value, exactly as read.
using ManifestInputs = std::map<std::string, kl::records::YamlValue>;

struct LocalManifest {
    std::string schema_version = "1.0";
    ManifestInstance instance;
    ManifestTemplate template_;  // serialized as "template"
    ManifestInputs inputs;
    ManifestConnection connection;
    ManifestContainer container;
    ManifestNetworks networks;
    std::vector<ManifestVolume> volumes;
    ManifestState state;
    bool adopted = false;
    std::optional<std::string> container_created_at;
    bool operator==(const LocalManifest&) const = default;

    // Throws kl::Error with the reader's message (missing/duplicate field,
    // invalid type/value, unknown variant, more than one document).
    static LocalManifest from_yaml(std::string_view text);
    std::string to_yaml() const;
};

}  // namespace kl::manifest
