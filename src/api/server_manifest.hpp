#pragma once
// Payloads of server-driven operation: the implant offered for one system
// and the server manifest, each inside the reply envelope
// {"success": bool, "<payload key>": ...}.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "playbook/v1_playbook.hpp"
#include "records/record.hpp"

namespace kl::api {

struct ImplantInfo {
    std::string os;
    std::string arch;
    std::string filename;
    std::string checksum;
    std::uint64_t size = 0;
    bool available = false;
};
KL_RECORD(ImplantInfo, "ImplantInfo",
    KL_FIELD("os", os),
    KL_FIELD("arch", arch),
    KL_FIELD("filename", filename),
    KL_FIELD("checksum", checksum),
    KL_FIELD("size", size),
    KL_FIELD("available", available));

struct AssetConfig {
    std::string type;
    std::string role;
    std::string group;
};
KL_RECORD(AssetConfig, "AssetConfig",
    KL_FIELD("type", type),
    KL_FIELD("role", role),
    KL_FIELD("group", group));

struct Manifest {
    std::string server_id;
    std::string name;
    std::string environment;
    std::vector<AssetConfig> assets;
};
KL_RECORD(Manifest, "Manifest",
    KL_FIELD("server_id", server_id),
    KL_FIELD("name", name),
    KL_FIELD("environment", environment),
    KL_FIELD("assets", assets));

// An envelope reply with its payload. The callers use the payload; `success`
// must be present and boolean.
template <class T>
struct ApiResponse {
    bool success = false;
    T payload;
};

// Read the implant and manifest replies (GET .../implant/{os}/{arch} and
// GET .../manifest). Throw kl::Error with the reader's message, which carries
// a line and column of the reply text.
ApiResponse<ImplantInfo> read_implant_reply(std::string_view text);
ApiResponse<Manifest> read_manifest_reply(std::string_view text);
// The reply of GET .../playbooks/{asset}: its one member `playbook` (any
// other member is ignored; a second `playbook` is refused).
ApiResponse<playbook::v1::Playbook> read_playbook_reply(std::string_view text);

}  // namespace kl::api
