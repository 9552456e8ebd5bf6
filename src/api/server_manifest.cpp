/*
 * Parses each server reply into a private record whose table names that reply's payload key, then
 * moves the payload into the common ApiResponse shape. A reply with another payload key needs its
 * own record and reader function.
 */
#include "api/server_manifest.hpp"

#include "api/envelope.hpp"

namespace kl::api {

namespace {

// The envelope as one record per payload key.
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

struct PlaybookReply {
    bool success = false;
    playbook::v1::Playbook playbook;
};
KL_RECORD(PlaybookReply, "ApiResponse",
    KL_FIELD("success", success),
    KL_FIELD("playbook", playbook));

}  // namespace

ApiResponse<ImplantInfo> read_implant_reply(std::string_view text) {
    auto r = read_api_response<ImplantReply>(text);
    // `success` is handed on untested, so a false value does not throw here. The payload is moved
    // because `r` ends with this function.
    return {r.success, std::move(r.implant)};
}

ApiResponse<Manifest> read_manifest_reply(std::string_view text) {
    auto r = read_api_response<ManifestReply>(text);
    return {r.success, std::move(r.manifest)};
}

ApiResponse<playbook::v1::Playbook> read_playbook_reply(std::string_view text) {
    auto r = read_api_response<PlaybookReply>(text);
    return {r.success, std::move(r.playbook)};
}

}  // namespace kl::api
