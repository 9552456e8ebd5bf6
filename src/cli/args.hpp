#pragma once
// The typed argument records of every command, the value enums of the
// command line, and `Commands`, the one value the dispatcher receives.
// Plain data only: the argument tree that fills them lives in tree.cpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "output/format.hpp"

namespace kl::cli {

using kl::output::OutputFormat;

// ---------------------------------------------------------------- value enums

// Where deploy, adopt and validate read the species template (default local).
enum class TemplateLoadSource { local, remote };
// Where ask, list templates, actions list and run read templates (default remote).
enum class TemplateSource { remote, local };
// The release channel asked of the catalogue.
enum class TemplateChannel { stable, all };
// deploy's own --output-format: the global formats plus streaming frames.
enum class DeployOutputFormat { human, json, jsonl, yaml };
// templates list --source.
enum class CatalogSource { local, remote, both };

// One value of a command-line enum: the exact word typed and its help text.
template <class E>
struct EnumValue {
    E value;
    std::string_view name;
    std::string_view help;
};

// The vocabulary of each enum, in declaration order (the order offered in help).
template <class E>
std::span<const EnumValue<E>> enum_values();
template <> std::span<const EnumValue<OutputFormat>> enum_values<OutputFormat>();
template <> std::span<const EnumValue<TemplateLoadSource>> enum_values<TemplateLoadSource>();
template <> std::span<const EnumValue<TemplateSource>> enum_values<TemplateSource>();
template <> std::span<const EnumValue<TemplateChannel>> enum_values<TemplateChannel>();
template <> std::span<const EnumValue<DeployOutputFormat>> enum_values<DeployOutputFormat>();
template <> std::span<const EnumValue<CatalogSource>> enum_values<CatalogSource>();

// The word of an enum value as typed on the command line.
template <class E>
std::string_view to_string(E value) {
    for (const auto& v : enum_values<E>())
        if (v.value == value) return v.name;
    return {};
}

using KeyValue = std::pair<std::string, std::string>;

// ------------------------------------------------------------------- records

struct Init {
    std::string api_url;
    std::string api_key;
    std::optional<std::string> templates_dir;
    bool operator==(const Init&) const = default;
};

struct Apply {
    bool operator==(const Apply&) const = default;
};

struct DeployArgs {
    std::string species;
    std::string instance_uid;
    std::optional<std::string> profile;
    std::vector<KeyValue> input;
    std::optional<std::string> variant;
    TemplateLoadSource source = TemplateLoadSource::local;
    TemplateChannel channel = TemplateChannel::stable;
    std::optional<std::filesystem::path> templates_dir;
    bool dry_run = false;
    bool apply = false;
    bool offline = false;
    bool provision_missing_assets = false;
    bool recreate_adopted = false;
    bool allow_datadir_collision = false;
    bool allow_port_conflict = false;
    bool allow_missing_image = false;
    std::vector<KeyValue> need;
    DeployOutputFormat output_format = DeployOutputFormat::human;
    bool operator==(const DeployArgs&) const = default;
};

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

struct UndeployArgs {
    std::string instance_uid;
    bool dry_run = false;
    bool apply = false;
    bool purge_data = false;
    bool yes = false;
    bool force = false;
    std::optional<std::filesystem::path> templates_dir;
    OutputFormat output = OutputFormat::human;
    bool operator==(const UndeployArgs&) const = default;
};

// replace
struct PlanArgs {
    std::string species;
    std::string antigo;
    std::optional<std::filesystem::path> templates_dir;
    bool operator==(const PlanArgs&) const = default;
};
struct CutArgs {
    std::string species;
    std::string instance_uid;
    std::string antigo;
    std::string antigo_id;
    std::uint64_t janela = 0;
    std::string volume = "parar_e_adotar";
    std::vector<std::string> input;
    std::optional<std::filesystem::path> templates_dir;
    bool apply = false;
    bool operator==(const CutArgs&) const = default;
};
struct AlvoArgs {
    std::string instance_uid;
    bool apply = false;
    bool operator==(const AlvoArgs&) const = default;
};
struct FinalizeArgs {
    AlvoArgs alvo;
    bool yes = false;
    bool operator==(const FinalizeArgs&) const = default;
};
// Plan, Cut, Revert (AlvoArgs), Finalize.
using ReplaceCommand = std::variant<PlanArgs, CutArgs, AlvoArgs, FinalizeArgs>;
struct ReplaceArgs {
    ReplaceCommand command;
    bool operator==(const ReplaceArgs&) const = default;
};

// commands (operator commands by slot)
namespace commands {
struct ListArgs {
    std::string instance;
    std::optional<std::filesystem::path> templates_dir;
    bool operator==(const ListArgs&) const = default;
};
}  // namespace commands
struct RunArgs {
    std::string instance;
    std::string slug;
    std::optional<std::string> values;
    bool confirm = false;
    std::optional<std::filesystem::path> templates_dir;
    bool operator==(const RunArgs&) const = default;
};
using ComandosCommand = std::variant<commands::ListArgs, RunArgs>;
struct ComandosArgs {
    ComandosCommand command;
    bool operator==(const ComandosArgs&) const = default;
};

// certs
namespace certs {
struct Sync {
    bool operator==(const Sync&) const = default;
};
}  // namespace certs
using CertsCommand = std::variant<certs::Sync>;
struct CertsArgs {
    CertsCommand command;
    bool operator==(const CertsArgs&) const = default;
};

struct DriftArgs {
    std::optional<std::string> instance_uid;
    bool all = false;
    std::int64_t cert_warn_days = 14;
    bool no_catalog = false;
    OutputFormat output = OutputFormat::human;
    bool operator==(const DriftArgs&) const = default;
};

struct GcArgs {
    std::optional<std::string> instance_uid;
    bool apply = false;
    bool include_failed = false;
    bool include_running = false;
    bool include_volumes = false;
    OutputFormat output = OutputFormat::human;
    bool operator==(const GcArgs&) const = default;
};

struct Ask {
    std::string species;
    std::optional<std::string> version;
    TemplateSource source = TemplateSource::remote;
    bool operator==(const Ask&) const = default;
};

// manifests
namespace manifests {
struct List {
    bool operator==(const List&) const = default;
};
struct Show {
    std::string id;
    bool operator==(const Show&) const = default;
};
struct Delete {
    std::string id;
    bool force = false;
    bool operator==(const Delete&) const = default;
};
}  // namespace manifests
using ManifestsCommand = std::variant<manifests::List, manifests::Show, manifests::Delete>;
struct Manifests {
    ManifestsCommand command;
    bool operator==(const Manifests&) const = default;
};

// list
namespace list {
struct Versions {
    std::string species;
    std::optional<std::string> status;
    bool operator==(const Versions&) const = default;
};
struct Templates {
    TemplateSource source = TemplateSource::remote;
    std::uint32_t page = 1;
    std::uint32_t limit = 20;
    std::optional<std::string> search;
    std::optional<std::string> kingdom;
    std::optional<std::string> family;
    bool operator==(const Templates&) const = default;
};
}  // namespace list
using ListCommand = std::variant<list::Versions, list::Templates>;
struct List {
    std::optional<ListCommand> command;  // absent: the deployment list
    bool operator==(const List&) const = default;
};

struct Update {
    std::string target;
    bool operator==(const Update&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
struct Snapshot {
    bool all = false;
    bool operator==(const Snapshot&) const = default;
};
struct Upgrade {
    std::string target;
    bool skip_backup = false;
    bool force = false;
    bool dry_run = false;
    bool operator==(const Upgrade&) const = default;
};
struct Check {
    bool operator==(const Check&) const = default;
};
struct Verify {
    std::optional<std::string> target;
    bool all = false;
    bool fix = false;
    bool verbose = false;
    bool operator==(const Verify&) const = default;
};

// recovery
namespace recovery {
struct List {
    bool operator==(const List&) const = default;
};
struct Restore {
    std::string instance;
    bool operator==(const Restore&) const = default;
};
struct Snapshot {
    std::optional<std::string> instance;
    bool all = false;
    bool operator==(const Snapshot&) const = default;
};
}  // namespace recovery
using RecoveryCommand = std::variant<recovery::List, recovery::Restore, recovery::Snapshot>;
struct Recovery {
    RecoveryCommand command;
    bool operator==(const Recovery&) const = default;
};

// actions
namespace actions {
struct List {
    std::string target;
    TemplateSource source = TemplateSource::remote;
    bool operator==(const List&) const = default;
};
}  // namespace actions
using ActionsCommand = std::variant<actions::List>;
struct Actions {
    ActionsCommand command;
    bool operator==(const Actions&) const = default;
};

struct Run {
    std::string action;
    std::string target;
    std::vector<std::string> params;  // typed as --set / -s
    TemplateSource source = TemplateSource::remote;
    bool force = false;
    bool operator==(const Run&) const = default;
};

struct Daemon {
    bool foreground = false;
    bool operator==(const Daemon&) const = default;
};

// debug
namespace debug {
struct Test {
    bool json = false;
    bool operator==(const Test&) const = default;
};
}  // namespace debug
using DebugCommand = std::variant<debug::Test>;
struct Debug {
    DebugCommand command;
    bool operator==(const Debug&) const = default;
};

struct ValidateArgs {
    std::string species;
    TemplateLoadSource source = TemplateLoadSource::local;
    TemplateChannel channel = TemplateChannel::stable;
    std::optional<std::filesystem::path> templates_dir;
    bool headless = false;
    bool json = false;
    OutputFormat output = OutputFormat::human;
    bool fix = false;
    bool offline = false;
    bool operator==(const ValidateArgs&) const = default;
};

struct SelfUpdate {
    std::optional<std::string> path;
    std::optional<std::string> url;
    bool force = false;
    std::string channel = "stable";
    bool rc = false;
    bool check = false;
    bool json = false;
    bool operator==(const SelfUpdate&) const = default;
};

struct DoctorTraefik {
    std::vector<std::string> only;
    std::vector<std::string> skip;
    std::string dynamic_dir = "/opt/traefik/dynamic";
    bool json = false;
    bool operator==(const DoctorTraefik&) const = default;
};

// config
namespace config {
struct Status {
    bool operator==(const Status&) const = default;
};
}  // namespace config
using ConfigCommand = std::variant<config::Status>;
struct ConfigArgs {
    ConfigCommand command;
    bool operator==(const ConfigArgs&) const = default;
};

// template new
struct TemplateNewArgs {
    std::string archetype;
    std::string species;
    std::optional<std::filesystem::path> out_file;
    std::string version = "0.1.0";
    std::string family = "uncategorized";
    std::optional<std::string> repo;
    std::optional<std::string> image;
    std::uint16_t port = 8080;
    std::uint16_t listen_port = 5432;
    std::string data_path = "/data";
    std::optional<std::string> provision_action;
    bool operator==(const TemplateNewArgs&) const = default;
};
using TemplateScaffoldCommand = std::variant<TemplateNewArgs>;
struct TemplateArgs {
    TemplateScaffoldCommand command;
    bool operator==(const TemplateArgs&) const = default;
};

// templates
namespace templates {
struct ListArgs {
    CatalogSource source = CatalogSource::local;
    std::optional<std::filesystem::path> templates_dir;
    bool json = false;
    bool operator==(const ListArgs&) const = default;
};
}  // namespace templates
struct LocateArgs {
    std::string species;
    std::optional<std::filesystem::path> templates_dir;
    bool json = false;
    bool operator==(const LocateArgs&) const = default;
};
struct CheckArgs {
    std::string species;
    std::optional<std::filesystem::path> templates_dir;
    bool strict = false;
    bool json = false;
    bool operator==(const CheckArgs&) const = default;
};
struct IdentifyArgs {
    std::optional<std::filesystem::path> from_file;
    std::optional<std::string> from_image;
    std::optional<std::filesystem::path> templates_dir;
    bool json = false;
    bool operator==(const IdentifyArgs&) const = default;
};
using TemplatesCommand = std::variant<templates::ListArgs, LocateArgs, CheckArgs, IdentifyArgs>;
struct Templates {
    TemplatesCommand command;
    bool operator==(const Templates&) const = default;
};

// apikey
namespace apikey {
struct ListArgs {
    std::optional<std::string> scope;
    bool include_revoked = false;
    bool json = false;
    bool operator==(const ListArgs&) const = default;
};
}  // namespace apikey
struct CreateArgs {
    std::string scope;
    std::optional<std::string> ttl;
    bool json = false;
    bool operator==(const CreateArgs&) const = default;
};
struct ShowArgs {
    std::string id;
    bool reveal = false;
    bool yes = false;
    bool json = false;
    bool operator==(const ShowArgs&) const = default;
};
struct RotateArgs {
    std::string id;
    bool json = false;
    bool operator==(const RotateArgs&) const = default;
};
struct RevokeArgs {
    std::string id;
    bool json = false;
    bool operator==(const RevokeArgs&) const = default;
};
using ApikeyCommand = std::variant<apikey::ListArgs, CreateArgs, ShowArgs, RotateArgs, RevokeArgs>;
struct Apikey {
    ApikeyCommand command;
    bool operator==(const Apikey&) const = default;
};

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

// the hidden compatibility group: the same records as the top-level commands
using V3Command = std::variant<DeployArgs, ValidateArgs>;
struct V3 {
    V3Command command;
    bool operator==(const V3&) const = default;
};

// The 33 top-level commands, in declaration order (the dispatcher's order).
using Commands = std::variant<Init, Apply, DeployArgs, AdoptArgs, UndeployArgs, ReplaceArgs,
                              ComandosArgs, CertsArgs, DriftArgs, GcArgs, Ask, Manifests, List,
                              Update, Status, Snapshot, Upgrade, Check, Verify, Recovery, Actions,
                              Run, Daemon, Debug, ValidateArgs, SelfUpdate, DoctorTraefik, ConfigArgs,
                              TemplateArgs, Templates, Apikey, Env, V3>;

}  // namespace kl::cli
