#pragma once
// The template document as the vorn server returns it (`ApiTemplate`) and its
// sections. Free-form server data is kept as JSON values and written back
// unchanged.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/record.hpp"

namespace kl::api {

using JsonValue = nlohmann::json;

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

}  // namespace kl::api

// The two keys with readers of their own (template_io.cpp).
namespace kl::records {
template <>
struct Codec<kl::api::Usize> {
    static void read(Reader& r, kl::api::Usize& out) {
        out.value = read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "usize");
    }
    static void write(const kl::api::Usize& v, YamlValue& out) { out = YamlValue(v.value); }
    static bool empty(const kl::api::Usize&) { return false; }
};
template <>
struct Codec<kl::api::ImageRef> {
    static void read(Reader& r, kl::api::ImageRef& out);
    static void write(const kl::api::ImageRef& v, YamlValue& out) { out = YamlValue(v.ref); }
    static bool empty(const kl::api::ImageRef& v) { return v.ref.empty(); }
};
template <>
struct Codec<kl::api::GenerateField> {
    static void read(Reader& r, kl::api::GenerateField& out);
    static void write(const kl::api::GenerateField& v, YamlValue& out);
    static bool empty(const kl::api::GenerateField& v) { return !v.spec; }
};
}  // namespace kl::records

namespace kl::api {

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
    std::optional<JsonValue> min;
    std::optional<JsonValue> recommended;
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
    std::map<std::string, JsonValue> required;
};

// --- ports, volumes, storage and files -------------------------------------

struct ApiPort {
    std::uint16_t internal = 0;
    std::optional<std::uint16_t> external;
    std::optional<std::string> protocol;
    std::map<std::string, JsonValue> profiles;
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
    std::optional<JsonValue> default_;  // key "default"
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
    std::vector<JsonValue> rules;
    std::map<std::string, JsonValue> profiles;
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
    std::vector<JsonValue> pre_deploy;
    std::vector<JsonValue> post_deploy;
    std::vector<JsonValue> actions;
    std::optional<std::vector<JsonValue>> components;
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

// --- field tables ----------------------------------------------------------

KL_RECORD(ApiMetadata, "ApiMetadata",
    KL_FIELD("name", name).with_default(),
    KL_FIELD("slug", slug).with_default(),
    KL_FIELD("type", type).with_default(),
    KL_FIELD("category", category).with_default(),
    KL_FIELD("description", description).with_default());

KL_RECORD(ApiIdentity, "ApiIdentity",
    KL_FIELD("name", name).with_default(),
    KL_FIELD("slug", slug).with_default(),
    KL_FIELD("family", family).with_default(),
    KL_FIELD("archetype", archetype).with_default());

KL_RECORD(ApiCreateNetwork, "ApiCreateNetwork",
    KL_FIELD("name", name).with_default(),
    KL_FIELD("driver", driver));

KL_RECORD(ApiNetwork, "ApiNetwork",
    KL_FIELD("name", name).with_default(),
    KL_FIELD("driver", driver),
    KL_FIELD("aliases", aliases).with_default(),
    KL_FIELD("join", join).with_default(),
    KL_FIELD("mode", mode),
    KL_FIELD("create_network", create_network));

KL_RECORD(ApiResourceLimit, "ApiResourceLimit",
    KL_FIELD("min", min),
    KL_FIELD("recommended", recommended));

KL_RECORD(ApiResources, "ApiResources",
    KL_FIELD("memory", memory),
    KL_FIELD("cpu", cpu));

KL_RECORD(ApiHealthCheck, "ApiHealthCheck",
    KL_FIELD("test", test).with_default(),
    KL_FIELD("interval", interval),
    KL_FIELD("timeout", timeout),
    KL_FIELD("retries", retries),
    KL_FIELD("start_period", start_period),
    KL_FIELD("mode", mode),
    KL_FIELD("path", path),
    KL_FIELD("port", port),
    KL_FIELD("tcp", tcp),
    KL_FIELD("stable_seconds", stable_seconds));

KL_RECORD(ApiDockerOptions, "ApiDockerOptions",
    KL_FIELD("network_mode", network_mode),
    KL_FIELD("restart_policy", restart_policy),
    KL_FIELD("volumes", volumes).with_default(),
    KL_FIELD("labels", labels).with_default());

KL_RECORD(ApiConfigV3, "ApiConfigV3",
    KL_FIELD("required", required).with_default());

KL_RECORD(ApiPort, "ApiPort",
    KL_FIELD("internal", internal),
    KL_FIELD("external", external),
    KL_FIELD("protocol", protocol),
    KL_FIELD("profiles", profiles).with_default());

KL_RECORD(ApiVolume, "ApiVolume",
    KL_FIELD("name", name),
    KL_FIELD("path", path),
    KL_FIELD("persistent", persistent).with_default(),
    KL_FIELD("backup", backup).with_default());

KL_RECORD(ApiBackupV3, "ApiBackupV3",
    KL_FIELD("tag", tag));

KL_RECORD(ApiStorageV3, "ApiStorageV3",
    KL_FIELD("id", id).with_default(),
    KL_FIELD("kind", kind).with_default(),
    KL_FIELD("mount", mount).with_default(),
    KL_FIELD("backup", backup));

KL_RECORD(ApiConfigFile, "ApiConfigFile",
    KL_FIELD("path", path),
    KL_FIELD("content", content).with_default());

KL_RECORD(ApiKeyFileExample, "ApiKeyFileExample",
    KL_FIELD("name", name),
    KL_FIELD("content", content).with_default());

KL_RECORD(ApiKeyFile, "ApiKeyFile",
    KL_FIELD("name", name),
    KL_FIELD("description", description).with_default(),
    KL_FIELD("container_path", container_path),
    KL_FIELD("mode", mode),
    KL_FIELD("template", template_),
    KL_FIELD("examples", examples).with_default());

KL_RECORD(ApiAssetCheck, "ApiAssetCheck",
    KL_FIELD("type", type).with_default(),
    KL_FIELD("name", name),
    KL_FIELD("label", label));

KL_RECORD(ApiAssetExport, "ApiAssetExport",
    KL_FIELD("from", from).with_default(),
    KL_FIELD("to", to).with_default(),
    KL_FIELD("secret", secret).with_default(),
    KL_FIELD("default", default_));

KL_RECORD(ApiAssetAlternative, "ApiAssetAlternative",
    KL_FIELD("slug", slug).with_default(),
    KL_FIELD("check", check),
    KL_FIELD("exports", exports).with_default());

KL_RECORD(ApiAssetDep, "ApiAssetDep",
    KL_FIELD("slug", slug).with_default(),
    KL_FIELD("optional", optional).with_default(),
    KL_FIELD("alternatives", alternatives).with_default(),
    KL_FIELD("check", check),
    KL_FIELD("exports", exports).with_default());

KL_RECORD(ApiDependencies, "ApiDependencies",
    KL_FIELD("assets", assets).with_default(),
    KL_FIELD("applications", applications).with_default(),
    KL_FIELD("assets_full", assets_full).with_default(),
    KL_FIELD("applications_full", applications_full).with_default());

KL_RECORD(ApiGenerateSpec, "ApiGenerateSpec",
    KL_FIELD("length", length).with_default());

KL_RECORD(ApiInputSpec, "ApiInputSpec",
    KL_FIELD("name", name),
    KL_FIELD("type", type).with_default(),
    KL_FIELD("description", description).with_default(),
    KL_FIELD("default", default_),
    KL_FIELD("secret", secret).with_default(),
    KL_FIELD("validation", validation),
    KL_FIELD("generate", generate).with_default(),
    KL_FIELD("generate_options", generate_options),
    KL_FIELD("depends_on", depends_on));

KL_RECORD(ApiInputs, "ApiInputs",
    KL_FIELD("required", required).with_default(),
    KL_FIELD("optional", optional).with_default(),
    KL_FIELD("advanced", advanced).with_default());

KL_RECORD(ApiTemplate, "ApiTemplate",
    KL_FIELD("version", version).with_default(),
    KL_FIELD("kind", kind).with_default(),
    KL_FIELD("metadata", metadata).with_default(),
    KL_FIELD("identity", identity).omit_if_absent(),
    KL_FIELD("image", image).with_default(),
    KL_FIELD("dependencies", dependencies).with_default(),
    KL_FIELD("rules", rules).with_default(),
    KL_FIELD("profiles", profiles).with_default(),
    KL_FIELD("inputs", inputs).with_default(),
    KL_FIELD("key_files", key_files).with_default(),
    KL_FIELD("volumes", volumes).with_default(),
    KL_FIELD("storage", storage).with_default(),
    KL_FIELD("config", config),
    KL_FIELD("served_version", served_version),
    KL_FIELD("ports", ports).with_default(),
    KL_FIELD("healthcheck", healthcheck),
    KL_FIELD("resources", resources),
    KL_FIELD("network", network),
    KL_FIELD("network_mode", network_mode),
    KL_FIELD("docker_options", docker_options),
    KL_FIELD("config_files", config_files).with_default(),
    KL_FIELD("labels", labels).with_default(),
    KL_FIELD("restart_policy", restart_policy).with_default(),
    KL_FIELD("pre_deploy", pre_deploy).with_default(),
    KL_FIELD("post_deploy", post_deploy).with_default(),
    KL_FIELD("actions", actions).with_default(),
    KL_FIELD("components", components),
    KL_FIELD("is_singleton", is_singleton).with_default(),
    KL_FIELD("required_ports", required_ports).with_default(),
    KL_FIELD("volume_names", volume_names).with_default());

KL_RECORD(MultipleVersionsResponse, "MultipleVersionsResponse",
    KL_FIELD("error", error),
    KL_FIELD("message", message),
    KL_FIELD("available_versions", available_versions));

// The error body of a failed raw-template request.
struct ApiErrorEnvelope {
    std::optional<std::string> error;
    std::optional<std::string> message;
};
KL_RECORD(ApiErrorEnvelope, "ApiErrorEnvelope",
    KL_FIELD("error", error),
    KL_FIELD("message", message));

// What the template request gives: the template, or the versions the
// server offers when it cannot choose one (a 300 reply).
struct TemplateFetch {
    enum class Kind { found, multiple_versions };
    Kind kind = Kind::found;
    ApiTemplate template_;
    std::vector<std::string> available_versions;
};

}  // namespace kl::api
