// Command lines in, typed records or usage errors out.

// Records are written with designated initializers naming only what differs
// from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "cli/cli.hpp"
#include "core/version.hpp"
#include "support/hostile_text.hpp"
#include "support/support.hpp"

namespace kl::cli {
namespace {

using kl::output::OutputFormat;

struct Parsed {
    ParseOutcome outcome;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/kestrolane");
    std::ostringstream out, err;
    Parsed p{parse_command_line(args, out, err), {}, {}};
    p.out = out.str();
    p.err = err.str();
    return p;
}

std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

struct Accepted {
    std::vector<std::string> args;
    Commands command;
    bool verbose = false;
    OutputFormat output = OutputFormat::human;
};

const DeployArgs kMemos{.species = "memos", .instance_uid = "memos-001"};

DeployArgs memos(auto&& edit) {
    DeployArgs d = kMemos;
    edit(d);
    return d;
}

const AdoptArgs kMysql{.container = "mysql", .class_ = "relational", .species = "mysql"};

AdoptArgs mysql(auto&& edit) {
    AdoptArgs a = kMysql;
    edit(a);
    return a;
}

const std::vector<std::string> kDeploy = {"deploy", "--species", "memos", "--instance-uid", "memos-001"};
const std::vector<std::string> kAdopt = {"adopt", "mysql", "--class", "relational", "--species", "mysql"};
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> kCutNoWindow = {"replace", "cut",    "--species",   "s",  "--instance-uid",
                                               "u",       "--antigo", "c", "--antigo-id", "id9"};
const std::vector<std::string> kCut = kCutNoWindow + std::vector<std::string>{"--janela", "30"};

CutArgs cut(auto&& edit) {
    CutArgs c{.species = "s", .instance_uid = "u", .antigo = "c", .antigo_id = "id9", .janela = 30};
    edit(c);
    return c;
}

const auto kSame = [](auto&) {};

TEST(ParseCommandLine, AcceptedLinesGiveTheirTypedRecords) {
    using OF = OutputFormat;
    const std::vector<Accepted> cases = {
        // deploy
        {kDeploy, kMemos},
        {kDeploy + std::vector<std::string>{"--input", "A=1", "--input", "B=", "--input", "C=x=y", "--input", "K=a b"},
         memos([](auto& d) { d.input = {{"A", "1"}, {"B", ""}, {"C", "x=y"}, {"K", "a b"}}; })},
        {kDeploy + std::vector<std::string>{"--need", "database=mysql_dev", "--need", "cache=redis_001", "--need",
                                            "database=other"},
         memos([](auto& d) { d.need = {{"database", "mysql_dev"}, {"cache", "redis_001"}, {"database", "other"}}; })},
        {kDeploy + std::vector<std::string>{"--source", "remote", "--channel", "all", "--apply", "--offline",
                                            "--provision-missing-assets", "--recreate-adopted",
                                            "--allow-datadir-collision", "--allow-port-conflict",
                                            "--allow-missing-image", "--output-format", "jsonl", "--profile", "prod",
                                            "--variant", "alpine", "--templates-dir", "./t"},
         memos([](auto& d) {
             d.source = TemplateLoadSource::remote;
             d.channel = TemplateChannel::all;
             d.apply = d.offline = d.provision_missing_assets = d.recreate_adopted = true;
             d.allow_datadir_collision = d.allow_port_conflict = d.allow_missing_image = true;
             d.output_format = DeployOutputFormat::jsonl;
             d.profile = "prod";
             d.variant = "alpine";
             d.templates_dir = "./t";
         })},
        {kDeploy + std::vector<std::string>{"--dry-run"}, memos([](auto& d) { d.dry_run = true; })},
        // The global options before or after the command name.
        {std::vector<std::string>{"-o", "json"} + kDeploy, kMemos, false, OF::json},
        {kDeploy + std::vector<std::string>{"-v", "--output=yaml"}, kMemos, true, OF::yaml},
        {std::vector<std::string>{"v3"} + kDeploy + std::vector<std::string>{"--apply"},
         V3{memos([](auto& d) { d.apply = true; })}},
        // adopt: its own -o shares the global value.
        {kAdopt, kMysql},
        {kAdopt + std::vector<std::string>{"-y", "-o", "json"},
         mysql([](auto& a) { a.yes = true; a.output = OF::json; }), false, OF::json},
        {std::vector<std::string>{"-o", "json"} + kAdopt, mysql([](auto& a) { a.output = OF::json; }), false, OF::json},
        {std::vector<std::string>{"-o", "yaml"} + kAdopt + std::vector<std::string>{"-o", "json"},
         mysql([](auto& a) { a.output = OF::json; }), false, OF::json},
        {kAdopt + std::vector<std::string>{"--json"}, mysql([](auto& a) { a.json = true; })},
        {kAdopt + std::vector<std::string>{"-o", "yaml"}, mysql([](auto& a) { a.output = OF::yaml; }), false, OF::yaml},
        {{"adopt", "mysql", "--class", "anything", "--species", "whatever", "--uid", "db-1", "--override-local",
          "--dry-run", "--admin-password-stdin", "--allow-unverified-credential", "--source", "remote", "--channel",
          "all", "--offline"},
         AdoptArgs{.container = "mysql", .class_ = "anything", .species = "whatever", .uid = "db-1",
                   .override_local = true, .dry_run = true, .admin_password_stdin = true,
                   .allow_unverified_credential = true, .source = TemplateLoadSource::remote,
                   .channel = TemplateChannel::all, .offline = true}},
        // undeploy, drift, gc: own output
        {{"undeploy", "--instance-uid", "x"}, UndeployArgs{.instance_uid = "x"}},
        {{"undeploy", "--instance-uid", "x", "-o", "yaml"}, UndeployArgs{.instance_uid = "x", .output = OF::yaml},
         false, OF::yaml},
        {{"-o", "yaml", "undeploy", "--instance-uid", "x", "--apply", "--purge-data", "--yes", "--force",
          "--templates-dir", "./templates"},
         UndeployArgs{.instance_uid = "x", .apply = true, .purge_data = true, .yes = true, .force = true,
                      .templates_dir = "./templates", .output = OF::yaml},
         false, OF::yaml},
        {{"drift", "--all"}, DriftArgs{.all = true}},
        // Both: the given instance only (the command's own rule).
        {{"drift", "--instance-uid", "m", "--all"}, DriftArgs{.instance_uid = "m", .all = true}},
        {{"drift", "--instance-uid", "m", "--cert-warn-days=-1", "--no-catalog"},
         DriftArgs{.instance_uid = "m", .cert_warn_days = -1, .no_catalog = true}},
        {{"drift", "--cert-warn-days", "-5"}, DriftArgs{.cert_warn_days = -5}},
        {{"drift", "--cert-warn-days=+7"}, DriftArgs{.cert_warn_days = 7}},
        {{"drift", "--cert-warn-days", "0", "-o", "json"}, DriftArgs{.cert_warn_days = 0, .output = OF::json}, false,
         OF::json},
        {{"gc"}, GcArgs{}},
        {{"gc", "-o", "json", "--apply", "--include-volumes"},
         GcArgs{.apply = true, .include_volumes = true, .output = OF::json}, false, OF::json},
        // replace
        {kCut, ReplaceArgs{cut(kSame)}},
        {kCut + std::vector<std::string>{"--volume", "sem_volume", "--input", "A=1", "--input", "B", "--apply"},
         ReplaceArgs{cut([](auto& c) {
             c.volume = "sem_volume";
             c.input = {"A=1", "B"};
             c.apply = true;
         })}},
        {kCutNoWindow + std::vector<std::string>{"--janela", "0"}, ReplaceArgs{cut([](auto& c) { c.janela = 0; })}},
        {kCutNoWindow + std::vector<std::string>{"--janela", "+18446744073709551615"},
         ReplaceArgs{cut([](auto& c) { c.janela = 18446744073709551615ull; })}},
        {{"replace", "plan", "--species", "s", "--antigo", "c"}, ReplaceArgs{PlanArgs{.species = "s", .antigo = "c"}}},
        {{"replace", "revert", "--instance-uid", "app-001"}, ReplaceArgs{AlvoArgs{.instance_uid = "app-001"}}},
        {{"replace", "finalize", "--instance-uid", "app-001", "--yes"},
         ReplaceArgs{FinalizeArgs{.alvo = {.instance_uid = "app-001"}, .yes = true}}},
        // template new
        {{"template", "new", "--archetype", "asset", "--species", "pgx"},
         TemplateArgs{TemplateNewArgs{.archetype = "asset", .species = "pgx"}}},
        {{"template", "new", "--archetype", "asset", "--species", "pgx", "--output-file", "o.yaml", "--version", "2.0",
          "--family", "two words", "--port", "0", "--listen-port", "65535", "--repo", "r", "--image", "i",
          "--data-path", "/srv", "--provision-action", "prov"},
         TemplateArgs{TemplateNewArgs{.archetype = "asset", .species = "pgx", .out_file = "o.yaml", .version = "2.0",
                                  .family = "two words", .repo = "r", .image = "i", .port = 0, .listen_port = 65535,
                                  .data_path = "/srv", .provision_action = "prov"}}},
        {{"template", "new", "--out", "o.yaml", "--archetype", "nope", "--species", "x"},
         TemplateArgs{TemplateNewArgs{.archetype = "nope", .species = "x", .out_file = "o.yaml"}}},
        // A path is taken as the bytes typed; only texts must be UTF-8.
        {{"template", "new", "--out", "\xff.yaml", "--archetype", "a", "--species", "x"},
         TemplateArgs{TemplateNewArgs{.archetype = "a", .species = "x", .out_file = "\xff.yaml"}}},
        // env
        {{"env", "set", "mail-001", "SMTP_PASS", "k7pq2"},
         Env{EnvSetArgs{.instance_uid = "mail-001", .key = "SMTP_PASS", .value = "k7pq2"}}},
        {{"env", "set", "u", "K", "--from-stdin"}, Env{EnvSetArgs{.instance_uid = "u", .key = "K", .from_stdin = true}}},
        {{"env", "set", "u", "K", ""}, Env{EnvSetArgs{.instance_uid = "u", .key = "K", .value = ""}}},
        {{"env", "set", "u", "K", "--", "-starts-with-dash"},
         Env{EnvSetArgs{.instance_uid = "u", .key = "K", .value = "-starts-with-dash"}}},
        {{"env", "show", "u"}, Env{EnvShowArgs{.instance_uid = "u"}}},
        {{"env", "show", "u", "--json", "-o", "yaml", "--reveal"},
         Env{EnvShowArgs{.instance_uid = "u", .reveal = true, .json = true}}, false, OF::yaml},
        {{"env", "unset", "u", "K", "--json"}, Env{EnvUnsetArgs{.instance_uid = "u", .key = "K", .json = true}}},
        // The global options typed between a group and its command.
        {{"env", "-v", "-o", "json", "show", "u"}, Env{EnvShowArgs{.instance_uid = "u"}}, true, OF::json},
        {{"v3", "-o", "yaml", "validate", "--species", "m"}, V3{ValidateArgs{.species = "m", .output = OF::yaml}},
         false, OF::yaml},
        {{"-o", "json", "v3", "validate", "--species", "m"}, V3{ValidateArgs{.species = "m", .output = OF::json}},
         false, OF::json},
        // apikey
        {{"apikey", "list"}, Apikey{apikey::ListArgs{}}},
        {{"apikey", "list", "--scope", "gitops", "--include-revoked", "--json"},
         Apikey{apikey::ListArgs{.scope = "gitops", .include_revoked = true, .json = true}}},
        {{"apikey", "create", "--scope", "gitops", "--ttl", "soon"}, Apikey{CreateArgs{.scope = "gitops", .ttl = "soon"}}},
        {{"apikey", "create", "--scope", ""}, Apikey{CreateArgs{.scope = ""}}},
        {{"apikey", "show", "1a2b3c4d", "--yes", "--json"}, Apikey{ShowArgs{.id = "1a2b3c4d", .yes = true, .json = true}}},
        {{"apikey", "rotate", "1a2b3c4d"}, Apikey{RotateArgs{.id = "1a2b3c4d"}}},
        {{"apikey", "revoke", "--json", "1a2b3c4d"}, Apikey{RevokeArgs{.id = "1a2b3c4d", .json = true}}},
        // templates
        {{"templates", "list"}, Templates{templates::ListArgs{}}},
        {{"templates", "list", "--source", "both"}, Templates{templates::ListArgs{.source = CatalogSource::both}}},
        {{"templates", "list", "--source", "remote", "--templates-dir", "rel/dir", "--json"},
         Templates{templates::ListArgs{.source = CatalogSource::remote, .templates_dir = "rel/dir", .json = true}}},
        {{"templates", "locate", "memos", "--json"}, Templates{LocateArgs{.species = "memos", .json = true}}},
        {{"templates", "check", "memos", "--strict"}, Templates{CheckArgs{.species = "memos", .strict = true}}},
        {{"templates", "identify", "--from-image", "mariadb:11"}, Templates{IdentifyArgs{.from_image = "mariadb:11"}}},
        {{"templates", "identify"}, Templates{IdentifyArgs{}}},
        // the rest of the tree
        {{"init", "--api-url", "u", "--api-key", "k", "--templates-dir", "./t"},
         Init{.api_url = "u", .api_key = "k", .templates_dir = "./t"}},
        {{"apply"}, Apply{}},
        {{"commands", "list", "--instance", "mysql-001"}, ComandosArgs{commands::ListArgs{.instance = "mysql-001"}}},
        {{"commands", "run", "--instance", "mysql-001", "user-add", "--values", "-", "-o", "json"},
         ComandosArgs{RunArgs{.instance = "mysql-001", .slug = "user-add", .values = "-"}}, false, OF::json},
        {{"commands", "run", "user-add", "--instance", "m", "--confirm"},
         ComandosArgs{RunArgs{.instance = "m", .slug = "user-add", .confirm = true}}},
        {{"-o", "json", "certs", "sync"}, CertsArgs{certs::Sync{}}, false, OF::json},
        {{"certs", "sync", "-o", "yaml"}, CertsArgs{certs::Sync{}}, false, OF::yaml},
        {{"ask", "--species", "mysql"}, Ask{.species = "mysql"}},
        {{"ask", "--species", "redis", "--source", "local", "--version", "1.2"},
         Ask{.species = "redis", .version = "1.2", .source = TemplateSource::local}},
        {{"manifests", "list"}, Manifests{manifests::List{}}},
        {{"manifests", "show", "mysql_abc123"}, Manifests{manifests::Show{.id = "mysql_abc123"}}},
        {{"manifests", "delete", "mysql_abc123", "-f"}, Manifests{manifests::Delete{.id = "mysql_abc123", .force = true}}},
        {{"list"}, List{}},
        {{"-o", "yaml", "list"}, List{}, false, OF::yaml},
        {{"list", "-o", "yaml"}, List{}, false, OF::yaml},
        {{"list", "templates"}, List{list::Templates{}}},
        {{"list", "templates", "--page", "0", "--limit", "1000", "--search", "db", "--kingdom", "assets", "--family",
          "CMS", "--source", "local"},
         List{list::Templates{.source = TemplateSource::local, .page = 0, .limit = 1000, .search = "db",
                              .kingdom = "assets", .family = "CMS"}}},
        {{"list", "versions", "mysql", "--status", "whatever"}, List{list::Versions{.species = "mysql", .status = "whatever"}}},
        {{"update", "kl_abc123"}, Update{.target = "kl_abc123"}},
        {{"-v", "status"}, Status{}, true},
        {{"status", "--verbose"}, Status{}, true},
        {{"snapshot", "--all"}, Snapshot{.all = true}},
        {{"upgrade", "kl_mysql_abc123", "--dry-run", "--force", "--skip-backup"},
         Upgrade{.target = "kl_mysql_abc123", .skip_backup = true, .force = true, .dry_run = true}},
        {{"check"}, Check{}},
        {{"verify"}, Verify{}},
        {{"verify", "--all"}, Verify{.all = true}},
        {{"verify", "mysql", "--fix"}, Verify{.target = "mysql", .fix = true}},
        {{"verify", "mysql", "--all"}, Verify{.target = "mysql", .all = true}},
        {{"verify", "x", "-v"}, Verify{.target = "x", .verbose = true}, true},
        {{"-v", "verify", "x"}, Verify{.target = "x", .verbose = true}, true},
        {{"recovery", "list"}, Recovery{recovery::List{}}},
        {{"recovery", "restore", "inst"}, Recovery{recovery::Restore{.instance = "inst"}}},
        {{"recovery", "snapshot"}, Recovery{recovery::Snapshot{}}},
        {{"recovery", "snapshot", "inst", "--all"}, Recovery{recovery::Snapshot{.instance = "inst", .all = true}}},
        {{"actions", "list", "--target", "mysql"}, Actions{actions::List{.target = "mysql"}}},
        {{"actions", "list", "--target", "mysql", "--source", "local"},
         Actions{actions::List{.target = "mysql", .source = TemplateSource::local}}},
        {{"run", "create-database", "--target", "mysql", "--set", "db_name=blog", "-s", "charset=utf8"},
         kl::cli::Run{.action = "create-database", .target = "mysql", .params = {"db_name=blog", "charset=utf8"}}},
        {{"run", "restart", "--target", "kl", "--set", "a=1,b=2", "--set", "novalue", "--force"},
         kl::cli::Run{.action = "restart", .target = "kl", .params = {"a=1,b=2", "novalue"}, .force = true}},
        {{"daemon"}, Daemon{}},
        {{"daemon", "--foreground"}, Daemon{.foreground = true}},
        {{"debug", "test", "--json"}, Debug{debug::Test{.json = true}}},
        {{"validate", "--species", "memos"}, ValidateArgs{.species = "memos"}},
        {{"v3", "validate", "--species", "memos", "--source", "remote", "--channel", "all", "-o", "yaml"},
         V3{ValidateArgs{.species = "memos", .source = TemplateLoadSource::remote, .channel = TemplateChannel::all,
                         .output = OF::yaml}},
         false, OF::yaml},
        {{"validate", "--species", "memos", "--headless", "--json", "--fix", "--offline", "--templates-dir", "t"},
         ValidateArgs{.species = "memos", .templates_dir = "t", .headless = true, .json = true, .fix = true,
                      .offline = true}},
        {{"self-update"}, SelfUpdate{}},
        {{"self-update", "--channel", "beta"}, SelfUpdate{.channel = "beta"}},
        {{"self-update", "--rc", "--channel", "stable"}, SelfUpdate{.rc = true}},
        {{"self-update", "-p", "/usr/local/bin/kestrolane", "-fc", "-u", "https://example.test/x", "--json"},
         SelfUpdate{.path = "/usr/local/bin/kestrolane", .url = "https://example.test/x", .force = true,
                    .check = true, .json = true}},
        {{"doctor-traefik"}, DoctorTraefik{}},
        {{"doctor-traefik", "--only", "EW-YAML,EW-DUPL", "--only", "EW-TLS", "--skip", "EW-DNS", "--dynamic-dir",
          "/etc/traefik/dynamic", "--json"},
         DoctorTraefik{.only = {"EW-YAML", "EW-DUPL", "EW-TLS"}, .skip = {"EW-DNS"},
                       .dynamic_dir = "/etc/traefik/dynamic", .json = true}},
        {{"config", "status"}, ConfigArgs{config::Status{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Parsed p = parse(c.args);
        ASSERT_TRUE(p.outcome.cli.has_value()) << p.err;
        EXPECT_EQ(p.outcome.exit_status, 0);
        EXPECT_EQ(p.outcome.cli->command.index(), c.command.index());
        EXPECT_TRUE(p.outcome.cli->command == c.command);
        EXPECT_EQ(p.outcome.cli->verbose, c.verbose);
        EXPECT_EQ(p.outcome.cli->output, c.output);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, "");
    }
}

struct Rejected {
    std::vector<std::string> args;
    std::string message;  // the diagnostic's first line, after "error: "
};

TEST(ParseCommandLine, RejectedLinesEndWithStatusTwoAndTheParsersMessage) {
    const std::vector<Rejected> cases = {
        {kDeploy + std::vector<std::string>{"--dry-run", "--apply"},
         "the argument '--dry-run' cannot be used with '--apply'"},
        {std::vector<std::string>{"v3"} + kDeploy + std::vector<std::string>{"--apply", "--dry-run"},
         "the argument '--dry-run' cannot be used with '--apply'"},
        {kDeploy + std::vector<std::string>{"--input", "=1"},
         "invalid value '=1' for '--input <INPUT>': expected KEY=VALUE, got `=1` (key must be non-empty)"},
        {kDeploy + std::vector<std::string>{"--input", "A"},
         "invalid value 'A' for '--input <INPUT>': expected KEY=VALUE, got `A` (key must be non-empty)"},
        {kDeploy + std::vector<std::string>{"--need=database"},
         "invalid value 'database' for '--need <NEED>': expected KEY=VALUE, got `database` (key must be non-empty)"},
        {kDeploy + std::vector<std::string>{"--source", "Remote"}, "invalid value 'Remote' for '--source <SOURCE>'"},
        {kDeploy + std::vector<std::string>{"--output-format", "JSON"},
         "invalid value 'JSON' for '--output-format <OUTPUT_FORMAT>'"},
        {kDeploy + std::vector<std::string>{"--species", "again"},
         "the argument '--species <SPECIES>' cannot be used multiple times"},
        {kDeploy + std::vector<std::string>{"--input"}, "a value is required for '--input <INPUT>' but none was supplied"},
        {{"deploy", "--species", "memos"}, "the following required arguments were not provided:"},
        {{"deploy", "--species", "\xff\xfe", "--instance-uid", "u"},
         "invalid UTF-8 was detected in the value of '--species <SPECIES>'"},
        {{"Deploy"}, "unrecognized subcommand 'Deploy'"},
        {{"-o", "xml", "list"}, "invalid value 'xml' for '--output <OUTPUT>'"},
        {{"list", "-o", "JSON"}, "invalid value 'JSON' for '--output <OUTPUT>'"},
        {{"--capabilities=1", "status"}, "unexpected argument '--capabilities' found"},
        {{"env", "set", "u", "K"}, "the following required arguments were not provided:"},
        {{"env", "set", "u", "K", "v", "--from-stdin"}, "the argument '<VALUE>' cannot be used with '--from-stdin'"},
        {{"env", "set", "u", "K", "-x"}, "unexpected argument '-x' found"},
        {{"env", "set", "u", "K", "v", "extra"}, "unexpected argument 'extra' found"},
        {kCut + std::vector<std::string>{"--janela=-1"}, "the argument '--janela <JANELA>' cannot be used multiple times"},
        {{"replace", "cut", "--species", "s", "--instance-uid", "u", "--antigo", "c", "--antigo-id", "i", "--janela=-1"},
         "invalid value '-1' for '--janela <JANELA>': expected a whole number from 0 to 18446744073709551615"},
        {{"replace", "cut", "--species", "s", "--instance-uid", "u", "--antigo", "c", "--antigo-id", "i", "--janela",
          "18446744073709551616"},
         "invalid value '18446744073709551616' for '--janela <JANELA>': expected a whole number from 0 to "
         "18446744073709551615"},
        {{"replace", "plan", "--species", "s", "--antigo", "c", "--instance-uid", "u"},
         "unexpected argument '--instance-uid' found"},
        {{"replace", "revert", "--instance-uid", "a", "--yes"}, "unexpected argument '--yes' found"},
        {{"replace", "-v"}, "'kestrolane replace' requires a subcommand but one was not provided"},
        {{"adopt", "--class", "relational", "--species", "mysql"}, "the following required arguments were not provided:"},
        {kAdopt + std::vector<std::string>{"--accept-template-defaults", "--override-local"},
         "the argument '--accept-template-defaults' cannot be used with '--override-local'"},
        {kAdopt + std::vector<std::string>{"second"}, "unexpected argument 'second' found"},
        {kAdopt + std::vector<std::string>{"--channel", "beta"}, "invalid value 'beta' for '--channel <CHANNEL>'"},
        {{"template", "new", "--archetype", "a", "--species", "b", "--port", "65536"},
         "invalid value '65536' for '--port <PORT>': expected a whole number from 0 to 65535"},
        {{"template", "new", "--archetype", "a", "--species", "b", "--port", "abc"},
         "invalid value 'abc' for '--port <PORT>': expected a whole number from 0 to 65535"},
        {{"template", "new", "--archetype", "a", "--species", "b", "--listen-port=-1"},
         "invalid value '-1' for '--listen-port <LISTEN_PORT>': expected a whole number from 0 to 65535"},
        {{"template", "new", "--archetype", "a"}, "the following required arguments were not provided:"},
        {{"template", "old"}, "unrecognized subcommand 'old'"},
        {{"apikey", "create", "--ttl", "12h"}, "the following required arguments were not provided:"},
        {{"apikey", "reveal", "1a2b3c4d"}, "unrecognized subcommand 'reveal'"},
        {{"apikey", "show", "--reveal"}, "the following required arguments were not provided:"},
        {{"templates", "list", "--source", "Remote"}, "invalid value 'Remote' for '--source <SOURCE>'"},
        {{"templates", "identify", "--from-file", "c.yml", "--from-image", "mariadb:11"},
         "the argument '--from-file <FROM_FILE>' cannot be used with '--from-image <FROM_IMAGE>'"},
        {{"templates", "check"}, "the following required arguments were not provided:"},
        {{"validate", "--species", "memos", "-o", "jsonl"}, "invalid value 'jsonl' for '--output <OUTPUT>'"},
        {{"validate", "--species", "memos", "--source", "both"}, "invalid value 'both' for '--source <SOURCE>'"},
        {{"validate", "--species", "memos", "--source", "Local"}, "invalid value 'Local' for '--source <SOURCE>'"},
        {{"v3", "validate"}, "the following required arguments were not provided:"},
        {{"v3", "lint"}, "unrecognized subcommand 'lint'"},
        {{"drift", "--cert-warn-days", "1.5"}, "invalid value '1.5' for '--cert-warn-days <CERT_WARN_DAYS>'"},
        // One sign at most.
        {{"drift", "--cert-warn-days=+-5"}, "invalid value '+-5' for '--cert-warn-days <CERT_WARN_DAYS>'"},
        {{"drift", "--cert-warn-days=--5"}, "invalid value '--5' for '--cert-warn-days <CERT_WARN_DAYS>'"},
        {{"drift", "extra"}, "unexpected argument 'extra' found"},
        {{"undeploy", "--instance-uid", "x", "--dry-run", "--apply"}, "the argument '--dry-run' cannot be used with '--apply'"},
        {{"upgrade", "--target", "mysql"}, "unexpected argument '--target' found"},
        {{"update", "redis", "extra"}, "unexpected argument 'extra' found"},
        {{"update"}, "the following required arguments were not provided:"},
        {{"manifests", "list", "extra"}, "unexpected argument 'extra' found"},
        {{"manifests", "purge"}, "unrecognized subcommand 'purge'"},
        {{"apply", "extra"}, "unexpected argument 'extra' found"},
        {{"status", "x"}, "unexpected argument 'x' found"},
        {{"config", "status", "x"}, "unexpected argument 'x' found"},
        {{"config", "show"}, "unrecognized subcommand 'show'"},
        {{"commands", "list", "--instance", "a", "b"}, "unexpected argument 'b' found"},
        {{"run", "--target", "mysql"}, "the following required arguments were not provided:"},
        {{"run", "x", "--target", "mysql", "--set"}, "a value is required for '--set <KEY=VALUE>' but none was supplied"},
        {{"actions", "list", "--target", "m", "--source", "file"}, "invalid value 'file' for '--source <SOURCE>'"},
        {{"recovery", "restore"}, "the following required arguments were not provided:"},
        {{"list", "templates", "--page", "-1"}, "a value is required for '--page <PAGE>' but none was supplied"},
        {{"list", "templates", "--limit", "4294967296"},
         "invalid value '4294967296' for '--limit <LIMIT>': expected a whole number from 0 to 4294967295"},
        {{"self-update", "--channel"}, "a value is required for '--channel <CHANNEL>' but none was supplied"},
        {{"-v", "-v", "status"}, "the argument '--verbose' cannot be used multiple times"},
        {{"--apply=yes", "status"}, "unexpected argument '--apply' found"},
        {{"status", "--verbose=1"}, "unexpected value '1' for '--verbose' found; no more were expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Parsed p = parse(c.args);
        EXPECT_FALSE(p.outcome.cli.has_value());
        EXPECT_EQ(p.outcome.exit_status, 2);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err.rfind("error: " + c.message, 0), 0u) << p.err;
        EXPECT_NE(p.err.find("\nUsage: kestrolane"), std::string::npos) << p.err;
    }
}

TEST(ParseCommandLine, MissingRequiredArgumentsAreNamedByTheirUsageForm) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"deploy", "--species", "memos"}, "\n  --instance-uid <INSTANCE_UID>\n"},
        {{"env", "set", "u", "K"}, "\n  <VALUE>\n"},
        {{"adopt", "--class", "c", "--species", "s"}, "\n  <CONTAINER>\n"},
        {{"validate"}, "\n  --species <SPECIES>\n"},
        {{"apikey", "create"}, "\n  --scope <SCOPE>\n"},
        {{"replace", "cut", "--species", "s", "--instance-uid", "u", "--antigo-id", "i"},
         "\n  --antigo <ANTIGO>\n  --janela <JANELA>\n"},
    };
    for (const auto& [args, expected] : cases) {
        SCOPED_TRACE(joined(args));
        Parsed p = parse(args);
        EXPECT_EQ(p.outcome.exit_status, 2);
        EXPECT_NE(p.err.find("the following required arguments were not provided:" + expected), std::string::npos)
            << p.err;
    }
}

TEST(ParseCommandLine, HelpAndVersionGoToStdoutWithStatusZero) {
    Parsed v = parse({"--version"});
    EXPECT_EQ(v.outcome.exit_status, 0);
    EXPECT_FALSE(v.outcome.cli);
    EXPECT_EQ(v.out, "kestrolane " + std::string(kl::kVersion) + "\n");
    EXPECT_EQ(v.err, "");
    EXPECT_EQ(parse({"-V"}).out, "kestrolane " + std::string(kl::kVersion) + "\n");

    // --version below the root is that command's own option, or unknown.
    Parsed under = parse({"status", "--version"});
    EXPECT_EQ(under.outcome.exit_status, 2);
    EXPECT_EQ(under.err.rfind("error: unexpected argument '--version' found", 0), 0u);

    // Help wins over whatever else the line holds, errors included.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"deploy", "--help"}, std::vector<std::string>{"deploy", "--dry-run", "--apply", "-h"},
          std::vector<std::string>{"help", "deploy"}}) {
        SCOPED_TRACE(joined(args));
        Parsed h = parse(args);
        EXPECT_EQ(h.outcome.exit_status, 0);
        EXPECT_FALSE(h.outcome.cli);
        EXPECT_EQ(h.err, "");
        EXPECT_EQ(h.out.rfind("Render + deploy a template (dry-run safe by default)\n", 0), 0u) << h.out;
    }
    EXPECT_EQ(parse({"help", "deploy"}).out, parse({"deploy", "--help"}).out);
    EXPECT_EQ(parse({"help", "nothing"}).outcome.exit_status, 2);

    // The help command listed in every group answers for itself too.
    const std::vector<std::pair<std::vector<std::string>, std::string>> help_of_help = {
        {{"help", "help"}, "kestrolane help"},
        {{"env", "help", "help"}, "kestrolane env help"},
        {{"help", "env", "help"}, "kestrolane env help"},
    };
    for (const auto& [args, usage] : help_of_help) {
        SCOPED_TRACE(joined(args));
        Parsed h = parse(args);
        EXPECT_EQ(h.outcome.exit_status, 0);
        EXPECT_EQ(h.err, "");
        EXPECT_EQ(h.out, "Print this message or the help of the given subcommand(s)\n\nUsage: " + usage +
                             " [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n");
    }
    EXPECT_EQ(parse({"help", "status", "help"}).outcome.exit_status, 2);
}

TEST(ParseCommandLine, BareGroupsShowTheirHelpOnStderrWithStatusTwo) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "CLI client for automated asset deployment\n\nUsage: kestrolane [OPTIONS] <COMMAND>\n"},
        {{"replace"}, "Adoção com corte"},
        {{"-o", "json", "env"}, "Secrets persistidos por instância"},
        {{"template"}, "Template scaffolding helpers\n\nUsage: kestrolane template [OPTIONS] <COMMAND>\n"},
        {{"templates"}, "Discover and inspect templates in the catalog\n"},
        {{"apikey"}, "Manage API keys used to authenticate with the Kestrolane backend\n"},
        {{"config"}, "CLI configuration introspection\n"},
        {{"commands"}, "Comandos de operador por slots (listar e executar)\n"},
        {{"certs"}, "Certificados copiados do Traefik"},
        {{"manifests"}, "Manage local manifests\n"},
        {{"recovery"}, "Recover managed instances from their saved manifests\n"},
        {{"actions"}, "Inspect playbook actions available for a deployed target\n"},
        {{"debug"}, "Debug commands for development and integration testing\n"},
        {{"v3"}, "Alias compat da frota"},
    };
    for (const auto& [args, start] : cases) {
        SCOPED_TRACE(joined(args));
        Parsed p = parse(args);
        EXPECT_FALSE(p.outcome.cli);
        EXPECT_EQ(p.outcome.exit_status, 2);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err.rfind(start, 0), 0u) << p.err;
        EXPECT_NE(p.err.find("\nCommands:\n"), std::string::npos);
    }
}

TEST(ParseCommandLine, TheHiddenGroupParsesButNoHelpListsIt) {
    Parsed root = parse({"--help"});
    EXPECT_EQ(root.out.find("v3"), std::string::npos);
    Parsed v3 = parse({"v3", "--help"});
    EXPECT_EQ(v3.outcome.exit_status, 0);
    EXPECT_NE(v3.out.find("\n  deploy\n  validate\n"), std::string::npos) << v3.out;
}

TEST(ParseCommandLine, TheProgramNameInUsageIsTheFileNamePart) {
    std::ostringstream out, err;
    auto outcome = parse_command_line({"./build/kl-test", "nope"}, out, err);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_NE(err.str().find("\nUsage: kl-test [OPTIONS] <COMMAND>\n"), std::string::npos) << err.str();
}

TEST(ParseCommandLine, TheProgramNameShowsEscapedOnEveryPage) {
    // Whoever starts the program chooses its name: a link to it may carry
    // terminal controls. A file name holds neither NUL nor "/".
    for (const auto& name : kl::test::ordinary_and_hostile_texts(false)) {
        if (name.text.find('/') != std::string::npos) continue;
        SCOPED_TRACE(name.name);
        const auto run = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "/opt/bin/" + name.text);
            std::ostringstream out, err;
            parse_command_line(args, out, err);
            return out.str() + err.str();
        };
        const std::vector<std::pair<std::vector<std::string>, std::string>> pages = {
            {{"nope"}, "\nUsage: " + name.shown + " [OPTIONS] <COMMAND>\n"},
            {{"--help"}, "\nUsage: " + name.shown + " [OPTIONS] <COMMAND>\n"},
            {{"env", "--help"}, "\nUsage: " + name.shown + " env [OPTIONS] <COMMAND>\n"},
            {{"help", "help"}, "\nUsage: " + name.shown + " help [COMMAND]...\n"},
            {{"recovery", "snapshot", "--bogus"}, "\nUsage: " + name.shown + " recovery snapshot "},
        };
        for (const auto& [args, usage] : pages) {
            const std::string screen = run(args);
            EXPECT_NE(screen.find(usage), std::string::npos) << args.front() << ": " << screen;
            EXPECT_EQ(kl::test::raw_terminal_control(screen), std::nullopt) << args.front();
        }
    }
}

}  // namespace
}  // namespace kl::cli

namespace kl::cli {
namespace {

TEST(ParseCommandLine, TextValuesMustBeUtf8) {
    for (const std::string good : {"ação — ok", "\xf0\x9f\x98\x80", "plain"}) {
        Parsed p = parse({"template", "new", "--archetype", "a", "--species", "s", "--family", good});
        ASSERT_TRUE(p.outcome.cli) << p.err;
        EXPECT_EQ(std::get<TemplateNewArgs>(std::get<TemplateArgs>(p.outcome.cli->command).command).family, good);
    }
    // Overlong form, surrogate, cut short, stray continuation byte.
    for (const std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "x\xe2\x82", "\x80x"}) {
        Parsed p = parse({"template", "new", "--archetype", "a", "--species", "s", "--family", bad});
        EXPECT_EQ(p.outcome.exit_status, 2);
        EXPECT_EQ(p.err.rfind("error: invalid UTF-8 was detected in the value of '--family <FAMILY>'", 0), 0u);
    }
}

}  // namespace
}  // namespace kl::cli

namespace kl::cli {
namespace {

// What was typed is quoted in the diagnostic: a line break or carriage
// return in it shows escaped, so a value cannot forge a line of its own
// ("error: ...") under the real one. The diagnostic's own lines stay.
TEST(ParseCommandLine, TypedTextInADiagnosticCannotForgeALine) {
    const std::string typed = "one\nerror: FAKE two\r";
    const std::string shown = "one\\nerror: FAKE two\\r";
    struct Case {
        std::vector<std::string> args;
        std::string first_line;  // after "error: "
    };
    const std::vector<Case> cases = {
        {{"deploy", "--species", "s", "--instance-uid", "u", "--source", typed},
         "invalid value '" + shown + "' for '--source <SOURCE>'\n  [possible values: local, remote]\n"},
        {{"deploy", "--species", "s", "--instance-uid", "u", "--input", typed},
         "invalid value '" + shown + "' for '--input <INPUT>': expected KEY=VALUE, got `" + shown +
             "` (key must be non-empty)\n"},
        {{"template", "new", "--archetype", "a", "--species", "s", "--port", typed},
         "invalid value '" + shown + "' for '--port <PORT>': expected a whole number from 0 to 65535\n"},
        {{typed}, "unrecognized subcommand '" + shown + "'\n"},
        {{"help", typed}, "unrecognized subcommand '" + shown + "'\n"},
        {{"status", typed}, "unexpected argument '" + shown + "' found\n"},
        {{"status", "--" + typed}, "unexpected argument '--" + shown + "' found\n"},
        {{"status", "--verbose=" + typed}, "unexpected value '" + shown + "' for '--verbose' found; no more were expected\n"},
        {{"status", "-\nerror: FAKE"}, "unexpected argument '-\\n' found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto r = kl::test::run_kestrolane(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("error: " + c.first_line, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("\nerror: FAKE"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    }
}

// A short option is one character: one beyond ASCII is named whole in the
// diagnostic, never by its first byte alone.
TEST(ParseCommandLine, AnUnknownShortOptionIsNamedByItsWholeCharacter) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"status", "-\xc3\xa9"}, "unexpected argument '-\xc3\xa9' found\n"},
        {{"status", "-v\xe2\x9c\x93"}, "unexpected argument '-\xe2\x9c\x93' found\n"},
        {{"status", "-\xf0\x9f\x98\x80x"}, "unexpected argument '-\xf0\x9f\x98\x80' found\n"},
        {{"status", "-x\xc3\xa9"}, "unexpected argument '-x' found\n"},
    };
    for (const auto& [args, first_line] : cases) {
        SCOPED_TRACE(args.back());
        const auto r = kl::test::run_kestrolane(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err.rfind("error: " + first_line, 0), 0u) << r.err;
    }
}

}  // namespace
}  // namespace kl::cli
