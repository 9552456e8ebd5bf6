#pragma once
// The entry of every command the dispatcher routes to. Each takes its
// argument record by value (and the global output format where that
// reaches the command), prints its own output, and returns the exit status
// of a successful run; failures are thrown as kl::Error. Commands that end
// the process with a status of their own (drift 3, validate 0/1/2, certs
// sync 1, ...) return that status instead of exiting.

#include <filesystem>
#include <optional>
#include <string>

#include "cli/args.hpp"

namespace kl::cli {

int run_init(Init args, OutputFormat output);
int run_apply();
// `args.output_format` is already the effective format of the run.
int run_deploy(DeployArgs args);
int run_adopt(AdoptArgs args);
int run_undeploy(UndeployArgs args);
int run_replace(ReplaceArgs args, OutputFormat output);
int run_commands_list(commands::ListArgs args, OutputFormat output);
int run_commands_run(RunArgs args, OutputFormat output);
int run_certs_sync(OutputFormat output);
int run_drift(DriftArgs args);
int run_gc(GcArgs args);
int run_ask(Ask args, OutputFormat output);
int run_manifests(ManifestsCommand command);
int run_list_deployments(OutputFormat output);
int run_list_versions(list::Versions args, OutputFormat output);
int run_list_templates(list::Templates args, OutputFormat output);
int run_update(Update args, OutputFormat output);
int run_status(OutputFormat output);
int run_snapshot(bool all);
int run_upgrade(Upgrade args, OutputFormat output);
int run_check();
// verify with one target (the single-target report or envelope).
int run_verify_target(std::string target, OutputFormat output, bool fix, bool verbose);
// verify --all.
int run_verify_all(bool fix, bool verbose, OutputFormat output);
int run_recovery(RecoveryCommand command, OutputFormat output);
int run_actions_list(actions::List args, OutputFormat output);
int run_action_command(Run args, OutputFormat output);
int run_daemon(Daemon args);
int run_debug_test(bool json);
int run_validate(ValidateArgs args);
// `channel` is "rc" when --rc was given, else the --channel text.
int run_self_update(std::filesystem::path install_path, std::optional<std::string> url, std::string channel,
                    bool force, bool check, bool json);
int run_doctor_traefik(DoctorTraefik args);
int run_config_status(OutputFormat output);
int run_templates_new(TemplateNewArgs args);
int run_templates(TemplatesCommand command);
int run_apikey(ApikeyCommand command);
int run_env(EnvCommand command, OutputFormat output);

// Where self-update installs: the given path, else the running executable,
// else /opt/kestrolane/kestrolane.
std::filesystem::path resolve_self_binary(const std::optional<std::string>& path);

}  // namespace kl::cli
