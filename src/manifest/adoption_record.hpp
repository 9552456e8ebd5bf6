#pragma once
// The record of a container taken under management by `adopt` without being
// recreated: which container, under which uid, compared with which template,
// and the points where it departs from that template and stays unchanged.

#include <filesystem>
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
    // Every record in the adopted root (roots::Roots::adopted), sorted by
    // uid. A missing root gives none; files that are not "*.json", cannot be
    // read or do not hold a record are passed over (a record being written
    // is one of them). Throws kl::Error when the directory cannot be read.
    static std::vector<AdoptionRecord> list_all(const std::filesystem::path& root);
    // The record of `uid`, or nullopt when none was written. Throws the
    // validate_uid error, a kl::Error naming the file when it cannot be
    // read, and one with the IoErrorKind::invalid_data payload over the
    // reader's error when it does not hold a record.
    static std::optional<AdoptionRecord> load(const std::filesystem::path& root, std::string_view uid);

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

// Whether `uid` may name a record file: non-empty, not "." or "..", no
// leading ".", no path separator, only ASCII letters, digits, "-" and "_".
// Throws kl::Error with the first failing check's message and the
// IoErrorKind::invalid_input payload.
void validate_uid(std::string_view uid);
// <root>/<uid>.json, without any validation.
std::filesystem::path adoption_record_path(const std::filesystem::path& root, std::string_view uid);

// Reads the JSON text of a record (object or array form); throws kl::Error
// with the reader's message.
AdoptionRecord adoption_record_from_json(std::string_view text);
// Pretty JSON, every key written, no final newline.
std::string adoption_record_to_json(const AdoptionRecord& record);

}  // namespace kl::manifest
