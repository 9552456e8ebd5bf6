// Bodies of the commands whose subsystems are not in this build yet. Each
// work item that builds a command replaces its body here with a call into
// the command's own module.

#include "cli/commands.hpp"
#include "core/error.hpp"

namespace kl::cli {
namespace {
// Throws rather than returning a status, so an error that reaches the process entry is reported on
// stderr and ends the run with status 1. The attribute promises that control does not come back,
// which lets the int functions below go without a return statement. A call with "gc" gives the
// text "`gc` is not available in this build yet".
[[noreturn]] void not_built(const char* command) {
    throw kl::Error(std::string("`") + command + "` is not available in this build yet");
}
}  // namespace

// The parameters below stay unnamed because no body reads them. The string is the command as an
// operator types it, not the function's name, since it lands in the error text.
int run_apply() { not_built("apply"); }
int run_deploy(DeployArgs) { not_built("deploy"); }
int run_adopt(AdoptArgs) { not_built("adopt"); }
int run_undeploy(UndeployArgs) { not_built("undeploy"); }
int run_replace(ReplaceArgs, OutputFormat) { not_built("replace"); }
int run_commands_list(commands::ListArgs, OutputFormat) { not_built("commands list"); }
int run_commands_run(RunArgs, OutputFormat) { not_built("commands run"); }
int run_certs_sync(OutputFormat) { not_built("certs sync"); }
int run_drift(DriftArgs) { not_built("drift"); }
int run_gc(GcArgs) { not_built("gc"); }
int run_ask(Ask, OutputFormat) { not_built("ask"); }
int run_list_versions(list::Versions, OutputFormat) { not_built("list versions"); }
int run_list_templates(list::Templates, OutputFormat) { not_built("list templates"); }
int run_update(Update, OutputFormat) { not_built("update"); }
int run_status(OutputFormat) { not_built("status"); }
int run_snapshot(bool) { not_built("snapshot"); }
int run_upgrade(Upgrade, OutputFormat) { not_built("upgrade"); }
// The two verify forms pass different strings, so the error tells "verify" from "verify --all".
int run_verify_target(std::string, OutputFormat, bool, bool) { not_built("verify"); }
int run_verify_all(bool, bool, OutputFormat) { not_built("verify --all"); }
int run_recovery(RecoveryCommand, OutputFormat) { not_built("recovery"); }
int run_actions_list(actions::List, OutputFormat) { not_built("actions list"); }
int run_action_command(Run, OutputFormat) { not_built("run"); }
int run_daemon(Daemon) { not_built("daemon"); }
int run_debug_test(bool) { not_built("debug test"); }
int run_validate(ValidateArgs) { not_built("validate"); }
int run_templates_new(TemplateNewArgs) { not_built("template new"); }
int run_templates(TemplatesCommand) { not_built("templates"); }
int run_apikey(ApikeyCommand) { not_built("apikey"); }
int run_env(EnvCommand, OutputFormat) { not_built("env"); }

}  // namespace kl::cli
