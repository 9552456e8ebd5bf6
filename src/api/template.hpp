#pragma once
// The template document as the vorn server returns it (`ApiTemplate`) and its
// sections. Free-form server data is kept as JSON values and written back
// unchanged; they are boxed so that this header stays light for the many
// files that only read the typed sections.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/json_box.hpp"
#include "records/record_fwd.hpp"

namespace kl::api {

using JsonValue = nlohmann::json;
using JsonBox = records::JsonBox;

// The `image` of a template: a reference text, or an object {base, variants}
// reduced to "base:tag" of the default (or first) variant when read.
struct ImageRef {
    std::string ref;
    operator const std::string&() const { return ref; }
    bool operator==(const ImageRef&) const = default;
};

// A length that the server's documents type as a machine-sized count; its
// reading errors name "usize".
struct Usize {
    std::uint64_t value = 0;
    operator std::uint64_t() const { return value; }
};

// The `generate` of an input: absent, or a length (16 unless an object gives
// a usable `length`). Lenient on purpose, unlike `generate_options`.
struct ApiGenerateSpec {
    Usize length{16};
};
struct GenerateField {
    std::optional<ApiGenerateSpec> spec;
};

// --- metadata and identity -------------------------------------------------

struct ApiMetadata {
    std::string name;
    std::string slug;
    std::string type;
    std::string category;
    std::string description;
};

struct ApiIdentity {
    std::string name;
    std::string slug;
    std::string family;
    std::string archetype;
};

// --- runtime sections ------------------------------------------------------

struct ApiCreateNetwork {
    std::string name;
    std::optional<std::string> driver;
};

struct ApiNetwork {
    std::string name;
    std::optional<std::string> driver;
    std::vector<std::string> aliases;
    std::vector<std::string> join;
    std::optional<std::string> mode;
    std::optional<ApiCreateNetwork> create_network;
};

struct ApiResourceLimit {
    std::optional<JsonBox> min;
    std::optional<JsonBox> recommended;
};

struct ApiResources {
    std::optional<ApiResourceLimit> memory;
    std::optional<ApiResourceLimit> cpu;
};

struct ApiHealthCheck {
    std::vector<std::string> test;
    std::optional<std::string> interval;
    std::optional<std::string> timeout;
    std::optional<std::uint32_t> retries;
    std::optional<std::string> start_period;
    std::optional<std::string> mode;
    std::optional<std::string> path;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> tcp;
    std::optional<std::uint32_t> stable_seconds;
};

struct ApiDockerOptions {
    std::optional<std::string> network_mode;
    std::optional<std::string> restart_policy;
    std::vector<std::string> volumes;
    std::map<std::string, std::string> labels;
};

struct ApiConfigV3 {
    std::map<std::string, JsonBox> required;
};

// --- ports, volumes, storage and files -------------------------------------

struct ApiPort {
    std::uint16_t internal = 0;
    std::optional<std::uint16_t> external;
    std::optional<std::string> protocol;
    std::map<std::string, JsonBox> profiles;
};

struct ApiVolume {
    std::string name;
    std::string path;
    bool persistent = false;
    bool backup = false;
};

struct ApiBackupV3 {
    std::optional<std::string> tag;
};

struct ApiStorageV3 {
    std::string id;
    std::string kind;
    std::string mount;
    std::optional<ApiBackupV3> backup;
};

struct ApiConfigFile {
    std::string path;
    std::string content;
};

struct ApiKeyFileExample {
    std::string name;
    std::string content;
};

struct ApiKeyFile {
    std::string name;
    std::string description;
    std::string container_path;
    std::optional<std::string> mode;
    std::optional<std::string> template_;  // key "template"
    std::vector<ApiKeyFileExample> examples;
};

// --- dependencies ----------------------------------------------------------

struct ApiAssetCheck {
    std::string type;
    std::optional<std::string> name;
    std::optional<std::string> label;
};

struct ApiAssetExport {
    std::string from;
    std::string to;
    bool secret = false;
    std::optional<std::string> default_;  // key "default"
};

struct ApiAssetAlternative {
    std::string slug;
    std::optional<ApiAssetCheck> check;
    std::vector<ApiAssetExport> exports;
};

struct ApiAssetDep {
    std::string slug;
    bool optional = false;
    std::vector<ApiAssetAlternative> alternatives;
    std::optional<ApiAssetCheck> check;
    std::vector<ApiAssetExport> exports;
};

struct ApiDependencies {
    std::vector<std::string> assets;
    std::vector<std::string> applications;
    std::vector<ApiAssetDep> assets_full;
    std::vector<ApiAssetDep> applications_full;
};

// --- inputs ----------------------------------------------------------------

struct ApiInputSpec {
    std::string name;
    std::string type = "string";
    std::string description;
    std::optional<JsonBox> default_;  // key "default"
    bool secret = false;
    std::optional<std::string> validation;
    GenerateField generate;
    std::optional<ApiGenerateSpec> generate_options;
    std::optional<std::string> depends_on;
};

struct ApiInputs {
    std::vector<ApiInputSpec> required;
    std::vector<ApiInputSpec> optional;
    std::vector<ApiInputSpec> advanced;
};

// --- the document ----------------------------------------------------------

struct ApiTemplate {
    std::string version;
    std::string kind;
    ApiMetadata metadata;
    std::optional<ApiIdentity> identity;
    ImageRef image;
    ApiDependencies dependencies;
    std::vector<JsonBox> rules;
    std::map<std::string, JsonBox> profiles;
    ApiInputs inputs;
    std::vector<ApiKeyFile> key_files;
    std::vector<ApiVolume> volumes;
    std::vector<ApiStorageV3> storage;
    std::optional<ApiConfigV3> config;
    std::optional<std::string> served_version;
    std::vector<ApiPort> ports;
    std::optional<ApiHealthCheck> healthcheck;
    std::optional<ApiResources> resources;
    std::optional<ApiNetwork> network;
    std::optional<std::string> network_mode;
    std::optional<ApiDockerOptions> docker_options;
    std::vector<ApiConfigFile> config_files;
    std::map<std::string, std::string> labels;
    std::string restart_policy = "unless-stopped";
    std::vector<JsonBox> pre_deploy;
    std::vector<JsonBox> post_deploy;
    std::vector<JsonBox> actions;
    std::optional<std::vector<JsonBox>> components;
    bool is_singleton = false;
    std::vector<std::uint16_t> required_ports;
    std::vector<std::string> volume_names;
};

// The body of a 300 reply to the template request.
struct MultipleVersionsResponse {
    std::string error;
    std::string message;
    std::vector<std::string> available_versions;
};

// The error body of a failed raw-template request.
struct ApiErrorEnvelope {
    std::optional<std::string> error;
    std::optional<std::string> message;
};

// Records: their field tables are in template_fields.cpp.
KL_DECLARE_RECORD(ApiMetadata);
KL_DECLARE_RECORD(ApiIdentity);
KL_DECLARE_RECORD(ApiCreateNetwork);
KL_DECLARE_RECORD(ApiNetwork);
KL_DECLARE_RECORD(ApiResourceLimit);
KL_DECLARE_RECORD(ApiResources);
KL_DECLARE_RECORD(ApiHealthCheck);
KL_DECLARE_RECORD(ApiDockerOptions);
KL_DECLARE_RECORD(ApiConfigV3);
KL_DECLARE_RECORD(ApiPort);
KL_DECLARE_RECORD(ApiVolume);
KL_DECLARE_RECORD(ApiBackupV3);
KL_DECLARE_RECORD(ApiStorageV3);
KL_DECLARE_RECORD(ApiConfigFile);
KL_DECLARE_RECORD(ApiKeyFileExample);
KL_DECLARE_RECORD(ApiKeyFile);
KL_DECLARE_RECORD(ApiAssetCheck);
KL_DECLARE_RECORD(ApiAssetExport);
KL_DECLARE_RECORD(ApiAssetAlternative);
KL_DECLARE_RECORD(ApiAssetDep);
KL_DECLARE_RECORD(ApiDependencies);
KL_DECLARE_RECORD(ApiGenerateSpec);
KL_DECLARE_RECORD(ApiInputSpec);
KL_DECLARE_RECORD(ApiInputs);
KL_DECLARE_RECORD(ApiTemplate);
KL_DECLARE_RECORD(MultipleVersionsResponse);
KL_DECLARE_RECORD(ApiErrorEnvelope);

// What the template request gives: the template, or the versions the
// server offers when it cannot choose one (a 300 reply).
struct TemplateFetch {
    enum class Kind { found, multiple_versions };
    Kind kind = Kind::found;
    ApiTemplate template_;
    std::vector<std::string> available_versions;
};

}  // namespace kl::api
