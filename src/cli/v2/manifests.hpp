#pragma once
// `manifests list|show|delete`: the saved local manifests, human text only.

#include <functional>
#include <iosfwd>
#include <string>

namespace kl::cli::v2 {

struct ManifestsArgs {
    enum class Action { list, show, remove };
    Action action = Action::list;
    std::string id;      // show, delete
    bool force = false;  // delete: no confirmation
};

// Asks a yes/no question (default no); throws kl::Error when it cannot ask.
using ConfirmFn = std::function<bool(const std::string& question)>;
bool confirm_on_terminal(const std::string& question);

// Prints to `out`; returns 0, or throws kl::Error for the dispatcher.
int run_manifests(const ManifestsArgs& args, std::ostream& out, const ConfirmFn& confirm = confirm_on_terminal);

}  // namespace kl::cli::v2
