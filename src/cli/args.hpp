#pragma once
// `Commands`, the one value the dispatcher receives: the argument record of
// the chosen command. Each record is declared by its command's own file.

#include <variant>

#include "cli/commands/adopt.hpp"
#include "cli/commands/apikey.hpp"
#include "cli/commands/certs.hpp"
#include "cli/commands/comandos.hpp"
#include "cli/commands/deploy.hpp"
#include "cli/commands/drift.hpp"
#include "cli/commands/env.hpp"
#include "cli/commands/gc.hpp"
#include "cli/commands/replace.hpp"
#include "cli/commands/self_update.hpp"
#include "cli/commands/template.hpp"
#include "cli/commands/templates.hpp"
#include "cli/commands/undeploy.hpp"
#include "cli/commands/v3.hpp"
#include "cli/commands/validate.hpp"
#include "cli/v2/actions_cmd.hpp"
#include "cli/v2/apply.hpp"
#include "cli/v2/ask.hpp"
#include "cli/v2/check.hpp"
#include "cli/v2/config.hpp"
#include "cli/v2/daemon.hpp"
#include "cli/v2/debug.hpp"
#include "cli/v2/doctor.hpp"
#include "cli/v2/init.hpp"
#include "cli/v2/list.hpp"
#include "cli/v2/manifests.hpp"
#include "cli/v2/recovery.hpp"
#include "cli/v2/run.hpp"
#include "cli/v2/snapshot.hpp"
#include "cli/v2/status.hpp"
#include "cli/v2/update.hpp"
#include "cli/v2/upgrade.hpp"
#include "cli/v2/verify.hpp"

namespace kl::cli {

// The 33 top-level commands, in declaration order (the dispatcher's order).
using Commands = std::variant<Init, Apply, DeployArgs, AdoptArgs, UndeployArgs, ReplaceArgs,
                              ComandosArgs, CertsArgs, DriftArgs, GcArgs, Ask, Manifests, List,
                              Update, Status, Snapshot, Upgrade, Check, Verify, Recovery, Actions,
                              Run, Daemon, Debug, ValidateArgs, SelfUpdate, DoctorTraefik, ConfigArgs,
                              TemplateArgs, Templates, Apikey, Env, V3>;

}  // namespace kl::cli
