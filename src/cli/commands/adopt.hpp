#pragma once
// `adopt`: takes a running container under management without recreating it.

#include <optional>
#include <string>

#include "cli/command.hpp"
#include "cli/values.hpp"

namespace kl::cli {

struct AdoptArgs {
    std::string container;
    std::string class_;  // the argument id is `class`
    std::string species;
    std::optional<std::string> uid;
    bool accept_template_defaults = false;
    bool override_local = false;
    bool dry_run = false;
    bool yes = false;
    OutputFormat output = OutputFormat::human;
    bool json = false;
    bool admin_password_stdin = false;
    bool allow_unverified_credential = false;
    TemplateLoadSource source = TemplateLoadSource::local;
    TemplateChannel channel = TemplateChannel::stable;
    bool offline = false;
    bool operator==(const AdoptArgs&) const = default;
};

namespace adopt {
void define(argparse::Command& cmd);
Answer run(Context& ctx, const AdoptArgs& args);

// How the human report shows a variable's value: "***" for a secret-like
// variable, a value holding a URL with a password, or one of at most 8
// characters; else its first three characters, "…" and its last three.
std::string shown_env_value(const std::string& key, const std::string& value, const std::string& species);
}  // namespace adopt

}  // namespace kl::cli
