#include "api/server_manifest.hpp"

namespace kl::api {

namespace {

// The envelope as one record per payload key: `success` first, so a reply
// without it is refused before its payload is looked at.
struct ImplantReply {
    bool success = false;
    ImplantInfo implant;
};
KL_RECORD(ImplantReply, "ApiResponse",
    KL_FIELD("success", success),
    KL_FIELD("implant", implant));

struct ManifestReply {
    bool success = false;
    Manifest manifest;
};
KL_RECORD(ManifestReply, "ApiResponse",
    KL_FIELD("success", success),
    KL_FIELD("manifest", manifest));

// The envelope is an object only (no array form).
template <class R>
R read_envelope(std::string_view text) {
    records::EventStream stream = records::load_json_events(text, records::Dialect::json_buffered);
    records::Reader probe(stream);
    try {
        const records::Event& first = probe.peek();
        if (first.kind != records::EventKind::map_start) probe.fail_invalid_type(first, "struct ApiResponse");
    } catch (const records::ReadError& e) {
        records::raise_read_error(probe, e);
    }
    return records::read_stream<R>(stream);
}

}  // namespace

ApiResponse<ImplantInfo> read_implant_reply(std::string_view text) {
    auto r = read_envelope<ImplantReply>(text);
    return {r.success, std::move(r.implant)};
}

ApiResponse<Manifest> read_manifest_reply(std::string_view text) {
    auto r = read_envelope<ManifestReply>(text);
    return {r.success, std::move(r.manifest)};
}

}  // namespace kl::api
