#pragma once
// `env set|unset|show`: the secrets kept per instance.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/command.hpp"
#include "records/record_fwd.hpp"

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

// The machine payloads (envelope commands "env.show", "env.set",
// "env.unset"); members in output order.
struct EnvSecretEntry {
    std::string key;
    bool stored = false;
    std::optional<std::string> value;  // null when not stored
    bool masked = false;
    bool placeholder = false;
    bool marked_placeholder = false;
};
struct EnvShowData {
    std::string instance_uid;
    bool record_found = false;
    std::optional<std::string> species;
    bool revealed = false;
    std::vector<std::string> placeholders;
    std::vector<EnvSecretEntry> secrets;
    std::vector<std::string> warnings;
};
struct EnvSetData {
    std::string instance_uid;
    std::string key;
    std::string path;
    std::string value_source;  // "argument" or "stdin"
    bool record_found = false;
    std::optional<std::string> species;
    std::optional<bool> declared;  // null when no template was consulted
    bool placeholder_cleared = false;
    bool applied_to_container = false;
    std::optional<std::string> redeploy_command;
    std::vector<std::string> warnings;
};
struct EnvUnsetData {
    std::string instance_uid;
    std::string key;
    std::string path;
    bool removed = false;
    bool placeholder_cleared = false;
    std::optional<std::string> species;
    std::string next_deploy;
    std::optional<std::string> redeploy_command;
    std::vector<std::string> warnings;
};
KL_DECLARE_RECORD(EnvSecretEntry);
KL_DECLARE_RECORD(EnvShowData);
KL_DECLARE_RECORD(EnvSetData);
KL_DECLARE_RECORD(EnvUnsetData);

namespace env {

// Each prints its own answer: human text (warnings on stderr) or one
// envelope, `--json` choosing JSON whatever the global format. In a machine
// format a failure prints its error envelope before it is passed on.
Answer run_set(Context& ctx, const EnvSetArgs& args);
Answer run_unset(Context& ctx, const EnvUnsetArgs& args);
Answer run_show(Context& ctx, const EnvShowArgs& args);

void define(argparse::Command& cmd);
void define_set(argparse::Command& cmd);
void define_unset(argparse::Command& cmd);
void define_show(argparse::Command& cmd);

}  // namespace env

}  // namespace kl::cli
