#include "cli/dispatch.hpp"

#include <system_error>

#include "cli/commands.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"

namespace kl::cli {

DeployOutputFormat effective_deploy_format(DeployOutputFormat own, OutputFormat global) {
    if (own != DeployOutputFormat::human) return own;
    switch (global) {
        case OutputFormat::json: return DeployOutputFormat::json;
        case OutputFormat::yaml: return DeployOutputFormat::yaml;
        case OutputFormat::human: break;
    }
    return DeployOutputFormat::human;
}

std::filesystem::path resolve_self_binary(const std::optional<std::string>& path) {
    if (path) return *path;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty() && kl::is_valid_utf8(self.native())) return self;
    return "/opt/kestrolane/kestrolane";
}

namespace {

// One arm per variant of Commands, in declaration order. The global output
// reaches only the commands that take it; commands with their own `output`
// already hold the global value (the parser shares it).
struct Router {
    OutputFormat output;

    int operator()(Init& a) { return run_init(std::move(a), output); }
    int operator()(Apply&) { return run_apply(); }
    int operator()(DeployArgs& a) {
        a.output_format = effective_deploy_format(a.output_format, output);
        return run_deploy(std::move(a));
    }
    int operator()(AdoptArgs& a) { return run_adopt(std::move(a)); }
    int operator()(UndeployArgs& a) { return run_undeploy(std::move(a)); }
    int operator()(ReplaceArgs& a) { return run_replace(std::move(a), output); }
    int operator()(ComandosArgs& a) {
        if (auto* list = std::get_if<commands::ListArgs>(&a.command)) return run_commands_list(std::move(*list), output);
        return run_commands_run(std::move(std::get<RunArgs>(a.command)), output);
    }
    int operator()(CertsArgs&) { return run_certs_sync(output); }
    int operator()(DriftArgs& a) { return run_drift(std::move(a)); }
    int operator()(GcArgs& a) { return run_gc(std::move(a)); }
    int operator()(Ask& a) { return run_ask(std::move(a), output); }
    int operator()(Manifests& a) { return run_manifests(std::move(a.command)); }
    int operator()(List& a) {
        if (!a.command) return run_list_deployments(output);
        if (auto* v = std::get_if<list::Versions>(&*a.command)) return run_list_versions(std::move(*v), output);
        return run_list_templates(std::move(std::get<list::Templates>(*a.command)), output);
    }
    int operator()(Update& a) { return run_update(std::move(a), output); }
    int operator()(Status&) { return run_status(output); }
    int operator()(Snapshot& a) { return run_snapshot(a.all); }
    int operator()(Upgrade& a) { return run_upgrade(std::move(a), output); }
    int operator()(Check&) { return run_check(); }
    int operator()(Verify& a) {
        if (a.all) return run_verify_all(a.fix, a.verbose, output);
        if (!a.target) throw kl::Error("Please specify a target or use --all");
        return run_verify_target(std::move(*a.target), output, a.fix, a.verbose);
    }
    int operator()(Recovery& a) { return run_recovery(std::move(a.command), output); }
    int operator()(Actions& a) { return run_actions_list(std::move(std::get<actions::List>(a.command)), output); }
    int operator()(Run& a) { return run_action_command(std::move(a), output); }
    int operator()(Daemon& a) { return run_daemon(std::move(a)); }
    int operator()(Debug& a) { return run_debug_test(std::get<debug::Test>(a.command).json); }
    int operator()(ValidateArgs& a) { return run_validate(std::move(a)); }
    int operator()(SelfUpdate& a) {
        std::string channel = a.rc ? "rc" : a.channel;
        return run_self_update(resolve_self_binary(a.path), std::move(a.url), std::move(channel), a.force, a.check,
                               a.json);
    }
    int operator()(DoctorTraefik& a) { return run_doctor_traefik(std::move(a)); }
    int operator()(ConfigArgs&) { return run_config_status(output); }
    int operator()(TemplateArgs& a) { return run_templates_new(std::move(std::get<TemplateNewArgs>(a.command))); }
    int operator()(Templates& a) { return run_templates(std::move(a.command)); }
    int operator()(Apikey& a) { return run_apikey(std::move(a.command)); }
    int operator()(Env& a) { return run_env(std::move(a.command), output); }
    int operator()(V3& a) {
        if (auto* d = std::get_if<DeployArgs>(&a.command)) return (*this)(*d);
        return (*this)(std::get<ValidateArgs>(a.command));
    }
};

}  // namespace

int dispatch(Cli cli) { return std::visit(Router{cli.output}, cli.command); }

}  // namespace kl::cli
