// The deploy's terminal envelope: member presence rules, the failure's class
// and family, the corrections drained from the thread, and the three
// machine formats (human writes nothing).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "corrections/auto_correction.hpp"
#include "deploy/reporter.hpp"
#include "deploy/terminal_envelope.hpp"
#include "records/record.hpp"

namespace kl::deploy {
namespace {

using kl::corrections::AutoCorrection;
using kl::corrections::AutoCorrectionOutcome;
using kl::output::DeployOutputFormat;
using json = nlohmann::ordered_json;

// Captures what emit_deploy_envelope prints for a reporter filled by hand and parses it back. A
// test records phases, gates and findings first and then moves the reporter in, so nothing can be
// added once the envelope is out. The auto corrections take another path: they wait outside the
// reporter until an envelope drains them, which is why tests that record some empty the list
// first.
std::string emit(PhaseReporter reporter, bool success, std::optional<kl::output::OutputError> error = std::nullopt) {
    testing::internal::CaptureStdout();
    emit_deploy_envelope(std::move(reporter), success, std::move(error));
    // Buffered output has to be written out before the capture is read.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The JSON type keeps members in the order they were read, so comparing this list checks their
// order as well as their presence.
std::vector<std::string> keys(const json& v) {
    std::vector<std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(TerminalEnvelope, SuccessfulJsonRunWithoutGates) {
    // Drops what earlier tests on this thread may have left, since the corrections are compared as
    // a whole below.
    kl::corrections::drain_auto_corrections();
    PhaseReporter r("wordpress", "blog-1", true, DeployOutputFormat::json);
    r.start_phase("load_template");
    r.complete_phase();
    r.skip_phase("needs");
    // The empty last field, the detail, must leave no member behind, while the second correction
    // shows it when it is set.
    kl::corrections::record_auto_correction(
        {"network_missing", "kl_net", AutoCorrectionOutcome::fixed, 1, ""});
    kl::corrections::record_auto_correction(
        {"template_source_failover", "wordpress", AutoCorrectionOutcome::fixed, 2, "read from the catalogue"});

    std::string out = emit(std::move(r), true);
    // The json format is one object on one line: the only newline is the one that ends it.
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    json env = json::parse(out);
    EXPECT_EQ(keys(env), (std::vector<std::string>{"success", "timestamp", "schema_version", "client", "command", "data"}));
    EXPECT_EQ(env["success"], true);
    EXPECT_EQ(env["command"], "deploy");
    const json& d = env["data"];
    EXPECT_EQ(keys(d), (std::vector<std::string>{"species", "instance_uid", "status", "phases", "duration_ms", "applied",
                                                 "preflight", "auto_corrections", "action_required"}));
    EXPECT_EQ(d["status"], "success");
    EXPECT_EQ(d["phases"][1], json::parse(R"({"phase":"needs","status":"skipped","duration_ms":0})"));
    EXPECT_EQ(d["preflight"], json::parse(R"({"findings":[]})"));
    EXPECT_EQ(d["action_required"], json::array());
    EXPECT_EQ(d["auto_corrections"],
              json::parse(R"([{"code":"network_missing","target":"kl_net","outcome":"fixed","attempts":1},
                              {"code":"template_source_failover","target":"wordpress","outcome":"fixed","attempts":2,
                               "detail":"read from the catalogue"}])"));
    // Drained: the next run starts with none.
    EXPECT_TRUE(kl::corrections::drain_auto_corrections().empty());
}

TEST(TerminalEnvelope, FailedYamlRunIsClassifiedAndEndsWithASeparator) {
    kl::corrections::drain_auto_corrections();
    PhaseReporter r("mariadb", "db", true, DeployOutputFormat::yaml);
    r.set_preflight_findings({{"port 3306 in use", std::nullopt, "port_in_use", PreflightSeverity::warning, true}});
    // The phase error says only that the gates failed. What points to the missing schema is the
    // evidence of app_ready, and the class expected below is AppSchemaMissing. The first gate has
    // empty evidence, so that member is left out.
    r.set_readiness("1/2 gates ok", {{"container_running", "ok", "running", "running", ""},
                                     {"app_ready", "failed", "200", "503", "Unknown database 'shop'"}});
    // Sixteen characters go in, and the envelope shows the first twelve.
    r.set_container_id("0123456789abcdef");
    r.set_action_required({{"secret_placeholder", "DB_PASSWORD", "kestrolane env set db DB_PASSWORD"}});
    r.start_phase("readiness");
    r.fail_phase("readiness gates failed");

    std::string out = emit(std::move(r), false,
                           kl::output::OutputError::make(kl::output::ErrorCode::InternalError, "readiness gates failed"));
    // Stops the test on shorter output, where size() - 4 would wrap around to a huge position.
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out.substr(out.size() - 4), "---\n");
    // The separator is cut off so that the parser gets exactly one document.
    auto value = kl::records::parse_yaml(out.substr(0, out.size() - 4));
    json env;
    kl::records::yaml_to_json(value, env);
    EXPECT_EQ(env["success"], false);
    EXPECT_EQ(env["error"]["code"], "E9001");
    EXPECT_EQ(env["error"]["message"], "readiness gates failed");
    const json& d = env["data"];
    EXPECT_EQ(d["status"], "failed");
    EXPECT_EQ(d["failure_class"], "AppSchemaMissing");
    EXPECT_EQ(d["failure_kind"], "state");
    EXPECT_EQ(d["container_id"], "0123456789ab");
    EXPECT_EQ(d["readiness_summary"], "1/2 gates ok");
    EXPECT_FALSE(d["gates"][0].contains("evidence"));
    EXPECT_EQ(d["gates"][1]["evidence"], "Unknown database 'shop'");
    EXPECT_EQ(d["preflight"]["findings"][0],
              json::parse(R"({"code":"port_in_use","severity":"warning","message":"port 3306 in use","overridden":true})"));
    EXPECT_EQ(d["action_required"][0]["command"], "kestrolane env set db DB_PASSWORD");
    EXPECT_EQ(d["phases"][0]["error"], "readiness gates failed");
    // The failure members follow all others in `data`, with the family last.
    EXPECT_EQ(keys(d).back(), "failure_kind");
}

TEST(TerminalEnvelope, FailedRunWithoutAnErrorObjectOrAKnownCause) {
    // No phase, no gate and no error object: the envelope has to supply its own code and message,
    // and the class falls back to Unknown. The `false` given here comes out as `applied`.
    PhaseReporter r("s", "u", false, DeployOutputFormat::jsonl);
    json env = json::parse(emit(std::move(r), false));
    EXPECT_EQ(env["error"], json::parse(R"({"code":"E9001","message":"deploy failed"})"));
    EXPECT_EQ(env["data"]["failure_class"], "Unknown");
    EXPECT_EQ(env["data"]["failure_kind"], "code");
    EXPECT_EQ(env["data"]["applied"], false);
}

TEST(TerminalEnvelope, HumanWritesNothingAndLeavesTheCorrections) {
    kl::corrections::drain_auto_corrections();
    // Recorded so that there is something to lose: if the human format drained the list without
    // printing it, the correction would vanish unseen.
    kl::corrections::record_auto_correction({"network_missing", "n", AutoCorrectionOutcome::fixed, 1, ""});
    PhaseReporter r("s", "u", true, DeployOutputFormat::human);
    EXPECT_EQ(emit(std::move(r), false), "");
    // Still one entry: the corrections are left for whoever drains the list next.
    EXPECT_EQ(kl::corrections::drain_auto_corrections().size(), 1u);
}

}  // namespace
}  // namespace kl::deploy
