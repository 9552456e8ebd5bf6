#pragma once
// The deploy that takes over a customer container's name runs as a child
// process of this program (`--output json deploy --apply ...`) under the
// cut's window; its exit status says whether the deploy succeeded and its
// last JSON line says what failed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "adopt/replace_records.hpp"

namespace kl::adopt {

// Each "KEY=VALUE" split at its first '='; texts without '=' are dropped,
// nothing is trimmed.
std::vector<std::pair<std::string, std::string>> split_inputs(const std::vector<std::string>& inputs);

struct DeploySucceeded {
    std::uint64_t seconds = 0;
};
struct DeployFailed {
    std::string output;  // stdout, then stderr, invalid UTF-8 replaced
    std::uint64_t seconds = 0;
};
struct DeployTimedOut {};
using DeployRun = std::variant<DeploySucceeded, DeployFailed, DeployTimedOut>;

struct DeployChild {
    std::filesystem::path executable;  // this program
    std::string species;
    std::string instance_uid;
    std::optional<std::filesystem::path> templates_dir;
    std::vector<std::pair<std::string, std::string>> inputs;
    std::uint64_t window_seconds = 0;
    // The instance's lock the caller holds: the child deploys under it
    // (handed down as its descriptor 3) instead of being refused by it.
    std::optional<int> lock_descriptor;
};

// The child's argv after the executable.
std::vector<std::string> deploy_child_arguments(const DeployChild& child);

// Runs the child, both pipes drained while it runs, killed when the window
// (whole seconds from just before its start) has passed. Throws "invocando
// o deploy" over the start error.
DeployRun run_deploy_child(const DeployChild& child);

// What the last JSON line of a failed child's output says failed; none
// without such a line or when it has no `data`.
std::optional<ReplaceFailure> summarize_deploy_output(const std::string& output);

}  // namespace kl::adopt
