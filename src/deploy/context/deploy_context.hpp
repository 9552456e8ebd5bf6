#pragma once
// The context every `${...}` reference of a deploy is evaluated against, and
// how a deploy builds it from the template and its arguments.
//
// The context is built once per run and then owned by the pipeline; later
// phases add to it (secrets, needs, instance networks, assets, the values a
// failure text must not show).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "eval/context.hpp"

namespace kl::playbook::v3 {
struct TemplateV3;
}

namespace kl::deploy {

// Where an input's value came from; it decides whether a derivation may
// replace it.
enum class InputSource { template_default, command_line, derived, cleared };

const char* input_source_name(InputSource source);

struct DeployContext {
    eval::EvalContext eval;
    // Beside every input the build met, a value or not (a cleared input has
    // none).
    std::map<std::string, InputSource, std::less<>> input_sources;
    // Secrets whose value in this run is the placeholder, in name order.
    std::vector<std::string> placeholder_secrets;
    // The runtime's conditional environment, for the preflight and the specs.
    std::map<std::string, std::string> conditional_env;
    // The run's redaction list: values no failure text, frame or envelope may
    // show. The context phase puts the secrets here; later phases append.
    std::vector<std::string> redactions;
};

// What the run knows before the context exists.
struct ContextArgs {
    std::string instance_uid;
    // KEY=VALUE pairs in command-line order (the effective inputs).
    std::vector<std::pair<std::string, std::string>> inputs;
};

// The host facts the build reads besides the process environment; tests
// replace them.
struct HostSources {
    std::vector<std::filesystem::path> machine_id_files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
    std::function<kl::time::Timestamp()> clock = [] { return kl::time::now(); };
};

// Builds the context: template defaults, then `inputs`, then the derived
// inputs in dependency order, and the instance, system, self and env values.
// Throws kl::Error "invalid derive graph in template `<slug>`: ..." or
// "missing required input(s): ... — pass with --input KEY=VALUE or declare a
// default in config.required".
DeployContext build_deploy_context(const playbook::v3::TemplateV3& tpl, const ContextArgs& args,
                                   const HostSources& host = {});

}  // namespace kl::deploy
