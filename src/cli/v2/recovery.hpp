/*
 * Holds the parsed form of the recovery command: Recovery wraps a variant with one record per
 * subcommand, and the defaulted comparisons let two parsed commands be compared whole.
 */
#pragma once
// `recovery list|restore|snapshot`: instances recovered from their saved manifests.

#include <optional>
#include <string>
#include <variant>

#include "cli/command.hpp"

namespace kl::cli {

// recovery
namespace recovery {
// Has no arguments; as the variant's first alternative it is also what a default-built
// RecoveryCommand holds.
struct List {
    bool operator==(const List&) const = default;
};
struct Restore {
    std::string instance;
    bool operator==(const Restore&) const = default;
};
struct Snapshot {
    std::optional<std::string> instance;
    bool all = false;
    bool operator==(const Snapshot&) const = default;
};
}  // namespace recovery
using RecoveryCommand = std::variant<recovery::List, recovery::Restore, recovery::Snapshot>;
struct Recovery {
    RecoveryCommand command;
    bool operator==(const Recovery&) const = default;
};

namespace recovery {
void define(argparse::Command& cmd);
}  // namespace recovery

}  // namespace kl::cli
