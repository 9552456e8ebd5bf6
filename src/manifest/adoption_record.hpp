#pragma once
// The record of a container taken under management by `adopt` without being
// recreated: which container, under which uid, compared with which template,
// and the points where it departs from that template and stays unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::manifest {

struct OverrideMount {
    std::string target;
    std::string source;
    bool operator==(const OverrideMount&) const = default;
};

// One environment entry; read from a bare string (the whole string is the
// key), a [key, value] array or a {key, value} object.
struct OverrideEnv {
    std::string key;
    std::optional<std::string> value;
    bool operator==(const OverrideEnv&) const = default;
};

struct Overrides {
    std::vector<OverrideMount> volumes;
    std::vector<OverrideEnv> env;
    std::vector<std::string> networks;
    std::optional<std::string> image_repo;
    std::optional<std::string> image_tag;
    bool operator==(const Overrides&) const = default;
};

struct AdoptionRecord {
    std::string uid;
    std::string container;
    std::string class_;  // serialized as "class"
    std::string species;
    std::string version;
    std::string network;
    std::string adopted_at;
    Overrides overrides;
    bool operator==(const AdoptionRecord&) const = default;
};

// Reads the JSON text of a record (object or array form); throws kl::Error
// with the reader's message.
AdoptionRecord adoption_record_from_json(std::string_view text);
// Pretty JSON, every key written, no final newline.
std::string adoption_record_to_json(const AdoptionRecord& record);

}  // namespace kl::manifest
