// `deploy` and `drift` through the built binary against what an operator,
// a template or the engine can hand them that is not what they expect: an
// instance uid that is also the beginning of another container's id, a
// component dropped from the template, a deploy killed in the middle of
// replacing its container, secret inputs, relative bind paths, uids that
// carry terminal escapes or are too long, health-check durations docker
// reads or refuses, and a docker program the operator names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/files.hpp"
#include "support/background_run.hpp"
#include "docker/runtime.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/fake_engine.hpp"
#include "support/growth.hpp"
#include "support/hostile_text.hpp"
#include "support/json_output.hpp"
#include "support/kill_moments.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::docker_cmd;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A worker idling on the test image, on the test's own network, with
// `extra` appended (more top-level sections) and `runtime_extra` in its
// runtime section (lines indented by two spaces).
std::string worker_template(const std::string& slug, const std::string& network, const std::string& extra = "",
                            const std::string& runtime_extra = "") {
    return "spec: \"3\"\n"
           "identity: {slug: " + slug + ", name: T, archetype: worker, app_version: '1', family: tools,\n"
           "           links: {repo: 'https://github.com/me/t'}}\n" +
           kl::test::idle_worker_template_body(network, runtime_extra) + extra;
}

// Every root of one host in a temporary directory, the templates in its
// `templates` directory.
struct Host {
    kl::test::EngineLitter litter;
    kl::test::TempDir dir;
    std::string network = litter.network_name("kl-hostile");
    std::map<std::string, std::string> env{
        {"KESTROLANE_HOME", (dir / "home").string()},
        {"KESTROLANE_DATA_ROOT", (dir / "data").string()},
        {"KESTROLANE_ADOPTED_ROOT", (dir / "adopted").string()},
        {"KESTROLANE_SECRETS_ROOT", (dir / "secrets").string()},
        {"KESTROLANE_STATE_ROOT", (dir / "state").string()},
        {"KESTROLANE_CACHE_ROOT", (dir / "cache").string()},
    };

    void write_template(const std::string& species, const std::string& text) {
        kl::test::write_text(dir / "templates" / (species + ".yaml"), text);
    }
    std::vector<std::string> deploy_args(const std::string& species, const std::string& uid,
                                         std::vector<std::string> more = {}) const {
        std::vector<std::string> args{"deploy",           "--species",    species, "--instance-uid", uid,
                                      "--templates-dir", (dir / "templates").string(), "--offline"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // The environment on each back-end: the Engine API, and the command line
    // alone (no socket where the runtime looks for one, and a docker
    // executable that reaches the engine all the same).
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> back_ends() const {
        auto command_line = env;
        command_line["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(dir / "bin").string();
        command_line["DOCKER_HOST"] = "unix://" + (dir / "no-engine.sock").string();
        return {{"engine api", env}, {"command line", command_line}};
    }
    kl::ProcessResult deploy(const std::string& species, const std::string& uid, std::vector<std::string> more = {}) {
        return kl::test::run_kestrolane(deploy_args(species, uid, std::move(more)), env);
    }
    json record(const std::string& uid) const {
        return json::parse(kl::read_file(dir / "home" / "manifests" / uid / "deploy.json"));
    }
    // `{{.Id}}` (or another format) of a container, "<absent>" when there is
    // no container of exactly that name.
    static std::string inspect(const std::string& name, const std::string& format = "{{.Id}}") {
        auto r = docker_cmd({"ps", "-a", "--no-trunc", "--filter", "name=^/" + name + "$", "--format", "{{.ID}}"});
        const std::string id = trimmed(r.out);
        if (id.empty()) return "<absent>";
        return kl::test::docker_inspect(id, format);
    }
};

// The host directory a refused bind names: one of the test's own, since a
// directory other containers mount (as tests beside this one do with /tmp)
// is a data-directory collision the preflight refuses before any create.
std::string bind_source(const Host& host) {
    const fs::path dir = host.dir / "bind";
    fs::create_directories(dir);
    return dir.string();
}

// A uid made of hex digits only is the beginning of an unrelated
// container's id: Docker would read it as that container whenever no
// container has it as its name.
TEST(DeployHostileInput, AHexUidIsNeverTakenForAnotherContainersIdPrefix) {
    kl::test::docker_host();
    Host host;
    const std::string decoy = host.litter.container("decoy");
    auto started = docker_cmd({"run", "-d", "--name", decoy, kl::test::test_image(), "sleep", "3600"});
    ASSERT_TRUE(started.success()) << started.err;
    const std::string decoy_id = trimmed(started.out);
    const std::string uid = decoy_id.substr(0, 12);
    host.litter.also_instance(uid);
    host.write_template("hexa", worker_template("hexa", host.network));

    // A first deploy: not a "name conflict" with the decoy.
    auto r = host.deploy("hexa", uid, {"--apply"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    const std::string first = Host::inspect(uid);
    ASSERT_NE(first, "<absent>");
    EXPECT_NE(first, decoy_id);

    // A redeploy whose new container cannot be created: the undo puts the
    // previous container back and touches nothing else.
    host.write_template("hexa", worker_template("hexa", host.network,
                                                "storage:\n  - {id: data, kind: bind, host_path: '" +
                                                    bind_source(host) + "', mount: relative/not/allowed}\n"));
    r = host.deploy("hexa", uid, {"--apply"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(Host::inspect(uid), first);
    EXPECT_EQ(Host::inspect(decoy, "{{.Id}} {{.State.Running}}"), decoy_id + " true");

    // drift with the instance's container gone: missing, not the decoy.
    ASSERT_TRUE(docker_cmd({"rm", "-f", first}).success());
    auto drift = kl::test::run_kestrolane({"drift", "--instance-uid", uid, "--no-catalog", "-o", "json"}, host.env);
    EXPECT_EQ(drift.exit_code, 3) << drift.err;
    EXPECT_THAT(drift.err, Not(HasSubstr("Multiple IDs")));
    const auto report = json::parse(drift.out);
    EXPECT_EQ(report["instances"][0]["dimensions"][0]["code"], "missing") << drift.out;
    EXPECT_THAT(drift.out, Not(HasSubstr(decoy_id.substr(0, 12) + " (")));
    EXPECT_EQ(Host::inspect(decoy, "{{.State.Running}}"), "true");
}

// A component the template no longer declares: its container is removed
// when the run commits, found by the instance's label whatever its state.
TEST(DeployHostileInput, AComponentDroppedFromTheTemplateIsRemoved) {
    kl::test::docker_host();
    Host host;
    const std::string uid = host.litter.instance("orph");
    // An asset: the archetype that lets a test run several idle components
    // without a proxy in front of them.
    const auto components = [&](const std::string& list) {
        std::string text = worker_template("orph", host.network,
                                           "provides: {exports: []}\n"
                                           "storage:\n  - {id: data, kind: volume, mount: /data}\n"
                                           "components:\n" + list);
        text.replace(text.find("archetype: worker"), 17, "archetype: asset");
        return text;
    };
    host.write_template("orph", components("  - {id: main, primary: true}\n  - {id: helper}\n  - {id: extra}\n"));
    auto r = host.deploy("orph", uid, {"--apply"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    ASSERT_NE(Host::inspect(uid + "_extra"), "<absent>") << r.out;
    // The record names each component's container (by its full id or a
    // prefix of it).
    const auto names = [](const json& component, const std::string& id) {
        const std::string recorded = component.at("container_id").get<std::string>();
        return !recorded.empty() && id.rfind(recorded, 0) == 0;
    };
    ASSERT_TRUE(names(host.record(uid).at("components").at("extra"), Host::inspect(uid + "_extra")));
    // Stopped: still the instance's, still dropped below.
    ASSERT_TRUE(docker_cmd({"stop", "-t", "1", Host::inspect(uid + "_extra")}).success());
    // Two more of the instance's containers whose component label has blanks
    // around it: blanks only, and the template's own helper with a leading
    // blank. Neither names a component that left the template.
    const std::vector<std::pair<std::string, std::string>> blank_labelled = {{uid + "_blank", "  "},
                                                                            {uid + "_lead", " helper"}};
    for (const auto& [name, component] : blank_labelled)
        ASSERT_TRUE(docker_cmd({"create", "--name", name, "--label", "qvr.labels/uid=" + uid, "--label",
                                "qvr.labels/component=" + component, kl::test::test_image(), "true"})
                        .success())
            << name;

    host.write_template("orph", components("  - {id: main, primary: true}\n  - {id: helper}\n"));
    r = host.deploy("orph", uid, {"--apply"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_THAT(r.out, HasSubstr("reconcile removendo container de component que saiu do template: " + uid + "_extra"));
    EXPECT_EQ(Host::inspect(uid + "_extra"), "<absent>");
    EXPECT_NE(Host::inspect(uid + "_helper"), "<absent>");
    for (const auto& [name, component] : blank_labelled) {
        EXPECT_NE(Host::inspect(name), "<absent>") << name;
        EXPECT_THAT(r.out, Not(HasSubstr("saiu do template: " + name))) << name;
    }
    EXPECT_NE(Host::inspect(uid), "<absent>");
    const json rec = host.record(uid);
    EXPECT_EQ(rec.at("state"), "COMMITTED");
    EXPECT_TRUE(kl::test::has_side_effect(rec, "orphan_removed", uid + "_extra")) << rec.dump();
    for (const auto& [name, component] : blank_labelled)
        EXPECT_FALSE(kl::test::has_side_effect(rec, "orphan_removed", name)) << rec.dump();
    // The removed component's container is no longer in the record; the
    // kept ones still are.
    EXPECT_FALSE(rec.at("components").contains("extra")) << rec.dump();
    EXPECT_TRUE(names(rec.at("components").at("helper"), Host::inspect(uid + "_helper"))) << rec.dump();

    // Dropped next while the engine refuses to remove it: the deploy still
    // commits, says so, and the record does not call it removed.
    const std::string helper_id = Host::inspect(uid + "_helper");
    kl::test::write_text(host.dir / "bin/docker",
                         "#!/bin/sh\nif [ \"$1\" = rm ]; then for a; do [ \"$a\" = \"$KL_KEEP\" ] && "
                         "{ echo 'Error response from daemon: removal refused' >&2; exit 1; }; done; fi\n"
                         "exec /usr/bin/docker \"$@\"\n");
    fs::permissions(host.dir / "bin/docker", fs::perms(0755));
    auto refusing = host.env;
    refusing["KESTROLANE_DOCKER_BIN"] = (host.dir / "bin/docker").string();
    refusing["KL_KEEP"] = helper_id;
    host.write_template("orph", components("  - {id: main, primary: true}\n"));
    r = kl::test::run_kestrolane(host.deploy_args("orph", uid, {"--apply"}), refusing);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_THAT(r.err, HasSubstr("failed to remove orphan container `" + uid + "_helper`: it is left in place"));
    EXPECT_EQ(Host::inspect(uid + "_helper"), helper_id);
    const json after = host.record(uid);
    EXPECT_EQ(after.at("state"), "COMMITTED");
    EXPECT_FALSE(kl::test::has_side_effect(after, "orphan_removed", uid + "_helper")) << after.dump();
}

// A deploy killed (SIGKILL) while it replaces the instance's container:
// the next deploy either completes, the instance served again, or refuses
// naming the copy's owner problem; it never needs an operator for the
// instance's own copy.
TEST(DeployHostileInput, ADeployKilledWhileReplacingItsContainerIsRecoveredByTheNext) {
    kl::test::docker_host();
    Host host;
    const std::string uid = host.litter.instance("kill");
    host.litter.also_container(uid + "__old");
    host.write_template("kill", worker_template("kill", host.network));
    auto r = host.deploy("kill", uid, {"--apply"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;

    // The engine is asked directly rather than through the docker command
    // line: a question answers in milliseconds even on a busy machine, so
    // the kill can still land in the short time the copy stands alone.
    const auto engine = kl::docker::open_runtime();
    // Each kill lands in another slice of the moments after the copy
    // appears.
    const auto moments = kl::test::spread_kill_moments(std::chrono::milliseconds(150), 8);
    int in_window = 0;
    for (std::size_t round = 0; round < moments.size(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ": killed " + std::to_string(moments[round].count()) +
                     " ms after the copy appeared");
        std::optional<kl::test::BackgroundRun> run;
        run.emplace(host.deploy_args("kill", uid, {"--apply"}), host.env);
        // Killed once the old copy appears, at a random point of its slice
        // after it.
        if (kl::test::wait_for_moment([&] { return engine->container_exists(uid + "__old"); }, run->pid(),
                                      std::chrono::seconds(60)))
            std::this_thread::sleep_for(moments[round]);
        run.reset();  // SIGKILL when still running
        if (!engine->container_exists(uid) && engine->container_exists(uid + "__old")) ++in_window;

        r = host.deploy("kill", uid, {"--apply"});
        if (r.exit_code == 0) {
            EXPECT_EQ(Host::inspect(uid, "{{.State.Running}}"), "true");
            EXPECT_EQ(Host::inspect(uid + "__old"), "<absent>");
            EXPECT_EQ(host.record(uid).at("state"), "COMMITTED");
        } else {
            EXPECT_THAT(r.err, testing::AnyOf(HasSubstr("its owner is unclear"), HasSubstr("is owned by uid")));
            EXPECT_THAT(r.err, HasSubstr("failure_class=InterruptedReplacement"));
            break;
        }
    }
    // The window was hit: the service was down, and the next run mended it.
    EXPECT_GT(in_window, 0);
}

// Inputs declared secret or of type password are masked wherever a text
// leaves the process: the rendered spec, the command a plan shows, a
// failed hook's message, the phase frames and the envelope of every form.
TEST(DeployHostileInput, SecretInputsNeverLeaveTheProcessInClear) {
    kl::test::docker_host();
    Host host;
    const std::string secret = "Tr0ub4dor-3xyz";
    const std::string password = "correct-horse-9";
    host.write_template("masked", worker_template("masked", host.network,
                                                  "config:\n"
                                                  "  optional:\n"
                                                  "    api_token: {type: string, secret: true, default: x}\n"
                                                  "    admin_pass: {type: password, default: y}\n"
                                                  "lifecycle:\n"
                                                  "  pre_deploy:\n"
                                                  "    - {id: leak, action: shell, command: [sh, -c, 'echo "
                                                  "\"$0 $1\" >&2; exit 3', '${input.api_token}', "
                                                  "'${input.admin_pass}']}\n",
                                                  "  env: {TOKEN: '${input.api_token}', PASS: '${input.admin_pass}'}\n"));
    const std::vector<std::string> inputs{"--input", "api_token=" + secret, "--input", "admin_pass=" + password};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exit_code;
    };
    const std::string uid = host.litter.instance("mask");
    const std::vector<Case> cases = {
        {"plan, human", {}, 0},
        {"plan, json", {"-o", "json"}, 0},
        {"plan, yaml", {"-o", "yaml"}, 0},
        {"plan, frames", {"--output-format", "jsonl"}, 0},
        {"failed hook, human", {"--apply"}, 1},
        {"failed hook, json", {"--apply", "-o", "json"}, 1},
        {"failed hook, frames", {"--apply", "--output-format", "jsonl"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto args = c.args;
        args.insert(args.end(), inputs.begin(), inputs.end());
        auto run = host.deploy("masked", uid, args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err << run.out;
        for (const auto& value : {secret, password}) {
            EXPECT_THAT(run.out, Not(HasSubstr(value)));
            EXPECT_THAT(run.err, Not(HasSubstr(value)));
        }
    }
    // The plan's spec and command still show where the values go.
    auto plan = host.deploy("masked", uid, inputs);
    EXPECT_THAT(plan.out, HasSubstr("-e TOKEN='***'"));
    EXPECT_THAT(plan.out, HasSubstr("-e PASS='***'"));
}

// A bind entry whose host path is relative, or climbs with "..", is refused
// before anything is created, naming the entry.
TEST(DeployHostileInput, ABindHostPathMustBeAbsoluteWithoutDotDot) {
    kl::test::docker_host();
    Host host;
    const std::string stem = kl::test::unique_name("kl-rel");
    for (const std::string& path : {"../../" + stem, stem, "/tmp/../" + stem}) {
        SCOPED_TRACE(path);
        host.write_template("binder", worker_template("binder", host.network,
                                                      "storage:\n  - {id: shared, kind: bind, host_path: '" + path +
                                                          "', mount: /shared}\n"));
        const std::string uid = host.litter.instance("bind");
        auto r = host.deploy("binder", uid, {"--apply"});
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_THAT(r.err, HasSubstr("storage `shared` (kind: bind): host_path `" + path +
                                     "` must be an absolute path without `..` components"));
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists("/" + stem));
        EXPECT_EQ(Host::inspect(uid), "<absent>");
    }
}

// A refused uid is shown escaped; an over-long one is refused for its
// length, before any file is named after it.
TEST(DeployHostileInput, HostileUidsAreEscapedAndLengthChecked) {
    Host host;
    host.write_template("plain", worker_template("plain", host.network));
    auto r = host.deploy("plain", "ok\x1b[2J\nFAKE: line");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(R"(uid contém caractere inválido: "ok\u{1b}[2J\nFAKE: line")"));
    EXPECT_THAT(r.err, Not(HasSubstr("\x1b")));
    EXPECT_THAT(r.err, Not(HasSubstr("\nFAKE")));

    for (const std::size_t size : {129u, 300u}) {
        r = host.deploy("plain", std::string(size, 'u'), {"--apply"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_THAT(r.err, HasSubstr("uid longo demais: " + std::to_string(size) + " bytes (máximo 128)"));
        EXPECT_THAT(r.err, Not(HasSubstr("uuuuuuuuuu")));
    }
}

// The warning of a conditional environment no case matches quotes the
// template's `when` text: escaped on the terminal, ordinary text as it is;
// the JSON form prints no such line.
TEST(DeployHostileInput, AConditionalEnvWarningShowsTheWhenTextEscaped) {
    kl::test::docker_host();
    Host host;
    for (const auto& c : kl::test::ordinary_and_hostile_texts()) {
        SCOPED_TRACE(c.name);
        host.write_template("cond", worker_template("cond", host.network, "",
                                                    "  conditional_env:\n    - when: " +
                                                        kl::test::yaml_double_quoted(c.text) +
                                                        "\n      cases: {nothing: {LOG: x}}\n"));
        const std::string uid = host.litter.instance("cond");
        auto r = host.deploy("cond", uid);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr("warn: conditional_env[0] when=`" + c.shown +
                                     "` \u2014 no matching case (available: [\"nothing\"])\n"));
        EXPECT_EQ(kl::test::raw_terminal_control(r.err), std::nullopt) << r.err;
        r = host.deploy("cond", uid, {"-o", "json"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr("conditional_env[0]")));
    }
}

// What deploy reports about a template quotes the template's own texts: a
// validation finding, an env value it uses as written, a storage mode it
// ignores, a hook action it skips.
// Escaped on the terminal, ordinary text as it is.
TEST(DeployHostileInput, FindingsAndWarningsShowTheTemplatesTextsEscaped) {
    kl::test::docker_host();
    Host host;
    for (const auto& c : kl::test::ordinary_and_hostile_texts()) {
        SCOPED_TRACE(c.name);
        const std::string q = kl::test::yaml_double_quoted(c.text);
        const std::string unit = kl::test::yaml_double_quoted("${input.x " + c.text + "}");
        host.write_template("found", worker_template("found", host.network,
                                                     "config:\n  optional:\n    mode: {type: string, default: a, "
                                                     "when: " + unit + "}\n"));
        auto r = host.deploy("found", host.litter.instance("found"));
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_THAT(r.err, HasSubstr(":: expression `${input.x " + c.shown + "}` does not parse as Reflang: "));
        EXPECT_EQ(kl::test::raw_terminal_control(r.err), std::nullopt) << r.err;

        host.write_template("noted", worker_template("noted", host.network, "",
                                                     "  env: {" + q + ": '${input.nope.x}'}\n"));
        r = host.deploy("noted", host.litter.instance("noted"));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr("warn: template: env `" + c.shown +
                                     "` has a ${...} reference that does not render; it is used as written\n"));
        EXPECT_EQ(kl::test::raw_terminal_control(r.err), std::nullopt) << r.err;

        host.write_template(
            "warned", worker_template("warned", host.network,
                                      "storage:\n  - {id: " + q + ", kind: config_file, mount: /cfg/app.conf, "
                                      "template: x, mode: " + kl::test::yaml_double_quoted("9" + c.text) + "}\n"
                                      "lifecycle:\n  post_deploy:\n    - {id: " + q + ", action: " +
                                      kl::test::yaml_double_quoted("later" + c.text) + "}\n"));
        r = host.deploy("warned", host.litter.instance("warned"), {"--apply"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr("storage `" + c.shown + "` has invalid octal mode `9" + c.shown + "`: ignoring\n"));
        EXPECT_THAT(r.err, HasSubstr("hook `" + c.shown + "` action `later" + c.shown +
                                     "` is not implemented yet — skipping\n"));
        EXPECT_EQ(kl::test::raw_terminal_control(r.err), std::nullopt) << r.err;
    }
}

// Health-check durations reach docker as the template wrote them. A plan
// prints them as written; an applying run is refused where docker refuses
// the same flag, in docker's own words and with its status, on both
// back-ends: a value its flag parser cannot read, a negative one, one past
// the largest duration (never wrapped round to a negative one). What docker
// takes (a sign, a bare 0, the largest duration) makes the container docker
// itself makes.
TEST(DeployHostileInput, HealthCheckDurationsReachDockerAsWritten) {
    kl::test::docker_host();
    Host host;
    const auto with_check = [&](const std::string& fields) {
        host.write_template("timed", worker_template("timed", host.network,
                                                     "healthcheck:\n  mode: docker\n  command: [CMD, 'true']\n" +
                                                         fields));
    };
    struct Case {
        const char* field;
        const char* flag;
        std::string value;
        std::string words;  // docker's, where they are known beforehand
    };
    const Case refused[] = {
        {"interval", "--health-interval", "30", "time: missing unit in duration \"30\""},
        {"interval", "--health-interval", "-5s", "--health-interval cannot be negative"},
        {"timeout", "--health-timeout", "1d", ""},
        {"start_period", "--health-start-period", "-1m", ""},
        {"interval", "--health-interval", "", ""},
        {"timeout", "--health-timeout", "5\u00A0s", ""},
        {"interval", "--health-interval", "2562047h47m16.854775808s", ""},
        {"timeout", "--health-timeout", "9223372036854775808ns", ""},
        {"start_period", "--health-start-period", "99999999999h", ""},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(std::string(c.field) + ": '" + c.value + "'");
        // The first line the docker program itself prints for the same flag.
        auto own = kl::test::docker_program({"create", "--health-cmd", "true", c.flag, c.value, kl::test::test_image()});
        ASSERT_EQ(own.exit_code, 125) << own.out << own.err;
        const std::string said = own.err.substr(0, own.err.find('\n'));
        EXPECT_THAT(said, HasSubstr(c.words));

        with_check(std::string("  ") + c.field + ": '" + c.value + "'\n");
        auto plan = host.deploy("timed", host.litter.instance("timed"));
        EXPECT_EQ(plan.exit_code, 0) << plan.out << plan.err;
        EXPECT_THAT(plan.out, HasSubstr(std::string("\"") + c.flag + "\",\n    \"" + c.value + "\""));
        for (const auto& [back_end, env] : host.back_ends()) {
            SCOPED_TRACE(back_end);
            const std::string uid = host.litter.instance("timed");
            auto r = kl::test::run_kestrolane(host.deploy_args("timed", uid, {"--apply"}), env);
            EXPECT_EQ(r.exit_code, 1) << r.out;
            EXPECT_THAT(r.err, HasSubstr("docker create failed (exit Some(125)): " + said)) << r.err;
            EXPECT_EQ(Host::inspect(uid), "<absent>");
        }
    }

    // The run waits for the container's health: its checks come every second.
    with_check("  interval: '+1s'\n  timeout: '2562047h'\n  start_period: '0'\n");
    auto own = kl::test::docker_program({"create", "--health-cmd", "true", "--health-interval", "+1s",
                                         "--health-timeout", "2562047h", "--health-start-period", "0",
                                         kl::test::test_image()});
    ASSERT_TRUE(own.success()) << own.err;
    const std::string own_id = trimmed(own.out);
    const std::string expected = kl::test::docker_inspect(own_id, "{{json .Config.Healthcheck}}");
    docker_cmd({"rm", "-f", own_id});
    for (const auto& [back_end, env] : host.back_ends()) {
        SCOPED_TRACE(back_end);
        const std::string uid = host.litter.instance("timed");
        auto r = kl::test::run_kestrolane(host.deploy_args("timed", uid, {"--apply"}), env);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(Host::inspect(uid, "{{json .Config.Healthcheck}}"), expected);
    }
}

// A plan of a template with very many labels prints its spec and command in
// time that grows with the labels, in human form as in JSON (a quadratic
// printer took over a minute for this many). A sixteenth of the labels is
// the yardstick: linear printing takes at most sixteen times as long for all
// of them, quadratic printing about 256 times.
TEST(DeployHostileInput, APlanOfManyLabelsPrintsInLinearTime) {
    kl::test::docker_host();
    Host host;
    constexpr std::size_t many = 100000;
    const auto write_labels = [&](const std::string& name, std::size_t count) {
        std::string labels = "labels:\n";
        for (std::size_t i = 0; i < count; ++i)
            labels += "  l" + std::to_string(i) + ": v" + std::to_string(i) + "\n";
        host.write_template(name, worker_template(name, host.network, labels));
    };
    write_labels("many", many);
    write_labels("few", many / 16);
    for (const std::vector<std::string>& form : {std::vector<std::string>{}, std::vector<std::string>{"-o", "json"}}) {
        SCOPED_TRACE(form.empty() ? "human" : "json");
        const double ratio = kl::test::growth_ratio(
            [&](std::size_t count) {
                const std::string name = count == many ? "many" : "few";
                kl::ProcessResult r;
                const auto spent = kl::test::time_of([&] { r = host.deploy(name, host.litter.instance(name), form); });
                EXPECT_EQ(r.exit_code, 0) << r.err;
                if (form.empty()) {
                    EXPECT_THAT(r.out, HasSubstr("  --label l" + std::to_string(count - 1) + "=v" +
                                                 std::to_string(count - 1) + " \\\n"));
                }
                return spent;
            },
            many / 16, many, 2);
        EXPECT_LT(ratio, 40.0);
    }
}

// A create Docker refuses reads alike on both back-ends: "docker create
// failed (exit {}): {}" with docker's exit status and its own words.
TEST(DeployHostileInput, ACreateRefusalReadsAsDockerOnBothBackEnds) {
    Host host;
    host.write_template("refused", worker_template("refused", host.network,
                                                   "storage:\n  - {id: data, kind: bind, host_path: '" +
                                                       bind_source(host) + "', mount: relative/path}\n"));
    for (const auto& [back_end, env] : host.back_ends()) {
        SCOPED_TRACE(back_end);
        const std::string uid = host.litter.instance("refused");
        auto r = kl::test::run_kestrolane(host.deploy_args("refused", uid, {"--apply"}), env);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_THAT(r.err, HasSubstr("docker create failed (exit Some(1)): Error response from daemon: invalid "
                                     "volume specification: "))
            << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr("failed to spawn"))) << r.err;
        EXPECT_EQ(Host::inspect(uid), "<absent>");
    }
}

// An image the program refuses before Docker is asked (one a command line
// would read as an option) fails the deploy as that refusal, on both
// back-ends, never as a docker that could not be started.
TEST(DeployHostileInput, AnImageTheProgramRefusesReadsAsTheRefusalOnBothBackEnds) {
    Host host;
    std::string text = worker_template("optioned", host.network);
    const std::string image = "image: " + kl::test::test_image() + "\n";
    ASSERT_NE(text.find(image), std::string::npos);
    text.replace(text.find(image), image.size(), "image: '-x'\n");
    host.write_template("optioned", text);
    for (const auto& [back_end, env] : host.back_ends()) {
        SCOPED_TRACE(back_end);
        const std::string uid = host.litter.instance("optioned");
        auto r = kl::test::run_kestrolane(host.deploy_args("optioned", uid, {"--apply"}), env);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_THAT(r.err, HasSubstr("Error: invalid image `-x`: it must not begin with \"-\"\n")) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr("failed to spawn"))) << r.err;
        EXPECT_EQ(Host::inspect(uid), "<absent>");
    }
}

// A container Docker creates but will not start (its program is not in the
// image) stays, stopped and labelled as the instance's, for the operator to
// inspect; the next deploy of the instance takes the name back from it.
TEST(DeployHostileInput, AContainerDockerWillNotStartIsLeftStoppedForInspection) {
    Host host;
    const std::string good = worker_template("unstartable", host.network);
    std::string broken = good;
    const std::string command = "command: [sh, ";
    ASSERT_NE(broken.find(command), std::string::npos);
    broken.replace(broken.find(command), command.size(), "command: [/kl-no-such-program, ");
    for (const auto& [back_end, env] : host.back_ends()) {
        SCOPED_TRACE(back_end);
        const std::string uid = host.litter.instance("unstartable");
        host.write_template("unstartable", broken);
        auto r = kl::test::run_kestrolane(host.deploy_args("unstartable", uid, {"--apply"}), env);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        // Docker's refusal of the start, never a docker that could not be
        // started.
        EXPECT_THAT(r.err, HasSubstr("docker start `" + uid + "` failed (exit Some(1)): Error response from daemon: "))
            << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr("failed to spawn"))) << r.err;
        EXPECT_EQ(Host::inspect(uid, "{{.State.Running}} {{index .Config.Labels \"qvr.labels/uid\"}}"),
                  "false " + uid);

        host.write_template("unstartable", good);
        r = kl::test::run_kestrolane(host.deploy_args("unstartable", uid, {"--apply"}), env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(Host::inspect(uid, "{{.State.Running}}"), "true");
    }
}

// The docker program the operator names carries every Docker call of a
// deploy, even while a socket answers where the runtime would ping it.
TEST(DeployHostileInput, TheOperatorsDockerProgramCarriesTheWholeDeploy) {
    const std::string engine = kl::test::docker_host();
    Host host;
    host.write_template("named", worker_template("named", host.network));
    kl::test::FakeEngine socket(host.dir / "engine.sock", [](const kl::test::FakeRequest&) {
        return kl::test::FakeReply(200, "OK", {{"Api-Version", "1.43"}});
    });
    const fs::path calls = host.dir / "calls.log";
    const fs::path wrapper = host.dir / "bin" / "docker";
    kl::test::write_text(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls.string() + "'\nDOCKER_HOST='" +
                                      engine + "' exec docker \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    auto env = host.env;
    env["KESTROLANE_DOCKER_BIN"] = wrapper.string();
    env["DOCKER_HOST"] = "unix://" + socket.socket_path().string();

    const std::string uid = host.litter.instance("named");
    auto r = kl::test::run_kestrolane(host.deploy_args("named", uid, {"--apply"}), env);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(Host::inspect(uid, "{{.State.Running}}"), "true");
    EXPECT_TRUE(socket.requests().empty()) << socket.requests().front().target;
    const std::string log = kl::read_file_if_exists(calls).value_or("");
    EXPECT_THAT(log, HasSubstr("network create ")) << log;
    EXPECT_THAT(log, HasSubstr("create --name " + uid + " ")) << log;
    // The start acts on the full id the name resolves to.
    EXPECT_THAT(log, HasSubstr("start " + Host::inspect(uid, "{{.Id}}") + "\n")) << log;
}

// A profile override key of very many segments is read in time that grows
// with its length (each segment once copied the whole key for an error
// text it might need), and refused as it always was. A key of a sixteenth
// of the segments is the yardstick: linear reading takes at most sixteen
// times as long for the whole key, quadratic reading about 256 times.
TEST(DeployHostileInput, AProfileKeyOfManySegmentsIsReadInLinearTime) {
    kl::test::docker_host();
    Host host;
    constexpr std::size_t segments = 250000;
    const auto write_key = [&](const std::string& name, std::size_t count) {
        std::string key = "labels";
        for (std::size_t i = 0; i < count; ++i) key += ".k";
        host.write_template(name, worker_template(name, host.network,
                                                  "profiles:\n  deep:\n    description: Deep\n    overrides:\n      ? \"" +
                                                      key + "\"\n      : x\n"));
    };
    write_key("deep", segments);
    write_key("shallow", segments / 16);
    const double ratio = kl::test::growth_ratio(
        [&](std::size_t count) {
            const std::string name = count == segments ? "deep" : "shallow";
            kl::ProcessResult r;
            const auto spent =
                kl::test::time_of([&] { r = host.deploy(name, host.litter.instance(name), {"--profile", "deep"}); });
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_THAT(r.err, HasSubstr("failed to apply profile `deep`"));
            return spent;
        },
        segments / 16, segments, 2);
    EXPECT_LT(ratio, 40.0);
}

// An image reference docker cannot read (a repository name with capitals)
// is refused before the engine is asked, in the words docker prints for it
// itself, on both back-ends: never as the daemon's refusal of a create.
TEST(DeployHostileInput, AnImageWithCapitalsIsRefusedInDockersWordsOnBothBackEnds) {
    Host host;
    std::string text = worker_template("capitals", host.network);
    const std::string image = "image: " + kl::test::test_image() + "\n";
    ASSERT_NE(text.find(image), std::string::npos);
    text.replace(text.find(image), image.size(), "image: 'Bad:Image'\n");
    host.write_template("capitals", text);
    // What the docker program prints for the same reference.
    const auto docker = kl::test::docker_program({"create", "Bad:Image"});
    ASSERT_FALSE(docker.success());
    ASSERT_THAT(docker.err, HasSubstr("invalid reference format: repository name (library/Bad) must be lowercase"));
    for (const auto& [back_end, env] : host.back_ends()) {
        SCOPED_TRACE(back_end);
        const std::string uid = host.litter.instance("capitals");
        auto r = kl::test::run_kestrolane(host.deploy_args("capitals", uid, {"--apply"}), env);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_THAT(r.err, HasSubstr("invalid reference format: repository name (library/Bad) must be lowercase"))
            << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr("Error response from daemon"))) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr("failed to spawn"))) << r.err;
        EXPECT_EQ(Host::inspect(uid), "<absent>");
    }
}

}  // namespace
