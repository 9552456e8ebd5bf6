#pragma once
// `env set|unset|show`: the secrets kept per instance.

#include <optional>
#include <string>
#include <variant>

#include "cli/command.hpp"

namespace kl::cli {

// env
struct EnvSetArgs {
    std::string instance_uid;
    std::string key;
    std::optional<std::string> value;
    bool from_stdin = false;
    bool json = false;
    bool operator==(const EnvSetArgs&) const = default;
};
struct EnvUnsetArgs {
    std::string instance_uid;
    std::string key;
    bool json = false;
    bool operator==(const EnvUnsetArgs&) const = default;
};
struct EnvShowArgs {
    std::string instance_uid;
    bool reveal = false;
    bool json = false;
    bool operator==(const EnvShowArgs&) const = default;
};
using EnvCommand = std::variant<EnvSetArgs, EnvUnsetArgs, EnvShowArgs>;
struct Env {
    EnvCommand command;
    bool operator==(const Env&) const = default;
};

namespace env {

void define(argparse::Command& cmd);
void define_set(argparse::Command& cmd);
void define_unset(argparse::Command& cmd);
void define_show(argparse::Command& cmd);

}  // namespace env

}  // namespace kl::cli
