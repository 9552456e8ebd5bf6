#pragma once
// The work of the deploy's build_context phase: the context, the `self`
// values, `first_deploy`, the secrets, the placeholder list kept in the
// record, the run's redactions and the conditional environment. The
// pipeline reports the phase around it; whatever this throws fails it.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/context/deploy_context.hpp"
#include "output/format.hpp"

namespace kl::manifest {
class RunRecord;
}  // namespace kl::manifest

namespace kl::deploy {

class PhaseReporter;

struct BuildContextRun {
    ContextArgs args;
    // The instance secret store; only an applying run writes to it.
    std::filesystem::path secrets_root;
    bool apply = false;
    // The run's record, holding one; null in a plan.
    manifest::RunRecord* record = nullptr;
    PhaseReporter* reporter = nullptr;  // null in a nested run
    kl::output::DeployOutputFormat format = kl::output::DeployOutputFormat::human;
    HostSources host;
    // Where human-mode warnings go (the run's stderr).
    std::function<void(std::string_view)> write_stderr;
};

// Throws kl::Error: the context's own failure, "failed to resolve secret
// `<name>`", "persisting placeholder_secrets in the deploy-record" or
// "failed to evaluate conditional_env" over its cause.
DeployContext run_build_context(const playbook::v3::TemplateV3& tpl, const BuildContextRun& run);

// Appends values to the run's redaction list (each once) and hands the
// whole list to the reporter, when there is one.
void add_redactions(DeployContext& ctx, PhaseReporter* reporter, const std::vector<std::string>& values);

}  // namespace kl::deploy
