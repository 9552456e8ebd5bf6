// The Engine API back-end against a stand-in engine: request forms, version
// negotiation, time limit and the texts of failures.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <cstdlib>

#include "core/error.hpp"
#include "core/waits.hpp"
#include "docker/api.hpp"
#include "docker/api_detail.hpp"
#include "docker/cli.hpp"
#include "docker/inspection.hpp"
#include "docker/common.hpp"
#include "docker/create_request.hpp"
#include "docker/runtime.hpp"
#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace kl::docker {
namespace {

using kl::test::FakeEngine;
using kl::test::FakeReply;
using kl::test::FakeRequest;

// Sets DOCKER_HOST for the scope of a test and restores it after.
using kl::test::ScopedEnv;

using kl::test::error_of;

// The default 1.47 is the version the back-end itself speaks, so a test that takes the default
// sees its later requests under /v1.47/. Passing another value is how a test poses as an older,
// newer or malformed engine.
FakeReply ping_reply(const std::string& api_version = "1.47") { return {200, "OK", {{"Api-Version", api_version}}}; }

class EngineApi : public ::testing::Test {
protected:
    kl::test::TempDir dir;
    // Members are initialised in declaration order, so dir must stay above socket: the path is
    // built from the directory that already exists. A fresh directory per test keeps one test's
    // socket from meeting another's.
    std::string socket = (dir / "engine.sock").string();
};

TEST_F(EngineApi, SocketFromDockerHost) {
    struct Case {
        std::optional<std::string> host;
        std::string socket;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "/var/run/docker.sock"},
                                           {"unix:///run/user/1/docker.sock", "/run/user/1/docker.sock"},
                                           {"tcp://127.0.0.1:2375", "/var/run/docker.sock"},
                                           {"unix://", ""},
                                           {"/plain/path.sock", "/var/run/docker.sock"},
                                           {"unix:///bad\xff.sock", "/var/run/docker.sock"}}) {
        // A row without a host stands for the variable being unset, which is a different case from
        // any text it could hold.
        ScopedEnv env("DOCKER_HOST", c.host);
        EXPECT_EQ(api::settings_from_env().socket_path, c.socket) << c.host.value_or("(unset)");
    }
}

// No fake engine is started here, so nothing exists at the path. The ping turns that into a plain
// false, while a real call throws; the outer step and its cause are joined by " | " in the
// expected text.
TEST_F(EngineApi, MissingSocket) {
    ScopedEnv env("DOCKER_HOST", "unix://" + socket);
    EXPECT_FALSE(api::ping());
    EXPECT_EQ(error_of([] { api::version(); }), "Failed to connect to Docker | Socket not found: " + socket);
}

// The dividing line is status 400: 200, 204 and 304 count as an answer, 400, 404 and 500 do not. A
// refusing engine gives false without an exception, and the ping goes to the bare /_ping path,
// with no version prefix, since no version has been agreed yet.
TEST_F(EngineApi, PingAnswersOnlyOnSuccess) {
    for (int status : {200, 204, 304, 400, 404, 500}) {
        FakeEngine engine(socket, [&](const FakeRequest&) { return FakeReply{status, "x"}; });
        ScopedEnv env("DOCKER_HOST", "unix://" + socket);
        EXPECT_EQ(api::ping(), status < 400) << status;
        ASSERT_EQ(engine.requests().size(), 1u);
        EXPECT_EQ(engine.requests()[0].target, "/_ping");
        // Every round listens on the same path, and binding a unix socket to a path that already
        // exists fails, so the file has to go before the next engine starts. The other loops that
        // reuse the fixture's path do the same.
        std::filesystem::remove(socket);
    }
}

// The lower of the two versions wins: the ping's header says 1.41, the back-end's own is 1.47, so
// the next request goes to /v1.41/version. The version text returned comes from the reply's
// Version member and not from the header.
TEST_F(EngineApi, OlderEngineIsSpokenToInItsOwnVersion) {
    FakeEngine engine(socket, [](const FakeRequest& r) {
        if (r.target == "/_ping") return ping_reply("1.41");
        return FakeReply{200, R"({"Version":"20.10.24","ApiVersion":"1.41"})"};
    });
    ScopedEnv env("DOCKER_HOST", "unix://" + socket);
    EXPECT_EQ(api::version(), "20.10.24");
    auto reqs = engine.requests();
    // One ping to learn the engine's version and one versioned request; a third would mean the
    // negotiation was repeated within a single call.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].target, "/v1.41/version");
    // The content type is sent even though this GET is a question without a body to describe.
    EXPECT_EQ(reqs[1].headers["content-type"], "application/json");
}

// A header lowers the version only when it reads as a well-formed older one. 1.52 is newer, and
// the rest cannot be read as major and minor number, so each of them leaves the request at
// /v1.47/.
TEST_F(EngineApi, NewerEngineIsSpokenToInOurVersion) {
    // A version with a sign or past an int's range is not an older one.
    for (std::string header : {"1.52", "", "garbage", "2", "1.-5", "-1.40", "1.+40", "1.99999999999"}) {
        FakeEngine engine(socket, [&](const FakeRequest& r) {
            if (r.target == "/_ping") return ping_reply(header);
            return FakeReply{200, R"({"Version":"29.0.0"})"};
        });
        ScopedEnv env("DOCKER_HOST", "unix://" + socket);
        EXPECT_EQ(api::version(), "29.0.0");
        // The ping comes first, so the last recorded request is the versioned one.
        EXPECT_EQ(engine.requests().back().target, "/v1.47/version") << header;
        std::filesystem::remove(socket);
    }
}

// An absent or null Version is a valid reply that reads "unknown", but a Version of another type
// is an error. The decoder also checks members the caller never sees: Os given as 5 spoils the
// reply, while the same value inside the unknown member More is ignored.
TEST_F(EngineApi, VersionReplies) {
    struct Case {
        std::string body;
        std::optional<std::string> version;  // none: the reply is undecodable
    };
    for (const auto& c : std::vector<Case>{
             {R"({"Version":"27.3.1","Os":"linux"})", "27.3.1"},
             {R"({"Platform":{"Name":"Engine"},"Components":[{"Name":"Engine","Version":"27.3.1","Details":{"Os":"linux"}}],)"
              R"("Version":"27.3.1","ApiVersion":"1.47","MinAPIVersion":"1.24","GitCommit":"41ca978","GoVersion":"go1.22.7",)"
              R"("Os":"linux","Arch":"amd64","KernelVersion":"6.8.0","experimental":false,"BuildTime":"2024-09-20T11:41:19Z"})",
              "27.3.1"},
             {R"({"Os":"linux"})", "unknown"},
             {R"({"Version":null})", "unknown"},
             {R"({"Version":"1.0","Other":5,"More":{"Os":5}})", "1.0"},  // other members are ignored
             {R"({"Version":27})", std::nullopt},
             {R"([1])", std::nullopt},
             // The reply is an object: a record's array form is none.
             {R"([])", std::nullopt},
             {R"(["27.3.1"])", std::nullopt},
             // A known member of the wrong type, or given twice.
             {R"({"Version":"27.3.1","Os":5})", std::nullopt},
             {R"({"Version":"27.3.1","experimental":"yes"})", std::nullopt},
             {R"({"Version":"27.3.1","Platform":"Engine"})", std::nullopt},
             {R"({"Version":"27.3.1","Components":{"Name":"Engine"}})", std::nullopt},
             {R"({"Version":"27.3.1","Os":"linux","Os":"linux"})", std::nullopt},
             {R"({"Version":"27.3.1","Version":"28.0.0"})", std::nullopt},
         }) {
        FakeEngine engine(socket, [&](const FakeRequest& r) {
            if (r.target == "/_ping") return ping_reply();
            return FakeReply{200, c.body};
        });
        ScopedEnv env("DOCKER_HOST", "unix://" + socket);
        std::string got;
        // error_of gives "<no error>" when nothing was thrown, and got then holds the answer. The
        // checks below pick whichever of the two applies, so a mismatch shows the unexpected
        // failure or the unexpected version and not an empty text.
        std::string failure = error_of([&] { got = api::version(); });
        // For an undecodable reply only the start of the text is compared, because what follows is
        // the decoder's own description and differs from row to row.
        if (c.version)
            EXPECT_EQ(failure == "<no error>" ? got : failure, *c.version) << c.body;
        else
            EXPECT_EQ(failure.rfind("Failed to get Docker version | Failed to deserialize JSON: ", 0), 0u)
                << c.body << " gave " << (failure == "<no error>" ? got : failure);
        std::filesystem::remove(socket);
    }
}

// A refusal reads as the docker program prints it: "Error response from
// daemon: " and the engine's message.
TEST_F(EngineApi, ErrorStatusTexts) {
    // The cause is taken from the message member when the body has one. A body that is not JSON,
    // or is JSON without that member, is shown whole, so {"other":1} appears word for word after
    // the prefix.
    struct Case {
        int status;
        std::string body;
        std::string cause;
    };
    for (const auto& c : std::vector<Case>{
             {500, R"({"message":"server is sad"})", "Error response from daemon: server is sad"},
             {404, "page not found", "Error response from daemon: page not found"},
             {400, R"({"other":1})", R"(Error response from daemon: {"other":1})"},
         }) {
        FakeEngine engine(socket, [&](const FakeRequest& r) {
            if (r.target == "/_ping") return ping_reply();
            return FakeReply{c.status, c.body};
        });
        ScopedEnv env("DOCKER_HOST", "unix://" + socket);
        EXPECT_EQ(error_of([] { api::version(); }), "Failed to get Docker version | " + c.cause);
        std::filesystem::remove(socket);
    }
}

// A host-wide listing the engine refuses reads as the command line's: its
// preflight text, then docker's words.
TEST_F(EngineApi, RefusedHostListingsReadAsTheCommandLines) {
    // The ping succeeds and everything else gets a 500, so the failure comes from the listing
    // itself and not from connecting.
    FakeEngine engine(socket, [](const FakeRequest& r) {
        if (r.target == "/_ping") return ping_reply();
        return FakeReply{500, R"({"message":"engine busy"})"};
    });
    ScopedEnv env("DOCKER_HOST", "unix://" + socket);
    struct Case {
        std::function<void(api::Engine&)> read;
        std::string text;
    };
    // The same `docker ps -a` serves two checks and is told apart by its purpose, datadir or port
    // collisions. These texts have no " | " in them: docker's words are part of one message and
    // not a separate cause.
    const std::vector<Case> cases = {
        {[](api::Engine& e) { api::inspect_all_containers(e); },
         "`docker ps -a` failed while checking for datadir collisions: Error response from daemon: engine busy"},
        {[](api::Engine& e) { api::published_ports(e); },
         "`docker ps -a` failed while checking for port conflicts: Error response from daemon: engine busy"},
        {[](api::Engine& e) { api::network_names(e); }, "`docker network ls` failed: Error response from daemon: engine busy"},
    };
    // One connection serves all three readings, so a refused request must leave it usable for the
    // next.
    auto connection = api::Engine::open();
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { c.read(connection); }), c.text);
}

// A request that runs out of time reads "Timeout error" under its step's
// failure, never as a docker that could not be started; the runtime still
// tells it apart (no answer) to stop asking.
TEST_F(EngineApi, RequestsOutOfTimeReadAsTheirStepFailing) {
    // The ping is answered so that the time runs out in the step under test; with a silent ping
    // the failure could belong to the connection instead.
    FakeEngine engine(socket, [](const FakeRequest& r) {
        if (r.target == "/_ping") return ping_reply();
        FakeReply never;
        never.hang = true;
        return never;
    });
    // The settings are handed over directly, so DOCKER_HOST plays no part here. With 300 ms a
    // request, the six cases wait about two seconds in all.
    auto connection = api::Engine::open({socket, std::chrono::milliseconds(300)});
    ContainerCreate create;
    create.name = "web";
    create.image = "busybox";
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    // Each text names the step and what it acted on: the container is called by its name web even
    // where the request itself is given the id c0ffee.
    const std::vector<Case> cases = {
        {[&] { api::create_container(connection, create); }, "docker create failed: Timeout error"},
        {[&] { api::start_container(connection, "c0ffee", "web"); }, "docker start `web` failed: Timeout error"},
        {[&] { api::connect_network(connection, "back", "c0ffee", "web", {}); },
         "docker network connect `back` on `web` failed: Timeout error"},
        {[&] { api::create_network(connection, "back", std::nullopt); },
         "docker network create `back` failed: Timeout error"},
        {[&] { api::network_names(connection); }, "`docker network ls` failed: Timeout error"},
        {[&] { api::published_ports(connection); },
         "`docker ps -a` failed while checking for port conflicts: Timeout error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // error_of keeps only the text, but the exception itself is needed here to ask
        // is_no_answer, hence the explicit try. A call that returns is recorded as a failure,
        // since otherwise it would pass without a single check having run.
        try {
            c.call();
            ADD_FAILURE() << "answered";
        } catch (const kl::Error& e) {
            EXPECT_EQ(kl::chain_text(e), c.text);
            EXPECT_TRUE(is_no_answer(e));
        }
    }
}

// Each request waits two minutes for its answer's status line and headers,
// then reads the body without a limit; a question and a change alike. The
// program's limit is the named wait, shortened here to tell it in time.
TEST_F(EngineApi, EachRequestWaitsForTheHeadOfItsAnswerOnlyTwoMinutes) {
    EXPECT_EQ(kl::Waits{}.docker_answer, std::chrono::minutes(2));
    {
        // The variable is set for this scope so that a value from the surrounding test run cannot
        // shorten the limit being checked.
        ScopedEnv program_waits(kl::kTestWaitsVariable, "");
        EXPECT_EQ(api::settings_from_env().timeout, std::chrono::minutes(2));
    }
    {
        // The form is name=duration, and the name is that of the field in Waits. Settings read
        // inside this scope take 300 ms as their timeout; outside it the two minutes hold again.
        ScopedEnv shortened(kl::kTestWaitsVariable, "docker_answer=300ms");
        EXPECT_EQ(api::settings_from_env().timeout, std::chrono::milliseconds(300));
    }
    // A question and a change set no limit of their own: the connection's
    // wait for the head is theirs, and nothing bounds the body.
    EXPECT_FALSE(api::detail::request_limits().head);
    EXPECT_FALSE(api::detail::request_limits().total);
    struct Case {
        const char* name;
        // The first delay holds back the status line and headers, the second the body once the
        // head has been sent. Keeping them apart shows which part of the answer the limit covers.
        std::chrono::milliseconds head_delay, body_delay;
        std::string outcome;
    };
    // Both delays are 2500 ms against a limit of 1000 ms. The late head must therefore time out,
    // while the equally late body must still arrive whole; a limit on the complete answer would
    // fail the second case.
    const std::vector<Case> cases{
        {"a slow head", std::chrono::milliseconds(2500), std::chrono::milliseconds(0), "Timeout error"},
        {"a slow body", std::chrono::milliseconds(0), std::chrono::milliseconds(2500), "answered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer difference is the case's index in the vector, giving 0.sock and 1.sock. With
        // a path for each case nothing has to be removed between rounds. The name hides the
        // fixture's socket on purpose of this loop.
        const std::string socket = (dir / (std::to_string(&c - cases.data()) + ".sock")).string();
        FakeEngine engine(socket, [&](const FakeRequest& r) {
            if (r.target == "/_ping") return ping_reply();
            FakeReply slow{200, R"([{"Name":"bridge"}])"};
            slow.head_delay = c.head_delay;
            slow.body_delay = c.body_delay;
            return slow;
        });
        // A second for the head: the fake engine's at once must not miss it on a busy machine.
        auto connection = api::Engine::open({socket, std::chrono::milliseconds(1000)});
        // Brings both results down to one comparable text. "answered" requires the complete body,
        // so a cut or altered one shows up as itself, and a failure must also count as no answer
        // before its message is returned.
        const auto outcome = [](const std::function<api::Reply()>& request) {
            try {
                const api::Reply reply = request();
                return std::string(reply.body == R"([{"Name":"bridge"}])" ? "answered" : reply.body);
            } catch (const kl::Error& e) {
                EXPECT_TRUE(is_no_answer(e));
                return e.message();
            }
        };
        EXPECT_EQ(outcome([&] { return connection.get("/networks", {}, api::detail::request_limits()); }), c.outcome);
        // The change follows the question on the same connection. In the slow head case this means
        // that a request which has just timed out must not affect how the next one is sent or
        // timed.
        EXPECT_EQ(outcome([&] { return connection.post("/networks/prune", {}, {}, api::detail::request_limits()); }),
                  c.outcome);
    }
}

// Here even the ping hangs, and the error is the bare "Timeout error" because no step has wrapped
// it.
TEST_F(EngineApi, TimeLimitUntilTheHeadersArrive) {
    FakeEngine engine(socket, [](const FakeRequest&) {
        FakeReply r;
        r.hang = true;
        return r;
    });
    auto e = api::Engine::open({socket, std::chrono::milliseconds(300)});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { e.ping(); }), "Timeout error");
    // A loose upper bound: the limit is 300 ms, and five seconds leaves room for a busy machine
    // while still proving that the wait ended by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// An empty listing is the one reply that means false. Rows without the name are an error, because
// the engine was asked for that name and seems to have answered something else. Leading slashes
// are dropped before comparing, so //web matches, while web-1 and Web do not; a null or missing
// Names decodes but matches nothing.
TEST_F(EngineApi, ContainerExistsComparesNamesExactly) {
    struct Case {
        std::string listing;
        std::optional<bool> exists;  // none: the reply tells nothing
        std::string failure = "Failed to check container | Failed to deserialize JSON: ";
    };
    for (const auto& c : std::vector<Case>{
             {R"([{"Names":["/web-1"]},{"Names":["/web"]}])", true},
             // Rows none of which holds the name answer another question.
             {R"([{"Names":["/web-1"]}])", std::nullopt, "Failed to check container | listagem ilegível: "},
             {R"([{"Names":["//web"]}])", true},
             {R"([{"Names":["/other","/web"]}])", true},
             {R"([{"Names":["/Web"]},{"Names":null},{}])", std::nullopt,
              "Failed to check container | listagem ilegível: "},
             {R"([{"Id":"abc","Names":["/web"],"Labels":{"a":"1"}}])", true},
             {R"([])", false},
             // Names not a list of texts, or given twice; a summary that is
             // not an object; a reply that is not a list.
             {R"([{"Names":"/web"}])", std::nullopt},
             {R"([{"Names":["/other"]},{"Names":{"0":"/web"}}])", std::nullopt},
             {R"([{"Names":[5,"/web"]}])", std::nullopt},
             // Each summary is an object: a record's array form is none.
             {R"([[]])", std::nullopt},
             {R"([[["/web"]]])", std::nullopt},
             {R"([{"Names":["/web"],"Names":["/other"]}])", std::nullopt},
             {R"([1])", std::nullopt},
             {R"({"Names":["/web"]})", std::nullopt},
         }) {
        FakeEngine engine(socket, [&](const FakeRequest& r) {
            if (r.target == "/_ping") return ping_reply();
            return FakeReply{200, c.listing};
        });
        ScopedEnv env("DOCKER_HOST", "unix://" + socket);
        bool got = false;
        // When the call throws, got keeps its initial false, which could pass for an answer. The
        // check below therefore compares an empty optional whenever there was a failure.
        const std::string failure = error_of([&] { got = api::container_exists("web"); });
        if (c.exists)
            EXPECT_EQ(failure == "<no error>" ? std::optional<bool>(got) : std::nullopt, c.exists) << c.listing << failure;
        else
            EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << c.listing << " gave " << failure;
        std::filesystem::remove(socket);
    }
}

// Covers the two places a name can end up, a path segment and the JSON filter in a query.
// Unencoded, the slashes and question mark of the first name would change which resource the
// request addresses.
TEST_F(EngineApi, NamesArePercentEncodedInPathsAndQueries) {
    FakeEngine engine(socket, [](const FakeRequest& r) {
        if (r.target == "/_ping") return ping_reply();
        // The listing needs a JSON list to decode, while the stop and the removal are content with
        // an empty 204.
        if (r.target.find("/containers/json") != std::string::npos) return FakeReply{200, "[]"};
        return FakeReply{204, ""};
    });
    ScopedEnv env("DOCKER_HOST", "unix://" + socket);
    api::remove("a/../b?c d");
    EXPECT_FALSE(api::container_exists("web.1"));
    auto reqs = engine.requests();
    // At least five: the ping, the stop and the removal from the first call, then the second
    // call's own requests. The listing is looked up as the last one, so its exact position does
    // not matter.
    ASSERT_GE(reqs.size(), 5u);
    EXPECT_EQ(reqs[1].method, "POST");
    // Slash, question mark and space become %2F, %3F and %20, while dots stay as they are; the
    // encoded slashes keep "a/../b" a single segment. The stop grants ten seconds.
    EXPECT_EQ(reqs[1].target, "/v1.47/containers/a%2F..%2Fb%3Fc%20d/stop?t=10");
    EXPECT_EQ(reqs[2].method, "DELETE");
    // The removal is forced but leaves the container's anonymous volumes in place with v=false,
    // unlike the clean-up after a failed launch, which sends v=true.
    EXPECT_EQ(reqs[2].target, "/v1.47/containers/a%2F..%2Fb%3Fc%20d?v=false&force=true&link=false");
    // filters={"name":["^/?web\.1$"]}: the name as an exact, escaped pattern.
    EXPECT_EQ(reqs.back().target,
              "/v1.47/containers/json?all=true&size=false&filters=%7B%22name%22%3A%5B%22%5E%2F%3Fweb%5C%5C.1%24%22%5D%7D");
}

// Removal is a stop followed by a delete, and only the delete decides the result. The 304 to the
// stop, sent for a container that is not running, is no failure for either name; a 409 to the
// delete is, and a 404 is not.
TEST_F(EngineApi, RemoveIgnoresTheStopButNotTheRemoval) {
    FakeEngine engine(socket, [](const FakeRequest& r) {
        if (r.target == "/_ping") return ping_reply();
        if (r.method == "POST") return FakeReply{304, ""};
        if (r.target.find("/containers/gone") != std::string::npos)
            return FakeReply{404, R"({"message":"No such container: gone"})"};
        return FakeReply{409, R"({"message":"removal of container busy is already in progress"})"};
    });
    ScopedEnv env("DOCKER_HOST", "unix://" + socket);
    // The text ends in a line break, as the docker program's error output does, so the comparison
    // has to include it.
    EXPECT_EQ(error_of([] { api::remove("busy"); }),
              "docker rm failed: Error response from daemon: removal of container busy is already in progress\n");
    // As `docker rm -f`: a container that is not there is passed over.
    EXPECT_NO_THROW(api::remove("gone"));
}

// Only Docker's own words for a missing object ("no such container",
// "no such image", "no such volume", "network … not found", in any letter
// case) read as absent: any other 404 (a path the engine does not serve) is
// a refusal that leaves the answer unknown, and the state read gives Docker's
// words for it. The docker program asking the same engine reads them alike.
TEST_F(EngineApi, OnlyDockersNoSuchWordsReadAsAbsent) {
    // Status and wording are varied separately: two 404s with Docker's words, one 404 without
    // them, and one 500. The third row shows that the status alone is not enough to call an object
    // absent.
    struct Case {
        const char* name;
        int status;
        std::string message;
        Presence presence;
        std::string reading_err;  // what the state read answers
    };
    const std::vector<Case> cases{
        {"no such", 404, "No such container: web", Presence::absent, "Error: No such object: web"},
        {"in capitals", 404, "NO SUCH IMAGE: web", Presence::absent, "Error: No such object: web"},
        {"another 404", 404, "page not found", Presence::unknown, "Error response from daemon: page not found"},
        {"a refusal", 500, "permission denied", Presence::unknown, "Error response from daemon: permission denied"},
    };
    // What each kind of object is called when Docker says it is not there.
    const std::map<api::ObjectKind, std::string> missing{{api::ObjectKind::volume, "get web: no such volume"},
                                                         {api::ObjectKind::image, "No such image: web:latest"},
                                                         {api::ObjectKind::network, "network web not found"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine engine(socket, [&](const FakeRequest& r) {
            // The ping is looked for anywhere in the target, so one with a version prefix is
            // answered too; two different clients talk to this engine.
            if (r.target.find("/_ping") != std::string::npos) return ping_reply();
            std::string message = c.message;
            // The words for each kind replace the row's message only where the object is to be
            // absent. In the row in capitals they therefore reach the container reads alone, and
            // the other kinds get their usual spelling.
            for (const auto& [kind, words] : missing)
                if (c.presence == Presence::absent && r.target.find(kind == api::ObjectKind::volume  ? "/volumes/"
                                                                    : kind == api::ObjectKind::image ? "/images/"
                                                                                                     : "/networks/") !=
                                                          std::string::npos)
                    message = words;
            return FakeReply{c.status, nlohmann::json{{"message", message}}.dump(),
                             {{"Content-Type", "application/json"}}};
        });
        ScopedEnv env("DOCKER_HOST", "unix://" + socket);
        // Names the program behind the cli:: calls, which finds the fake engine through the
        // DOCKER_HOST set just above. Both must be in place before the first call.
        ScopedEnv bin("KESTROLANE_DOCKER_BIN", "docker");
        auto api_engine = api::Engine::open();
        EXPECT_EQ(api::container_state(api_engine, "web").presence, c.presence);
        EXPECT_EQ(cli::container_state("web").presence, c.presence);
        for (const auto& [kind, words] : missing) {
            SCOPED_TRACE(words);
            EXPECT_EQ(api::presence(api_engine, kind, "web"), c.presence);
            EXPECT_EQ(cli::presence(kind, "web"), c.presence);
        }
        // An absent container reads as "No such object", whatever words the engine used, while any
        // other refusal keeps the engine's message behind the daemon prefix. The reading is
        // unsuccessful in both cases and does not throw.
        const Reading reading = api::read_container(api_engine, "web", InspectReading::health_status);
        EXPECT_FALSE(reading.success);
        EXPECT_EQ(reading.err, c.reading_err);
        std::filesystem::remove(socket);
    }
}

// The pull fails inside a 200 reply and the launch still goes on to create the container, as the
// image may already be present. The failed start is what ends it, and the created container is
// then removed.
TEST_F(EngineApi, LaunchRequestsInOrderAndCleanUpAfterAFailedStart) {
    FakeEngine engine(socket, [](const FakeRequest& r) {
        if (r.target == "/_ping") return ping_reply();
        if (r.target.rfind("/v1.47/images/create", 0) == 0)
            return FakeReply{200, "{\"status\":\"Pulling\"}\n{\"error\":\"no registry\"}\n"};
        if (r.target.rfind("/v1.47/containers/create", 0) == 0)
            return FakeReply{201, R"({"Id":"abc123","Warnings":[]})"};
        if (r.target == "/v1.47/containers/web%201/json") return FakeReply{200, R"({"Id":"abc123","Name":"/web 1"})"};
        if (r.target == "/v1.47/containers/abc123/start")
            return FakeReply{500, R"({"message":"port is already allocated"})"};
        return FakeReply{204, ""};
    });
    ScopedEnv env("DOCKER_HOST", "unix://" + socket);
    ContainerLaunchConfig c;
    // The space checks that the name is encoded in the create's query as web%201.
    c.name = "web 1";
    c.image = "img:1";
    c.restart_policy = "always";
    // The message has the two lines docker run prints, with the id from the create's reply on the
    // second. The clean-up is not mentioned in it.
    EXPECT_EQ(error_of([&] { open_runtime()->launch(c); }),
              "docker run failed: Error response from daemon: port is already allocated\nError: failed to start "
              "containers: abc123\n");
    auto reqs = engine.requests();
    // Ping, pull, create, start and removal. The engine would also answer a lookup of the
    // container by name, and the count shows that none is made.
    ASSERT_EQ(reqs.size(), 5u);
    // The image reference is split at the colon: img:1 becomes fromImage=img and tag=1.
    EXPECT_EQ(reqs[1].target, "/v1.47/images/create?fromImage=img&tag=1");
    EXPECT_TRUE(reqs[1].headers.count("x-registry-auth"));
    EXPECT_EQ(reqs[2].target, "/v1.47/containers/create?name=web%201");
    // Settings left empty in the record are left out of the body, so neither Env nor port or
    // network members appear.
    EXPECT_EQ(reqs[2].body, R"({"Image":"img:1","HostConfig":{"RestartPolicy":{"Name":"always"}}})");
    // The start acts on the full id the create answered, with nothing
    // resolved again.
    EXPECT_EQ(reqs[3].target, "/v1.47/containers/abc123/start");
    // The clean-up removes the container it created, by id.
    EXPECT_EQ(reqs[4].method, "DELETE");
    EXPECT_EQ(reqs[4].target, "/v1.47/containers/abc123?v=true&force=true");
}

// The launch's pull: every error item of the progress stream is warned of,
// in the stream's order, and reading goes on to the stream's end — a message
// with an `error` member as a stream error (its text not shown), a line that
// is no progress message as what the decoder says of it. A pull the engine
// refuses is one warning. Either way the create follows.
TEST_F(EngineApi, EveryErrorItemOfTheLaunchsPullIsWarnedOf) {
    struct Case {
        FakeReply pull;
        std::vector<std::string> warnings;  // a text ending in "…" is a prefix
    };
    // The first stream traced: the status lines, one of them ending in \r\n, and the blank line
    // warn of nothing. The two error objects, the plain text, the array and the final line cut off
    // without a line break give five warnings. The second stream is clean of errors and gives
    // none; the third is a refusal before any stream starts.
    const std::vector<Case> cases = {
        {{200, "{\"status\":\"Pulling from library/img\"}\n"
               "{\"errorDetail\":{\"message\":\"first\"},\"error\":\"first\"}\n"
               "not json at all\n"
               "{\"status\":\"Waiting\",\"progressDetail\":{}}\r\n"
               "{\"error\":\"second\"}\n"
               "\n"
               "[1,2]\n"
               "{\"status\":\"cut"},
         {"Docker stream error", "Failed to deserialize JSON: …", "Docker stream error",
          "Failed to deserialize JSON: …", "Failed to deserialize JSON: …"}},
        {{200, "{\"status\":\"Pulling\"}\n{\"status\":\"Downloaded newer image for img:1\"}\n"}, {}},
        {{404, R"({"message":"pull access denied for img"})"},
         {"Error response from daemon: pull access denied for img"}},
    };
    for (const auto& c : cases) {
        FakeEngine engine(socket, [&](const FakeRequest& r) {
            if (r.target == "/_ping") return ping_reply();
            if (r.target.rfind("/v1.47/images/create", 0) == 0) return c.pull;
            if (r.target.rfind("/v1.47/containers/create", 0) == 0)
                return FakeReply{201, R"({"Id":"abc123","Warnings":[]})"};
            if (r.target == "/v1.47/containers/web/json") return FakeReply{200, R"({"Id":"abc123","Name":"/web"})"};
            return FakeReply{204, ""};
        });
        ScopedEnv env("DOCKER_HOST", "unix://" + socket);
        // Captured from info upwards, so the debug lines about ports do not appear; the pull
        // warnings and the line about the created container do.
        kl::test::LogCapture logs({"kestrolane::docker::api"}, spdlog::level::info);
        ContainerLaunchConfig launch;
        launch.name = "web";
        launch.image = "img:1";
        // A launch returns the container's name and not the id the engine gave it, even after a
        // pull that went wrong.
        EXPECT_EQ(open_runtime()->launch(launch), "web");
        std::vector<std::string> warned;
        const std::string prefix = "warning kestrolane::docker::api Image pull warning: ";
        std::istringstream lines(logs.text());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(prefix, 0) == 0) warned.push_back(line.substr(prefix.size()));
        // The count is asserted and not merely expected, because the loop below uses the same
        // index for both lists.
        ASSERT_EQ(warned.size(), c.warnings.size()) << logs.text();
        for (std::size_t i = 0; i < warned.size(); ++i) {
            const std::string& want = c.warnings[i];
            // The ellipsis takes three bytes in UTF-8, hence the 3. A longer text ending in it is
            // compared only up to that mark, and the check after it requires some description from
            // the decoder to follow.
            if (want.size() > 3 && want.compare(want.size() - 3, 3, "…") == 0) {
                const std::string head = want.substr(0, want.size() - 3);
                EXPECT_EQ(warned[i].rfind(head, 0), 0u) << warned[i];
                EXPECT_GT(warned[i].size(), head.size()) << "the decoder's description is missing";
            } else {
                EXPECT_EQ(warned[i], want);
            }
        }
        // Shows that the create went ahead whatever the pull did.
        EXPECT_NE(logs.text().find("info kestrolane::docker::api Container created: abc123\n"), std::string::npos)
            << logs.text();
        std::filesystem::remove(socket);
    }
}

// What the stand-in engine receives for a launch of a record with mounts,
// ports and a network, and what the launch logs, in order.
TEST_F(EngineApi, LaunchSendsTheRecordsOwnCreateBodyAndLogsTheCreatedId) {
    FakeEngine engine(socket, [](const FakeRequest& r) {
        if (r.target == "/_ping") return ping_reply();
        if (r.target.rfind("/v1.47/containers/create", 0) == 0)
            return FakeReply{201, R"({"Id":"abc123","Warnings":[]})"};
        if (r.target == "/v1.47/containers/web/json") return FakeReply{200, R"({"Id":"abc123","Name":"/web"})"};
        return FakeReply{204, ""};
    });
    ScopedEnv env("DOCKER_HOST", "unix://" + socket);
    kl::test::LogCapture logs({"kestrolane::docker::api"});
    ContainerLaunchConfig c;
    c.name = "web";
    c.image = "img:1";
    c.restart_policy = "unless-stopped";
    // The variables are given out of alphabetical order on purpose of the check below: the body
    // must list MODE before LANG, as the record does.
    c.env = {{"MODE", "prod"}, {"LANG", "C"}};
    // The last member marks a read-only mount: /srv/conf gets ":ro" in Binds and web_data gets no
    // suffix.
    c.volumes = {{"web_data", "/data", false}, {"/srv/conf", "/etc/app", true}};
    c.ports = {{8080, 80, "tcp", std::nullopt}};
    c.network = "backend";
    c.network_aliases = {"web", "www"};
    c.extra_networks = {"edge"};
    EXPECT_EQ(open_runtime()->launch(c), "web");

    const auto reqs = engine.requests();
    // Ping, pull, create, one connection and the start. The main network travels inside the create
    // body; a further one needs a request of its own, sent before the container runs.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[2].target, "/v1.47/containers/create?name=web");
    // The body is compared as text, so the order of its members is fixed here as well as their
    // values.
    EXPECT_EQ(reqs[2].body,
              R"({"ExposedPorts":{"80/tcp":{}},"Env":["MODE=prod","LANG=C"],"Image":"img:1",)"
              R"("HostConfig":{"PortBindings":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"}]},)"
              R"("RestartPolicy":{"Name":"unless-stopped"},)"
              R"("Binds":["web_data:/data","/srv/conf:/etc/app:ro"]},)"
              R"("NetworkingConfig":{"EndpointsConfig":{"backend":{"Aliases":["web","www"]}}}})");
    EXPECT_EQ(reqs[3].target, "/v1.47/networks/edge/connect");
    EXPECT_EQ(reqs[3].body, R"({"Container":"abc123","EndpointConfig":{"Aliases":["web"]}})");
    EXPECT_EQ(reqs[4].target, "/v1.47/containers/abc123/start");

    // The whole capture is compared, so an added, missing or reordered line fails the test. The
    // creation is logged by id, the attachment and the start by name.
    EXPECT_EQ(logs.text(),
              "info kestrolane::docker::api Pulling image: img:1\n"
              "debug kestrolane::docker::api Container config ports: [PortMapping { host_port: 8080, "
              "container_port: 80, protocol: \"tcp\", bind: None }]\n"
              "debug kestrolane::docker::api Port bindings: {\"80/tcp\":[{\"HostIp\":\"0.0.0.0\",\"HostPort\":\"8080\"}]}\n"
              "debug kestrolane::docker::api Exposed ports: {\"80/tcp\":{}}\n"
              "info kestrolane::docker::api Container created: abc123\n"
              "info kestrolane::docker::api Attached web to network edge\n"
              "info kestrolane::docker::api Container started: web\n");
}

TEST_F(EngineApi, LaunchFailsWhenAFurtherNetworkCannotBeJoined) {
    FakeEngine engine(socket, [](const FakeRequest& r) {
        if (r.target == "/_ping") return ping_reply();
        if (r.target.rfind("/v1.47/containers/create", 0) == 0)
            return FakeReply{201, R"({"Id":"abc123","Warnings":null})"};
        if (r.target == "/v1.47/containers/web/json") return FakeReply{200, R"({"Id":"abc123","Name":"/web"})"};
        if (r.target == "/v1.47/networks/missing/connect")
            return FakeReply{404, R"({"message":"network missing not found"})"};
        return FakeReply{204, ""};
    });
    ScopedEnv env("DOCKER_HOST", "unix://" + socket);
    ContainerLaunchConfig c;
    c.name = "web";
    c.image = "img:1";
    c.network_aliases = {"first", "second"};
    // The first network is joined, the second refused, and the third must not be tried once the
    // launch has failed.
    c.extra_networks = {"present", "missing", "never"};
    EXPECT_EQ(error_of([&] { open_runtime()->launch(c); }),
              "Failed to connect web to network missing | docker network connect missing web failed: Error response "
              "from daemon: network missing not found");
    auto reqs = engine.requests();
    // The further networks are joined before the start, which never comes;
    // each connection names the full id the create answered.
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[3].target, "/v1.47/networks/present/connect");
    // The alias is "first" while the container is called web, which shows that it comes from the
    // list of aliases and not from the name.
    EXPECT_EQ(reqs[3].body, R"({"Container":"abc123","EndpointConfig":{"Aliases":["first"]}})");
    EXPECT_EQ(reqs[4].target, "/v1.47/networks/missing/connect");
    EXPECT_EQ(reqs[5].target, "/v1.47/containers/abc123?v=true&force=true");
}

// An id alone is not enough: a reply without the Warnings member is refused as undecodable,
// although a null one is accepted. The empty 200 to the pull holds no progress lines and so does
// not get in the way.
TEST_F(EngineApi, CreateReplyMustCarryIdAndWarnings) {
    FakeEngine engine(socket, [](const FakeRequest& r) {
        if (r.target == "/_ping") return ping_reply();
        if (r.target.rfind("/v1.47/containers/create", 0) == 0) return FakeReply{201, R"({"Id":"abc"})"};
        return FakeReply{200, ""};
    });
    ScopedEnv env("DOCKER_HOST", "unix://" + socket);
    ContainerLaunchConfig c;
    c.name = "web";
    c.image = "img:1";
    EXPECT_EQ(error_of([&] { open_runtime()->launch(c); }),
              "Failed to create container | Failed to deserialize JSON: the create reply lacks `Id` or `Warnings`");
}

TEST_F(EngineApi, NamesAndImagesBeginningWithADashAreRefusedBeforeAnyRequest) {
    // The engine answers everything, so an exception below comes from the check of the names and
    // not from an engine that is out of reach.
    FakeEngine engine(socket, [](const FakeRequest&) { return ping_reply(); });
    ScopedEnv env("DOCKER_HOST", "unix://" + socket);
    ContainerLaunchConfig c;
    c.name = "web";
    c.image = "--privileged";
    EXPECT_THROW(open_runtime()->launch(c), kl::Error);
    c.name = "-web";
    c.image = "img";
    EXPECT_THROW(open_runtime()->launch(c), kl::Error);
    EXPECT_THROW(api::remove("-f"), kl::Error);
    EXPECT_THROW(api::container_exists("-a"), kl::Error);
    // Not even a ping was sent, although the runtime was opened twice: opening it asks the engine
    // nothing, and the names are checked before the first request.
    EXPECT_TRUE(engine.requests().empty());

    // A health interval the engine's nanoseconds cannot hold: refused before
    // the pull, with nothing asked but the ping that chose the back-end.
    c.name = "web";
    c.image = "img:1";
    // Ten thousand million seconds are 10^19 nanoseconds, and a signed 64-bit number ends near
    // 9.22 × 10^18. The number fits its own field, so the excess only shows when it is converted.
    c.healthcheck = LaunchHealthcheck{{"CMD-SHELL", "true"}, 10'000'000'000ULL, 1, 0, 1};
    EXPECT_THROW(open_runtime()->launch(c), kl::Error);
    // Checks the targets and not a number of requests, so how often the engine was pinged does not
    // matter; a pull or a create would fail here.
    for (const auto& r : engine.requests()) EXPECT_EQ(r.target, "/_ping");
}

}  // namespace
}  // namespace kl::docker
