// The adoption record's field tables. An `env` entry has three written forms
// (a bare string, an array, an object); the object form is its own record
// and the entry's reader tries the forms in turn.

#include "manifest/adoption_record.hpp"

#include "core/error.hpp"
#include "records/record.hpp"

namespace kl::manifest {

namespace {

struct OverrideEnvObject {
    std::string key;
    std::optional<std::string> value;
};

KL_RECORD(OverrideEnvObject, "OverrideEnv",
    KL_FIELD("key", key),
    KL_FIELD("value", value));

}  // namespace

}  // namespace kl::manifest

namespace kl::records {

template <>
struct Codec<kl::manifest::OverrideEnv> {
    static void read(Reader& r, kl::manifest::OverrideEnv& out) {
        EventStream node = r.buffer_node();
        std::string bare;
        if (try_read(node, bare)) {
            out = {std::move(bare), std::nullopt};
            return;
        }
        kl::manifest::OverrideEnvObject object;
        if (try_read(node, object)) {
            out = {std::move(object.key), std::move(object.value)};
            return;
        }
        throw ReadError("data did not match any variant of untagged enum OverrideEnvRepr");
    }
    static void write(const kl::manifest::OverrideEnv& v, YamlValue& out) {
        Codec<kl::manifest::OverrideEnvObject>::write({v.key, v.value}, out);
    }
    static bool empty(const kl::manifest::OverrideEnv&) { return false; }
};

}  // namespace kl::records

namespace kl::manifest {

KL_RECORD(OverrideMount, "OverrideMount",
    KL_FIELD("target", target),
    KL_FIELD("source", source));

KL_RECORD(Overrides, "Overrides",
    KL_FIELD("volumes", volumes).with_default(),
    KL_FIELD("env", env).with_default(),
    KL_FIELD("networks", networks).with_default(),
    KL_FIELD("image_repo", image_repo),
    KL_FIELD("image_tag", image_tag));

KL_RECORD(AdoptionRecord, "AdoptionRecord",
    KL_FIELD("uid", uid),
    KL_FIELD("container", container),
    KL_FIELD("class", class_),
    KL_FIELD("species", species),
    KL_FIELD("version", version),
    KL_FIELD("network", network),
    KL_FIELD("adopted_at", adopted_at),
    KL_FIELD("overrides", overrides).with_default());

AdoptionRecord adoption_record_from_json(std::string_view text) {
    return kl::records::read_json_buffered<AdoptionRecord>(text);
}

std::string adoption_record_to_json(const AdoptionRecord& record) {
    return kl::records::to_json(record, kl::records::JsonLayout::pretty);
}

}  // namespace kl::manifest
