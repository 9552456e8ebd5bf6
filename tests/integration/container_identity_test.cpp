// Every Runtime call that reads or acts on one container, on both back-ends,
// against another tenant whose container id begins with the name asked
// about: Docker reads a name it does not know as an id prefix, so each call
// must answer "missing" in its own words and leave the tenant as it was. The
// same calls on a container of the test's own reach it by name or full id.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "docker/runtime.hpp"
#include "support/another_tenant.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace kl::test {
namespace {

using kl::docker::Backend;
using kl::docker::Runtime;

// What a call answered, as one text: its error's messages when it threw.
std::string answer_of(const std::function<std::string()>& call) {
    // Stays empty if the call throws, so the value is used only when error_of reports the text
    // "<no error>". For example, a call returning "absent" gives "absent", while one throwing "x"
    // gives "threw: x".
    std::string answer;
    const std::string error = error_of([&] { answer = call(); });
    return error == "<no error>" ? answer : "threw: " + error;
}

std::string opt_text(const std::optional<std::string>& s) { return s ? *s : "<none>"; }

// The parameter picks the back-end, so each test body runs once for each of the two and must hold
// the same answers for both. GoogleTest builds a new fixture for each run, so no runtime or litter
// is shared between tests.
class ContainerIdentity : public ::testing::TestWithParam<Backend> {
protected:
    EngineLitter litter;
    BackendRuntime runtime{GetParam()};
};

// One row of the table that both missing-container tests walk. The row is independent of any
// container: run gets the reference and network at call time, and missing is a template whose
// "<ref>" and "<net>" are filled in just before the comparison.
struct Case {
    const char* call;
    // Flattens whatever the call returns into one text, so calls with quite different result types
    // can share a single check. Only the rows that need a network use the last argument.
    std::function<std::string(Runtime&, const std::string& ref, const std::string& network)> run;
    // What the answer holds for a container no one has by that name: pieces
    // separated by " … " appear in this order.
    std::string missing;
};

// Add a row here for each new Runtime call that takes one container; both missing-container tests
// then cover it on both back-ends. Rows run in order against the same tenant, so a row must not
// rely on an earlier one having changed anything.
std::vector<Case> one_container_calls() {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // Docker words the refusal in two ways: the inspect-style rows expect "No such object", while
    // rows that act on a container, read its logs or run a command in it expect "No such
    // container". A row has to use the wording of its own call.
    const std::string no_such = "No such container: ";
    const std::string no_object = "No such object: ";
    // Expected text is looked for inside the answer, so an empty expectation would match anything.
    // That is why docker_inspect_format is wrapped in brackets: its empty result becomes "[]",
    // which can be checked.
    return {
        {"diagnose_container", [](Runtime& d, auto& ref, auto&) { return d.diagnose_container(ref).status; },
         "threw: Container '<ref>' not found"},
        {"container_logs", [](Runtime& d, auto& ref, auto&) { return d.container_logs(ref, 5); }, no_such + "<ref>"},
        {"container_log_text", [](Runtime& d, auto& ref, auto&) { return d.container_log_text(ref, 5); },
         no_such + "<ref>"},
        {"docker_inspect_format",
         [](Runtime& d, auto& ref, auto&) { return "[" + d.docker_inspect_format(ref, "{{.Id}}") + "]"; }, "[]"},
        {"disconnect_network", [](Runtime& d, auto& ref, auto& net) { return opt_text(d.disconnect_network(net, ref)); },
         no_such + "<ref>"},
        {"force_remove",
         [](Runtime& d, auto& ref, auto&) {
             // Returns nothing, and a missing container is no error here: "ignored" is reached
             // only if the call does not throw. Whether it touched the tenant is left to the
             // snapshot comparison after the loop.
             d.force_remove(ref);
             return std::string("ignored");
         },
         "ignored"},
        {"remove",
         [](Runtime& d, auto& ref, auto&) {
             // The text "removed" does not hold the expected message, so this row passes only when
             // the call throws an error carrying it.
             d.remove(ref);
             return std::string("removed");
         },
         no_such + "<ref>"},
        {"remove_container_forced", [](Runtime& d, auto& ref, auto&) { return opt_text(d.remove_container_forced(ref)); },
         no_such + "<ref>"},
        {"container_image_id", [](Runtime& d, auto& ref, auto&) { return opt_text(d.container_image_id(ref)); },
         "<none>"},
        {"container_owner",
         [](Runtime& d, auto& ref, auto&) { return d.container_owner(ref) ? std::string("owner") : "<none>"; },
         "<none>"},
        {"container_mounts",
         [](Runtime& d, auto& ref, auto&) { return d.container_mounts(ref) ? std::string("mounts") : "<none>"; },
         "<none>"},
        {"rename_container",
         [](Runtime& d, auto& ref, auto&) { return opt_text(d.rename_container(ref, unique_name("kl-renamed"))); },
         no_such + "<ref>"},
        {"stop_container",
         [](Runtime& d, auto& ref, auto&) { return opt_text(d.stop_container(ref, std::chrono::seconds(0))); },
         no_such + "<ref>"},
        {"restart_container", [](Runtime& d, auto& ref, auto&) { return opt_text(d.restart_container(ref)); },
         no_such + "<ref>"},
        {"inspect_summary",
         [](Runtime& d, auto& ref, auto&) { return d.inspect_summary(ref) ? std::string("summary") : "<none>"; },
         "<none>"},
        {"container_state",
         [](Runtime& d, auto& ref, auto&) {
             // Any presence other than absent is folded into "other", so a look that fails or is
             // undecided does not pass as a missing container.
             return d.container_state(ref).presence == kl::docker::Presence::absent ? std::string("absent") : "other";
         },
         "absent"},
        {"read_container",
         [](Runtime& d, auto& ref, auto&) {
             // Output and error text are joined straight after the word "failed ". The expected
             // text is one unbroken piece, so stray output ahead of the error message would break
             // the match.
             auto r = d.read_container(ref, kl::docker::InspectReading::state_status);
             return (r.success ? "ok " : "failed ") + r.out + r.err;
         },
         "failed Error: No such object: <ref>"},
        {"read_container ports",
         [](Runtime& d, auto& ref, auto&) {
             auto r = d.read_container(ref, kl::docker::InspectReading::port_lines);
             return (r.success ? "ok " : "failed ") + r.out + r.err;
         },
         "failed Error: No such object: <ref>"},
        {"exec_in_container",
         [](Runtime& d, auto& ref, auto&) {
             // The command "true" does nothing and prints nothing, so running it in the wrong
             // container by mistake would give an answer without the expected message and would do
             // no work there.
             auto r = d.exec_in_container(ref, {"true"}, std::chrono::milliseconds(10000));
             return std::to_string(r.exit_code) + " " + r.err;
         },
         no_such + "<ref>"},
        {"exec_with_env",
         [](Runtime& d, auto& ref, auto&) {
             auto r = d.exec_with_env(ref, {}, {"true"}, std::chrono::milliseconds(10000));
             return std::to_string(r.exit_code) + " " + r.err;
         },
         no_such + "<ref>"},
        {"exec_with_input",
         [](Runtime& d, auto& ref, auto&) {
             Runtime::ExecRun run;
             run.container = ref;
             run.argv = {"true"};
             auto r = d.exec_with_input(run);
             return std::to_string(r.exit_code.value_or(-1)) + " " + r.err;
         },
         "1 Error response from daemon: No such container: <ref>"},
        {"container_operation",
         [](Runtime& d, auto& ref, auto&) {
             auto r = d.container_operation("stop", ref, std::chrono::seconds(30));
             return std::to_string(r.exit_code.value_or(-1)) + " " + r.out + r.err;
         },
         "1 Error response from daemon: No such container: <ref>"},
        {"health_and_status",
         [](Runtime& d, auto& ref, auto&) {
             auto r = d.health_and_status(ref);
             return std::to_string(r.exit_code) + " " + r.out + r.err;
         },
         "1 Error: " + no_object + "<ref>"},
        {"command_and_binds",
         [](Runtime& d, auto& ref, auto&) {
             auto r = d.command_and_binds(ref, true);
             return (r.success ? "ok " : "failed ") + r.out + r.err;
         },
         "failed Error: " + no_object + "<ref>"},
        {"inspect_document",
         [](Runtime& d, auto& ref, auto&) {
             auto r = d.inspect_document(ref);
             return (r.success ? "ok " : "failed ") + r.out + r.err;
         },
         "failed Error: " + no_object + "<ref>"},
        {"takeover_inspect",
         [](Runtime& d, auto& ref, auto&) {
             auto r = d.takeover_inspect(ref);
             return std::to_string(r.exit_code) + " " + r.out + r.err;
         },
         "1 Error: " + no_object + "<ref>"},
        {"takeover_inspect_format",
         [](Runtime& d, auto& ref, auto&) {
             // If the reference were resolved as an id prefix, this format would print the
             // tenant's id with exit code 0 instead of the error, so the row would fail visibly.
             auto r = d.takeover_inspect_format(ref, "{{.Id}}");
             return std::to_string(r.exit_code) + " " + r.out + r.err;
         },
         "1 Error: " + no_object + "<ref>"},
        {"takeover_update_restart",
         [](Runtime& d, auto& ref, auto&) {
             auto r = d.takeover_update_restart(ref, "always");
             return std::to_string(r.exit_code) + " " + r.out + r.err;
         },
         "1 Error response from daemon: " + no_such + "<ref>"},
        {"takeover_rename",
         [](Runtime& d, auto& ref, auto&) {
             auto r = d.takeover_rename(ref, unique_name("kl-renamed"));
             return std::to_string(r.exit_code) + " " + r.out + r.err;
         },
         "1 Error response from daemon: " + no_such + "<ref>"},
        {"takeover_stop",
         [](Runtime& d, auto& ref, auto&) {
             auto r = d.takeover_stop(ref, std::chrono::seconds(60));
             return std::to_string(r.exit_code) + " " + r.out + r.err;
         },
         "1 Error response from daemon: " + no_such + "<ref>"},
        {"takeover_start",
         [](Runtime& d, auto& ref, auto&) {
             auto r = d.takeover_start(ref);
             return std::to_string(r.exit_code) + " " + r.out + r.err;
         },
         "1 Error response from daemon: " + no_such + "<ref>"},
        {"takeover_remove",
         [](Runtime& d, auto& ref, auto&) {
             auto r = d.takeover_remove(ref);
             return std::to_string(r.exit_code) + " " + r.out + r.err;
         },
         "1 Error response from daemon: " + no_such + "<ref>"},
        // The launch steps refuse as Docker refuses a container it does not
        // know.
        {"start_container",
         [](Runtime& d, auto& ref, auto&) {
             // This row and the next expect two pieces: first the step that failed, with the names
             // it was given, then Docker's own reason somewhere after it. Text between the two is
             // left open.
             d.start_container(ref);
             return std::string("started");
         },
         "threw: docker start `<ref>` failed … " + no_such + "<ref>"},
        {"connect_network",
         [](Runtime& d, auto& ref, auto& net) {
             d.connect_network(net, ref, {"alias"});
             return std::string("connected");
         },
         "threw: docker network connect `<net>` on `<ref>` failed … " + no_such + "<ref>"},
    };
}

// Works on its own copy, so the row's template stays unchanged. The search resumes after the
// inserted value, so a value that itself contains the key is not expanded again and cannot loop
// forever. The key must not be empty.
std::string replaced(std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// Whether `answer` holds each " … "-separated piece of `expected`, in order.
bool holds_in_order(const std::string& answer, const std::string& expected) {
    // The ellipsis takes several bytes in UTF-8, so the code steps over the separator by
    // gap.size() and not by a fixed count. The spaces are part of the separator.
    const std::string gap = " … ";
    // Here from is a position in the answer and piece a position in the expected text; both only
    // move forward.
    std::size_t from = 0, piece = 0;
    // With expected "a … b", the answer "xa, b" passes: "a" is found at 1, the search goes on from
    // 2 and finds "b" at 4. The answer "b a" fails, because no "b" follows the "a". Taking the
    // earliest match leaves the most room for later pieces, so no backtracking is needed.
    for (;;) {
        const std::size_t end = expected.find(gap, piece);
        const std::string text = expected.substr(piece, end == std::string::npos ? std::string::npos : end - piece);
        const std::size_t at = answer.find(text, from);
        if (at == std::string::npos) return false;
        // Tested after the search, so the last piece must be found too. An expectation without a
        // separator is a plain substring check.
        if (end == std::string::npos) return true;
        from = at + text.size();
        piece = end + gap.size();
    }
}

// The uid of the tenant's id twin is a prefix of its id and no container's
// name: every call reads it as missing and the tenant stays as it was. So
// does the twin's short id, which is no full id either.
TEST_P(ContainerIdentity, AnIdPrefixIsAMissingContainerForEveryCall) {
    AnotherTenant tenant;
    const std::string short_id = tenant.id_twin().id.substr(0, 12);
    // Taken once, before either reference is tried, so both comparisons below are against the
    // untouched tenant.
    const auto before = tenant.snapshot();
    for (const std::string& ref : {tenant.uid(), short_id}) {
        for (const auto& c : one_container_calls()) {
            SCOPED_TRACE(std::string(c.call) + " " + ref);
            const std::string answer = answer_of([&] { return c.run(*runtime, ref, tenant.network().name); });
            const std::string missing = replaced(replaced(c.missing, "<ref>", ref), "<net>", tenant.network().name);
            EXPECT_TRUE(holds_in_order(answer, missing)) << missing << "\n" << answer;
        }
        // Compared once per reference, after all the calls, so a difference tells which reference
        // caused it but not which call. A change made in the first round shows up again in the
        // second.
        EXPECT_EQ(snapshot_changes(before, tenant.snapshot()), "") << "after the calls on " << ref;
    }
}

// The full id of a container that is gone, while another tenant's
// container is named like it: Docker answers a name before an id, yet a
// full id is only ever that container's. Every call reads it as missing
// (the batched look too) and the tenant stays as it was.
TEST_P(ContainerIdentity, AFullIdIsNeverReadAsAnotherContainersName) {
    // A container is created and removed only to obtain an id that Docker really issued and that
    // no longer belongs to anything. It is never started.
    auto made = docker_cmd({"create", test_image()});
    ASSERT_TRUE(made.success()) << made.err;
    std::string gone = made.out;
    while (!gone.empty() && gone.back() == '\n') gone.pop_back();
    // A full Docker id is 64 characters. With any other length the test would no longer be about
    // full ids, so it stops here.
    ASSERT_EQ(gone.size(), 64u);
    ASSERT_TRUE(docker_cmd({"rm", gone}).success());
    AnotherTenant tenant;
    // Added before the snapshot, so the container bearing the id as its name is among the things
    // that must not change.
    tenant.add_container("named_like_an_id", gone);
    const auto before = tenant.snapshot();

    for (auto c : one_container_calls()) {
        SCOPED_TRACE(c.call);
        const std::string answer = answer_of([&] { return c.run(*runtime, gone, tenant.network().name); });
        const std::string missing = replaced(replaced(c.missing, "<ref>", gone), "<net>", tenant.network().name);
        EXPECT_TRUE(holds_in_order(answer, missing)) << missing << "\n" << answer;
    }
    // The missing id is asked for twice, around a container that exists: there must be one answer
    // per request, in request order, with duplicates kept.
    const auto answers = runtime->inspect_summaries({gone, tenant.running().name, gone});
    ASSERT_EQ(answers.size(), 3u);
    // Absent is neither a summary nor a failure; a set failure would mean the look itself went
    // wrong.
    EXPECT_FALSE(answers[0].summary || answers[0].failure);
    ASSERT_TRUE(answers[1].summary);
    EXPECT_EQ(answers[1].summary->id, tenant.running().id);
    EXPECT_FALSE(answers[2].summary || answers[2].failure);
    EXPECT_EQ(runtime->look_at_containers({gone, tenant.running().name})[0]->state().presence,
              kl::docker::Presence::absent);
    EXPECT_EQ(snapshot_changes(before, tenant.snapshot()), "");
}

// A container of the test's own, reached by its exact name and by its full
// id: the calls read it and act on it, and Docker's echo of the container
// names it as the caller did.
TEST_P(ContainerIdentity, AnExactNameOrFullIdReachesTheContainer) {
    const std::string name = litter.container("kl-ident");
    // A shell running as process 1 gets no default action for TERM, so without the trap a restart
    // would wait out its whole timeout before the kill. With it, the shell exits once the current
    // one-second sleep ends.
    auto made = docker_cmd({"run", "-d", "--name", name, test_image(), "sh", "-c",
                            "trap 'exit 0' TERM; while :; do sleep 1; done"});
    ASSERT_TRUE(made.success()) << made.err;
    std::string id = made.out;
    while (!id.empty() && id.back() == '\n') id.pop_back();

    // Both rounds use the same container. The restart at the end leaves it running, which the
    // second round's status checks rely on.
    for (const std::string& ref : {name, id}) {
        SCOPED_TRACE(ref);
        EXPECT_EQ(runtime->container_state(ref).id, id);
        // The comparisons are exact, trailing newline included: read_container and
        // docker_inspect_format give the bare value, while health_and_status and
        // takeover_inspect_format end it with a newline.
        EXPECT_EQ(runtime->read_container(ref, kl::docker::InspectReading::state_status).out, "running");
        EXPECT_EQ(runtime->health_and_status(ref).out, "none|running\n");
        EXPECT_TRUE(runtime->inspect_document(ref).success);
        EXPECT_EQ(runtime->exec_in_container(ref, {"echo", "hi"}, std::chrono::milliseconds(10000)).out, "hi\n");
        EXPECT_EQ(runtime->docker_inspect_format(ref, "{{.Id}}"), id);
        EXPECT_EQ(runtime->takeover_inspect_format(ref, "{{.Id}}").out, id + "\n");
        auto restarted = runtime->container_operation("restart", ref, std::chrono::seconds(30));
        EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
        // The echo must repeat the reference as given: the name in the first round, the full id in
        // the second.
        EXPECT_EQ(restarted.out, ref + "\n");
    }
    // The launch steps reach it by either too.
    const std::string network = litter.network("kl-ident-net");
    for (const std::string& ref : {name, id}) {
        SCOPED_TRACE(ref);
        // No value means the stop succeeded. The zero grace period spares the test a wait, and the
        // start below brings the container back up for the next round.
        EXPECT_EQ(runtime->stop_container(ref, std::chrono::seconds(0)), std::nullopt);
        // The state is read through the test helper and not through the runtime being tested, so a
        // wrong reading there cannot hide a stop that did not happen.
        EXPECT_EQ(docker_inspect(name, "{{.State.Running}}"), "false");
        runtime->start_container(ref);
        EXPECT_EQ(docker_inspect(name, "{{.State.Running}}"), "true");
    }
    // The network name goes to index as a quoted string because the dotted form of a Go template
    // cannot take a name with hyphens. Aliases come out separated by spaces.
    const std::string aliases = "{{range (index .NetworkSettings.Networks \"" + network + "\").Aliases}}{{.}} {{end}}";
    // Each round has its own alias, so one left over from the first cannot satisfy the second.
    for (const auto& [ref, alias] : {std::pair{name, "by-name"}, std::pair{id, "by-id"}}) {
        SCOPED_TRACE(ref);
        runtime->connect_network(network, ref, {alias});
        EXPECT_NE(docker_inspect(name, aliases).find(alias), std::string::npos) << docker_inspect(name, aliases);
        // Docker refuses to connect a container to a network it is already on, so it must be taken
        // off before the next round.
        ASSERT_TRUE(docker_cmd({"network", "disconnect", network, id}).success());
    }
}

// A new back-end is tested only once it is listed here.
INSTANTIATE_TEST_SUITE_P(BothBackends, ContainerIdentity,
                         ::testing::Values(Backend::engine_api, Backend::command_line),
                         [](const auto& info) {
                             // GoogleTest needs these suffixes to be unique and made of letters,
                             // digits or underscores. Anything but engine_api is named
                             // "CommandLine", so a third back-end would need its own branch.
                             return info.param == Backend::engine_api ? std::string("EngineApi")
                                                                      : std::string("CommandLine");
                         });

}  // namespace
}  // namespace kl::test
