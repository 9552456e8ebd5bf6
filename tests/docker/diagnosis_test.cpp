// Reading the inspect output, or the inspect document, into a diagnosis and
// choosing the advice.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "docker/container_document.hpp"
#include "docker/diagnosis.hpp"

namespace kl::docker {
namespace {

// Each row is a full output string, parsed and then checked for the advice and the problem flag
// alone; the other fields have their own tests. The match on status and health is exact in case:
// "Running" gives "Unknown state", and "Unhealthy" reads as healthy because only "unhealthy"
// raises the problem.
TEST(Diagnosis, AdviceTable) {
    struct Case {
        std::string output;
        std::string advice;
        // True for the rows someone must act on. A paused, created or unknown container has advice
        // but is no problem.
        bool problem;
    };
    // The leading bar closes the error field, which every row using this tail leaves empty.
    // "running||0|0|" + t therefore has seven fields: status, health, exit code, restarts, error,
    // started, finished.
    const std::string t = "|2024-01-01T00:00:00Z|0001-01-01T00:00:00Z";
    // The rows sit on the edges of the choices. Three restarts still count as restarting and four
    // as a loop, so the limit lies between them. Any nonzero exit code is a problem, -1 included,
    // while "abc" yields no code and falls to the same advice as 0.
    for (const auto& c : std::vector<Case>{
             {"running||0|0|" + t, "Container is running", false},
             {"running|healthy|0|0|" + t, "Container is healthy", false},
             {"running|starting|0|0|" + t, "Container is starting", false},
             // A health Docker may name in future: present, neither
             // unhealthy nor still starting.
             {"running|none|0|0|" + t, "Container is healthy", false},
             {"running|Unhealthy|0|0|" + t, "Container is healthy", false},
             {"running|unhealthy|0|0|" + t, "Check health check output and logs", true},
             {"exited||137|0|" + t, "Container exited with error code 137. Check logs.", true},
             {"exited||-1|0|" + t, "Container exited with error code -1. Check logs.", true},
             {"exited||0|0|" + t, "Container exited normally", false},
             {"exited||abc|0|" + t, "Container exited normally", false},
             {"restarting||1|3|" + t, "Container is restarting", false},
             {"restarting||1|4|" + t, "Container is in restart loop (4 restarts). Check logs and configuration.", true},
             {"restarting||1|+12|" + t, "Container is in restart loop (12 restarts). Check logs and configuration.",
              true},
             {"paused||0|0|" + t, "Container is paused. Unpause to resume.", false},
             {"dead||0|0|" + t, "Container is dead. Remove and recreate.", true},
             {"created||0|0|" + t, "Container created but not started.", false},
             {"Running||0|0|" + t, "Unknown state", false},
             {"removing||0|0|" + t, "Unknown state", false},
             {"", "Unknown state", false},
         }) {
        auto d = parse_diagnosis(c.output);
        EXPECT_EQ(d.advice, c.advice) << c.output;
        EXPECT_EQ(d.is_problem, c.problem) << c.output;
    }
}

TEST(Diagnosis, Fields) {
    // The leading spaces and the final newline must be trimmed, or the status would not equal
    // "exited" and the finish time would carry a newline. "<no value>", which Go templates print
    // for a missing key, has to read as no health.
    auto d = parse_diagnosis("  exited|<no value>|3|2|oci runtime error|2024-05-01T10:00:00Z|2024-05-01T10:00:05Z\n");
    EXPECT_EQ(d.status, "exited");
    EXPECT_FALSE(d.health);
    EXPECT_EQ(d.exit_code, 3);
    EXPECT_EQ(d.restart_count, 2u);
    EXPECT_EQ(d.error, "oci runtime error");
    EXPECT_EQ(d.started_at, "2024-05-01T10:00:00Z");
    EXPECT_EQ(d.finished_at, "2024-05-01T10:00:05Z");

    auto created = parse_diagnosis("created||0|0||0001-01-01T00:00:00Z|0001-01-01T00:00:00Z");
    EXPECT_FALSE(created.error);
    EXPECT_FALSE(created.finished_at);
    // Docker's zero time means absent only for the finish; the start time keeps it as text.
    EXPECT_EQ(created.started_at, "0001-01-01T00:00:00Z");
}

TEST(Diagnosis, MissingAndMalformedFields) {
    // Output cut off after two fields still parses: what is there is kept, and the rest takes its
    // empty value. For the start time that is empty text, for the exit code and the finish time no
    // value, for the restarts 0.
    auto short_output = parse_diagnosis("running|healthy");
    EXPECT_EQ(short_output.health, "healthy");
    EXPECT_FALSE(short_output.exit_code);
    EXPECT_EQ(short_output.restart_count, 0u);
    EXPECT_EQ(short_output.started_at, "");
    EXPECT_FALSE(short_output.finished_at);

    struct Num {
        std::string exit, restarts;
        std::optional<std::int32_t> exit_code;
        std::uint32_t restart_count;
    };
    // The limits are those of the 32-bit types. 2147483647 is the largest exit code, so 2147483648
    // gives none, and 4294967296 restarts give 0 by rejection, not by wrapping. One leading plus
    // is allowed, but "+-1", a negative restart count and a space on either side are refused.
    for (const auto& n : std::vector<Num>{{"+5", "+7", 5, 7},
                                          {"2147483648", "4294967296", std::nullopt, 0},
                                          {"-2147483648", "4294967295", INT32_MIN, 4294967295u},
                                          {"+-1", "-1", std::nullopt, 0},
                                          {" 1", "1 ", std::nullopt, 0}}) {
        // The number under test stands between bars, so trimming the whole output cannot remove
        // its spaces.
        auto d = parse_diagnosis("exited||" + n.exit + "|" + n.restarts + "||x|y");
        EXPECT_EQ(d.exit_code, n.exit_code) << n.exit;
        EXPECT_EQ(d.restart_count, n.restart_count) << n.restarts;
    }
}

TEST(Diagnosis, ErrorTextHoldingTheSeparator) {
    // Split at every bar this has eight pieces, not seven. The expected values hold only if the
    // first four fields are counted from the front and the two times from the back, with
    // everything between, "mount a" and "b failed", rejoined as the error.
    auto d = parse_diagnosis("dead||1|0|mount a|b failed|2024-05-01T10:00:00Z|2024-05-01T10:00:05Z");
    EXPECT_EQ(d.error, "mount a|b failed");
    EXPECT_EQ(d.started_at, "2024-05-01T10:00:00Z");
    EXPECT_EQ(d.finished_at, "2024-05-01T10:00:05Z");
}

// The same facts read from the whole inspect document: a health check whose
// status is empty reads as none, numbers outside their range as none (or no
// restarts), Docker's error text whole whatever it holds, its zero time as
// never finished.
TEST(Diagnosis, FromTheInspectDocument) {
    struct Case {
        std::string state;  // the document's State, as JSON
        // Raw JSON text rather than a number, so that a row can supply a quoted string or a value
        // too large for the field.
        std::string restarts = "0";
        std::optional<std::string> health;
        std::optional<std::int32_t> exit_code;
        std::uint32_t restart_count = 0;
        std::optional<std::string> error;
        std::optional<std::string> finished_at;
        std::string advice;
        // The default lets rows that are no problem leave out the last value.
        bool problem = false;
    };
    // Two members without braces: a row puts its own members and a comma before them and closes
    // the object after. The exit 137 row writes its own times because it needs a real finish.
    const std::string never = R"("StartedAt":"2024-05-01T10:00:00Z","FinishedAt":"0001-01-01T00:00:00Z")";
    // A number of the wrong JSON type counts as missing: the exit code "1" in quotes gives none,
    // and restarts "3" in quotes give 0. A null State must not throw, and leaves each field empty
    // with the unknown advice.
    for (const auto& c : std::vector<Case>{
             {R"({"Status":"running","Health":{"Status":""},"ExitCode":0,"Error":"",)" + never + "}", "0",
              std::nullopt, 0, 0, std::nullopt, std::nullopt, "Container is running"},
             {R"({"Status":"running","Health":{"Status":"unhealthy"},"ExitCode":0,)" + never + "}", "0", "unhealthy", 0,
              0, std::nullopt, std::nullopt, "Check health check output and logs", true},
             {R"({"Status":"exited","ExitCode":137,"Error":"mount a|b failed\nsecond line",)"
              R"("StartedAt":"2024-05-01T10:00:00Z","FinishedAt":"2024-05-01T10:00:05Z"})",
              "2", std::nullopt, 137, 2, "mount a|b failed\nsecond line", "2024-05-01T10:00:05Z",
              "Container exited with error code 137. Check logs.", true},
             {R"({"Status":"exited","ExitCode":-2147483648,)" + never + "}", "4294967295", std::nullopt, INT32_MIN,
              4294967295u, std::nullopt, std::nullopt, "Container exited with error code -2147483648. Check logs.", true},
             {R"({"Status":"exited","ExitCode":2147483648,)" + never + "}", "4294967296", std::nullopt, std::nullopt, 0,
              std::nullopt, std::nullopt, "Container exited normally"},
             {R"({"Status":"restarting","ExitCode":1,)" + never + "}", "4", std::nullopt, 1, 4, std::nullopt,
              std::nullopt, "Container is in restart loop (4 restarts). Check logs and configuration.", true},
             {R"({"Status":"restarting","ExitCode":"1",)" + never + "}", "-1", std::nullopt, std::nullopt, 0,
              std::nullopt, std::nullopt, "Container is restarting"},
             {"null", "\"3\"", std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt, "Unknown state"},
         }) {
        // Names the row in every failure below, and also if parsing or reading it throws.
        SCOPED_TRACE(c.state + " RestartCount " + c.restarts);
        // The row's texts are pasted in unquoted, so each must be valid JSON by itself; otherwise
        // parse throws before the diagnosis is read.
        const ContainerDocument document(
            nlohmann::json::parse(R"({"Id":"c0ffee","State":)" + c.state + R"(,"RestartCount":)" + c.restarts + "}"));
        const ContainerDiagnosis d = document.diagnosis();
        EXPECT_EQ(d.health, c.health);
        EXPECT_EQ(d.exit_code, c.exit_code);
        EXPECT_EQ(d.restart_count, c.restart_count);
        EXPECT_EQ(d.error, c.error);
        EXPECT_EQ(d.finished_at, c.finished_at);
        EXPECT_EQ(d.advice, c.advice);
        EXPECT_EQ(d.is_problem, c.problem);
    }
}

}  // namespace
}  // namespace kl::docker
