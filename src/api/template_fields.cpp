// The field tables of the template document the server returns, and the
// codecs of its three keys read by hand: a length typed "usize", the image
// (a reference or {base, variants}) and the lenient `generate`.

#include <limits>

#include <nlohmann/json.hpp>

#include "api/template.hpp"
#include "api/template_io.hpp"
#include "core/error.hpp"
#include "records/record.hpp"

namespace kl::records {
// The codec specialisations have to stand before the field tables below: the language requires a
// specialisation to be declared before the first use that would instantiate the general template.
template <>
struct Codec<kl::api::Usize> {
    static void read(Reader& r, kl::api::Usize& out) {
        // The limit is the full 64-bit range; the last argument is the type name that reading
        // errors show.
        out.value = read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "usize");
    }
    static void write(const kl::api::Usize& v, YamlValue& out) { out = YamlValue(v.value); }
    // A length has no empty state: 0 is a value like any other.
    static bool empty(const kl::api::Usize&) { return false; }
};
// Reading takes two shapes but writing gives only the text, so an image read as {base, variants}
// comes back out as its reduced reference and the variants are not restored.
template <>
struct Codec<kl::api::ImageRef> {
    static void read(Reader& r, kl::api::ImageRef& out);
    static void write(const kl::api::ImageRef& v, YamlValue& out) { out = YamlValue(v.ref); }
    static bool empty(const kl::api::ImageRef& v) { return v.ref.empty(); }
};
// Keeps "nothing to generate" apart from "generate with the usual length": the first is an unset
// `spec` and counts as empty, the second is a spec holding 16.
template <>
struct Codec<kl::api::GenerateField> {
    static void read(Reader& r, kl::api::GenerateField& out);
    static void write(const kl::api::GenerateField& v, YamlValue& out);
    static bool empty(const kl::api::GenerateField& v) { return !v.spec; }
};

void Codec<kl::api::ImageRef>::read(Reader& r, kl::api::ImageRef& out) {
    nlohmann::json value;
    // The value is first read whole as JSON, because whether it is a text or an object is known
    // only then. This stays outside the try, so the reader's own errors pass through unchanged.
    Codec<nlohmann::json>::read(r, value);
    try {
        out.ref = kl::api::deserialize_image_field(value);
    } catch (const kl::Error& e) {
        // The helper reports kl::Error; rethrowing its message as ReadError gives the failure the
        // type used for record reading.
        throw ReadError(e.message());
    }
}

// Works in the same two steps as the image codec. The assignment replaces whatever `out.spec` held
// before.
void Codec<kl::api::GenerateField>::read(Reader& r, kl::api::GenerateField& out) {
    nlohmann::json value;
    Codec<nlohmann::json>::read(r, value);
    try {
        out.spec = kl::api::deserialize_generate_field(value);
    } catch (const kl::Error& e) {
        throw ReadError(e.message());
    }
}

// A set spec is written through its own record, so a length of 32 comes out under the key
// `length`. That record's table is defined further down; the declaration in template.hpp is enough
// to call it here.
void Codec<kl::api::GenerateField>::write(const kl::api::GenerateField& v, YamlValue& out) {
    if (v.spec)
        Codec<kl::api::ApiGenerateSpec>::write(*v.spec, out);
    else
        out = YamlValue();
}

}  // namespace kl::records

namespace kl::api {

// Each entry of these tables ties a document key to a struct member, so a member added in
// template.hpp needs an entry here as well. The quoted key is what the server sees; a member can
// be renamed freely as long as its key stays. with_default takes no value, so any fallback other
// than an empty one has to come from the member's initialiser.
KL_DEFINE_RECORD(ApiMetadata, "ApiMetadata",
    KL_FIELD("name", name).with_default(),
    KL_FIELD("slug", slug).with_default(),
    KL_FIELD("type", type).with_default(),
    KL_FIELD("category", category).with_default(),
    KL_FIELD("description", description).with_default());

KL_DEFINE_RECORD(ApiIdentity, "ApiIdentity",
    KL_FIELD("name", name).with_default(),
    KL_FIELD("slug", slug).with_default(),
    KL_FIELD("family", family).with_default(),
    KL_FIELD("archetype", archetype).with_default());

// A std::optional member such as `driver` has an unset state of its own and carries no
// with_default.
KL_DEFINE_RECORD(ApiCreateNetwork, "ApiCreateNetwork",
    KL_FIELD("name", name).with_default(),
    KL_FIELD("driver", driver));

// The old-format converter fills this struct directly, setting only name, driver and aliases.
KL_DEFINE_RECORD(ApiNetwork, "ApiNetwork",
    KL_FIELD("name", name).with_default(),
    KL_FIELD("driver", driver),
    KL_FIELD("aliases", aliases).with_default(),
    KL_FIELD("join", join).with_default(),
    KL_FIELD("mode", mode),
    KL_FIELD("create_network", create_network));

// Both limits are boxed JSON, so a number such as 512 and a text such as "512m" fit equally.
KL_DEFINE_RECORD(ApiResourceLimit, "ApiResourceLimit",
    KL_FIELD("min", min),
    KL_FIELD("recommended", recommended));

KL_DEFINE_RECORD(ApiResources, "ApiResources",
    KL_FIELD("memory", memory),
    KL_FIELD("cpu", cpu));

// The old-format converter repeats the integer widths of retries, stable_seconds, port and tcp in
// its narrowing calls; change a width there together with the struct.
KL_DEFINE_RECORD(ApiHealthCheck, "ApiHealthCheck",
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

// network_mode, restart_policy and labels also exist at the top level of ApiTemplate. This table
// covers only the nested ones, and nothing here merges the two.
KL_DEFINE_RECORD(ApiDockerOptions, "ApiDockerOptions",
    KL_FIELD("network_mode", network_mode),
    KL_FIELD("restart_policy", restart_policy),
    KL_FIELD("volumes", volumes).with_default(),
    KL_FIELD("labels", labels).with_default());

KL_DEFINE_RECORD(ApiConfigV3, "ApiConfigV3",
    KL_FIELD("required", required).with_default());

// `internal` is the one member that is neither optional nor marked with_default: a port entry has
// to name its container port.
KL_DEFINE_RECORD(ApiPort, "ApiPort",
    KL_FIELD("internal", internal),
    KL_FIELD("external", external),
    KL_FIELD("protocol", protocol),
    KL_FIELD("profiles", profiles).with_default());

// `name` and `path` carry no with_default. The old-format converter supplies its own "unnamed" and
// empty path because it does not go through this table.
KL_DEFINE_RECORD(ApiVolume, "ApiVolume",
    KL_FIELD("name", name),
    KL_FIELD("path", path),
    KL_FIELD("persistent", persistent).with_default(),
    KL_FIELD("backup", backup).with_default());

KL_DEFINE_RECORD(ApiBackupV3, "ApiBackupV3",
    KL_FIELD("tag", tag));

KL_DEFINE_RECORD(ApiStorageV3, "ApiStorageV3",
    KL_FIELD("id", id).with_default(),
    KL_FIELD("kind", kind).with_default(),
    KL_FIELD("mount", mount).with_default(),
    KL_FIELD("backup", backup));

KL_DEFINE_RECORD(ApiConfigFile, "ApiConfigFile",
    KL_FIELD("path", path),
    KL_FIELD("content", content).with_default());

KL_DEFINE_RECORD(ApiKeyFileExample, "ApiKeyFileExample",
    KL_FIELD("name", name),
    KL_FIELD("content", content).with_default());

// The member is `template_` because `template` is a C++ keyword; the document key has no
// underscore.
KL_DEFINE_RECORD(ApiKeyFile, "ApiKeyFile",
    KL_FIELD("name", name),
    KL_FIELD("description", description).with_default(),
    KL_FIELD("container_path", container_path),
    KL_FIELD("mode", mode),
    KL_FIELD("template", template_),
    KL_FIELD("examples", examples).with_default());

KL_DEFINE_RECORD(ApiAssetCheck, "ApiAssetCheck",
    KL_FIELD("type", type).with_default(),
    KL_FIELD("name", name),
    KL_FIELD("label", label));

// `default_` is optional so that an empty default can be told from none.
KL_DEFINE_RECORD(ApiAssetExport, "ApiAssetExport",
    KL_FIELD("from", from).with_default(),
    KL_FIELD("to", to).with_default(),
    KL_FIELD("secret", secret).with_default(),
    KL_FIELD("default", default_));

KL_DEFINE_RECORD(ApiAssetAlternative, "ApiAssetAlternative",
    KL_FIELD("slug", slug).with_default(),
    KL_FIELD("check", check),
    KL_FIELD("exports", exports).with_default());

// `check` and `exports` stand both here and in each alternative, but an alternative cannot hold
// further alternatives.
KL_DEFINE_RECORD(ApiAssetDep, "ApiAssetDep",
    KL_FIELD("slug", slug).with_default(),
    KL_FIELD("optional", optional).with_default(),
    KL_FIELD("alternatives", alternatives).with_default(),
    KL_FIELD("check", check),
    KL_FIELD("exports", exports).with_default());

// The plain lists hold names and the `_full` lists hold records under separate keys; nothing here
// keeps them in step.
KL_DEFINE_RECORD(ApiDependencies, "ApiDependencies",
    KL_FIELD("assets", assets).with_default(),
    KL_FIELD("applications", applications).with_default(),
    KL_FIELD("assets_full", assets_full).with_default(),
    KL_FIELD("applications_full", applications_full).with_default());

// The 16 comes from the struct's initialiser, and the number is read by the Usize codec above.
KL_DEFINE_RECORD(ApiGenerateSpec, "ApiGenerateSpec",
    KL_FIELD("length", length).with_default());

// `generate` goes through the lenient codec above, while `generate_options` is read by the
// ApiGenerateSpec table itself. An input's `type` starts as "string" in the struct.
KL_DEFINE_RECORD(ApiInputSpec, "ApiInputSpec",
    KL_FIELD("name", name),
    KL_FIELD("type", type).with_default(),
    KL_FIELD("description", description).with_default(),
    KL_FIELD("default", default_),
    KL_FIELD("secret", secret).with_default(),
    KL_FIELD("validation", validation),
    KL_FIELD("generate", generate).with_default(),
    KL_FIELD("generate_options", generate_options),
    KL_FIELD("depends_on", depends_on));

KL_DEFINE_RECORD(ApiInputs, "ApiInputs",
    KL_FIELD("required", required).with_default(),
    KL_FIELD("optional", optional).with_default(),
    KL_FIELD("advanced", advanced).with_default());

// `identity` is the one field marked omit_if_absent; the other optional sections are not.
// `components` is an optional list, so a missing list and an empty one remain distinct.
// `restart_policy` starts as "unless-stopped" in the struct, and `image` passes through the
// ImageRef codec.
KL_DEFINE_RECORD(ApiTemplate, "ApiTemplate",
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

// None of the three keys is marked with_default, since a 300 reply without its version list would
// leave nothing to choose from.
KL_DEFINE_RECORD(MultipleVersionsResponse, "MultipleVersionsResponse",
    KL_FIELD("error", error),
    KL_FIELD("message", message),
    KL_FIELD("available_versions", available_versions));

KL_DEFINE_RECORD(ApiErrorEnvelope, "ApiErrorEnvelope",
    KL_FIELD("error", error),
    KL_FIELD("message", message));

}  // namespace kl::api
