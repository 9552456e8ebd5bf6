#pragma once
// `snapshot`: a compact JSON view of the containers for periodic collection.

#include <optional>
#include <string>

#include "cli/command.hpp"
#include "records/record_fwd.hpp"

namespace kl::cli {

struct Snapshot {
    bool all = false;
    bool operator==(const Snapshot&) const = default;
};

namespace snapshot {

// One container row of the snapshot.
struct SnapshotEntry {
    std::string name;
    std::string category;
    std::optional<std::string> species;
    std::optional<std::string> kingdom;
    std::string status;
    std::string health;
    std::string image;
};
KL_DECLARE_RECORD(SnapshotEntry);

void define(argparse::Command& cmd);

// Always one compact JSON envelope line, whatever the output format.
Answer run(Context& ctx, const Snapshot& args);

}  // namespace snapshot

}  // namespace kl::cli
