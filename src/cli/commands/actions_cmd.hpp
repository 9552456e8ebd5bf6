#pragma once
// `actions list`: the playbook actions available for a deployed target.

#include <string>
#include <variant>

#include "cli/command.hpp"
#include "cli/values.hpp"

namespace kl::cli {

// actions
namespace actions {
struct List {
    std::string target;
    TemplateSource source = TemplateSource::remote;
    bool operator==(const List&) const = default;
};
}  // namespace actions
using ActionsCommand = std::variant<actions::List>;
struct Actions {
    ActionsCommand command;
    bool operator==(const Actions&) const = default;
};

namespace actions {
void define(argparse::Command& cmd);

// The manual actions of the target's template, or, when they cannot be
// resolved, the "actions" failure envelope in the machine formats before the
// error.
Answer run_list(Context& ctx, const List& args);
}  // namespace actions

}  // namespace kl::cli
