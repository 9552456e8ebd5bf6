#include "cli/capabilities.hpp"

#include <nlohmann/json.hpp>

#include "core/fault.hpp"
#include "core/version.hpp"
#include "output/envelope.hpp"
#include "output/format.hpp"
#include "output/print.hpp"

namespace kl::cli {

using json = nlohmann::ordered_json;

json capabilities_data() {
    // The visible top-level commands, alphabetical; a constant table, not
    // read from the command-line definition (the hidden `v3` stays out).
    static const char* const kCommands[] = {
        "actions",  "adopt",    "apikey", "apply",          "ask",   "certs",   "check",     "commands",
        "config",   "daemon",   "debug",  "deploy",         "doctor-traefik", "drift", "env", "gc",
        "init",     "list",     "manifests", "recovery",    "replace", "run",   "self-update", "snapshot",
        "status",   "template", "templates", "undeploy",    "update",  "upgrade", "validate",  "verify",
    };
    static const char* const kFeatures[] = {
        "capabilities",  "envelope.v2",     "wizard.plan.v1", "wizard.plan.v2", "adopt.envelope.v1",
        "adopt.dry_run", "upgrade.dry_run", "template.v3",    "replace.parada_e_substituicao.v1",
    };
    json data = json::object();
    data["envelope_schema_version"] = "2.0";
    data["commands"] = kCommands;
    data["features"] = kFeatures;
    data["storage_drivers"] = {"volume", "bind", "tmpfs", "config_file"};
    data["output_formats"] = json::array();
    for (const auto& v : kl::output::kOutputFormatValues) data["output_formats"].push_back(std::string(v.name));
    data["min_client_version"] = "1.3.47";  // fixed; not derived from the client's own version
    data["wizard_engine_version"] = std::string(kl::kVersion);  // the wizard ships with the client
    return data;
}

void print_capabilities() {
    auto envelope = kl::output::Envelope::success("capabilities", capabilities_data());
    try {
        std::lock_guard lock(kl::output::stdout_mutex());
        std::string line = envelope.to_json();
        line += '\n';
        kl::output::write_stdout(line);
    } catch (const kl::Error& e) {
        kl::write_stderr("failed to emit capabilities: failed to print envelope: " + e.message() + "\n");
    }
}

}  // namespace kl::cli
