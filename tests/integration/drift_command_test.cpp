// `drift` through the built binary against the private engine: selection and
// its errors, the report in its three forms and the exit status, the
// container found by id or by name, the template against the local vorn
// server, table counts through a `mariadb` stand-in script, and (in the
// TraefikStandin suite, which holds the "traefik" lock) certificates read
// from an ACME store made with OpenSSL and found through the proxy stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <set>
#include <sstream>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "manifest/deploy_record.hpp"
#include "records/record.hpp"
#include "support/child.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/fake_engine.hpp"
#include "support/hostile_text.hpp"
#include "support/json_output.hpp"
#include "support/support.hpp"
#include "support/test_certs.hpp"
#include "support/traefik_standin.hpp"
#include "support/vorn_server.hpp"

namespace kl::test {
namespace {

namespace fs = std::filesystem;
using kl::manifest::DeployRecord;
using kl::manifest::DeployRecordStore;
using kl::manifest::DeployState;
using Reply = VornServer::Reply;
using ordered_json = nlohmann::ordered_json;

// Sixty-four hex digits, the shape of a full Docker id, so drift treats it as a real id that finds
// nothing. Reports cut it to twelve digits, which is why the human form is expected to show "id
// 0123456789ab".
const std::string kGoneId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each test gets its own home directory, catalogue server and container clean-up. Tests save
// records into the home, run the real binary on it through `drift`, and read the report back. The
// instance uid doubles as the container's name, so one string ties the record, the Docker
// container and the report entry together.
class DriftCommand : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the server and the litter go while the directory still
    // stands.
    TempDir t;
    VornServer server;
    EngineLitter litter;

    // The server has its address by the time SetUp runs, so the config can name it. A test that
    // wants another catalogue rewrites this same file, since each run of the binary is a new
    // process that reads it again.
    void SetUp() override {
        docker_host();
        write_text(t / "home/config.yaml", "api_url: " + server.base_url() + "\napi_key: k\n");
    }

    // Built in memory only; nothing reaches the binary until `save`. Without a container id, drift
    // has only the name, equal to `uid`, to find the container by. Tests then set the fields they
    // are about, such as the species, the image digest or the dependencies.
    DeployRecord record(const std::string& uid, DeployState state = DeployState::COMMITTED,
                        std::optional<std::string> container_id = std::nullopt) {
        DeployRecord r = DeployRecord::create(uid, "echo");
        r.state = state;
        r.container_id = std::move(container_id);
        return r;
    }
    // The store's root must stay the directory that `drift` passes as KESTROLANE_HOME, or the
    // binary would not see the record. Saving the same uid again replaces the earlier record,
    // which the tests that loop over texts count on.
    void save(const DeployRecord& r) { DeployRecordStore(t / "home").save(r); }

    // Both parameters are copies, so a caller can pass the same environment map to several runs.
    kl::ProcessResult drift(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), "drift");
        // Set last, over whatever the caller gave: extra variables may pick the Docker back-end
        // but cannot move the run away from this test's home.
        env["KESTROLANE_HOME"] = (t / "home").string();
        return run_kestrolane(args, env);
    }

    // A running container named `name`, with `labels`; its full id.
    std::string run_container(const std::string& name, const std::vector<std::string>& labels = {},
                              const std::string& command = "sleep 3600") {
        std::vector<std::string> args = {"run", "-d", "--name", name};
        // Options have to come before the image name: `docker run` takes what follows the image as
        // the command.
        for (const auto& l : labels) args.insert(args.end(), {"--label", l});
        args.insert(args.end(), {test_image(), "sh", "-c", command});
        auto r = docker_cmd(args);
        // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and do
        // not compile in a function that returns a string. After a failed run the caller therefore
        // goes on with whatever Docker printed, often an empty id.
        EXPECT_TRUE(r.success()) << r.err;
        // Docker ends the id with a line break. It has to go, since tests store this id in records
        // and compare its first twelve digits with the report.
        std::string id = r.out;
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
        return id;
    }
};

// The dimensions of one instance of a json report, by name ("schema" may
// repeat: the last one is kept).
std::map<std::string, ordered_json> dimensions_of(const ordered_json& instance) {
    // The map sorts by name, so the report's order is lost here; tests about order or about
    // repeated dimensions walk the array itself.
    std::map<std::string, ordered_json> out;
    for (const auto& d : instance["dimensions"]) out[d["dimension"].get<std::string>()] = d;
    return out;
}

// Gives the keys in the order the binary printed them, because ordered_json keeps the order of the
// parsed text. With plain nlohmann::json they would come back sorted and the order checks would
// mean nothing.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

// A selection that ends in no instance is an error with status 1, told on the error output alone,
// so that a program reading stdout never gets half a report. That holds for the json and yaml
// forms too.
TEST_F(DriftCommand, SelectionErrorsPrintNothingOnStdout) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error;
    };
    // The messages name the directory in full. At this point it does not exist: SetUp wrote only
    // the config file, and the cases below need it that way, so no record may be saved before the
    // loop.
    const std::string dir = (t / "home/manifests").string();
    const Case cases[] = {
        {"neither flag", {}, "informe --instance-uid <uid> ou --all"},
        {"neither flag, json", {"-o", "json"}, "informe --instance-uid <uid> ou --all"},
        {"unknown instance", {"--instance-uid", "ghost"}, "sem deploy-record para `ghost` em " + dir},
        {"no manifests directory", {"--all", "-o", "yaml"}, "nenhuma instância com deploy-record commitado em " + dir},
        // A uid typed with control characters is shown escaped, never acted on.
        {"hostile uid", {"--instance-uid", "a\x1b[2J\nFAKE: line"},
         "sem deploy-record para `a\\u{1b}[2J\\nFAKE: line` em " + dir},
    };
    for (const auto& c : cases) {
        auto r = drift(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << c.name;
    }
    // Now there is a record, but a failed one without a container id, which --all does not count
    // as committed. The message is the same as with no directory at all. Compare the next test,
    // where a failed record that has a container id is examined.
    save(record("only-failed", DeployState::FAILED));
    auto r = drift({"--all"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("nenhuma instância com deploy-record commitado em " + dir), std::string::npos) << r.err;
}

// Five records are saved and four examined: one clean, one replaced, one stopped and one missing.
// The same situation is then printed as json, yaml and human text, so the three forms can be
// checked against each other.
TEST_F(DriftCommand, AllChecksTheCommittedOnesInNameOrderInEveryForm) {
    const std::string running = litter.container("drift-a");
    const std::string running_id = run_container(running);
    const std::string replaced = litter.container("drift-b");
    const std::string replaced_id = run_container(replaced);
    const std::string stopped = litter.container("drift-c");
    run_container(stopped, {}, "exit 3");
    // `docker run -d` returns before the command has ended, so without this wait drift could still
    // find the container running. It would also fail here if the container had never been made.
    ASSERT_TRUE(wait_until([&] { return docker_cmd({"inspect", "-f", "{{.State.Running}}", stopped}).out == "false\n"; }));
    const std::string missing = litter.container("drift-d");  // never created

    DeployRecord a = record(running, DeployState::COMMITTED, running_id);
    // The image id comes with a line break at its end, and the next line cuts exactly that one
    // character. Left in, the digest would not equal the running container's and the one clean
    // instance would drift.
    const std::string image = docker_cmd({"inspect", "-f", "{{.Image}}", running}).out;
    a.image_digest = image.substr(0, image.size() - 1);
    save(a);
    // The recorded id finds nothing, but the name finds a container with another id, and that
    // difference is what "replaced" means. It has no image digest, so the image dimension is
    // skipped with "no_anchor".
    save(record(replaced, DeployState::HEALTHY, kGoneId));
    // Kept by --all though it failed, because it holds a container id. That id is not the
    // container's either, yet the expected code is "stopped" and not "replaced": a container that
    // does not run is reported as such first.
    save(record(stopped, DeployState::FAILED, "ignored-but-present"));
    save(record(missing, DeployState::COMMITTED));
    save(record(litter.container("drift-e"), DeployState::PLANNING));  // dropped by --all

    // With --no-catalog the template dimension is skipped for every instance, so the result
    // depends on Docker alone.
    auto json = drift({"--all", "--no-catalog", "-o", "json"});
    // Status 3 stands for a report that shows drift; one drifted instance among clean ones is
    // enough.
    ASSERT_EQ(json.exit_code, 3) << json.err;
    const auto report = ordered_json::parse(json.out);
    EXPECT_EQ(json.out.substr(0, 18), "{\n  \"instances\": [") << "pretty, two spaces";
    EXPECT_EQ(json.out.back(), '\n');
    EXPECT_THAT(keys_of(report), testing::ElementsAre("instances", "clean", "drifted", "indeterminate"));
    // Fatal, because the loop and the lookups below index the array up to 3.
    ASSERT_EQ(report["instances"].size(), 4u);
    EXPECT_EQ(report["clean"], 1);
    EXPECT_EQ(report["drifted"], 3);
    EXPECT_EQ(report["indeterminate"], 0);

    struct Want {
        std::string uid, state, container, image, summary;
    };
    // Name order: the litter's names share their stem's order.
    const Want want[] = {
        {running, "COMMITTED", "running", "match", "clean"},
        {replaced, "HEALTHY", "replaced", "no_anchor", "drifted"},
        {stopped, "FAILED", "stopped", "no_anchor", "drifted"},
        {missing, "COMMITTED", "missing", "no_container", "drifted"},
    };
    // A set keeps equal texts once, so four instances stamped from one clock reading leave a
    // single element, while a reading per instance could leave two when a second passes in
    // between.
    std::set<std::string> checked_at;
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const auto& instance = report["instances"][i];
        EXPECT_THAT(keys_of(instance),
                    testing::ElementsAre("instance_uid", "species", "state", "checked_at", "dimensions", "summary"));
        EXPECT_EQ(instance["instance_uid"], want[i].uid);
        EXPECT_EQ(instance["species"], "echo");
        EXPECT_EQ(instance["state"], want[i].state);
        EXPECT_EQ(instance["summary"], want[i].summary) << want[i].uid;
        checked_at.insert(instance["checked_at"].get<std::string>());
        std::vector<std::string> names;
        for (const auto& d : instance["dimensions"]) names.push_back(d["dimension"]);
        // The five dimensions are present in this order even where there is nothing to check; a
        // skipped one still has its entry and a code that says why.
        EXPECT_THAT(names, testing::ElementsAre("container", "image", "template", "cert", "schema"));
        auto dims = dimensions_of(instance);
        EXPECT_EQ(dims["container"]["code"], want[i].container) << want[i].uid;
        EXPECT_EQ(dims["image"]["code"], want[i].image) << want[i].uid;
        EXPECT_EQ(dims["template"]["code"], "no_catalog");
        EXPECT_EQ(dims["cert"]["code"], "no_domains");
        EXPECT_EQ(dims["schema"]["code"], "no_db_dep");
    }
    ASSERT_EQ(checked_at.size(), 1u) << "one clock reading for the run";
    EXPECT_TRUE(RE2::FullMatch(*checked_at.begin(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")) << *checked_at.begin();

    // Index 1 is the replaced instance and index 0 its container dimension, by the orders checked
    // in the loop. This one has a detail, so it shows the full set of six keys.
    const auto& replaced_dim = report["instances"][1]["dimensions"][0];
    EXPECT_THAT(keys_of(replaced_dim), testing::ElementsAre("dimension", "status", "code", "expected", "actual", "detail"));
    EXPECT_EQ(replaced_dim["actual"], "id " + replaced_id.substr(0, 12) + " (recriado fora do kestrolane)");
    const auto& running_dim = report["instances"][0]["dimensions"][0];
    EXPECT_THAT(keys_of(running_dim), testing::ElementsAre("dimension", "status", "code", "expected", "actual"))
        << "an empty detail is left out";
    // The exit code given to `sh -c` comes back in the text, which shows that the state was read
    // from the container and not from the record.
    EXPECT_EQ(report["instances"][2]["dimensions"][0]["actual"], "parado (exit 3)");

    auto yaml = drift({"--all", "--no-catalog", "-o", "yaml"});
    ASSERT_EQ(yaml.exit_code, 3) << yaml.err;
    // Top-level keys, an instance's keys and a dimension's keys, in order.
    std::vector<std::string> top, instance_keys, dimension_keys;
    // The yaml is read line by line and not parsed, because the layout and the order of keys are
    // what is checked. Indentation tells the level: "instances:" at column zero, "- instance_uid:"
    // or "  species:" for an instance, "  - dimension:" or "    status:" for a dimension.
    std::istringstream lines(yaml.out);
    for (std::string line; std::getline(lines, line);) {
        // The patterns exclude each other: after two spaces, "  - dimension:" has a dash where the
        // instance pattern wants a letter. The limits of 6 and 5 below stop the collecting after
        // the first instance and its first dimension, whose keys are five because it has no
        // detail. "summary" is still caught as the sixth key, after all the dimension lines.
        static const RE2 top_key(R"(^([a-z_]+):.*)"), instance_key(R"(^(?:- |  )([a-z_]+):.*)"),
            dim_key(R"(^  (?:- |  )([a-z_]+):.*)");
        std::string key;
        if (RE2::FullMatch(line, top_key, &key)) top.push_back(key);
        else if (instance_keys.size() < 6 && RE2::FullMatch(line, instance_key, &key)) instance_keys.push_back(key);
        else if (dimension_keys.size() < 5 && RE2::FullMatch(line, dim_key, &key)) dimension_keys.push_back(key);
    }
    EXPECT_THAT(top, testing::ElementsAre("instances", "clean", "drifted", "indeterminate")) << yaml.out;
    EXPECT_THAT(instance_keys,
                testing::ElementsAre("instance_uid", "species", "state", "checked_at", "dimensions", "summary"))
        << yaml.out;
    EXPECT_THAT(dimension_keys, testing::ElementsAre("dimension", "status", "code", "expected", "actual")) << yaml.out;
    // The line break belongs to the search: without it "drifted: 30" would match as well.
    EXPECT_NE(yaml.out.find("drifted: 3\n"), std::string::npos) << yaml.out;

    auto human = drift({"--all", "--no-catalog"});
    ASSERT_EQ(human.exit_code, 3) << human.err;
    // The spaces are part of the expectation, since the dimension and code columns are padded. The
    // heading shows the state as "Committed" where json has "COMMITTED".
    EXPECT_NE(human.out.find(running + " (echo) Committed → clean\n"
                                       "  [ok] container running    esperado: running | atual: running, RestartCount=0\n"),
              std::string::npos)
        << human.out;
    // A detail takes a line of its own, indented under the dimension it explains, and the next
    // dimension follows it directly. The expected id is the start of kGoneId, the actual one the
    // start of the id Docker gave.
    EXPECT_NE(human.out.find(replaced + " (echo) Healthy → DRIFT\n"
                                        "  [drift] container replaced   esperado: id 0123456789ab | atual: id " +
                             replaced_id.substr(0, 12) +
                             " (recriado fora do kestrolane)\n"
                             "             o record aponta pra um container que não existe mais; o atual tem o mesmo "
                             "nome\n"
                             "  [skip] image     no_anchor  esperado: digest ancorado | atual: record sem image_digest\n"),
              std::string::npos)
        << human.out;
    EXPECT_NE(human.out.find(missing + " (echo) Committed → DRIFT\n"
                                       "  [drift] container missing    esperado: container  running | atual: nenhum "
                                       "container (por id nem por nome)\n"),
              std::string::npos)
        << human.out;
    // The last line repeats the json counters: 1 clean, 3 drifted, 0 indeterminate.
    EXPECT_TRUE(human.out.ends_with("\n1 limpa(s), 3 com drift, 0 indeterminada(s)\n")) << human.out;

    // Only the clean one: status 0.
    auto one = drift({"--instance-uid", running, "--no-catalog", "-o", "json"});
    // The skipped template, certificate and schema dimensions do not count against the instance,
    // so a matching container and image are enough for status 0.
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(ordered_json::parse(one.out)["clean"], 1);
}

// A text holding line breaks, blanks at a line's ends or Unicode line
// separators reads back from the YAML report exactly as the JSON report
// has it.
TEST_F(DriftCommand, TheYamlReportKeepsTextsWithLineBreaksWhole) {
    // Each text is one that a yaml writer can lose in a different way: line breaks at the end or
    // the start, blanks next to a break, carriage returns, the document markers "---" and "...",
    // text that looks like a mapping or a comment, and Unicode characters that some readers take
    // for a line break.
    const std::vector<std::string> texts = {"a\n",       "a\n\n",      "\nlead",   "  lead\nx", "tail\n ", "x\n  y",
                                            "k: v\n- z", "a\r\nb",     "a\rb",     "a\n---\nb", "a\n...",  "a\u2028b",
                                            "a\u0085b",  "\u00a0\nx",  "x\ny\u2003", "\ta\n\tb", "# c\nd"};
    const std::string uid = litter.container("drift-y");  // never created
    for (const auto& text : texts) {
        // Dumped as json so that a failure names the text with its breaks visible as \n or \r.
        SCOPED_TRACE(nlohmann::json(text).dump());
        DeployRecord r = record(uid);
        r.species = text;
        save(r);
        auto yaml = drift({"--instance-uid", uid, "--no-catalog", "-o", "yaml"});
        // The container was never created, so every round reports "missing" and ends with 3. The
        // species has no part in the status.
        ASSERT_EQ(yaml.exit_code, 3) << yaml.err;
        nlohmann::ordered_json read_back;
        // Read with the yaml reader of the records module and turned into json, so that what is
        // compared is the value after a full round trip and not the way it was quoted.
        records::yaml_to_json(records::parse_yaml(yaml.out), read_back);
        EXPECT_EQ(read_back["instances"][0]["species"], text) << yaml.out;
    }
}

// The record's texts reach the human report escaped, ordinary text as it
// is; the JSON report keeps them as they are.
TEST_F(DriftCommand, TheHumanReportShowsTheRecordsTextsEscaped) {
    // Each case brings a text and the form in which a terminal should show it; for ordinary text
    // the two are the same.
    for (const auto& c : ordinary_and_hostile_texts()) {
        SCOPED_TRACE(c.name);
        const std::string uid = litter.container("drift-t");  // never created
        DeployRecord r = record(uid);
        r.species = c.text;
        save(r);
        auto human = drift({"--instance-uid", uid, "--no-catalog"});
        EXPECT_EQ(human.exit_code, 3) << human.err;
        // Looks at the whole report, not only the heading, for a control that would reach the
        // terminal as it is.
        EXPECT_EQ(raw_terminal_control(human.out), std::nullopt) << human.out;
        // `rfind` with position 0 can match only at the start, so this asks that the report begins
        // with the heading. A species with a raw line break would split the heading and fail here.
        EXPECT_EQ(human.out.rfind(uid + " (" + c.shown + ") Committed → DRIFT\n", 0), 0u) << human.out;
        auto json = drift({"--instance-uid", uid, "--no-catalog", "-o", "json"});
        EXPECT_EQ(ordered_json::parse(json.out)["instances"][0]["species"], c.text);
    }
}

// The recorded container is gone and another one is named like its full
// id: Docker answers that name for the id, yet it is not the instance's
// container. Drift says missing, in every form.
TEST_F(DriftCommand, AContainerNamedLikeTheRecordedIdIsNotTheInstances) {
    // Creating a container and removing it is a way to get a genuine id that no container has any
    // more. An invented one would not show that Docker once gave it out.
    auto made = docker_cmd({"create", test_image()});
    ASSERT_TRUE(made.success()) << made.err;
    std::string gone = made.out;
    while (!gone.empty() && gone.back() == '\n') gone.pop_back();
    ASSERT_TRUE(docker_cmd({"rm", gone}).success());
    // Handed to the clean-up before the container exists, so that it is removed even if the test
    // stops half-way. This name was not made by `litter.container`, so it has to be added by hand.
    litter.also_container(gone);
    run_container(gone);
    const std::string uid = litter.container("drift-gone");  // never created
    // The uid is a name no container bears, so the lookup by name finds nothing and the verdict
    // rests on how the answer to the id is judged.
    save(record(uid, DeployState::COMMITTED, gone));

    auto json = drift({"--instance-uid", uid, "--no-catalog", "-o", "json"});
    EXPECT_EQ(json.exit_code, 3) << json.out << json.err;
    const auto report = ordered_json::parse(json.out);
    ASSERT_EQ(report["instances"].size(), 1u);
    auto dims = dimensions_of(report["instances"][0]);
    EXPECT_EQ(dims["container"]["code"], "missing");
    // Had the other container been accepted, the image dimension would have had an image to look
    // at; "no_container" shows that nothing of it was used.
    EXPECT_EQ(dims["image"]["code"], "no_container");
    EXPECT_EQ(report["instances"][0]["summary"], "drifted");

    auto human = drift({"--instance-uid", uid, "--no-catalog"});
    EXPECT_EQ(human.exit_code, 3);
    EXPECT_THAT(human.out, testing::HasSubstr("  [drift] container missing    esperado: container "));
    // The other container still runs after both reports, so "missing" was not said because it had
    // ended in the meantime.
    EXPECT_EQ(docker_cmd({"inspect", "-f", "{{.State.Running}}", gone}).out, "true\n");
}

// Only Docker's own "no such container" (or "no such object"), in any letter
// case, says the container is not there. Any other refusal, a 404 of
// another kind among them, is a failed inspection with Docker's words, on
// the Engine API as on the command line.
TEST_F(DriftCommand, OnlyNoSuchContainerIsAMissingContainer) {
    // Each case is one refusal from the engine, the code expected for it and the detail. An empty
    // detail means two things below: no "detail" key in the report, and status 3 in place of 0.
    struct Case {
        const char* name;
        int status;
        std::string message;
        const char* code;
        std::string detail;  // empty: none
    };
    const Case cases[] = {
        {"no such container", 404, "No such container: web-1", "missing", ""},
        {"in capitals", 404, "NO SUCH CONTAINER: web-1", "missing", ""},
        {"no such object", 404, "no such object: web-1", "missing", ""},
        {"another 404", 404, "page not found", "inspect_failed",
         "docker inspect web-1: Error response from daemon: page not found"},
        {"a refusal", 500, "permission denied", "inspect_failed",
         "docker inspect web-1: Error response from daemon: permission denied"},
    };
    // No container id, so the container is asked for by its name, and "web-1" is what the expected
    // details quote.
    save(record("web-1", DeployState::COMMITTED));
    // Both ways to reach the engine get the same answers and must give the same report, down to
    // the words of the detail.
    for (const bool engine_api : {true, false})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(engine_api ? "Engine API, " : "command line, ") + c.name);
            TempDir dir;
            // The ping has to succeed, with an API version, so that a client gets as far as asking
            // for the container. Everything else gets the refusal of the case. The socket lies in
            // a directory made for this round, declared before the engine and so removed after it.
            FakeEngine engine((dir / "engine.sock").string(), [&](const FakeRequest& r) -> FakeReply {
                if (r.target.find("/_ping") != std::string::npos) return {200, "OK", {{"Api-Version", "1.47"}}};
                return {c.status, nlohmann::json{{"message", c.message}}.dump(), {{"Content-Type", "application/json"}}};
            });
            // DOCKER_HOST is set for both rounds: the binary and the docker program must talk to
            // this engine and not to the real one.
            std::map<std::string, std::string> env{{"DOCKER_HOST", "unix://" + engine.socket_path().string()}};
            // The docker program itself, asking the same engine.
            if (!engine_api) env["KESTROLANE_DOCKER_BIN"] = "docker";
            auto out = drift({"--instance-uid", "web-1", "--no-catalog", "-o", "json"}, env);
            const auto dims = dimensions_of(ordered_json::parse(out.out)["instances"][0]);
            EXPECT_EQ(dims.at("container")["code"], c.code) << out.out;
            EXPECT_EQ(dims.at("container").value("detail", ""), c.detail);
            // Missing is drift, hence 3. A failed inspection leaves the instance undecided, and
            // undecided alone gives 0.
            EXPECT_EQ(out.exit_code, c.detail.empty() ? 3 : 0) << out.err;
        }
}

// The docker program's output and error output are trimmed of white space
// as Unicode has it (a no-break or an em space too), not only ASCII's.
TEST_F(DriftCommand, DockersAnswersAreTrimmedOfUnicodeWhiteSpace) {
    struct Case {
        const char* name;
        std::string out, err;
        int exit;
        const char* container_code;
        std::string detail;
        const char* cert_code;
    };
    const std::string nbsp = "\u00a0", em = "\u2003";
    // In the first case the blanks sit before the name and after the closing brace of the labels.
    // "running" shows that the fields were read, and "acme_unavailable" that the labels were too:
    // the host in the rule was found and a certificate store looked for. In the second case no
    // labels are known, so there are no domains.
    const Case cases[] = {
        {"output", nbsp + "/web-1\tc0ffee|true|0|1|false|sha256:ab|{\"traefik.http.routers.w.rule\":\"Host(`a.example`)\"}" + em,
         "", 0, "running", "", "acme_unavailable"},
        {"error output", "", em + "permission denied" + nbsp, 1, "inspect_failed", "docker inspect web-1: permission denied",
         "no_domains"},
    };
    save(record("web-1", DeployState::COMMITTED));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir bin;
        // The answers go into files that the script prints with `cat`, so quotes, backticks and
        // the tab in them need no shell quoting.
        write_text(bin / "out", c.out);
        write_text(bin / "err", c.err);
        // Answers every inspect so; lists no container.
        write_executable(bin / "docker", "#!/bin/sh\n[ \"$1\" = inspect ] || exit 0\ncat '" + (bin / "out").string() +
                                             "'\ncat '" + (bin / "err").string() + "' >&2\nexit " +
                                             std::to_string(c.exit) + "\n");
        auto out = drift({"--instance-uid", "web-1", "--no-catalog", "-o", "json"},
                         {{"KESTROLANE_DOCKER_BIN", (bin / "docker").string()}});
        const auto dims = dimensions_of(ordered_json::parse(out.out)["instances"][0]);
        EXPECT_EQ(dims.at("container")["code"], c.container_code) << out.out;
        // Compared whole: a no-break or em space left at either end of the detail would make it
        // differ.
        EXPECT_EQ(dims.at("container").value("detail", ""), c.detail);
        EXPECT_EQ(dims.at("cert")["code"], c.cert_code);
    }
}

// One instance for each outcome of comparing the recorded template hash with the catalogue's:
// equal, different, catalogue failing, template from a local file, and no hash recorded. No
// container exists here, so the run drifts anyway and only the template dimension tells the cases
// apart.
TEST_F(DriftCommand, TemplateHashAgainstTheCatalogue) {
    // The hash is taken over these exact bytes, final line break included, and the server sends
    // the same bytes back.
    const std::string published = "kind: template\nspecies: echo\nversion: 2\n";
    server.on("GET", "/api/v1/templates/echo/raw", Reply{200, published, {}});
    // A species of its own for the failing answer, so that it does not touch the instances of
    // `echo`.
    server.on("GET", "/api/v1/templates/broken/raw", Reply{500, "{\"error\":\"boom\"}", {}});
    const auto with_template = [&](const std::string& uid, const std::string& species, const std::string& hash,
                                   const std::string& source) {
        DeployRecord r = record(uid);
        r.species = species;
        r.template_ref = kl::manifest::TemplateRef{hash, source, "verified"};
        save(r);
    };
    // Written with its prefix, as the records hold it. The report shows twelve characters of the
    // whole string, that is "sha256:" and the first five hex digits.
    const std::string current = "sha256:" + kl::sha256_hex(published);
    const std::string older = "sha256:" + kl::sha256_hex("kind: template\nspecies: echo\nversion: 1\n");
    // The letters in front make name order, which --all follows, the same as the order of `want`
    // below; a new case needs a name that sorts into its place.
    with_template("a-fresh", "echo", current, "remote");
    with_template("b-stale", "echo", older, "remote");
    with_template("c-unreachable", "broken", older, "remote");
    with_template("d-local", "echo", older, "local");
    // Without a recorded hash there is nothing to compare, yet the catalogue is still asked: the
    // report shows its hash as the expected value.
    save(record("e-no-anchor"));

    auto r = drift({"--all", "-o", "json"});
    ASSERT_EQ(r.exit_code, 3) << r.err;
    const auto report = ordered_json::parse(r.out);
    struct Want {
        const char* status;
        const char* code;
        std::string expected, actual;
    };
    const Want want[] = {
        {"ok", "fresh", current.substr(0, 12), current.substr(0, 12)},
        {"drift", "stale", older.substr(0, 12), current.substr(0, 12)},
        {"indeterminate", "catalog_unreachable", "hash do catálogo", "catálogo indisponível"},
        {"skip", "local_source", "hash do catálogo", "template veio de arquivo local — sem catálogo pra comparar"},
        {"skip", "no_anchor", current.substr(0, 12), "record sem template.hash"},
    };
    // Fatal, since the loop indexes the report by the length of `want`.
    ASSERT_EQ(report["instances"].size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        auto d = dimensions_of(report["instances"][i])["template"];
        EXPECT_EQ(d["status"], want[i].status) << i;
        EXPECT_EQ(d["code"], want[i].code) << i;
        EXPECT_EQ(d["expected"], want[i].expected) << i;
        EXPECT_EQ(d["actual"], want[i].actual) << i;
    }
    const std::string detail = dimensions_of(report["instances"][2])["template"]["detail"];
    // Only the start is checked; what follows the colon is the reason, and its wording is left
    // open.
    EXPECT_EQ(detail.rfind("failed to fetch template `broken` from vorn API: ", 0), 0u) << detail;
    std::size_t fetches = 0;
    // Adds 1 for each request whose path holds "/raw". The four are a-fresh, b-stale,
    // c-unreachable and e-no-anchor: one fetch for each instance, even for the three that share a
    // species, and no second try after the 500.
    for (const auto& req : server.requests()) fetches += req.target.find("/raw") != std::string::npos;
    EXPECT_EQ(fetches, 4u) << "the local source is not asked";

    // A catalogue that is not there at all.
    write_text(t / "home/config.yaml", "api_url: http://127.0.0.1:1\napi_key: k\n");
    // The record that was "fresh" a moment ago, so the changed verdict comes from the catalogue
    // alone.
    auto down = drift({"--instance-uid", "a-fresh", "-o", "json"});
    // The 3 comes from the missing container; a catalogue out of reach is only indeterminate.
    ASSERT_EQ(down.exit_code, 3) << down.err;
    EXPECT_EQ(dimensions_of(ordered_json::parse(down.out)["instances"][0])["template"]["code"], "catalog_unreachable");
}

// Checks which dependencies of a record are counted, what each count is called, and that a
// database name reaches the client as data. The databases are told apart by name: "shop" has 0
// tables, "full" has 12, and for other names the client fails.
TEST_F(DriftCommand, TableCountsThroughTheDatabaseClient) {
    // A `mariadb` that logs the database it was asked about: "shop" has no
    // tables, every other one fails.
    const fs::path script = t / "mariadb";
    // The name is logged before it is judged, so the log also holds the calls that fail. It is
    // written inside the container and read back at the end of the test.
    write_executable(script, "#!/bin/sh\necho \"$KL_DB\" >> /tmp/calls\n[ \"$KL_DB\" = shop ] && { echo 0; exit 0; }\n"
                             "[ \"$KL_DB\" = full ] && { echo 12; exit 0; }\nexit 1\n");
    // The name of the container the script runs in. Records point to it as `asset_uid`, and
    // `docker exec` below uses it to read the log.
    const std::string db = run_with_mariadb(litter, "drift-db", script, "/tmp/calls");

    DeployRecord r = record("app-1");
    // All dependencies lead to the one container, so they differ only in need, database name and
    // species. The name is optional: "cache" has none and gets no schema entry.
    const auto dep = [&](const char* need, std::optional<std::string> name,
                         std::optional<std::string> species = "mariadb") {
        kl::manifest::DepRecord d;
        d.need = need;
        d.asset_uid = db;
        d.owner = "app-1";
        d.db = std::move(name);
        d.species = std::move(species);
        return d;
    };
    // Every dependency that names a database is counted, whatever species
    // its record holds, or none.
    r.deps = {dep("broken", "wp"),      dep("cache", std::nullopt),         dep("main", "shop"),
              dep("evil", "x'; drop"), dep("events", "ev", "postgresql"), dep("plain", "shop", std::nullopt)};
    save(r);
    DeployRecord full = record("app-2");
    full.deps = {dep("main", "full")};
    save(full);
    DeployRecord other = record("app-3");
    // A database whose species is not mariadb, alone in its record, so that its failed count can
    // be seen as a single dimension.
    other.deps = {dep("main", "orders", "postgresql")};
    save(other);

    // On both back-ends.
    for (const bool engine_api : {true, false}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        TempDir bin;
        std::map<std::string, std::string> env;
        // On the command-line round the binary is given a docker program made in `bin`; with the
        // variable unset it talks to the Engine API.
        if (!engine_api) env["KESTROLANE_DOCKER_BIN"] = engine_docker(bin.path()).string();
        auto out = drift({"--all", "--no-catalog", "-o", "json"}, env);
        ASSERT_EQ(out.exit_code, 3) << out.err;
        const auto report = ordered_json::parse(out.out);
        // The first instance has five dimensions called "schema", of which `dimensions_of` would
        // keep the last, so the array is walked and their order kept.
        std::vector<std::pair<std::string, std::string>> schemas;
        for (const auto& d : report["instances"][0]["dimensions"])
            if (d["dimension"] == "schema") schemas.emplace_back(d["code"], d["expected"]);
        using Dimension = std::pair<std::string, std::string>;
        // Five entries for six dependencies, in the record's order. A count of 0 is "empty", a
        // client that fails is "count_failed"; the expected text shows the name as recorded, quote
        // included.
        EXPECT_THAT(schemas, testing::ElementsAre(Dimension{"count_failed", "≥1 tabela em wp"},
                                                  Dimension{"empty", "≥1 tabela em shop"},
                                                  Dimension{"count_failed", "≥1 tabela em x'; drop"},
                                                  Dimension{"count_failed", "≥1 tabela em ev"},
                                                  Dimension{"empty", "≥1 tabela em shop"}));
        auto present = dimensions_of(report["instances"][1])["schema"];
        EXPECT_EQ(present["code"], "present");
        // The sum of tables and the number of databases: 12 in 1.
        EXPECT_EQ(present["actual"], "12 tabela(s) em 1 DB(s)");
        auto failed = dimensions_of(report["instances"][2])["schema"];
        // A count that could not be taken is no sign of drift; this instance drifts for its
        // missing container.
        EXPECT_EQ(failed["status"], "indeterminate");
        EXPECT_EQ(failed["code"], "count_failed");
        EXPECT_EQ(failed["actual"], "não deu pra contar");
        // The detail names the need and the container, which is where a maintainer has to look.
        EXPECT_EQ(failed["detail"], "need `main` em " + db);
    }

    // The name with quote and shell characters reached the client without
    // its quote, as one name: the shell never ran `drop`.
    const std::string calls = docker_cmd({"exec", db, "cat", "/tmp/calls"}).out;
    EXPECT_NE(calls.find("shop\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("wp\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("orders\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("ev\n"), std::string::npos) << calls;
    // The record's name is x'; drop and the log has x; drop on one line. The line breaks on both
    // sides matter: split by the shell, the name would have been logged as "x" alone.
    EXPECT_NE(calls.find("\nx; drop\n"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("x'"), std::string::npos) << calls;
}

// What the host answers reaches the human report escaped: a docker whose
// error output holds terminal controls and a line break cannot retitle the
// terminal or forge a report line. The JSON form keeps the text as it came.
TEST_F(DriftCommand, HostAnswersAreShownEscapedInHumanForm) {
    // Whatever subcommand it is called with, this docker fails in the same way, so every answer
    // drift gets is the hostile one.
    const fs::path docker = t / "docker";
    // The backslashes are doubled for C++, so the shell's printf gets \033, \007 and \n and turns
    // them into the real bytes. The last line break is trimmed by the binary, so the expected
    // details end at "line".
    write_executable(docker, "#!/bin/sh\nprintf 'boom \\033]0;pwned\\007\\nFORGED: line\\n' >&2\nexit 1\n");
    save(record("esc-1", DeployState::COMMITTED, "abc"));
    const std::map<std::string, std::string> env = {{"KESTROLANE_HOME", (t / "home").string()},
                                                    {"KESTROLANE_DOCKER_BIN", docker.string()}};

    auto human = run_kestrolane({"drift", "--instance-uid", "esc-1", "--no-catalog"}, env);
    // The inspection failed, so the instance is undecided and not drifted: status 0.
    EXPECT_EQ(human.exit_code, 0) << human.err;
    // The marker for an undecided dimension is [?]. Escape, bell and line break are spelled out,
    // which keeps the whole answer on one line of the report.
    EXPECT_THAT(human.out, testing::HasSubstr(
                               "  [?] container inspect_failed esperado: container running | atual: docker inspect falhou\n"
                               "             docker inspect abc: boom \\u{1b}]0;pwned\\u{7}\\nFORGED: line\n"));
    EXPECT_EQ(human.out.find('\x1b'), std::string::npos) << human.out;
    // The word itself may appear, but not at the start of a line, where it would look like a line
    // of the report.
    EXPECT_EQ(human.out.find("\nFORGED"), std::string::npos) << human.out;

    auto json = run_kestrolane({"drift", "--instance-uid", "esc-1", "--no-catalog", "-o", "json"}, env);
    EXPECT_EQ(json.exit_code, 0) << json.err;
    // The parsed json gives the bytes back as docker sent them; in the printed json they are
    // escaped by the format itself.
    EXPECT_EQ(dimensions_of(ordered_json::parse(json.out)["instances"][0])["container"]["detail"],
              "docker inspect abc: boom \x1b]0;pwned\x07\nFORGED: line");
}

// Given both flags, the uid wins. Both records would be taken by --all alone, so a single instance
// in the report shows that the selection was narrowed.
TEST_F(DriftCommand, AnInstanceUidWithAllExaminesOnlyThatInstance) {
    save(record("pick-1", DeployState::COMMITTED));
    save(record("pick-2", DeployState::COMMITTED));
    auto out = drift({"--all", "--instance-uid", "pick-2", "--no-catalog", "-o", "json"});
    ASSERT_EQ(out.exit_code, 3) << out.err;
    const auto report = ordered_json::parse(out.out);
    ASSERT_EQ(report["instances"].size(), 1u);
    EXPECT_EQ(report["instances"][0]["instance_uid"], "pick-2");
}

// Status 3 says that the printed report shows drift: a report that could not
// be written is the run's failure (status 1, the write's error), never a
// silent 3, in every form and on both back-ends.
TEST_F(DriftCommand, AReportThatCannotBeWrittenFailsTheRun) {
    save(record("lost-1", DeployState::COMMITTED, kGoneId));  // missing: drifted
    // `exec_in_child` takes no environment, so the variables are set in this process for the child
    // to inherit.
    ScopedEnv home("KESTROLANE_HOME", (t / "home").string());
    ScopedEnv colour("NO_COLOR", "1");
    for (const bool engine_api : {true, false}) {
        TempDir bin;
        // Set only on the command-line round and undone at the end of it. It is declared after
        // `bin`, so the variable goes before the directory it points into.
        std::optional<ScopedEnv> docker;
        if (!engine_api) docker.emplace("KESTROLANE_DOCKER_BIN", engine_docker(bin.path()).string());
        for (const char* form : {"human", "json", "yaml"}) {
            SCOPED_TRACE(std::string(engine_api ? "Engine API, " : "command line, ") + form);
            const std::vector<std::string> argv{"kestrolane", "drift", "--instance-uid", "lost-1", "--no-catalog",
                                                "-o", form};
            // The same command with a stdout that works comes first: it gives 3 and a report
            // naming the instance, so the only thing that differs in the second run is where the
            // output goes.
            auto written = exec_in_child(kestrolane_binary(), argv, Stdout::capture);
            EXPECT_EQ(written.status, 3) << written.err;
            EXPECT_NE(written.out.find("lost-1"), std::string::npos) << written.out;
            // Linux opens /dev/full like any file but fails each write to it with ENOSPC. The
            // error can thus come as late as the last flush, after the comparison is done and the
            // status 3 already known.
            auto lost = exec_in_child(kestrolane_binary(), argv, Stdout::dev_full);
            EXPECT_EQ(lost.status, 1);
            // The whole error output is compared: one line, with the system's text and its number,
            // 28.
            EXPECT_EQ(lost.err, "Error: No space left on device (os error 28)\n");
        }
    }
    // A report without drift (here indeterminate: a docker that cannot be
    // started) that cannot be written fails the same way.
    ScopedEnv no_docker("KESTROLANE_DOCKER_BIN", "");
    const std::vector<std::string> argv{"kestrolane", "drift", "--instance-uid", "lost-1", "--no-catalog"};
    // First the status with a working stdout, 0, so that the 1 below is clearly due to the write
    // and not to Docker.
    EXPECT_EQ(exec_in_child(kestrolane_binary(), argv, Stdout::capture).status, 0);
    auto lost = exec_in_child(kestrolane_binary(), argv, Stdout::dev_full);
    EXPECT_EQ(lost.status, 1);
    EXPECT_EQ(lost.err, "Error: No space left on device (os error 28)\n");
}

// Certificates of the routed hosts, in a store written with real
// certificates and found through the proxy stand-in.
class DriftTraefikStandin : public DriftCommand {};

TEST_F(DriftTraefikStandin, CertificatesOfTheRoutedHosts) {
    const fs::path store_dir = t / "le";
    // The helper marks the test as skipped and returns false, but a skip inside a helper does not
    // leave this function; the return does.
    if (!start_traefik_standin(litter, store_dir)) return;  // skipped, with the reason
    // Read once, so that all certificates are dated from the same moment.
    const std::time_t now = std::time(nullptr);
    constexpr std::time_t day = 86'400;
    // The start lies thirty days back, so that even the certificate that ended yesterday has a
    // start before its end.
    const auto cert = [&](const std::string& host, std::time_t not_after) {
        const auto c = make_test_cert(host, now - 30 * day, not_after);
        return StoreEntry{host, {}, c.cert_pem, c.key_pem};
    };
    // The twelve extra hours keep the results steady: drift reads its own clock a little later,
    // and 13 days and 12 hours still count as 13 whole days, 14 days and 12 hours as 14. The first
    // is "expiring", the second "valid", so the limit is tested from both sides.
    write_text(store_dir / "acme.json",
               acme_store_text({{"le",
                                 {cert("expired.example", now - day), cert("soon.example", now + 13 * day + 12 * 3600),
                                  cert("fine.example", now + 14 * day + 12 * 3600),
                                  cert("*.wild.example", now + 90 * day)}}}));

    struct Case {
        std::string stem, host, status, code;
    };
    // The stems sort in the order of the cases, as --all does. The last case has a certificate for
    // *.wild.example in the store, and app.wild.example is still reported missing: the host has to
    // be listed by its own name.
    const Case cases[] = {
        {"cert-a", "absent.example", "drift", "missing"},
        {"cert-b", "expired.example", "drift", "expired"},
        {"cert-c", "soon.example", "drift", "expiring"},
        {"cert-d", "fine.example", "ok", "valid"},
        {"cert-e", "app.wild.example", "drift", "missing"},
    };
    std::vector<std::string> uids;
    for (const auto& c : cases) {
        const std::string name = litter.container(c.stem);
        // The host is learnt from the container's router label alone, in the form Host(`name`);
        // the record says nothing of it.
        run_container(name, {"traefik.http.routers." + c.stem + ".rule=Host(`" + c.host + "`)"});
        save(record(name));
        uids.push_back(name);
    }

    auto r = drift({"--all", "--no-catalog", "-o", "json"});
    ASSERT_EQ(r.exit_code, 3) << r.err;
    auto report = ordered_json::parse(r.out);
    ASSERT_EQ(report["instances"].size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto d = dimensions_of(report["instances"][i])["cert"];
        EXPECT_EQ(d["status"], cases[i].status) << cases[i].host << ": " << d;
        EXPECT_EQ(d["code"], cases[i].code) << cases[i].host << ": " << d;
    }
    // The number of days is checked but not the date in the brackets, which changes with the day
    // of the run.
    EXPECT_EQ(dimensions_of(report["instances"][2])["cert"]["actual"].get<std::string>().rfind("vence em 13d (", 0), 0u);
    EXPECT_EQ(dimensions_of(report["instances"][3])["cert"]["actual"], "1/1 válidos");

    // A store whose top level is an array names no certificate.
    write_text(store_dir / "acme.json", "[]");
    // The instance at index 3 is the one whose certificate was valid a moment ago, so the store's
    // new content alone makes the difference. The store parses well here, so the answer is a firm
    // "missing" and status 3.
    auto array = drift({"--instance-uid", uids[3], "--no-catalog", "-o", "json"});
    ASSERT_EQ(array.exit_code, 3) << array.err;
    EXPECT_EQ(dimensions_of(ordered_json::parse(array.out)["instances"][0])["cert"]["code"], "missing");

    // One that is not JSON, or not even text, cannot be judged: on either
    // back-end, the reading says why in its own words.
    struct Unjudged {
        std::string store, detail;
    };
    // The second text would be proper json but for the single byte e9, which in UTF-8 opens a
    // longer sequence and cannot be followed by a quote. It must be refused as text before it is
    // judged as json.
    const Unjudged unjudged[] = {
        {"{", "JSON ilegível"},
        {"{\"le\": {\"Certificates\": [{\"domain\": {\"main\": \"caf\xe9\"}}]}}", "stream did not contain valid UTF-8"},
    };
    TempDir bin;
    const std::map<std::string, std::string> command_line{{"KESTROLANE_DOCKER_BIN", engine_docker(bin.path()).string()}};
    for (const bool engine_api : {true, false}) {
        for (const auto& c : unjudged) {
            SCOPED_TRACE(std::string(engine_api ? "Engine API: " : "command line: ") + c.detail);
            write_text(store_dir / "acme.json", c.store);
            auto broken = drift({"--instance-uid", uids[3], "--no-catalog", "-o", "json"},
                                engine_api ? std::map<std::string, std::string>{} : command_line);
            // The container runs and nothing else is checked, so the unreadable store leaves the
            // instance undecided: status 0, and 1 in the indeterminate count below.
            ASSERT_EQ(broken.exit_code, 0) << broken.err;
            auto d = dimensions_of(ordered_json::parse(broken.out)["instances"][0])["cert"];
            EXPECT_EQ(d["code"], "acme_unavailable");
            // The detail begins with the path of the store on the host, the same on both
            // back-ends.
            EXPECT_EQ(d["detail"], (store_dir / "acme.json").string() + ": " + c.detail);
            EXPECT_EQ(ordered_json::parse(broken.out)["indeterminate"], 1);
        }
    }
}

// The deploy life cycle as drift sees it, on the deploy tests' `echo`
// template: clean after a deploy, clean again after a redeploy and after a
// rolled-back one, "stopped" once a failed rollback left the container
// behind, "missing" once its containers are gone.
TEST_F(DriftCommand, LifeCycleOfOneInstance) {
    // A uid of its own, so that a run beside another deploy test never
    // meets that test's containers; they, and the network of its own it is
    // put on, go with the test whatever the outcome.
    const std::string uid = litter.instance("e2e");
    // The network has the uid as its name and has to be registered separately, because the
    // clean-up of the instance covers its containers.
    litter.also_network(uid);
    write_text(t / "templates/echo.yaml",
               on_network(kl::read_file(kl::test::fixtures_dir() / "templates/deploy/echo.yaml"), uid));

    // Every root the binary writes to lies under the test's directory, so a deploy leaves nothing
    // on the host's own paths. `drift` sets only the home, which is why this test runs the binary
    // through `deploy` and `check` with this map.
    const std::map<std::string, std::string> env = {{"KESTROLANE_HOME", (t / "home").string()},
                                                    {"KESTROLANE_DATA_ROOT", (t / "data").string()},
                                                    {"KESTROLANE_SECRETS_ROOT", (t / "secrets").string()},
                                                    {"KESTROLANE_ADOPTED_ROOT", (t / "adopted").string()},
                                                    {"KESTROLANE_STATE_ROOT", (t / "state").string()},
                                                    {"KESTROLANE_CACHE_ROOT", (t / "cache").string()}};
    // Runs one deploy of the same instance with the extra arguments and returns the process result
    // with its final envelope. Each call also checks that the envelope's "success" agrees with the
    // exit status, so the steps below need to look at one of them only.
    const auto deploy = [&](std::vector<std::string> more) {
        std::vector<std::string> args{"deploy",
                                      "--species",
                                      "echo",
                                      "--instance-uid",
                                      uid,
                                      "--templates-dir",
                                      (t / "templates").string(),
                                      "--offline",
                                      "--apply"};
        args.insert(args.end(), more.begin(), more.end());
        auto r = run_kestrolane(args, env);
        // In jsonl form the progress frames come first and the envelope is the last document; in
        // json form it is found the same way.
        auto envelope = kl::test::last_json_document(r.out);
        EXPECT_EQ(envelope.value("command", ""), "deploy") << r.out;
        EXPECT_EQ(envelope.value("success", false), r.exit_code == 0) << r.out;
        return std::pair{r, envelope};
    };
    const auto check = [&](std::vector<std::string> more) {
        std::vector<std::string> args{"drift", "--instance-uid", uid, "--no-catalog"};
        args.insert(args.end(), more.begin(), more.end());
        return run_kestrolane(args, env);
    };
    // The json report of one drift run, its exit status and its instance.
    struct Drift {
        int exit_code;
        ordered_json instance;
        std::map<std::string, ordered_json> dims;
    };
    const auto drift_json = [&] {
        auto r = check({"-o", "json"});
        auto report = kl::test::last_json_document(r.out);
        EXPECT_EQ(report["instances"].size(), 1u) << r.out;
        auto instance = report["instances"][0];
        return Drift{r.exit_code, instance, dimensions_of(instance)};
    };
    // `docker inspect` without a type matches any kind of object, and this test's network is
    // called `uid`. The helper is therefore asked about the "__old" name, which belongs to a
    // container.
    const auto exists = [](const std::string& name) { return docker_cmd({"inspect", name}).success(); };
    // Loads the record from disk at each call, so it shows what the last run of the binary left
    // there.
    const auto state = [&] { return DeployRecordStore(t / "home").load(uid).value().state; };

    // 1. A first deploy: drift finds it clean, the catalogue not asked.
    auto [first, first_env] = deploy({"-o", "json"});
    // Fatal, since all later steps start from this deployed instance.
    ASSERT_EQ(first.exit_code, 0) << first.err;
    auto clean = drift_json();
    EXPECT_EQ(clean.exit_code, 0);
    EXPECT_EQ(clean.instance["summary"], "clean");
    EXPECT_EQ(clean.instance["state"], "COMMITTED");
    EXPECT_EQ(clean.dims["container"]["code"], "running");
    EXPECT_EQ(clean.dims["image"]["code"], "match");
    EXPECT_EQ(clean.dims["template"]["code"], "no_catalog");

    // 2. A redeploy (frames, then the envelope): the old copy stands aside
    // while the new container is judged, then goes.
    std::atomic<bool> old_seen = false, deploying = true;
    // The old copy exists only while the deploy runs, so it has to be watched for from another
    // thread. The loop ends when the copy is seen or when `deploying` drops; both flags are atomic
    // because two threads use them.
    auto watcher = std::async(std::launch::async, [&] {
        while (deploying && !old_seen) {
            if (exists(uid + "__old")) old_seen = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auto [again, again_env] = deploy({"--output-format", "jsonl"});
    // Must come before `get`, and before the ASSERT below: if the copy was never seen, the watcher
    // loops until this flag drops, and both `get` and the future's destructor would wait for it
    // for ever.
    deploying = false;
    watcher.get();
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(old_seen) << "no " << uid << "__old during the redeploy";
    // The copy is removed once the new container has been accepted, and its name is free for the
    // next redeploy.
    EXPECT_FALSE(exists(uid + "__old"));
    auto redeployed = drift_json();
    EXPECT_EQ(redeployed.exit_code, 0);
    EXPECT_EQ(redeployed.instance["summary"], "clean");

    // 3. A crashing redeploy is rolled back: the previous container serves
    // and drift finds nothing to say.
    auto [rolled_back, rolled_back_env] = deploy({"--input", "script=exit 3", "-o", "json"});
    EXPECT_EQ(rolled_back.exit_code, 1);
    EXPECT_THAT(rolled_back_env["error"]["message"].get<std::string>(), testing::HasSubstr("ROLLED BACK"));
    // The record says FAILED, for that was the last deploy's outcome, while drift below says
    // clean: it compares the recorded container with the running one and does not judge the state.
    EXPECT_EQ(state(), DeployState::FAILED);
    auto restored = drift_json();
    EXPECT_EQ(restored.exit_code, 0);
    EXPECT_EQ(restored.instance["summary"], "clean");
    EXPECT_EQ(restored.dims["container"]["code"], "running");

    // 4. Again, with no rollback left: abandoned, the copy preserved, and no
    // deploy over it.
    auto [abandoned, abandoned_env] = deploy({"--input", "script=exit 3", "--output-format", "jsonl"});
    EXPECT_EQ(abandoned.exit_code, 1);
    EXPECT_THAT(abandoned_env["error"]["message"].get<std::string>(),
                testing::HasSubstr("preserved (stopped) as " + uid + "__old"));
    // A state other than FAILED, since this time no working container was put back; the old one is
    // only kept, stopped.
    EXPECT_EQ(state(), DeployState::ABANDONED);
    auto [refused, refused_env] = deploy({"-o", "json"});
    // This deploy has no crashing input and could have worked; it is refused because going on
    // would put the preserved copy at risk. The next line checks that the copy is still there.
    EXPECT_EQ(refused.exit_code, 1) << "refused while the old container is kept";
    EXPECT_TRUE(exists(uid + "__old"));

    // 5. The crashed container is what drift finds.
    auto stopped = drift_json();
    EXPECT_EQ(stopped.exit_code, 3);
    EXPECT_EQ(stopped.instance["summary"], "drifted");
    EXPECT_EQ(stopped.dims["container"]["code"], "stopped");
    // The 3 is the one from "script=exit 3", so the container examined is the crashed one and not
    // the preserved copy.
    EXPECT_EQ(stopped.dims["container"]["actual"], "parado (exit 3)");

    // 6. Every container of the instance gone.
    auto ids = docker_cmd({"ps", "-aq", "--filter", "label=qvr.labels/uid=" + uid});
    std::istringstream lines(ids.out);
    // Docker prints one id per line, and -a lists stopped containers too, which here means the
    // crashed one and the preserved copy. Both must go: the point is that no container of the
    // instance is left.
    for (std::string id; std::getline(lines, id);) {
        if (!id.empty()) {
            EXPECT_TRUE(docker_cmd({"rm", "-f", id}).success()) << id;
        }
    }
    // Asked again before drift runs, so that "missing" cannot come from a removal that failed.
    EXPECT_EQ(docker_cmd({"ps", "-aq", "--filter", "label=qvr.labels/uid=" + uid}).out, "");
    auto missing = drift_json();
    EXPECT_EQ(missing.exit_code, 3);
    EXPECT_EQ(missing.dims["container"]["code"], "missing");
    EXPECT_EQ(missing.dims["image"]["code"], "no_container");
    // The hosts are read from the container's labels, so without a container there are no domains
    // to check.
    EXPECT_EQ(missing.dims["cert"]["code"], "no_domains");
    auto human = check({});
    EXPECT_EQ(human.exit_code, 3);
    // The refused deploy left the instance as it found it: abandoned.
    EXPECT_THAT(human.out, testing::StartsWith(uid + " (echo) Abandoned → DRIFT\n"));
    EXPECT_THAT(human.out, testing::HasSubstr("  [drift] container missing    esperado: container "));
    EXPECT_TRUE(human.out.ends_with("\n0 limpa(s), 1 com drift, 0 indeterminada(s)\n")) << human.out;
}

}  // namespace
}  // namespace kl::test
