#pragma once
// `Commands`, the one value the dispatcher receives: the argument record of
// the chosen command. Each record is declared by its command's own file.

#include <cstddef>
#include <variant>

#include "cli/commands/actions_cmd.hpp"
#include "cli/commands/adopt.hpp"
#include "cli/commands/apikey.hpp"
#include "cli/commands/apply.hpp"
#include "cli/commands/ask.hpp"
#include "cli/commands/certs.hpp"
#include "cli/commands/check.hpp"
#include "cli/commands/operator_commands.hpp"
#include "cli/commands/config.hpp"
#include "cli/commands/daemon.hpp"
#include "cli/commands/debug.hpp"
#include "cli/commands/deploy.hpp"
#include "cli/commands/doctor.hpp"
#include "cli/commands/drift.hpp"
#include "cli/commands/env.hpp"
#include "cli/commands/gc.hpp"
#include "cli/commands/init.hpp"
#include "cli/commands/list.hpp"
#include "cli/commands/manifests.hpp"
#include "cli/commands/recovery.hpp"
#include "cli/commands/replace.hpp"
#include "cli/commands/run.hpp"
#include "cli/commands/self_update.hpp"
#include "cli/commands/snapshot.hpp"
#include "cli/commands/status.hpp"
#include "cli/commands/template.hpp"
#include "cli/commands/templates.hpp"
#include "cli/commands/undeploy.hpp"
#include "cli/commands/update.hpp"
#include "cli/commands/upgrade.hpp"
#include "cli/commands/v3.hpp"
#include "cli/commands/validate.hpp"
#include "cli/commands/verify.hpp"

namespace kl::cli {

// The 33 top-level commands, in declaration order (the dispatcher's order).
using CommandAlternatives =
    std::variant<Init, Apply, DeployArgs, AdoptArgs, UndeployArgs, ReplaceArgs, ComandosArgs, CertsArgs, DriftArgs,
                 GcArgs, Ask, Manifests, List, Update, Status, Snapshot, Upgrade, Check, Verify, Recovery, Actions,
                 Run, Daemon, Debug, ValidateArgs, SelfUpdate, DoctorTraefik, ConfigArgs, TemplateArgs, Templates,
                 Apikey, Env, V3>;

// The variant of the 33 records, used as one (std::get_if, std::visit,
// std::in_place_type ...), whose copies, moves and destruction are compiled
// once, in cli/dispatch.cpp. Instantiated for 33 records they cost a unit
// about ten seconds, paid again by every unit that passed a `Commands` along.
class Commands : public CommandAlternatives {
public:
    using CommandAlternatives::CommandAlternatives;
    Commands();
    Commands(const Commands& other);
    Commands(Commands&& other) noexcept;
    Commands& operator=(const Commands& other);
    Commands& operator=(Commands&& other) noexcept;
    ~Commands();
};

}  // namespace kl::cli

// The standard's variant helpers see `Commands` as the variant it is.
template <>
struct std::variant_size<kl::cli::Commands> : std::variant_size<kl::cli::CommandAlternatives> {};
template <std::size_t I>
struct std::variant_alternative<I, kl::cli::Commands> : std::variant_alternative<I, kl::cli::CommandAlternatives> {};
