// `commands run` and `commands list` in-process with the in-memory Docker
// runtime: the payload's keys and omissions, the exit statuses, and where
// human text and refusals go.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "cli/commands/operator_commands.hpp"
#include "slots/fixture.hpp"
#include "slots/slot_cases.hpp"
#include "support/command_context.hpp"
#include "support/fake_docker.hpp"

namespace kl::cli {
namespace {

using kl::docker::Runtime;

class ComandosHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        dirs.deployed("app-1", "web",
                      kl::slots::testing::template_with(
                          "- {slug: tbl, command: [ls], output: {mode: table, columns: [a, b]}}\n"
                          "- {slug: cut, command: [ls], output: {max_size: '2'}}\n"
                          "- {slug: greet, run: {argv: [echo, {slot: who}]}, params: [{name: who, type: string}]}\n"));
    }

    // The command's exit status; its stdout in `out`, its stderr in `err`.
    int run(kl::output::OutputFormat format, Commands command, std::vector<Runtime::RunOutcome> outcomes = {}) {
        kl::test::CommandRun r(dirs.roots, format);
        auto fake = std::make_shared<kl::test::FakeDocker>();
        fake->queued_outcomes = std::move(outcomes);
        r.ctx.docker = fake;
        r.ctx.err = [this](std::string_view text) { err += text; };
        const int status = r.run(std::move(command));
        out = r.output();
        docker = fake;
        return status;
    }

    static Commands run_args(const std::string& slug, std::optional<std::string> values = std::nullopt) {
        RunArgs a;
        a.instance = "app-1";
        a.slug = slug;
        a.values = std::move(values);
        return Commands(std::in_place_type<ComandosArgs>, ComandosArgs{ComandosCommand(a)});
    }

    nlohmann::ordered_json envelope() const { return nlohmann::ordered_json::parse(out); }

    kl::test::ScopedEnv plain{"NO_COLOR", "1"};
    kl::slots::testing::InstanceDirs dirs;
    std::string out, err;
    std::shared_ptr<kl::test::FakeDocker> docker;
};

TEST_F(ComandosHandlers, PayloadKeysInOrderWithOmissions) {
    EXPECT_EQ(run(kl::output::OutputFormat::json, run_args("tbl"), {{"x\ty\nz\n", "", 0, false}}), 0);
    EXPECT_EQ(envelope()["data"].dump(),
              R"({"instance":"app-1","slug":"tbl","fonte":"snapshot","sucesso":true,"exit_code":0,"modo":"table",)"
              R"("tabela":[["x","y"],["z"]],"colunas":["a","b"]})");
    EXPECT_EQ(envelope()["command"], "commands run");

    EXPECT_EQ(run(kl::output::OutputFormat::json, run_args("cut"), {{"abc", "", 0, false}}), 0);
    EXPECT_EQ(envelope()["data"].dump(),
              R"({"instance":"app-1","slug":"cut","fonte":"snapshot","sucesso":true,"exit_code":0,"modo":"show",)"
              R"("saida":"ab","truncado":true})");

    // The deadline's message is error output: cut by the same limit.
    EXPECT_EQ(run(kl::output::OutputFormat::json, run_args("cut"), {{"", "", std::nullopt, true}}), 1);
    EXPECT_EQ(envelope()["success"], true);
    EXPECT_EQ(envelope()["data"].dump(),
              R"({"instance":"app-1","slug":"cut","fonte":"snapshot","sucesso":false,"exit_code":null,"modo":"show",)"
              R"("erro":"co","truncado":true,"prazo_excedido":true})");
    EXPECT_EQ(run(kl::output::OutputFormat::json, run_args("tbl"), {{"", "", std::nullopt, true}}), 1);
    EXPECT_EQ(envelope()["data"].dump(),
              R"({"instance":"app-1","slug":"tbl","fonte":"snapshot","sucesso":false,"exit_code":null,"modo":"table",)"
              R"("erro":"comando excedeu o prazo de 60s; o `docker exec` foi interrompido, mas o processo no )"
              R"(container pode ter continuado","prazo_excedido":true})");
}

TEST_F(ComandosHandlers, HumanTextAndErrorStream) {
    EXPECT_EQ(run(kl::output::OutputFormat::human, run_args("tbl"), {{"x\ty\n", "", 0, false}}), 0);
    EXPECT_EQ(out, "✓ tbl\nx\ty\n");
    EXPECT_EQ(err, "");

    EXPECT_EQ(run(kl::output::OutputFormat::human, run_args("tbl"), {{"", "no such file\n", 2, false}}), 1);
    EXPECT_EQ(out, "✗ tbl (exit Some(2))\n");
    EXPECT_EQ(err, "no such file\n\n");
}

TEST_F(ComandosHandlers, RefusalsEndWithTwo) {
    kl::test::write_text(dirs.tmp / "v.json", R"({"who": "-rf", "who": "ok", "other": 1})");
    EXPECT_EQ(run(kl::output::OutputFormat::json, run_args("greet", (dirs.tmp / "v.json").string())), 2);
    const auto e = envelope();
    EXPECT_EQ(e["success"], false);
    EXPECT_EQ(e["error"]["code"], "E7001");
    EXPECT_EQ(e["error"]["message"], "valores recusados");
    EXPECT_EQ(e["error"]["details"]["codigo"], "valores_invalidos");
    EXPECT_EQ(e["error"]["details"]["campo.other"], "parâmetro não declarado por este comando");
    EXPECT_EQ(e["error"]["details"].size(), 2u);  // the later "who" replaced the first
    EXPECT_TRUE(docker->exec_runs.empty());

    EXPECT_EQ(run(kl::output::OutputFormat::human, run_args("greet", (dirs.tmp / "v.json").string())), 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "✗ valores recusados\n  codigo: valores_invalidos\n  campo.other: parâmetro não declarado por este comando\n");

    err.clear();
    kl::test::write_text(dirs.tmp / "bad.json", "{} trailing");
    EXPECT_EQ(run(kl::output::OutputFormat::human, run_args("greet", (dirs.tmp / "bad.json").string())), 2);
    EXPECT_EQ(err.rfind("✗ valores não são um objeto JSON {\"param\": valor}: ", 0), 0u) << err;
}

TEST_F(ComandosHandlers, ListingPayloadAndLoadingFailure) {
    commands::ListArgs a;
    a.instance = "app-1";
    EXPECT_EQ(run(kl::output::OutputFormat::json, Commands(std::in_place_type<ComandosArgs>, ComandosArgs{ComandosCommand(a)})), 0);
    const auto data = envelope()["data"];
    EXPECT_EQ(data["fonte"], "snapshot");
    EXPECT_EQ(data["comandos"].size(), 6u);

    a.instance = "ghost";
    EXPECT_EQ(run(kl::output::OutputFormat::yaml, Commands(std::in_place_type<ComandosArgs>, ComandosArgs{ComandosCommand(a)})), 2);
    EXPECT_NE(out.find("code: E4001"), std::string::npos) << out;
}

}  // namespace
}  // namespace kl::cli
