// Lifecycle hooks driven by the in-memory Docker runtime, fake host programs
// and a fake clock whose sleep moves time forward: every runtime call,
// program run, progress line, warning and sleep lands in one ordered
// journal, so the tests see what ran, in which order, and what the operator
// was told.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "deploy/container_spec.hpp"
#include "deploy/hooks/lifecycle_hooks.hpp"
#include "eval/context.hpp"
#include "playbook/v3/lifecycle.hpp"
#include "core/fault.hpp"
#include "output/print.hpp"
#include "support/child.hpp"
#include "support/fake_docker.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using kl::playbook::v3::Hook;
using kl::playbook::v3::Network;
using Args = std::vector<std::string>;
using kl::test::FakeDocker;

// The process's own streams, as the command's host writes them.
void to_stdout(std::string_view text) { kl::output::write_stdout(text); }
// Handed to host_hook_host together with to_stdout; its human flag decides which of the two gets
// the progress lines.
void to_stderr(std::string_view text) { kl::write_stderr(text); }

// The signal field keeps its default, so this stands for a program that ended by itself. A test
// for a killed program sets the signal on the result.
kl::ProcessResult exited(int code, std::string out = "", std::string err = "") {
    kl::ProcessResult r;
    r.exit_code = code;
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
}

// For journal lines only: the boundaries between words are lost, so a word holding a space looks
// like two.
std::string joined(const Args& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

// The host's callbacks capture this and write to the one journal, so a single comparison covers
// both what happened and in which order. Tests change program, on_sleep, ctx or host before they
// call run() or failure().
class Hooks : public ::testing::Test {
protected:
    Hooks() {
        runtime.on_call = [this](const std::string& call) { journal.push_back("docker " + call); };
        host.docker = &runtime;
        // The line is written before the program answers, so a program that throws still leaves
        // its trace. The member is looked up at each call, which lets a test replace it after the
        // fixture is built.
        host.run_program = [this](const Args& argv) {
            journal.push_back("run " + joined(argv));
            return program(argv);
        };
        // Time moves only inside sleep, by exactly the pause asked for. Deadlines thus fall on
        // known seconds and no test really waits.
        host.now = [this] { return clock; };
        host.sleep = [this](std::chrono::seconds pause) {
            journal.push_back("sleep " + std::to_string(pause.count()));
            clock += pause;
            // Runs after the clock has moved, so the next probe sees the changed host. The check
            // is needed because calling an empty std::function throws.
            if (on_sleep) on_sleep();
        };
        host.progress = [this](std::string_view line) { journal.push_back("out " + std::string(line)); };
        host.warn = [this](std::string_view line) { journal.push_back("err " + std::string(line)); };
    }

    // The phase is fixed, hence the [pre_deploy] in the expected lines. "uid-1" is the container a
    // hook acts on when it names no component.
    void run(const std::vector<Hook>& hooks, const ComponentContainers& containers = {}) {
        run_lifecycle_hooks("pre_deploy", hooks, "uid-1", containers, ctx, host);
    }

    // The message of the error the run ends with; fails the test when it
    // succeeds.
    std::string failure(const std::vector<Hook>& hooks, const ComponentContainers& containers = {}) {
        // Only the outer message is returned; tests that care about the cause catch the error
        // themselves and read its chain. An exception of another type passes through and fails the
        // test in GoogleTest.
        try {
            run(hooks, containers);
        } catch (const kl::Error& e) {
            return e.message();
        }
        ADD_FAILURE() << "the hooks succeeded";
        return "";
    }

    // Keeps colour codes out of the progress lines, which are compared whole.
    kl::test::ScopedEnv no_colour{"NO_COLOR", "1"};
    FakeDocker runtime;
    // What changes on the host while the hooks sleep.
    std::function<void()> on_sleep;
    // Every program succeeds in silence unless a test says otherwise.
    std::function<kl::ProcessResult(const Args&)> program = [](const Args&) { return exited(0); };
    std::chrono::steady_clock::time_point clock{};
    std::vector<std::string> journal;
    kl::eval::EvalContext ctx;
    HookHost host;
};

// Without a component the check falls on the template's single container, "uid-1" in this fixture.
Hook stable(std::string id, std::string settle, std::optional<std::string> component = std::nullopt) {
    Hook h;
    h.id = std::move(id);
    h.action = "assert_stable_state";
    h.settle = std::move(settle);
    h.component = std::move(component);
    return h;
}

// The command is always set, even for an empty list. A hook with no command at all has to reset
// the field, and the two cases give different errors.
Hook shell(std::string id, std::vector<std::string> command) {
    Hook h;
    h.id = std::move(id);
    h.action = "shell";
    h.command = std::move(command);
    return h;
}

// The operation is passed on unchecked so that tests can try an unknown one. An unset driver or
// attachable is left for the hook to treat as not asked for.
Hook network(std::string operation, std::string name, std::optional<std::string> driver = std::nullopt,
             std::optional<bool> attachable = std::nullopt) {
    Hook h;
    h.id = "net";
    h.action = "docker_network";
    h.network = Network{std::move(operation), std::move(name), std::move(driver), attachable};
    return h;
}

// The target is an expression, so a test must set the input "tier" first; with "main" it reads
// db-main. An unset timeout or interval leaves the defaults in force, 60s and 2s.
Hook wait(std::optional<std::string> timeout, std::optional<std::string> interval) {
    Hook h;
    h.id = "health";
    h.action = "wait_healthy";
    h.target = "db-${input.tier}";
    h.timeout = std::move(timeout);
    h.interval = std::move(interval);
    return h;
}

// Each check is announced when it is reached and then queued. The queue waits once for its longest
// pause, not the sum: 5, 10 and 2 seconds give one sleep of 10, after which the containers are
// inspected in list order. The shell hook has to wait for that, as it may rely on what was
// checked.
TEST_F(Hooks, ConsecutiveStableStateChecksShareOneWaitBeforeTheNextHook) {
    runtime.with_container("uid-1-api").with_container("uid-1-worker").with_container("uid-1");
    const ComponentContainers containers = {{"api", "uid-1-api"}, {"worker", "uid-1-worker"}};
    Hook observed = stable("b", "4s", "worker");
    // The observe time is added to the settle time, so this check asks for 4 + 6 = 10 seconds.
    observed.observe = "6s";
    run({stable("a", "5s", "api"), observed, stable("c", "2s"), shell("after", {"true"})}, containers);
    const std::vector<std::string> expected = {
        "out → [pre_deploy] assert_stable_state a (waiting 5s)\n",
        "out → [pre_deploy] assert_stable_state b (waiting 10s)\n",
        "out → [pre_deploy] assert_stable_state c (waiting 2s)\n",
        "out → [pre_deploy] assert_stable_state: 3 componentes juntos (waiting 10s)\n",
        "sleep 10",
        "docker inspect_summary uid-1-api",
        "docker inspect_summary uid-1-worker",
        "docker inspect_summary uid-1",
        "out → [pre_deploy] shell true (after)\n",
        "run true",
    };
    EXPECT_EQ(journal, expected);
}

// Nothing follows the check to trigger the flush, so the end of the list must do it or the check
// would be lost. A single check gets no line about waiting together.
TEST_F(Hooks, StableStateCheckAsTheLastHookRunsWhenTheListEnds) {
    runtime.with_container("uid-1");
    run({shell("first", {"true"}), stable("last", "3s")});
    const std::vector<std::string> expected = {
        "out → [pre_deploy] shell true (first)\n",
        "run true",
        "out → [pre_deploy] assert_stable_state last (waiting 3s)\n",
        "sleep 3",
        "docker inspect_summary uid-1",
    };
    EXPECT_EQ(journal, expected);
}

// The first container found stopped ends the flush. The second check would fail too, but its
// container is never inspected, and the error names only the first hook.
TEST_F(Hooks, StoppedContainerFailsTheFlushAndDropsTheRemainingChecks) {
    FakeDocker::Container stopped;
    stopped.status = "exited";
    runtime.with_container("a", stopped);
    const ComponentContainers containers = {{"a", "a"}, {"b", "gone"}};
    EXPECT_EQ(failure({stable("first", "1s", "a"), stable("second", "1s", "b")}, containers),
              "[pre_deploy] hook `first` (assert_stable_state): container `a` is not running (State.Running=false)");
    EXPECT_EQ(journal.back(), "docker inspect_summary a");

    // A container Docker does not know reads as an empty value.
    std::vector<StableStateCheck> queue = {{"only", "gone", 0}};
    // Calls the flush directly to see the queue afterwards. The pause of this check is zero
    // seconds.
    try {
        flush_stable_state_checks("post_deploy", queue, host);
        ADD_FAILURE() << "a missing container passed";
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.message(), "[post_deploy] hook `only` (assert_stable_state): container `gone` is not running "
                               "(State.Running=)");
    }
    // The queue is emptied even when the flush throws, so a caller that flushes again does not
    // repeat a check that has already failed.
    EXPECT_TRUE(queue.empty());
}

// The value is trimmed and compared without regard to case. False, the empty text, 0, no, off and
// null mean skip; everything else runs the hook, even "none".
TEST_F(Hooks, ConditionDecidesWhetherTheHookRuns) {
    struct Case {
        std::string value;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"  False \n", false}, {"", false}, {"0", false},  {"NO", false},  {"off", false},
        {"null", false},       {"yes", true}, {"1", true}, {"none", true}, {"anything", true},
    };
    for (const auto& c : cases) {
        journal.clear();
        ctx.inputs["flag"] = c.value;
        Hook h = shell("cond", {"echo", "hi"});
        h.condition = "${input.flag}";
        run({h});
        // Looks for the program's own line because a hook that runs also writes a progress line
        // before it.
        const bool ran = std::find(journal.begin(), journal.end(), "run echo hi") != journal.end();
        EXPECT_EQ(ran, c.runs) << "condition value `" << c.value << "`";
    }
}

// The trace shows the value as evaluated, blanks included, although the decision is made on the
// trimmed text. It goes out as a warning line, not as progress.
TEST_F(Hooks, SkippedHookSaysWhyOnlyWhenTraced) {
    ctx.inputs["flag"] = " False ";
    Hook h = shell("cond", {"true"});
    h.condition = "${input.flag}";
    run({h});
    EXPECT_TRUE(journal.empty());

    host.trace = true;
    run({h});
    EXPECT_EQ(journal, std::vector<std::string>{"err [pre_deploy] hook `cond` condition `${input.flag}` => ` False ` (skip)\n"});
}

// A condition that cannot be evaluated counts as false rather than as a failure, so the hooks
// after it still run. The evaluator's reason stands in the middle of the line, which is why only
// its start and end are compared.
TEST_F(Hooks, UnreadableConditionSkipsTheHookWithAWarning) {
    Hook h = shell("cond", {"true"});
    h.condition = "${input.missing}";
    run({h, shell("next", {"next"})});
    // Three entries are the warning and the two lines of the next hook. The assertion guards the
    // indexing below.
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_TRUE(journal[0].starts_with("err warn: [pre_deploy] hook `cond` condition `${input.missing}` failed to eval ("))
        << journal[0];
    EXPECT_TRUE(journal[0].ends_with("): skipping\n")) << journal[0];
    EXPECT_EQ(journal[2], "run next");
}

// The component is looked up before the condition is evaluated, so a wrong reference shows up even
// on a hook that would be skipped. The declared names are listed in order, api before web, and not
// as they were passed.
TEST_F(Hooks, UnknownComponentFailsEvenWhenTheConditionIsFalse) {
    Hook h = shell("migrate", {"true"});
    h.component = "worker";
    h.condition = "false";
    EXPECT_EQ(failure({h}), "[pre_deploy] hook `migrate` referencia component `worker` que não existe no template "
                            "(components declarados: nenhum — template single-container)");
    EXPECT_EQ(failure({h}, {{"web", "uid-1"}, {"api", "uid-1-api"}}),
              "[pre_deploy] hook `migrate` referencia component `worker` que não existe no template "
              "(components declarados: api, web)");
    EXPECT_TRUE(journal.empty());
}

// Even a hook that does nothing flushes the queue first, which puts the warning after the
// inspection. The unknown action is no error and the list goes on.
TEST_F(Hooks, UnknownActionWarnsAndTheListGoesOnAfterTheQueueIsFlushed) {
    runtime.with_container("uid-1");
    Hook restart;
    restart.id = "bounce";
    restart.action = "restart";
    run({stable("s", "1s"), restart, shell("next", {"next"})});
    const std::vector<std::string> expected = {
        "out → [pre_deploy] assert_stable_state s (waiting 1s)\n",
        "sleep 1",
        "docker inspect_summary uid-1",
        "err warn: [pre_deploy] hook `bounce` action `restart` is not implemented yet — skipping\n",
        "out → [pre_deploy] shell next (next)\n",
        "run next",
    };
    EXPECT_EQ(journal, expected);
}

// Masking touches only what the operator sees: the progress line shows *** where the program gets
// the real token. The input is evaluated in both.
TEST_F(Hooks, ShellRunsTheEvaluatedWordsAndMasksSecretsInItsLine) {
    ctx.secrets["token"] = "s3cr3t-value";
    ctx.inputs["who"] = "ops";
    host.redactions = {"s3cr3t-value"};
    run({shell("notify", {"notify", "--to=${input.who}", "--token", "${secrets.token}"})});
    const std::vector<std::string> expected = {
        "out → [pre_deploy] shell notify --to=ops --token *** (notify)\n",
        "run notify --to=ops --token s3cr3t-value",
    };
    EXPECT_EQ(journal, expected);
}

// Each row is one way for a command to fail. Errors found before the start come without a child, a
// failed start keeps its reason as the cause, and a program that ran is reported with its exit and
// trimmed stderr.
TEST_F(Hooks, ShellAndDockerExecFailures) {
    struct Case {
        std::string name;
        Hook hook;
        std::function<kl::ProcessResult(const Args&)> child;
        std::string message;
        std::string cause;  // empty: none expected
    };
    Hook no_command = shell("s", {});
    // An absent command and an empty one are told apart, each with its own message.
    no_command.command.reset();
    Hook exec;
    exec.id = "x";
    exec.action = "docker_exec";
    exec.command = std::vector<std::string>{"migrate", "${input.missing}"};
    Hook exec_without = exec;
    exec_without.command.reset();
    Hook exec_ok = exec;
    exec_ok.command = std::vector<std::string>{"migrate"};
    // The return type is spelled out because the body only throws and would otherwise be deduced
    // as void.
    auto cannot_start = [](const Args&) -> kl::ProcessResult { throw kl::Error("No such file or directory"); };
    const std::vector<Case> cases = {
        {"no command", no_command, {}, "[pre_deploy] hook `s` action=shell requires `command:`", ""},
        {"empty command", shell("s", {}), {}, "[pre_deploy] hook `s` action=shell requires non-empty `command:`", ""},
        {"eval", shell("s", {"echo", "${input.missing}"}), {}, "[pre_deploy] hook `s` shell command eval failed",
         "?"},
        {"spawn", shell("s", {"nope"}), cannot_start, "[pre_deploy] hook `s` shell spawn failed",
         "No such file or directory"},
        {"exit", shell("s", {"x"}), [](const Args&) { return exited(3, "", "\n  it broke \n"); },
         "[pre_deploy] hook `s` (shell) failed (exit Some(3)): it broke", ""},
        {"signal", shell("s", {"x"}),
         [](const Args&) {
             // A killed program has no exit code. The signal decides this, so the message says
             // None where the -1 would be misleading.
             kl::ProcessResult r = exited(-1, "", "killed");
             r.signal = 9;
             return r;
         },
         "[pre_deploy] hook `s` (shell) failed (exit None): killed", ""},
        {"exec without command", exec_without, {}, "[pre_deploy] hook `x` action=docker_exec requires `command:`", ""},
        {"exec eval", exec, {}, "[pre_deploy] hook `x` docker_exec command eval failed", "?"},
        {"exec spawn", exec_ok, cannot_start, "failed to spawn docker exec for hook `x`", "No such file or directory"},
        {"exec exit", exec_ok, [](const Args&) { return exited(2, "", "no such table\n"); },
         "[pre_deploy] hook `x` (docker_exec) failed (exit Some(2)): no such table", ""},
    };
    for (const auto& c : cases) {
        // Rows without a child leave the answers of an earlier row in place. That does no harm, as
        // those hooks fail before anything is started.
        if (c.child) {
            // The same child stands for the host program and for the command
            // run in the container.
            program = c.child;
            // An exec result has no signal field, so a killed child is turned into exit code -1
            // here.
            runtime.exec_answer = [child = c.child](const std::string&, const Args& argv) {
                const kl::ProcessResult r = child(argv);
                return kl::docker::ExecOutput{r.signal != 0 ? -1 : r.exit_code, r.out, r.err};
            };
        }
        try {
            // The second hook must not run: the first failure ends the whole list.
            run({c.hook, shell("never", {"never"})});
            ADD_FAILURE() << c.name << ": succeeded";
        } catch (const kl::Error& e) {
            EXPECT_EQ(e.message(), c.message) << c.name;
            // A question mark stands for a cause whose wording belongs to the evaluator. Only its
            // presence is checked: the chain holds the message and one cause.
            if (c.cause == "?") {
                EXPECT_EQ(e.chain().size(), 2u) << c.name;
            } else if (!c.cause.empty()) {
                EXPECT_EQ(e.chain().back(), c.cause) << c.name;
            }
        }
        EXPECT_EQ(std::find(journal.begin(), journal.end(), "run never"), journal.end()) << c.name;
    }
}

// Unlike the shell hook, the progress line keeps ${input.db} unevaluated, while the container
// receives "app". The component is mapped to its container name before the call.
TEST_F(Hooks, DockerExecRunsInTheHookContainerWithWordsShownAsWritten) {
    ctx.inputs["db"] = "app";
    Hook h;
    h.id = "migrate";
    h.action = "docker_exec";
    h.component = "api";
    h.command = std::vector<std::string>{"migrate", "--db", "${input.db}"};
    run({h}, {{"api", "uid-1-api"}});
    const std::vector<std::string> expected = {
        "out → [pre_deploy] docker_exec migrate --db ${input.db} (migrate)\n",
        "docker exec_in_container uid-1-api",
    };
    EXPECT_EQ(journal, expected);
    ASSERT_EQ(runtime.execs.size(), 1u);
    EXPECT_EQ(runtime.execs[0].second, (Args{"migrate", "--db", "app"}));
    // A hook's command runs as long as its work takes.
    EXPECT_EQ(runtime.exec_limits, std::vector<std::optional<std::chrono::milliseconds>>{std::nullopt});
}

// Presence is asked first and an existing network is left alone, whatever driver it has: the hook
// wants bridge here and never compares. The name is evaluated before the question.
TEST_F(Hooks, NetworkCreateSkipsAnExistingNetwork) {
    ctx.inputs["slug"] = "shop";
    runtime.with_network("shop-edge");
    run({network("create", "${input.slug}-edge", "bridge", true)});
    const std::vector<std::string> existing = {
        "docker network_presence shop-edge",
        "out → [pre_deploy] network `shop-edge` already exists, skipping create\n",
    };
    EXPECT_EQ(journal, existing);

    // A direct call to the fake, which lands in the journal like those of the hooks; hence the
    // clear that follows.
    ASSERT_EQ(runtime.remove_network("shop-edge"), std::nullopt);
    journal.clear();
    // The second hook has no driver and attachable set to false, and neither reaches the recorded
    // call. Attachable is passed on only when it is true.
    run({network("create", "${input.slug}-edge", "overlay", true), network("create", "plain", std::nullopt, false)});
    const std::vector<std::string> created = {
        "docker network_presence shop-edge",
        "docker create_network_with_driver shop-edge overlay attachable",
        "out OK [pre_deploy] network `shop-edge` created\n",
        "docker network_presence plain",
        "docker create_network_with_driver plain",
        "out OK [pre_deploy] network `plain` created\n",
    };
    EXPECT_EQ(journal, created);
}

// Removal does not ask for presence first. It tries, and reads docker's refusal: two wordings mean
// the network is already gone, which is what the hook wanted, while any other refusal is an error.
TEST_F(Hooks, NetworkRemoveOfAMissingNetworkSucceedsSilently) {
    struct Case {
        std::string err;
        std::optional<std::string> failure;
    };
    // Docker's refusals, trimmed as the runtime gives them.
    const std::vector<Case> cases = {
        {"Error response from daemon: network edge not found", std::nullopt},
        {"Error: No such network: edge", std::nullopt},
        {"error: network edge has active endpoints",
         "[pre_deploy] hook `net` (docker_network remove) failed: error: network edge has active endpoints"},
    };
    for (const auto& c : cases) {
        journal.clear();
        runtime.refusals["remove_network"] = c.err;
        if (c.failure) {
            EXPECT_EQ(failure({network("remove", "edge")}), *c.failure);
        } else {
            run({network("remove", "edge")});
            // The attempt is the only entry: with nothing removed, no OK line is written either.
            EXPECT_EQ(journal, std::vector<std::string>{"docker remove_network edge"}) << c.err;
        }
    }
    journal.clear();
    // The refusal would otherwise still answer the next removal, which is meant to succeed.
    runtime.refusals.clear();
    runtime.with_network("edge");
    run({network("remove", "edge")});
    EXPECT_EQ(journal.back(), "out OK [pre_deploy] network `edge` removed\n");
}

TEST_F(Hooks, NetworkHookFailures) {
    Hook missing;
    missing.id = "net";
    missing.action = "docker_network";
    EXPECT_EQ(failure({missing}), "[pre_deploy] hook `net` action=docker_network requires `network:`");
    // Operations are matched with their case, so the capital makes this one unknown.
    EXPECT_EQ(failure({network("Create", "edge")}),
              "[pre_deploy] hook `net` docker_network: unknown operation `Create` (expected create|remove)");
    EXPECT_EQ(failure({network("create", "${input.missing}")}), "[pre_deploy] hook `net` network.name eval failed");
    // A refusal is an answer from docker and its words go into the message. With no answer at all,
    // as in the faults set further down, the message says that the command could not be started.
    runtime.refusals["create_network_with_driver"] = "pool overlaps";
    EXPECT_EQ(failure({network("create", "edge")}), "[pre_deploy] hook `net` (docker_network create) failed: pool overlaps");
    runtime.refusals.clear();
    runtime.fail("create_network_with_driver", FakeDocker::Fault::no_answer);
    runtime.fail("remove_network", FakeDocker::Fault::no_answer);
    EXPECT_EQ(failure({network("create", "edge")}), "[pre_deploy] hook `net` docker network create spawn failed");
    EXPECT_EQ(failure({network("remove", "edge")}), "[pre_deploy] hook `net` docker network rm spawn failed");
}

// A container showing `status`: a health status when it is one, else its
// state without a health check.
FakeDocker::Container showing(const std::string& status) {
    FakeDocker::Container c;
    if (status == "starting" || status == "healthy" || status == "unhealthy") c.health = status;
    else c.status = status;
    return c;
}

// The container is probed first and the deadline looked at afterwards, so a zero timeout still
// gives one probe. With 60s and a poll of 25s, probes at 0, 25 and 50 seconds find time left and
// the fourth, after the next sleep, ends the wait. With 2s and 1s there are three, at 0, 1 and 2
// seconds.
TEST_F(Hooks, WaitHealthyPollsUntilTheContainerAnswers) {
    ctx.inputs["tier"] = "main";
    struct Case {
        std::string name;
        std::vector<std::string> statuses;  // one per probe; the last repeats
        std::optional<std::string> timeout, interval;
        std::optional<std::string> failure;
        int probes;
    };
    const std::vector<Case> cases = {
        {"no health check", {"running"}, std::nullopt, std::nullopt, std::nullopt, 1},
        {"starting then healthy", {"starting", "starting", "healthy"}, "30s", "5s", std::nullopt, 3},
        {"unhealthy", {"starting", "unhealthy"}, std::nullopt, std::nullopt,
         "[pre_deploy] hook `health` wait_healthy: `db-main` is unhealthy", 2},
        {"deadline", {"starting"}, "1m", "25s",
         "[pre_deploy] hook `health` wait_healthy: timeout after 60s waiting for `db-main` (last status: `starting`)", 4},
        {"zero timeout still probes once", {"created"}, "0", std::nullopt,
         "[pre_deploy] hook `health` wait_healthy: timeout after 0s waiting for `db-main` (last status: `created`)", 1},
        {"docker cannot start", {}, "2s", "1s",
         "[pre_deploy] hook `health` wait_healthy: timeout after 2s waiting for `db-main` (last status: ``)", 3},
    };
    for (const auto& c : cases) {
        journal.clear();
        // Each sleep moves the container on to its next status.
        std::size_t shown = 0;
        // Docker giving no answer is treated as not ready yet: polling goes on to the deadline and
        // the last status stays empty. One fault serves all three probes, so it outlasts a call,
        // and this row has to remain the last.
        if (c.statuses.empty()) runtime.fail("health_and_status", FakeDocker::Fault::no_answer);
        else runtime.with_container("db-main", showing(c.statuses[0]));
        // Holds references to this round's locals, so it is valid only until the round ends; the
        // next round replaces it before anything sleeps.
        on_sleep = [&] {
            // Without this return an empty list would make size() - 1 wrap round to a huge index.
            if (c.statuses.empty()) return;
            shown = std::min(shown + 1, c.statuses.size() - 1);
            runtime.with_container("db-main", showing(c.statuses[shown]));
        };
        if (c.failure) {
            EXPECT_EQ(failure({wait(c.timeout, c.interval)}), *c.failure) << c.name;
        } else {
            run({wait(c.timeout, c.interval)});
        }
        // Counts the docker entries and also requires each to be a health probe of the target, so
        // no other runtime call can slip in.
        int probes = 0;
        for (const std::string& entry : journal) {
            if (!entry.starts_with("docker ")) continue;
            EXPECT_EQ(entry, "docker health_and_status db-main") << c.name;
            ++probes;
        }
        EXPECT_EQ(probes, c.probes) << c.name;
        // One sleep fewer than probes means that there is no pause after the probe that settles
        // the result.
        const std::size_t sleeps = std::count_if(journal.begin(), journal.end(),
                                                 [](const std::string& e) { return e.starts_with("sleep "); });
        EXPECT_EQ(sleeps, static_cast<std::size_t>(c.probes - 1)) << c.name;
    }
    // The journal is cleared in each round, so this is the announcement of the last row, with its
    // 2s and 1s.
    EXPECT_EQ(journal.front(), "out → [pre_deploy] wait_healthy `health` -> `db-main` (up to 2s, poll every 1s)\n");
}

TEST_F(Hooks, WaitHealthyAnnouncesItsBudgetAndTheResult) {
    ctx.inputs["tier"] = "main";
    runtime.with_container("db-main", showing("healthy"));
    run({wait(std::nullopt, std::nullopt)});
    const std::vector<std::string> expected = {
        "out → [pre_deploy] wait_healthy `health` -> `db-main` (up to 60s, poll every 2s)\n",
        "docker health_and_status db-main",
        "out OK [pre_deploy] `db-main` is healthy\n",
    };
    EXPECT_EQ(journal, expected);
    // A duration that cannot be read is reported in the parser's own words, without the phase and
    // hook in front.
    EXPECT_EQ(failure({wait("soon", std::nullopt)}), "invalid duration `soon` (expected `30s`, `5m`, `1h`)");
}

// When two specs carry the same component, the later one replaces the earlier: worker maps to
// uid-1-worker-2. A spec without the component label is left out, even though it has the uid
// label.
TEST(ComponentContainers, MapsTheComponentLabelToTheLastSpecCarryingIt) {
    auto spec = [](std::string name, std::optional<std::string> component) {
        ContainerSpec s;
        s.name = std::move(name);
        if (component) s.labels["qvr.labels/component"] = *component;
        s.labels["qvr.labels/uid"] = "uid-1";
        return s;
    };
    EXPECT_EQ(component_containers({spec("uid-1-worker", "worker"), spec("uid-1-api", "api"),
                                    spec("uid-1-worker-2", "worker"), spec("uid-1", std::nullopt)}),
              (ComponentContainers{{"api", "uid-1-api"}, {"worker", "uid-1-worker-2"}}));
    EXPECT_TRUE(component_containers({spec("uid-1", std::nullopt)}).empty());
}

// With human output progress goes to stdout; otherwise it moves to stderr, so that a program
// reading stdout finds no hook lines among its data.
TEST(HookHostOutput, ProgressGoesToStderrInMachineOutput) {
    struct Case {
        bool human;
        std::string out, err;
    };
    for (const auto& c : std::vector<Case>{{true, "→ [p] shell true (t)\n", ""}, {false, "", "→ [p] shell true (t)\n"}}) {
        kl::test::ScopedEnv no_colour("NO_COLOR", "1");
        // The lines go to the process's real streams, so the hooks run in a child whose two
        // streams can be read separately.
        auto child = kl::test::run_in_child([&] {
            FakeDocker runtime;
            HookHost host = host_hook_host(runtime, c.human, {}, to_stdout, to_stderr);
            run_lifecycle_hooks("p", {shell("t", {"true"})}, "c", {}, kl::eval::EvalContext{}, host);
            return 0;
        });
        EXPECT_EQ(child.status, 0) << child.err;
        EXPECT_EQ(child.out, c.out) << "human " << c.human;
        EXPECT_EQ(child.err, c.err) << "human " << c.human;
    }
}

// Runs real programs through the real host. The shell in the second case kills itself, which
// leaves no exit code and nothing on stderr, hence the message ending in a blank after the colon.
// A program that does not exist is a failed start, not an exit status.
TEST(HookHostOutput, RealProgramsReportTheirExit) {
    struct Case {
        std::vector<std::string> command;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"sh", "-c", "echo ' went wrong ' >&2; exit 3"}, "[p] hook `t` (shell) failed (exit Some(3)): went wrong"},
        {{"sh", "-c", "kill -KILL $$"}, "[p] hook `t` (shell) failed (exit None): "},
        {{"/nonexistent/program"}, "[p] hook `t` shell spawn failed"},
    };
    FakeDocker runtime;
    const HookHost host = host_hook_host(runtime, true, {}, to_stdout, to_stderr);
    for (const auto& c : cases) {
        try {
            run_lifecycle_hooks("p", {shell("t", c.command)}, "c", {}, kl::eval::EvalContext{}, host);
            ADD_FAILURE() << c.message;
        } catch (const kl::Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(HookHostOutput, TraceFollowsTheEnvironment) {
    FakeDocker runtime;
    {
        kl::test::ScopedEnv trace("KESTROLANE_HOOK_TRACE", "");
        // Being set is enough: an empty value turns the trace on.
        EXPECT_TRUE(host_hook_host(runtime, true, {}, to_stdout, to_stderr).trace);
    }
    {
        kl::test::ScopedEnv trace("KESTROLANE_HOOK_TRACE", "\xff");
        // The byte 0xff never occurs in valid UTF-8, and a value holding it leaves the trace off
        // just as an unset variable does.
        EXPECT_FALSE(host_hook_host(runtime, true, {}, to_stdout, to_stderr).trace);
    }
    kl::test::ScopedEnv unset("KESTROLANE_HOOK_TRACE", std::nullopt);
    EXPECT_FALSE(host_hook_host(runtime, true, {}, to_stdout, to_stderr).trace);
}

}  // namespace
}  // namespace kl::deploy
