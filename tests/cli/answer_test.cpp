// How the dispatcher prints an answer: its stdout text or envelope, its
// stderr asides in their places, and the failure it ends with.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/answer.hpp"
#include "cli/context.hpp"
#include "cli/dispatch.hpp"
#include "core/error.hpp"
#include "output/envelope.hpp"
#include "output/output_error.hpp"
#include "records/record.hpp"
#include "support/support.hpp"

namespace kl::cli {
namespace {

using OF = output::OutputFormat;

// Both streams in one transcript, each write marked with its stream.
class Transcript final : public Output {
public:
    // Marks each call by itself, so a text printed in two pieces shows as two "[out]" marks and a
    // test can see where an aside split it.
    void text(std::string_view text) override { written += "[out]" + std::string(text); }
    // In the human format only the command's name is recorded, which shows that the printer was
    // handed an envelope without fixing its layout. JSON gets its line break here, YAML is taken
    // as it comes.
    void envelope(const output::Envelope& envelope, OF format) override {
        if (format == OF::human) {
            written += "[print_result human: " + envelope.command() + "]";
            return;
        }
        written += "[out]" + (format == OF::json ? envelope.to_json() + "\n" : envelope.to_yaml());
    }
    std::string written;
};

// What one run of `deliver` left behind. `status` stays 0 when `deliver` throws, so a test of a
// failure has to look at `error`.
struct Delivered {
    std::string written;
    int status = 0;
    std::string error;  // "<no error>" when the run did not fail
};

// Runs `deliver` on a throwaway home. Both streams end up in one string, so the order of writes
// across stdout and stderr can be compared, which two separate captures would lose.
Delivered deliver_in(const Answer& answer, OF format) {
    kl::test::TempDir home;
    Transcript out;
    Context ctx = command_context(out, format, roots::Roots{home.path(), home / "s", home / "x", home / "a", home / "c"});
    // A fixed clock makes the envelope's timestamp a constant that tests can compare.
    ctx.clock = [] { return *kl::time::parse_rfc3339("2026-01-02T03:04:05Z"); };
    // Goes to the same string as stdout. `out` is captured by reference and must outlive `ctx`,
    // which its earlier declaration ensures.
    ctx.err = [&out](std::string_view text) { out.written += "[err]" + std::string(text); };
    Delivered d;
    d.error = kl::test::error_message([&] { d.status = deliver(ctx, answer); });
    d.written = out.written;
    return d;
}

// The smallest payload, {"k": value}. Tests pass bytes that are not UTF-8 here to get an envelope
// that cannot be written.
records::YamlValue one_field(const std::string& value) {
    return records::json_to_yaml(nlohmann::ordered_json{{"k", value}});
}

TEST(Deliver, AsidesFallBetweenThePiecesOfTheTextTheyName) {
    struct Case {
        const char* name;
        std::vector<Answer::Aside> asides;
        std::string written;
    };
    // The number is a byte offset into "abcdef": 3 splits it into "abc" and "def", 0 comes before
    // it, and an offset past its six bytes, 99 or npos, comes after it. No empty piece is printed
    // at either end.
    const std::vector<Case> cases{
        {"none", {}, "[out]abcdef"},
        {"before", {{"w\n", 0}}, "[err]w\n[out]abcdef"},
        {"between", {{"w\n", 3}}, "[out]abc[err]w\n[out]def"},
        {"after", {{"w\n", std::string::npos}}, "[out]abcdef[err]w\n"},
        {"past the end", {{"w\n", 99}}, "[out]abcdef[err]w\n"},
        {"two at one place keep their order", {{"1", 2}, {"2", 2}}, "[out]ab[err]1[err]2[out]cdef"},
        {"each in its place", {{"0", 0}, {"1", 1}, {"5", 5}, {"e", std::string::npos}},
         "[err]0[out]a[err]1[out]bcde[err]5[out]f[err]e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Status 3 is neither 0 nor 1, so finding it again shows that the answer's own status is
        // handed back.
        Answer a = Answer::text("abcdef", 3);
        a.err = c.asides;
        const Delivered d = deliver_in(a, OF::human);
        EXPECT_EQ(d.written, c.written);
        EXPECT_EQ(d.status, 3);
        EXPECT_EQ(d.error, "<no error>");
    }
}

// Dropped when it is added, so the transcript gets no bare "[err]" mark and the text is not split
// for nothing.
TEST(Deliver, AnEmptyAsideAddsNothing) {
    Answer a = Answer::text("x");
    a.on_stderr("");
    EXPECT_TRUE(a.err.empty());
    EXPECT_EQ(deliver_in(a, OF::human).written, "[out]x");
}

// The JSON document of the envelope in `written` (after its "[out]", up to
// its line break).
nlohmann::ordered_json envelope_of(const std::string& written) {
    // The 5 skips the mark "[out]" itself. The document must be on one line, so an indented
    // envelope cannot be read this way.
    const auto at = written.find("[out]") + 5;
    return nlohmann::ordered_json::parse(written.substr(at, written.find('\n', at) - at));
}

TEST(Deliver, AroundAnEnvelopeTheFirstAsidesComeBeforeItAndTheRestAfter) {
    // The same two asides serve both formats. With an envelope, place 0 (the default) is before it
    // and place 1 after it. In human text 1 is a byte offset, so "human" is cut after its "h".
    Answer a = Answer::payload("t.cmd", one_field("v"), [] { return std::string("human\n"); });
    a.on_stderr("before\n");
    a.on_stderr("after\n", 1);
    const Delivered d = deliver_in(a, OF::json);
    EXPECT_TRUE(d.written.starts_with("[err]before\n[out]{")) << d.written;
    EXPECT_TRUE(d.written.ends_with("}\n[err]after\n")) << d.written;
    const auto doc = envelope_of(d.written);
    EXPECT_EQ(doc["command"], "t.cmd");
    EXPECT_EQ(doc["timestamp"], "2026-01-02T03:04:05Z");
    EXPECT_EQ(doc["data"], (nlohmann::ordered_json{{"k", "v"}}));
    // In human text the same answer prints its text around the second.
    EXPECT_EQ(deliver_in(a, OF::human).written, "[err]before\n[out]h[err]after\n[out]uman\n");
}

TEST(Deliver, AFailureWithAnOutcomeCarriesBothAndItsStatus) {
    // The failure travels inside the envelope, so `deliver` returns a status instead of throwing.
    // The half-done outcome is set as data beside the error.
    Answer a = Answer::failure("t.cmd", output::OutputError::make(output::ErrorCode::InternalError, "broke"),
                               [] { return std::string("outcome\n"); });
    a.data = one_field("half");
    a.status = 1;
    const Delivered d = deliver_in(a, OF::json);
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.error, "<no error>");
    const auto doc = envelope_of(d.written);
    EXPECT_EQ(doc["success"], false);
    EXPECT_EQ(doc["data"], (nlohmann::ordered_json{{"k", "half"}}));
    EXPECT_EQ(doc["error"]["message"], "broke");
    // Without an outcome there is no data at all.
    a.data.reset();
    // The key is missing altogether rather than null, so a reader can tell "no outcome" from an
    // empty one.
    EXPECT_FALSE(envelope_of(deliver_in(a, OF::json).written).contains("data"));
    EXPECT_EQ(deliver_in(a, OF::human).written, "[out]outcome\n");
}

// A command with no human text of its own hands its envelope to the printer
// in the human format too (which shows only its warning there), its asides
// around it and its status kept; the machine formats print it as ever.
TEST(Deliver, AnEnvelopeOnlyAnswerGoesToThePrinterInTheHumanFormatToo) {
    struct Case {
        const char* name;
        Answer answer;
        std::string human;
    };
    Answer success = Answer::envelope("t.cmd", one_field("v"));
    success.on_stderr("before\n");
    success.status = 1;
    Answer failure = Answer::failure("t.fail", output::OutputError::make(output::ErrorCode::InternalError, "broke"),
                                     [] { return std::string("never shown\n"); });
    // With this set the human text above is passed over, and the expected transcript holds no
    // "never shown".
    failure.envelope_only = true;
    failure.indented = true;
    failure.on_stderr("Error: broke\n", std::string::npos);
    failure.status = 1;
    const std::vector<Case> cases{
        {"success", success, "[err]before\n[print_result human: t.cmd]"},
        {"failure", failure, "[print_result human: t.fail][err]Error: broke\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Delivered human = deliver_in(c.answer, OF::human);
        EXPECT_EQ(human.written, c.human);
        EXPECT_EQ(human.status, 1);
        EXPECT_EQ(human.error, "<no error>");
        // The machine formats print the envelope, indented or not, on stdout.
        const Delivered json = deliver_in(c.answer, OF::json);
        // `envelope_of` would stop at the first line break, which falls inside an indented
        // document. This one runs to the next "[err]" instead. Where none follows, `find` gives
        // npos and `substr` takes all that is left.
        const auto at = json.written.find("[out]") + 5;
        const auto doc = nlohmann::ordered_json::parse(json.written.substr(at, json.written.find("[err]", at) - at));
        EXPECT_EQ(doc["command"], c.answer.command) << json.written;
        EXPECT_EQ(json.status, 1);
    }
}

TEST(Deliver, AnEnvelopeThatCannotBeWrittenFailsWithTheAnswersOwnErrorWhenItHasOne) {
    // The byte 0xff is not valid UTF-8 anywhere, so the JSON writer refuses the value. No human
    // text is needed because the test asks for JSON only.
    Answer a = Answer::payload("t.cmd", one_field("\xff"), nullptr);
    a.indented = true;
    EXPECT_TRUE(deliver_in(a, OF::json).error.starts_with("failed to print envelope: ")) << deliver_in(a, OF::json).error;
    a.unprintable = "failed to serialize the thing as JSON";
    const Delivered d = deliver_in(a, OF::json);
    EXPECT_EQ(d.error, "failed to serialize the thing as JSON");
    // The envelope is turned into text before anything is printed, so a failure leaves no half
    // document on stdout.
    EXPECT_EQ(d.written, "");
}

TEST(Deliver, AJsonDocumentIsIndentedInEveryFormatWithBadBytesReplaced) {
    // An ordered document keeps "b" before "a", as inserted. The bad byte becomes U+FFFD, the
    // bytes ef bf bd, so unlike the envelope above this document still prints.
    nlohmann::ordered_json doc{{"b", "x\xff"}, {"a", 1}};
    for (OF format : {OF::human, OF::json, OF::yaml}) {
        const Delivered d = deliver_in(Answer::json(doc, 4), format);
        EXPECT_EQ(d.written, "[out]{\n  \"b\": \"x\xef\xbf\xbd\",\n  \"a\": 1\n}\n");
        EXPECT_EQ(d.status, 4);
    }
    // A plain document keeps its keys in byte order.
    EXPECT_EQ(deliver_in(Answer::json(nlohmann::json{{"b", 1}, {"a", 2}}), OF::human).written,
              "[out]{\n  \"a\": 2,\n  \"b\": 1\n}\n");
}

TEST(Deliver, WhatARunShowedBeforeItFailedComesOutThenTheFailure) {
    // The arguments are the stdout text, the stderr text and the error. The stderr part is written
    // first, and JSON gets no envelope either: the error is thrown on to the caller.
    const Answer a = Answer::failed_after("partial ", "warned\n", kl::Error("boom"));
    for (OF format : {OF::human, OF::json}) {
        const Delivered d = deliver_in(a, format);
        EXPECT_EQ(d.written, "[err]warned\n[out]partial ");
        EXPECT_EQ(d.error, "boom");
    }
}

}  // namespace
}  // namespace kl::cli
