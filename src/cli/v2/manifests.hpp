#pragma once
// `manifests list|show|delete`: the saved local manifests, human text only.

#include <functional>
#include <iosfwd>
#include <string>

#include "cli/args.hpp"

namespace kl::cli::v2 {

// Asks a yes/no question (default no); throws kl::Error when it cannot ask.
using ConfirmFn = std::function<bool(const std::string& question)>;
bool confirm_on_terminal(const std::string& question);

// Prints to `out`; returns 0, or throws kl::Error for the dispatcher.
int run_manifests(const ManifestsCommand& command, std::ostream& out,
                  const ConfirmFn& confirm = confirm_on_terminal);

}  // namespace kl::cli::v2
