// The deploy's build_context phase through the built binary: a missing
// required input, a random secret stored once and reused, a placeholder kept
// until its variable is set, an unimplemented provider, and a plan that
// stores no secret.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::run_kestrolane;
using nlohmann::ordered_json;
using testing::HasSubstr;

// A worker idling on the test image: an applying run goes to its end.
std::string base_template(const std::string& network) {
    // `domain` is required and has no default, so a run without `--input domain=...` fails in
    // every test below. The text ends after the storage list at the top level, so a caller can
    // append a whole section such as `secrets:`.
    return "spec: \"3\"\n"
           "identity: {slug: notes, name: Notes, archetype: worker, app_version: '1', family: tools,\n"
           "           links: {repo: 'https://github.com/me/notes'}}\n" +
           kl::test::idle_worker_template_body(network) +
           "config:\n"
           "  required:\n"
           "    domain: {type: hostname}\n"
           "storage:\n"
           "  - {id: data, kind: volume, mount: /data}\n";
}

// Every root of one host in a temporary directory; the instance's
// containers and network removed with it.
struct ContextHost {
    // Members are initialised in declaration order: `uid` is drawn from `litter`, and the paths
    // and `env` below are built from `dir`, so both have to stay above what uses them.
    kl::test::EngineLitter litter;
    std::string uid = litter.instance("notes");
    kl::test::TempDir dir;
    fs::path templates = dir / "templates";
    fs::path secrets = dir / "secrets";
    // Handed to the binary on each run. A test may add to it before deploying, as the secret
    // length test does to choose the command-line back-end.
    std::map<std::string, std::string> env{
        {"KESTROLANE_HOME", (dir / "home").string()},
        {"KESTROLANE_DATA_ROOT", (dir / "data").string()},
        {"KESTROLANE_ADOPTED_ROOT", (dir / "adopted").string()},
        {"KESTROLANE_SECRETS_ROOT", secrets.string()},
        {"KESTROLANE_STATE_ROOT", (dir / "state").string()},
        {"KESTROLANE_CACHE_ROOT", (dir / "cache").string()},
    };

    // The secrets section is appended as it stands, so it must be complete top-level YAML with its
    // own indentation.
    explicit ContextHost(const std::string& secrets_section) {
        kl::test::docker_host();
        kl::test::write_text(templates / "notes.yaml", base_template(litter.network_name("kl-notes")) + secrets_section);
    }

    // Without `--apply` among the further arguments the run is only a plan. Repeated calls on one
    // host share the uid and the roots, so a later run finds the record and secrets an earlier one
    // left.
    kl::ProcessResult deploy(std::vector<std::string> more, const std::map<std::string, std::string>& extra = {}) {
        std::vector<std::string> args{"deploy", "--species", "notes", "--instance-uid", uid,
                                      "--templates-dir", templates.string(), "--offline"};
        args.insert(args.end(), more.begin(), more.end());
        auto vars = env;
        // `insert` keeps a key that is already there: `extra` can add a variable for this one run,
        // but cannot replace one of the roots.
        vars.insert(extra.begin(), extra.end());
        return run_kestrolane(args, vars);
    }

    // A secret is one file below the secrets root, for example `<root>/<uid>/secrets/DB_PASS`.
    fs::path secret(const std::string& name) const { return secrets / uid / "secrets" / name; }
    std::string stored(const std::string& name) const { return kl::read_file(secret(name)); }
    // Read afresh on each call, so it shows the latest run. Call it only after an applying run,
    // since parsing needs a record to be there.
    ordered_json record() const {
        return ordered_json::parse(kl::read_file(dir / "home" / "manifests" / uid / "deploy.json"));
    }
};

// Exactly one line feed means the JSON document is all that reached stdout. A progress line
// printed there would make the count 2 and fail here, with the whole output shown.
ordered_json envelope(const std::string& out) {
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    return ordered_json::parse(out);
}

TEST(DeployContextCommand, AMissingRequiredInputFailsBuildContext) {
    ContextHost host("");
    // The same words are expected in three places: the envelope's error, the failed phase and the
    // last line on stderr.
    const std::string missing =
        "missing required input(s): domain — pass with --input KEY=VALUE or declare a default in config.required";
    auto r = host.deploy({"-o", "json"});
    ASSERT_EQ(r.exit_code, 1) << r.err;
    const auto doc = envelope(r.out);
    EXPECT_EQ(doc["success"], false);
    EXPECT_EQ(doc["error"]["message"], missing);
    // The failed phase is the last entry, so no phase is reported after the one that stopped the
    // run.
    const auto& last = doc["data"]["phases"].back();
    EXPECT_EQ(last["phase"], "build_context");
    EXPECT_EQ(last["status"], "failed");
    EXPECT_EQ(last["error"], missing);

    r = host.deploy({"--apply"});
    // Only the end is compared, because an applying run in the human format may write other lines
    // to stderr first.
    EXPECT_THAT(r.err, testing::EndsWith("Error: " + missing + "\n"));
    EXPECT_EQ(host.record()["checkpoints"]["build_context"], "failed");
    EXPECT_EQ(host.record()["state"], "FAILED");

    // With the input the phase completes and the run goes on to its end.
    r = host.deploy({"--apply", "--input", "domain=notes.example", "-o", "json"});
    // The same uid is used again: a record left as FAILED does not block the next deploy, which
    // overwrites both the checkpoint and the state.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(envelope(r.out)["success"], true);
    EXPECT_EQ(host.record()["checkpoints"]["build_context"], "ok");
    EXPECT_EQ(host.record()["state"], "COMMITTED");
}

TEST(DeployContextCommand, ARandomSecretIsStoredOnceAndReusedButNeverByAPlan) {
    ContextHost host("secrets:\n  DB_PASS: {kind: password, length: 24, providers: [random]}\n");
    auto r = host.deploy({"--input", "domain=notes.example"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The secrets root itself must be missing, which is stricter than the absence of this one
    // file.
    EXPECT_FALSE(fs::exists(host.secrets)) << "a plan stores nothing";

    r = host.deploy({"--apply", "--input", "domain=notes.example", "--output-format", "jsonl"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string value = host.stored("DB_PASS");
    // The size is exactly the template's length, so the file holds the value without a closing
    // line feed.
    EXPECT_EQ(value.size(), 24u);
    // Readable and writable by the owner alone.
    EXPECT_EQ(kl::test::file_mode(host.secret("DB_PASS")), 0600u);
    // The run used jsonl, so this search covers the event lines on stdout as well as the final
    // document.
    EXPECT_EQ(r.out.find(value), std::string::npos);
    EXPECT_EQ(r.err.find(value), std::string::npos);

    // Two more applying runs, so reuse is checked both after the first deploy and after a
    // redeploy. A value generated anew would have to repeat 24 random characters to pass.
    for (int i = 0; i < 2; ++i) {
        r = host.deploy({"--apply", "--input", "domain=notes.example"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(host.stored("DB_PASS"), value);
        EXPECT_EQ(r.out.find(value), std::string::npos);
    }
    // A plan reads the stored value and leaves it alone.
    host.deploy({"--input", "domain=notes.example"});
    EXPECT_EQ(host.stored("DB_PASS"), value);
}

// A template may ask for an empty secret or one of a few thousand
// characters: the deploy makes it as asked and stores it, on both back-ends.
TEST(DeployContextCommand, ARandomSecretOfAnyLengthUpToTheBoundIsMadeAsAsked) {
    for (const bool engine_api : {false, true}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        // The two ends of the range: a secret of no characters, which must still be stored, and a
        // long one.
        for (const std::size_t length : {std::size_t{0}, std::size_t{5000}}) {
            SCOPED_TRACE(length);
            ContextHost host("secrets:\n  TOKEN: {kind: alnum, length: " + std::to_string(length) +
                             ", providers: [random]}\n");
            // Holds the docker program for the command-line case, so it has to outlive the deploy
            // below. In the Engine API case it stays unused.
            kl::test::TempDir bin;
            if (!engine_api) host.env["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
            auto r = host.deploy({"--apply", "--input", "domain=notes.example"});
            ASSERT_EQ(r.exit_code, 0) << r.err;
            const std::string value = host.stored("TOKEN");
            EXPECT_EQ(value.size(), length);
            // An empty string passes this check too, so the length 0 case depends on the size
            // comparison above.
            EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
                      std::string::npos);
            EXPECT_EQ(host.record()["state"], "COMMITTED");
        }
    }
}

TEST(DeployContextCommand, AnUnsetEnvProviderLeavesAPlaceholderUntilTheVariableIsSet) {
    ContextHost host("secrets:\n  SMTP_PASS: {kind: hex, providers: ['env:KL_CTX_SMTP'], on_missing: placeholder}\n");
    // The second pass starts with the placeholder already stored. It must be reported again, not
    // taken for a real value because a file exists.
    for (int i = 0; i < 2; ++i) {
        auto r = host.deploy({"--apply", "--input", "domain=notes.example", "-o", "json"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The stored placeholder is a fixed prefix followed by the secret's own name.
        EXPECT_EQ(host.stored("SMTP_PASS"), "KESTROLANE_PLACEHOLDER_SMTP_PASS");
        EXPECT_EQ(host.record()["placeholder_secrets"], ordered_json::array({"SMTP_PASS"}));
        // The preflight reports the placeholder, and the envelope carries the
        // command that sets the real value.
        const auto data = envelope(r.out)["data"];
        // The whole array is compared, so no other action may be asked for. `<valor>` is literal
        // text that the operator replaces.
        EXPECT_EQ(data["action_required"],
                  ordered_json::parse(R"([{"code":"secret_placeholder","key":"SMTP_PASS",
                                           "command":"kestrolane env set )" + host.uid + R"( SMTP_PASS <valor>"}])"));
        const auto& findings = data["preflight"]["findings"];
        // Fatal, because `back()` on an empty array is undefined.
        ASSERT_FALSE(findings.empty());
        EXPECT_EQ(findings.back()["code"], "secret_placeholder");
        // A warning does not block the deploy, which is why the run above still exits with 0.
        EXPECT_EQ(findings.back()["severity"], "warning");
    }
    // The variable is set for this run only; the last deploy of the test goes without it again.
    auto r = host.deploy({"--apply", "--input", "domain=notes.example", "-o", "json"},
                         {{"KL_CTX_SMTP", "smtp-secret-value"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(envelope(r.out)["data"]["action_required"], ordered_json::array());
    EXPECT_EQ(host.stored("SMTP_PASS"), "smtp-secret-value");
    // The default lets the record either leave the key out or hold an empty array once no
    // placeholder remains.
    EXPECT_EQ(host.record().value("placeholder_secrets", ordered_json::array()), ordered_json::array());
    // Once real, the stored value stands even when the variable goes away.
    host.deploy({"--apply", "--input", "domain=notes.example"});
    EXPECT_EQ(host.stored("SMTP_PASS"), "smtp-secret-value");
}

TEST(DeployContextCommand, AProviderNotImplementedFailsTheSecret) {
    // The part before the colon selects the provider, and only that part, `vault`, is named in the
    // error.
    ContextHost host("secrets:\n  X: {kind: hex, providers: ['vault:kv/x']}\n");
    // No `--apply` is needed: a plan resolves the secrets too, and so meets the same failure.
    auto r = host.deploy({"--input", "domain=notes.example", "-o", "json"});
    ASSERT_EQ(r.exit_code, 1);
    const auto doc = envelope(r.out);
    // The envelope joins the outer error and its cause with a colon, while the phase entry below
    // keeps the outer error alone.
    EXPECT_EQ(doc["error"]["message"], "failed to resolve secret `X`: provider not implemented in v3.0: vault");
    EXPECT_EQ(doc["data"]["phases"].back()["error"], "failed to resolve secret `X`");

    r = host.deploy({"--input", "domain=notes.example"});
    // For a person the same two parts are printed apart, with the cause indented under its own
    // heading.
    EXPECT_THAT(r.err, testing::EndsWith("Error: failed to resolve secret `X`\n\nCaused by:\n"
                                         "    provider not implemented in v3.0: vault\n"));
}

}  // namespace
