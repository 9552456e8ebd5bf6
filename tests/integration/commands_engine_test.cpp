// `commands list` and `commands run` through the built binary against a
// busybox container of the private engine named after the instance, whose
// deploy record holds the digest of its template snapshot; and the slot
// execution itself through the real runtime (credential wrapper, save mode).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "docker/runtime.hpp"
#include "manifest/deploy_record.hpp"
#include "records/record.hpp"
#include "secrets/store.hpp"
#include "slots/execution.hpp"
#include "slots/slots.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/engine_relay.hpp"
#include "support/hostile_text.hpp"
#include "support/json_output.hpp"
#include "support/support.hpp"
#include "support/v3_template.hpp"

namespace kl::test {
namespace {

// A template of the test image whose `actions` are `items`, one per line.
std::string template_with_actions(const std::string& items) {
    return "spec: '3'\n"
           "identity: {slug: app, name: App, archetype: application, app_version: '1', family: web, links: {repo: r}}\n"
           "image: kl-test/busybox:1\n"
           "actions:\n" +
           items;
}

const std::string kTemplate = template_with_actions(
    "- {slug: greet, run: {argv: [echo, {slot: who, prefix: 'hello='}, {fragment: style}, {slot: count}]},"
    " params: [{name: who, type: string, required: true}, {name: count, type: integer, default: 2},"
    " {name: style, type: select, options: [{value: loud, fragment: '-LOUD-'}, {value: quiet, fragment: ''}]}]}\n"
    "- {slug: login, run: {argv: [sh, -c, 'echo \"args:$0 $*\"; [ \"$API_TOKEN\" = tok-123 ] && echo token-ok; cat',"
    " first, {slot: user}], stdin: {lines: [{slot: note}]}, credential: {secret: api_token, env: API_TOKEN}},"
    " params: [{name: user, type: identifier}, {name: note, type: string}]}\n"
    "- {slug: quick, run: {argv: ['true'], stdin: {lines: [{slot: big}]}},"
    " params: [{name: big, type: string, max_length: 2000000}]}\n"
    "- {slug: fail, command: [sh, -c, 'echo bad >&2; exit 3']}\n"
    "- {slug: slow, command: [sleep, '30'], timeout: 1s}\n"
    "- {slug: climb, command: [ls], output: {save_to: '/data/apps/${instance.uid}/../x'}}\n"
    "- {slug: away, command: [ls], output: {save_to: '/data/apps/other/x'}}\n"
    "- {slug: marker, command: [ls], output: {save_to: '/data/apps/${instance.uid}/${instance.name}'}}\n"
    "- {slug: future, confirm: later}\n");

// Standard error without the program's log lines (the run is logged at
// info level on the same stream).
std::string without_log_lines(const std::string& err) {
    std::string out;
    std::size_t at = 0;
    while (at < err.size()) {
        auto end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(at, end - at);
        if (line.find(" INFO kestrolane::") == std::string::npos) out += line;
        at = end;
    }
    return out;
}

class CommandsEngine : public ::testing::Test {
protected:
    void SetUp() override {
        docker_host();
        uid = litter.container("slots");
        // A second of grace: busybox `sleep` as the first process ignores TERM.
        auto r = docker_cmd({"run", "-d", "--stop-timeout", "1", "--name", uid, test_image(), "sleep", "3600"});
        ASSERT_TRUE(r.success()) << r.err;
        deploy(uid, kTemplate);
        kl::secrets::write_instance_secret(t / "secrets", uid, "api_token", "tok-123");
    }

    void deploy(const std::string& id, const std::string& text, std::optional<std::string> digest = std::nullopt) {
        auto record = manifest::DeployRecord::create(id, "web");
        record.template_ref = manifest::TemplateRef{digest.value_or("sha256:" + kl::sha256_hex(text)), "local", "verified"};
        manifest::DeployRecordStore(t / "home").save(record);
        write_text(t / "home/manifests" / id / "template.yaml", text);
    }

    std::map<std::string, std::string> home_env() const {
        return {{"KESTROLANE_HOME", (t / "home").string()},
                {"KESTROLANE_SECRETS_ROOT", (t / "secrets").string()},
                {"KESTROLANE_ADOPTED_ROOT", (t / "adopted").string()}};
    }

    // The home's environment on one back-end: the Engine API, or the docker
    // program (a wrapper in `bin` that reaches the same engine).
    std::map<std::string, std::string> back_end_env(bool engine_api, const std::filesystem::path& bin) const {
        auto env = home_env();
        if (!engine_api) env["KESTROLANE_DOCKER_BIN"] = engine_docker(bin).string();
        return env;
    }

    kl::ProcessResult kestrolane(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
        return run_kestrolane(args, home_env(), input);
    }

    // The `commands run` envelope's data (success) or error (refusal).
    nlohmann::ordered_json run_json(const std::string& slug, const std::string& values = "",
                                    std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"commands", "run", "--instance", uid, slug, "-o", "json"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::optional<std::string> input;
        if (!values.empty()) {
            args.insert(args.end(), {"--values", "-"});
            input = values;
        }
        last = kestrolane(args, input);
        auto doc = last_json_document(last.out);
        return doc.contains("data") ? doc["data"] : doc["error"];
    }

    TempDir t;
    EngineLitter litter;
    std::string uid;
    kl::ProcessResult last;
};

TEST_F(CommandsEngine, PlatformCommandsAndConfirmation) {
    auto refused = run_json("stop");
    EXPECT_EQ(last.exit_code, 2);
    EXPECT_EQ(refused["code"], "E7001");
    EXPECT_EQ(refused["details"]["codigo"], "exige_confirmacao");
    EXPECT_EQ(docker_inspect(uid, "{{.State.Running}}"), "true");

    auto stopped = run_json("stop", "", {"--confirm"});
    EXPECT_EQ(last.exit_code, 0) << last.out << last.err;
    EXPECT_EQ(stopped["sucesso"], true);
    EXPECT_EQ(stopped["modo"], "show");
    EXPECT_EQ(stopped["fonte"], "snapshot");
    EXPECT_EQ(docker_inspect(uid, "{{.State.Running}}"), "false");

    auto started = kestrolane({"commands", "run", "--instance", uid, "start"});
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_EQ(started.out.rfind("✓ start\n", 0), 0u) << started.out;
    EXPECT_EQ(docker_inspect(uid, "{{.State.Running}}"), "true");
    run_json("restart");
    EXPECT_EQ(last.exit_code, 0) << last.out;
}

TEST_F(CommandsEngine, SlotsFragmentsAndTheCredentialChannel) {
    auto greet = run_json("greet", R"({"who": "ana maria", "style": "loud"})");
    EXPECT_EQ(last.exit_code, 0) << last.out << last.err;
    EXPECT_EQ(greet["saida"], "hello=ana maria -LOUD- 2\n");
    EXPECT_EQ(greet["exit_code"], 0);

    auto login = run_json("login", R"({"user": "bob", "note": "first line after the credential"})");
    EXPECT_EQ(last.exit_code, 0) << last.out << last.err;
    EXPECT_EQ(login["saida"], "args:first bob\ntoken-ok\nfirst line after the credential\n");

    // A command that exits without reading its large input still reports its own result.
    auto quick = run_json("quick", nlohmann::json{{"big", std::string(1500000, 'x')}}.dump());
    EXPECT_EQ(last.exit_code, 0) << last.err;
    EXPECT_EQ(quick["sucesso"], true);

    // A blank values input is an empty object.
    auto blank = kestrolane({"commands", "run", "--instance", uid, "start", "--values", "-"}, " \n");
    EXPECT_EQ(blank.exit_code, 0) << blank.err;
}

TEST_F(CommandsEngine, FailureDeadlineAndTheirStatuses) {
    auto failed = kestrolane({"commands", "run", "--instance", uid, "fail"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.out, "✗ fail (exit Some(3))\n");
    EXPECT_EQ(without_log_lines(failed.err), "bad\n\n");
    // The run is logged under the operator commands' own target, with its fields.
    EXPECT_NE(failed.err.find(" INFO kestrolane::cli::commands::comandos: commands run instance=" + uid +
                              " slug=fail fonte=snapshot\n"),
              std::string::npos)
        << failed.err;

    const auto start = std::chrono::steady_clock::now();
    auto slow = run_json("slow");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(last.exit_code, 1);
    EXPECT_EQ(slow["prazo_excedido"], true);
    EXPECT_EQ(slow["sucesso"], false);
    EXPECT_TRUE(slow["exit_code"].is_null());
}

TEST_F(CommandsEngine, RefusalsThroughTheBinary) {
    auto missing = kestrolane({"commands", "run", "--instance", "no-such-instance", "greet", "--values",
                               (t / "absent.json").string(), "-o", "json"});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_EQ(last_json_document(missing.out)["error"]["message"],
              "lendo valores de " + (t / "absent.json").string() + ": No such file or directory");

    auto array = run_json("greet", "[1]");
    EXPECT_EQ(last.exit_code, 2);
    EXPECT_EQ(array["message"].get<std::string>().rfind("valores não são um objeto JSON {\"param\": valor}", 0), 0u);

    // A value nested past the ceiling is refused as it is read, before
    // validation copies it; one within it reaches validation.
    auto nested = [](std::size_t levels) {
        return R"({"who": )" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    auto deep = run_json("greet", nested(100'000));
    EXPECT_EQ(last.exit_code, 2) << last.err;
    EXPECT_EQ(deep["code"], "E7001");
    EXPECT_EQ(deep["message"], "valores não são um objeto JSON {\"param\": valor}: recursion limit exceeded at line 1 "
                               "column 1032");
    auto within = run_json("greet", nested(1000));
    EXPECT_EQ(last.exit_code, 2) << last.err;
    EXPECT_EQ(within["details"]["campo.who"], "tipo de valor inesperado (esperado texto)");

    auto unknown = kestrolane({"commands", "run", "--instance", "no-such-instance", "greet", "-o", "json"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(last_json_document(unknown.out)["error"]["code"], "E4001");

    auto values = run_json("greet", R"({"count": "x", "extra": 1})");
    EXPECT_EQ(last.exit_code, 2);
    EXPECT_EQ(values["message"], "valores recusados");
    const nlohmann::ordered_json details = {{"campo.count", "não é um inteiro"},
                                            {"campo.extra", "parâmetro não declarado por este comando"},
                                            {"campo.who", "obrigatório"},
                                            {"codigo", "valores_invalidos"}};
    EXPECT_EQ(values["details"], details);

    const std::pair<const char*, std::string> refusals[] = {
        {"future", "indisponivel"}, {"climb", "forma_invalida"}, {"away", "forma_invalida"}, {"marker", "forma_invalida"}};
    for (const auto& [slug, code] : refusals) {
        auto e = run_json(slug);
        EXPECT_EQ(last.exit_code, 2) << slug;
        EXPECT_EQ(e["details"]["codigo"], code) << slug << " " << e.dump();
    }

    auto human = kestrolane({"commands", "run", "--instance", uid, "climb"});
    EXPECT_EQ(human.exit_code, 2);
    EXPECT_EQ(without_log_lines(human.err), "✗ `output.save_to` com `..`/`.`: `/data/apps/" + uid + "/../x`\n  codigo: forma_invalida\n");

    deploy(uid, kTemplate, "sha256:" + std::string(64, 'a'));
    auto mismatch = run_json("greet", R"({"who": "x"})");
    EXPECT_EQ(last.exit_code, 2);
    EXPECT_EQ(mismatch["code"], "E4001");
    EXPECT_EQ(mismatch["message"], "snapshot do template de `" + uid +
                                       "` não confere com o deploy-record — refaça o deploy para fixar a versão");
}

// How the program's record reader refuses a JSON text (a deploy record, a
// server's reply).
std::string record_reader_words(const std::string& text) {
    return error_of([&] { kl::records::read_json<nlohmann::json>(text); });
}

// The values as an operator hands them over, from a file or stdin: bytes
// that are not text fail the reading; Unicode white space alone is no value
// at all, so a command without parameters runs (on either back-end); a byte
// order mark is no JSON, and text that is no JSON is named in the words of
// the program's other JSON readers, never the JSON library's.
TEST_F(CommandsEngine, ValuesReadAsText) {
    const std::string not_object = "valores não são um objeto JSON {\"param\": valor}";
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string name;
        std::string values;
        bool from_file;
        std::string instance;  // "" for the test's own
        int status;
        std::string message;  // the whole message, or its start when it ends in ": "
    };
    const std::string file = (t / "values.json").string();
    const Case cases[] = {
        {"file not UTF-8", "{\"who\": \"caf\xE9\"}", true, "no-such-instance", 2,
         "lendo valores de " + file + ": stream did not contain valid UTF-8"},
        {"stdin not UTF-8", "{\"who\": \"caf\xE9\"}", false, "no-such-instance", 2,
         "lendo valores do stdin: stream did not contain valid UTF-8"},
        {"file of Unicode white space", "\u00A0\u2003\n", true, "", 0, ""},
        {"stdin of Unicode white space", " \u2003\u00A0\r\n", false, "", 0, ""},
        {"file with a byte order mark", bom + "{}", true, "no-such-instance", 2, not_object + ": "},
        {"stdin with a byte order mark", bom + "{\"who\": \"x\"}", false, "no-such-instance", 2, not_object + ": "},
        // Text that is no JSON is worded as the record reader words it.
        {"file with text after the object", "{\"a\": 1}x", true, "no-such-instance", 2,
         not_object + ": trailing characters at line 1 column 9"},
        {"stdin cut short", "{\"who\": \"x\"", false, "no-such-instance", 2,
         not_object + ": " + record_reader_words("{\"who\": \"x\"")},
        {"file with a comma too many", "{\"who\": \"x\",\n}", true, "no-such-instance", 2,
         not_object + ": " + record_reader_words("{\"who\": \"x\",\n}")},
        // JSON that is no object is refused with the message alone.
        {"stdin array", "[1]", false, "no-such-instance", 2, not_object},
        {"file string", "\"x\"", true, "no-such-instance", 2, not_object},
        {"stdin number", " 5 ", false, "no-such-instance", 2, not_object},
    };
    TempDir bin;
    for (const bool engine_api : {true, false}) {
        const auto env = back_end_env(engine_api, bin.path());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(engine_api ? "Engine API: " : "command line: ") + c.name);
            write_text(t / "values.json", c.values);
            std::vector<std::string> args{"commands", "run", "--instance", c.instance.empty() ? uid : c.instance,
                                          "start", "-o", "json", "--values", c.from_file ? file : "-"};
            auto r = run_kestrolane(args, env, c.from_file ? std::nullopt : std::optional<std::string>(c.values));
            EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
            auto doc = last_json_document(r.out);
            if (c.status == 0) {
                EXPECT_EQ(doc["data"]["sucesso"], true) << r.out;
                continue;
            }
            const std::string message = doc["error"]["message"].get<std::string>();
            EXPECT_EQ(doc["error"]["code"], "E7001");
            if (c.message.ends_with(": "))
                EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
            else
                EXPECT_EQ(message, c.message);
        }
    }
    EXPECT_EQ(docker_inspect(uid, "{{.State.Running}}"), "true");
}

// A declaration means what its author wrote in any script: white space
// around a timeout or a size limit, blanks inside a script marker, the
// classes of a validation or capture pattern, and an error stream of blanks
// alone are read by Unicode's rules; a fixed command that is empty is
// docker's to refuse. On either back-end.
TEST_F(CommandsEngine, DeclarationsReadInAnyScript) {
    deploy(uid, template_with_actions(R"(- {slug: slow, command: [sleep, '5'], timeout: "\u00A01\u00A0"}
- {slug: capped, command: [sh, -c, 'echo 0123456789'], output: {max_size: "\u00A04\u2003"}}
- {slug: blank-err, command: [sh, -c, 'echo diag; printf "\302\240\n" >&2; exit 2']}
- {slug: word, command: [sh, -c, "echo 'jos\u00E9\u0661 x'"], output: {mode: value, regex: '^(\w+)'}}
- {slug: ruled, run: {argv: [echo, {slot: a}]}, params: [{name: a, type: string, validation: '^\w+$'}]}
- {slug: marked, run: {argv: [cat], stdin: {script: "SELECT {{\u00A0pg_text\u2003:\u3000a\u00A0}};", engine: postgresql}},
   params: [{name: a, type: string}]}
- {slug: empty, command: []}
)"));
    struct Case {
        std::string slug;
        std::string values;
        std::map<std::string, nlohmann::json> want;  // members of the run's data
    };
    const auto no_command = docker_cmd({"exec", uid});
    ASSERT_NE(no_command.exit_code, 0) << no_command.err;
    const Case cases[] = {
        {"slow", "", {{"sucesso", false}, {"prazo_excedido", true}, {"exit_code", nullptr}}},
        {"capped", "", {{"sucesso", true}, {"saida", "0123"}, {"truncado", true}}},
        {"blank-err", "", {{"sucesso", false}, {"exit_code", 2}, {"erro", "diag\n"}}},
        {"word", "", {{"sucesso", true}, {"saida", "jos\u00E9\u0661"}}},
        {"ruled", R"({"a": "jos\u00E9"})", {{"sucesso", true}, {"saida", "jos\u00E9\n"}}},
        {"marked", R"({"a": "x"})",
         {{"sucesso", true},
          {"saida", "SET standard_conforming_strings = on;\nSELECT convert_from(decode('eA==','base64'),'UTF8');\n"}}},
        // What docker itself answers for an exec without a command.
        {"empty", "", {{"sucesso", false}, {"exit_code", no_command.exit_code}, {"erro", no_command.err}}},
    };
    TempDir bin;
    for (const bool engine_api : {true, false}) {
        const auto env = back_end_env(engine_api, bin.path());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(engine_api ? "Engine API: " : "command line: ") + c.slug);
            std::vector<std::string> args{"commands", "run", "--instance", uid, c.slug, "-o", "json"};
            std::optional<std::string> input;
            if (!c.values.empty()) {
                args.insert(args.end(), {"--values", "-"});
                input = c.values;
            }
            auto r = run_kestrolane(args, env, input);
            const bool ok = c.want.at("sucesso") == true;
            EXPECT_EQ(r.exit_code, ok ? 0 : 1) << r.out << r.err;
            auto data = last_json_document(r.out)["data"];
            for (const auto& [key, value] : c.want) EXPECT_EQ(data[key], value) << key << ": " << data.dump();
        }
    }
}

// A platform command on an instance whose container is gone reports what
// docker itself prints for the same request, on either back-end.
TEST_F(CommandsEngine, OperationsOnAMissingContainerAsDockerReportsThem) {
    const std::string gone = litter.container("slotsgone");
    deploy(gone, kTemplate);
    TempDir bin;
    for (const bool engine_api : {true, false}) {
        const auto env = back_end_env(engine_api, bin.path());
        for (const std::string operation : {"start", "stop", "restart"}) {
            SCOPED_TRACE(std::string(engine_api ? "Engine API: " : "command line: ") + operation);
            const auto docker_itself = docker_cmd({operation, gone});
            ASSERT_EQ(docker_itself.exit_code, 1) << docker_itself.err;
            auto r = run_kestrolane({"commands", "run", "--instance", gone, operation, "--confirm", "-o", "json"}, env);
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            auto data = last_json_document(r.out)["data"];
            EXPECT_EQ(data["exit_code"], 1);
            EXPECT_EQ(data["erro"], docker_itself.err);
        }
    }
}

// A command run in a paused container, and a start of it, report docker's
// refusals as docker prints them for the name the instance gives, on
// either back-end.
TEST_F(CommandsEngine, PausedContainerRefusalsAsDockerPrintsThem) {
    ASSERT_TRUE(docker_cmd({"pause", uid}).success());
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"fail", {"exec", uid, "sh", "-c", "echo bad >&2; exit 3"}},
        {"start", {"start", uid}},
    };
    TempDir bin;
    for (const bool engine_api : {true, false}) {
        const auto env = back_end_env(engine_api, bin.path());
        for (const auto& [slug, same_request] : cases) {
            SCOPED_TRACE(std::string(engine_api ? "Engine API: " : "command line: ") + slug);
            const auto docker_itself = docker_cmd(same_request);
            ASSERT_NE(docker_itself.exit_code, 0);
            auto r = run_kestrolane({"commands", "run", "--instance", uid, slug, "-o", "json"}, env);
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            auto data = last_json_document(r.out)["data"];
            EXPECT_EQ(data["exit_code"], docker_itself.exit_code);
            EXPECT_EQ(data["erro"], docker_itself.err);
        }
    }
    ASSERT_TRUE(docker_cmd({"unpause", uid}).success());
}

// An engine that answers its ping and then nothing holds a command, as it
// holds `docker exec` and `docker restart` themselves, until its deadline:
// the run ends past it, never as a docker that could not be run. On either
// back-end.
TEST_F(CommandsEngine, ASilentEngineRunsPastTheDeadline) {
    deploy(uid, template_with_actions("- {slug: hi, command: [echo, hi], timeout: 2s}\n"
                                      "- {slug: bounce, type: docker_op, operation: restart, timeout: 2s}\n"));
    EngineRelay silent;
    silent.answer_only_pings();
    const std::map<std::string, nlohmann::json> want[] = {
        {{"sucesso", false},
         {"exit_code", nullptr},
         {"prazo_excedido", true},
         {"erro", "comando excedeu o prazo de 2s; o `docker exec` foi interrompido, mas o processo no container pode "
                  "ter continuado"}},
        {{"sucesso", false}, {"exit_code", nullptr}, {"prazo_excedido", true}, {"erro", "prazo excedido"}},
    };
    const std::string slugs[] = {"hi", "bounce"};
    for (const bool engine_api : {true, false}) {
        std::map<std::string, std::string> env{{"KESTROLANE_HOME", (t / "home").string()},
                                               {"KESTROLANE_SECRETS_ROOT", (t / "secrets").string()},
                                               {"KESTROLANE_ADOPTED_ROOT", (t / "adopted").string()},
                                               {"DOCKER_HOST", silent.docker_host()}};
        if (!engine_api) env["KESTROLANE_DOCKER_BIN"] = "docker";
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(std::string(engine_api ? "Engine API: " : "command line: ") + slugs[i]);
            auto r = run_kestrolane({"commands", "run", "--instance", uid, slugs[i], "-o", "json"}, env);
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            auto data = last_json_document(r.out)["data"];
            for (const auto& [key, value] : want[i]) EXPECT_EQ(data[key], value) << key << ": " << r.out;
        }
    }
}

TEST_F(CommandsEngine, ListingInTheThreeForms) {
    auto json = kestrolane({"commands", "list", "--instance", uid, "-o", "json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    auto data = last_json_document(json.out)["data"];
    EXPECT_EQ(data["instance"], uid);
    EXPECT_EQ(data["fonte"], "snapshot");
    EXPECT_FALSE(data.contains("aviso"));
    ASSERT_EQ(data["comandos"].size(), 12u);  // eight readable, the three platform commands, one unreadable
    EXPECT_EQ(data["comandos"][8]["slug"], "restart");
    EXPECT_EQ(data["comandos"][11]["slug"], "future");
    EXPECT_EQ(data["comandos"][11]["disponivel"], false);

    auto yaml = kestrolane({"commands", "list", "--instance", uid, "-o", "yaml"});
    EXPECT_EQ(yaml.exit_code, 0);
    EXPECT_NE(yaml.out.find("command: commands list"), std::string::npos) << yaml.out;
    EXPECT_NE(yaml.out.find("- slug: greet"), std::string::npos);

    auto human = kestrolane({"commands", "list", "--instance", uid});
    EXPECT_EQ(human.exit_code, 0);
    EXPECT_EQ(human.out.rfind("→ " + uid + " (web) — fonte: snapshot\n", 0), 0u) << human.out;
    EXPECT_NE(human.out.find("    • stop                   Parar (perigoso)\n"), std::string::npos);
}

// The template's own texts (slugs, names, field labels, the reason a command
// is unavailable) reach the human listing escaped; the JSON form keeps them
// as they are, and ordinary text prints as before.
TEST_F(CommandsEngine, ListingShowsTheTemplatesTextsEscaped) {
    for (const auto& c : ordinary_and_hostile_texts()) {
        SCOPED_TRACE(c.name);
        const std::string q = yaml_double_quoted(c.text);
        deploy(uid, template_with_actions("- {slug: " + q + ", name: " + q + ", run: {argv: [echo, {slot: who}]},"
                    " params: [{name: who, type: string, label: " + q + "}]}\n"
                    "- {slug: op, type: docker_op, operation: " + q + "}\n"));
        auto human = kestrolane({"commands", "list", "--instance", uid});
        ASSERT_EQ(human.exit_code, 0) << human.err;
        EXPECT_EQ(raw_terminal_control(human.out), std::nullopt) << human.out;
        EXPECT_THAT(human.out, testing::HasSubstr(fmt::format("    • {:<22} {}\n        - {} (string)\n", c.shown,
                                                              c.shown, c.shown)));
        EXPECT_THAT(human.out, testing::HasSubstr("    × op                     op\n        operação docker `" +
                                                  c.shown + "` não suportada por este motor\n"));

        auto json = kestrolane({"commands", "list", "--instance", uid, "-o", "json"});
        ASSERT_EQ(json.exit_code, 0) << json.err;
        const auto listed = last_json_document(json.out)["data"]["comandos"];
        EXPECT_EQ(listed[0]["slug"], c.text);
        EXPECT_EQ(listed[0]["nome"], c.text);
        EXPECT_EQ(listed[0]["campos"][0]["rotulo"], c.text);
        EXPECT_EQ(listed[1]["motivo"], "operação docker `" + c.text + "` não suportada por este motor");
    }
}

// What the container prints reaches the terminal escaped, its line breaks
// and tabs kept; the JSON form keeps it as it is.
TEST_F(CommandsEngine, RunOutputReachesTheTerminalEscaped) {
    for (const auto& c : ordinary_and_hostile_texts()) {
        SCOPED_TRACE(c.name);
        const std::string octal = printf_octal(c.text);
        // Standard output of a success, standard error of a failure.
        deploy(uid, template_with_actions("- {slug: shout, run: {argv: [sh, -c, " +
                        yaml_double_quoted("printf '" + octal + "\\n\\tcol\\n'") + "]}}\n"
                    "- {slug: moan, run: {argv: [sh, -c, " +
                        yaml_double_quoted("printf '" + octal + "\\n\\tcol\\n' >&2; exit 3") + "]}}\n"));
        auto shout = kestrolane({"commands", "run", "--instance", uid, "shout"});
        EXPECT_EQ(shout.exit_code, 0) << shout.err;
        EXPECT_EQ(shout.out, "✓ shout\n" + c.shown + "\n\tcol\n\n");
        auto moan = kestrolane({"commands", "run", "--instance", uid, "moan"});
        EXPECT_EQ(moan.exit_code, 1);
        EXPECT_EQ(moan.out, "✗ moan (exit Some(3))\n");
        EXPECT_EQ(without_log_lines(moan.err), c.shown + "\n\tcol\n\n");
        EXPECT_EQ(raw_terminal_control(shout.out + shout.err + moan.err), std::nullopt);

        EXPECT_EQ(run_json("shout")["saida"], c.text + "\n\tcol\n");
        EXPECT_EQ(run_json("moan")["erro"], c.text + "\n\tcol\n");
    }
}

// The slot execution through the real runtime: what the container itself
// sees of the credential wrapper and of a save.
class SlotExecutionEngine : public ::testing::Test {
protected:
    void SetUp() override {
        docker_host();
        container = litter.container("slotexec");
        auto r = docker_cmd({"run", "-d", "--name", container, test_image(), "sleep", "3600"});
        ASSERT_TRUE(r.success()) << r.err;
        docker = kl::docker::open_runtime();
    }

    EngineLitter litter;
    TempDir t;
    std::string container;
    std::unique_ptr<kl::docker::Runtime> docker;
};

TEST_F(SlotExecutionEngine, WrapperExitsSeventyWithoutInput) {
    kl::docker::Runtime::ExecRun run;
    run.container = container;
    run.argv = kl::slots::wrap_with_credential({"sh", "-c", "echo \"$TOKEN\""}, "TOKEN");
    run.input = "";
    auto empty = docker->exec_with_input(run);
    EXPECT_EQ(empty.exit_code, 70);
    run.input = "s3cret\nrest\n";
    auto fed = docker->exec_with_input(run);
    EXPECT_EQ(fed.exit_code, 0);
    EXPECT_EQ(fed.out, "s3cret\n");
}

TEST_F(SlotExecutionEngine, SaveModeKeepsAPrivateFileOnlyOnSuccess) {
    const auto root = t / "data";
    std::filesystem::create_directories(root);
    const auto action = v3_template("a", "application",
                                    "actions:\n- {slug: dump, command: [x], output: {save_to: '" + root.string() +
                                        "/apps/${instance.uid}/out/${timestamp}.txt'}}\n")
                            .actions.parsed.at(0);
    kl::slots::SlotExecution run;
    run.container = container;
    run.action = &action;
    run.uid = "inst-1";
    run.species = "web";
    run.save_root = root;
    run.invocation.argv = {"sh", "-c", "cat; echo done"};
    run.invocation.stdin = "payload\n";
    run.now = std::chrono::system_clock::from_time_t(1738333530);
    auto ok = kl::slots::execute_slot(*docker, run);
    const auto file = root / "apps/inst-1/out/20250131_142530.txt";
    EXPECT_EQ(ok.saida, "salvo em " + file.string() + " (13 bytes)");
    EXPECT_EQ(file_mode(file), 0600u);

    run.now += std::chrono::seconds(1);
    run.invocation.argv = {"sh", "-c", "echo partial; exit 4"};
    auto failed = kl::slots::execute_slot(*docker, run);
    EXPECT_EQ(failed.exit_code, 4);
    EXPECT_EQ(failed.erro, "partial\n");
    EXPECT_FALSE(std::filesystem::exists(root / "apps/inst-1/out/20250131_142531.txt"));
}

}  // namespace
}  // namespace kl::test
