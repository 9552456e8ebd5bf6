// Provider functions: placeholder expansion, parameter completion and
// checks, the docker command each kind runs, returns parsing, and the
// provider's admin credential and secrets.

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "deploy/needs/asset_functions.hpp"
#include "docker/runtime.hpp"
#include "playbook/v3/template_io.hpp"
#include "secrets/store.hpp"
#include "support/scripted_docker.hpp"
#include "support/support.hpp"
#include "support/v3_template.hpp"

namespace kl::deploy::needs {
namespace {

using kl::test::error_message;

// Supplies the asset side of the tests: the name, network and species feed the `${self...}`
// placeholders, and `pg_uid` is the uid the secret tests store under. The container name and the
// uid differ on purpose of the checks, so a result built from the wrong one of the two does not
// match.
DiscoveredAsset provider_asset() {
    DiscoveredAsset a;
    a.container_name = "pg-main";
    a.network = "kl_assets";
    a.species = "postgres";
    a.uid = "pg_uid";
    return a;
}

// The runtime on the docker executable KESTROLANE_DOCKER_BIN names (the
// scripted one of each test), which it then uses for every call.
std::unique_ptr<kl::docker::Runtime> command_line() { return kl::docker::open_runtime(); }

// Wraps a `provides` text in an asset template called `pg-test`, the name the expected error
// messages quote. An empty text gives a template with no `provides` section, which is reported
// differently from a section that declares no functions.
playbook::v3::TemplateV3 provider(const std::string& provides) {
    return kl::test::v3_template("pg-test", "asset", provides);
}

TEST(ExpandFunctionText, ReplacesEachPlaceholderInsideOneElement) {
    // The value of `ref` is itself a placeholder, which lets one case show that text brought in by
    // a parameter can be expanded again by a parameter handled after it.
    const FunctionParams params{{"db_name", "app"}, {"user", "u1"}, {"ref", "${user}"}};
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"${db_name} ${param_user}", "app u1"},
        {"${self.container.name}/${self.container.network}/${self.species}", "pg-main/kl_assets/postgres"},
        {"pw=${self.admin_credentials}", "pw=s3cret!"},
        {"${unknown} ${self.other}", "${unknown} ${self.other}"},
        // "ref" comes before "user" in name order, so the text it brings in
        // is expanded by the later step.
        {"${ref}", "u1"},
        {"", ""},
    };
    // All cases share one asset, credential and parameter map. A placeholder that matches nothing
    // stays as written instead of failing or turning empty, so a misspelt name reaches the command
    // literally.
    for (const auto& c : cases)
        EXPECT_EQ(expand_function_text(c.text, provider_asset(), "s3cret!", params), c.expected) << c.text;
}

// The input mixes CRLF and LF line ends with lines that must be dropped without an error: a
// comment, a key containing a space, a line without an equals sign, an empty key and a blank line.
TEST(ParseFunctionReturns, KeepsTrimmedPairsAndTheLaterOfARepeatedKey) {
    const auto returns = parse_function_returns(
        "# comment=ignored\r\n"
        "  DB_HOST = pg-main  \r\n"
        "BAD KEY=x\n"
        "no equals sign\n"
        "=empty key\n"
        "URL=postgres://u@h/db?a=b\n"
        "DB_HOST=second\n"
        "\n");
    // A line is split at its first equals sign, so the URL keeps its `?a=b`. `DB_HOST` first gives
    // `pg-main`, trimmed of its spaces and carriage return, and the later line then replaces it
    // with `second`.
    const std::map<std::string, std::string> expected{{"DB_HOST", "second"}, {"URL", "postgres://u@h/db?a=b"}};
    EXPECT_EQ(returns, expected);
}

// One function per command kind. In `create_db`, `db_name` is both required and given a default,
// to show that the default does not satisfy the requirement, while `note` has neither and may be
// left out. `consumer_uid`, and the `db_name` used by `migrate`, are not declared as parameters
// and are still expanded when the caller passes them.
constexpr const char* kFunctions =
    "provides:\n"
    "  exports: [{from: secrets.ROOT_PW, to: admin_credentials}]\n"
    "  functions:\n"
    "    create_db:\n"
    "      params:\n"
    "        db_name: {type: identifier, required: true, default: fallback}\n"
    "        port: {type: integer, default: 5432}\n"
    "        tls: {type: boolean, default: true}\n"
    "        note: {type: string}\n"
    "      command:\n"
    "        kind: docker_exec\n"
    "        target: ${self.container.name}\n"
    "        argv: [sh, -c, 'create ${db_name} ${param_port} ${tls}', '${consumer_uid}']\n"
    "    migrate:\n"
    "      command: {kind: docker_run, target: 'img:1', argv: [migrate, '--db=${db_name}']}\n"
    "    call_home:\n"
    "      command: {kind: http, target: x}\n";

TEST(InvokeAssetFunction, ExecRunsInTheTargetWithDefaultsCompletedAndReturnsParsed) {
    // The script writes one line to each stream so the output fields can be told apart. It has to
    // be set up before `command_line()` runs, because that call picks the docker executable.
    kl::test::ScriptedDocker docker("echo 'DB=app'; echo 'note' >&2", kl::test::ScriptedDocker::Resolution::every_name_exists);
    // The caller leaves out `port` and `tls`, so 5432 and true must come from the declared
    // defaults.
    const auto out = invoke_asset_function(provider(kFunctions), "create_db",
                                           {{"db_name", "app"}, {"consumer_uid", "shop"}}, provider_asset(), "pw",
                                           *command_line());
    // The third argv element expands to `create app 5432 true` and stays a single argument:
    // expansion works inside an element and never splits it at spaces. `${param_port}` is the
    // prefixed spelling of `port`.
    const std::vector<std::vector<std::string>> expected{
        {"exec", "pg-main", "sh", "-c", "create app 5432 true", "shop"}};
    EXPECT_EQ(docker.calls(), expected);
    // The parsed pair loses the line end, while the raw text checked next keeps it.
    EXPECT_EQ(out.returns, (std::map<std::string, std::string>{{"DB", "app"}}));
    EXPECT_EQ(out.stdout_text, "DB=app\n");
    EXPECT_EQ(out.stderr_text, "note\n");
    EXPECT_EQ(out.exit_code, 0);
}

TEST(InvokeAssetFunction, RunKindRunsTheTargetImageAndRemovesIt) {
    kl::test::ScriptedDocker docker("", kl::test::ScriptedDocker::Resolution::every_name_exists);
    // `migrate` declares no parameters, so this also covers a function whose placeholder is filled
    // from an undeclared value.
    invoke_asset_function(provider(kFunctions), "migrate", {{"db_name", "app"}}, provider_asset(), "pw",
                          *command_line());
    // `--rm` must stand before the image, since docker hands whatever follows the image to the
    // container as its command.
    const std::vector<std::vector<std::string>> expected{{"run", "--rm", "img:1", "migrate", "--db=app"}};
    EXPECT_EQ(docker.calls(), expected);
}

// The cases stop at different points: looking up the function, checking its parameters and
// choosing the command kind. The parameter checks matter because the values end up inside a `sh
// -c` string, where `app; rm -rf /` would run as a second command.
TEST(InvokeAssetFunction, RefusesBeforeDockerRuns) {
    struct Case {
        const char* name;
        const char* function;
        FunctionParams params;
        const char* provides;
        // Compared as a whole message. The declared functions are listed in name order,
        // `call_home, create_db, migrate`, not in the template's order. The string of 64 letters
        // is one past the limit of 63 for an identifier.
        std::string expected;
    } cases[] = {
        {"required parameter missing, its default does not help", "create_db", {}, kFunctions,
         "missing required parameter: db_name"},
        {"identifier holding shell text", "create_db", {{"db_name", "app; rm -rf /"}}, kFunctions,
         "invalid value for parameter `db_name`: not a valid identifier"},
        {"identifier over 63 characters", "create_db", {{"db_name", std::string(64, 'a')}}, kFunctions,
         "invalid value for parameter `db_name`: not a valid identifier"},
        {"integer with a suffix", "create_db", {{"db_name", "app"}, {"port", "5432 --x"}}, kFunctions,
         "invalid value for parameter `port`: not a valid integer"},
        {"boolean spelt otherwise", "create_db", {{"db_name", "app"}, {"tls", "yes"}}, kFunctions,
         "invalid value for parameter `tls`: not a valid boolean"},
        {"unknown function", "drop_db", {}, kFunctions,
         "function not found in asset template: `drop_db` (asset template `pg-test` declares: call_home, create_db, "
         "migrate)"},
        {"no functions declared", "drop_db", {}, "provides: {exports: []}\n",
         "function not found in asset template: `drop_db` (asset template `pg-test` declares: none)"},
        {"no provides section", "drop_db", {}, "",
         "function not found in asset template: `drop_db` (asset template `pg-test` declares no `provides.functions` "
         "at all)"},
        {"http kind", "call_home", {}, kFunctions, "http command kind is not implemented yet"},
    };
    for (const auto& c : cases) {
        // A new scripted docker per case keeps the recorded calls of one case out of the next.
        kl::test::ScriptedDocker docker("", kl::test::ScriptedDocker::Resolution::every_name_exists);
        EXPECT_EQ(error_message([&] { invoke_asset_function(provider(c.provides), c.function, c.params,
                                                            provider_asset(), "pw", *command_line()); }),
                  c.expected)
            << c.name;
        // The right message is not enough: a refusal that came after docker had started would
        // already have had an effect.
        EXPECT_TRUE(docker.calls().empty()) << c.name;
    }
}

TEST(InvokeAssetFunction, AFailingFunctionCarriesItsExitCodeAndErrorOutput) {
    // Both streams get text before the exit, so the message check below shows that `boom` from the
    // error output is quoted and `partial` from the standard output is not.
    kl::test::ScriptedDocker docker("echo partial; echo boom >&2; exit 3", kl::test::ScriptedDocker::Resolution::every_name_exists);
    try {
        invoke_asset_function(provider(kFunctions), "migrate", {{"db_name", "app"}}, provider_asset(), "pw",
                              *command_line());
        // FAIL returns from the test instead of throwing, so the handler below does not take it
        // for the expected error.
        FAIL() << "no error";
    } catch (const kl::Error& e) {
        // The whole of the error output, its line end included.
        EXPECT_EQ(e.message(), "docker command failed (exit 3): boom\n");
        // Has to be an ASSERT, because the next line dereferences the payload. Callers read the
        // exit code from there instead of parsing it out of the message.
        ASSERT_NE(e.payload<AssetFunctionError>(), nullptr);
        EXPECT_EQ(e.payload<AssetFunctionError>()->exit_code, 3);
    }
}

TEST(InvokeAssetFunction, ADockerThatCannotStartIsASpawnFailure) {
    kl::test::TempDir dir;
    // Names a file that is never created in the fresh directory, so starting it must fail.
    kl::test::ScopedEnv bin("KESTROLANE_DOCKER_BIN", (dir / "missing-docker").string());
    // Opened outside the checked lambda: a missing executable does not show when the runtime is
    // opened, but when a function is invoked.
    const auto docker = command_line();
    for (const char* function : {"create_db", "migrate"})
        EXPECT_EQ(error_message([&] {
                      // `rfind` with position 0 matches at the start only, so the result 0 means
                      // the message has this prefix. The text after it is left unchecked.
                      invoke_asset_function(provider(kFunctions), function, {{"db_name", "app"}}, provider_asset(),
                                            "pw", *docker);
                  }).rfind("failed to spawn child process: ", 0),
                  0u)
            << function;
}

TEST(ResolveAdminCredential, ReadsTheExportedSecretOfTheAssetOrSaysWhatIsMissing) {
    kl::test::TempDir root;
    // The value holds a space and a line end, and must come back byte for byte, without trimming.
    kl::secrets::write_instance_secret(root.path(), "pg_uid", "ROOT_PW", "r00t pw\n");
    EXPECT_EQ(resolve_admin_credential(provider(kFunctions), "pg_uid", root.path()), "r00t pw\n");

    // From top to bottom: the export is fine but nothing is stored for that uid, the export does
    // not refer to a secret, no export goes to `admin_credentials`, there is no `provides` at all,
    // and the secret's name cannot be a path component. For the last, `secrets.../x` without its
    // `secrets.` prefix leaves `../x`, which would otherwise climb out of the asset's directory.
    struct Case {
        std::string provides;
        std::string uid;
        std::string expected;
    } cases[] = {
        {kFunctions, "other_uid",
         "function not found in asset template: admin credential secret `ROOT_PW` not persisted for asset "
         "`other_uid` — the asset must be (re)deployed via `kestrolane deploy` so the local provider can materialise "
         "the secret on disk"},
        {"provides:\n  exports: [{from: container.name, to: admin_credentials}]\n", "pg_uid",
         "function not found in asset template: asset template `pg-test` exports `admin_credentials` from "
         "`container.name` but only `secrets.<NAME>` references are supported"},
        {"provides:\n  exports: [{from: secrets.X, to: host}]\n", "pg_uid",
         "function not found in asset template: asset template `pg-test` does not declare an `admin_credentials` "
         "export — add `provides.exports[] -> { from: secrets.<NAME>, to: admin_credentials }`"},
        {"", "pg_uid",
         "function not found in asset template: asset template `pg-test` does not declare an `admin_credentials` "
         "export — add `provides.exports[] -> { from: secrets.<NAME>, to: admin_credentials }`"},
        {"provides:\n  exports: [{from: secrets.../x, to: admin_credentials}]\n", "pg_uid",
         "failed to spawn child process: name inválido como componente de caminho: \"../x\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_message([&] { resolve_admin_credential(provider(c.provides), c.uid, root.path()); }),
                  c.expected)
            << c.provides;
}

TEST(RequireAssetSecret, GivesTheStoredValueOrNamesTheSecretAndAsset) {
    kl::test::TempDir root;
    kl::secrets::write_instance_secret(root.path(), "pg_uid", "APP_PW", "v");
    EXPECT_EQ(require_asset_secret(provider_asset(), "APP_PW", root.path()), "v");
    // A secret that was never stored and a name that cannot be stored give different errors, since
    // redeploying the asset helps only with the first.
    EXPECT_EQ(error_message([&] { require_asset_secret(provider_asset(), "NOPE", root.path()); }),
              "secret `NOPE` was never persisted for asset `pg_uid` — re-deploy the asset so its local provider "
              "materializes the value on disk");
    // A dot inside the name is enough for a refusal, even with no slash and no parent reference.
    EXPECT_EQ(error_message([&] { require_asset_secret(provider_asset(), "a.b", root.path()); }),
              "I/O error reading secret `a.b` for asset `pg_uid`: name inválido como componente de caminho: \"a.b\"");
}

}  // namespace
}  // namespace kl::deploy::needs
