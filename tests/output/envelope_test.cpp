/*
 * Pins the exact text of the output envelope in compact JSON, pretty JSON and YAML, along with the
 * error values and codes that travel inside it. The envelope tests build a value with
 * Envelope::success or Envelope::error, usually fix its time with at(), and compare the whole text
 * or its tail. The error tests then follow an OutputError through its JSON form, its text forms
 * and a throw wrapped in context. The last test walks the list of codes and checks their
 * numbering. Since texts are compared byte for byte, a change in key order, quoting or spacing
 * shows up as a failure.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "output/envelope.hpp"
#include "output/error_code.hpp"
#include "output/output_error.hpp"
#include "output/text.hpp"
#include "core/version.hpp"

namespace {

using kl::output::Envelope;
using kl::output::ErrorCode;
using kl::output::OutputError;
using json = nlohmann::ordered_json;
using namespace std::chrono;

// The base second is 2025-06-01T08:15:30Z and ns is added on top, which lets a test choose the
// fraction: at(0) prints none, at(500'000'000) prints .500 and at(123'456'789) prints all nine
// digits.
kl::output::Timestamp at(long long ns) { return kl::output::Timestamp{seconds{1748765730}} + nanoseconds{ns}; }

Envelope upgrade_error() {
    // Carries both a detail and a suggestion, so the expected texts cover the two optional keys of
    // an error.
    auto err = OutputError::make(ErrorCode::ContainerNotFound, "container 'web' does not exist")
                   .with_detail("container", "web")
                   .with_suggestion("informe o instance_uid ou o nome do container");
    // The outer at is the envelope's method that replaces its timestamp; the inner one is the
    // helper above.
    return Envelope::error("upgrade", err).at(at(123'456'789));
}

TEST(EnvelopeText, ErrorEnvelopeCompactAndYaml) {
    Envelope e = upgrade_error();
    // Key order is part of the contract here. The version is spliced in from kl::kVersion, so a
    // new version does not break the comparison.
    EXPECT_EQ(e.to_json(),
              R"({"success":false,"timestamp":"2025-06-01T08:15:30.123456789Z","schema_version":"2.0","client":{"name":"kestrolane","version":")" + std::string(kl::kVersion) + R"("},"command":"upgrade","error":{"code":"E1001","message":"container 'web' does not exist","details":{"container":"web"},"suggestion":"informe o instance_uid ou o nome do container"}})");
    // schema_version is quoted because a plain 2.0 would read back as a number. The client version
    // and the timestamp stay plain.
    EXPECT_EQ(e.to_yaml(),
              "success: false\n"
              "timestamp: 2025-06-01T08:15:30.123456789Z\n"
              "schema_version: '2.0'\n"
              "client:\n"
              "  name: kestrolane\n"
              "  version: " + std::string(kl::kVersion) + "\n"
              "command: upgrade\n"
              "error:\n"
              "  code: E1001\n"
              "  message: container 'web' does not exist\n"
              "  details:\n"
              "    container: web\n"
              "  suggestion: informe o instance_uid ou o nome do container\n");
}

TEST(EnvelopeText, SuccessWithEmptyMapCompactAndYaml) {
    // An empty object is still data: the key is written with {} and not dropped. Half a second
    // comes out as three digits, .500, and not as nine.
    Envelope e = Envelope::success("list", json::object()).at(at(500'000'000));
    EXPECT_EQ(e.to_json(),
              R"({"success":true,"timestamp":"2025-06-01T08:15:30.500Z","schema_version":"2.0","client":{"name":"kestrolane","version":")" + std::string(kl::kVersion) + R"("},"command":"list","data":{}})");
    EXPECT_EQ(e.to_yaml(),
              "success: true\n"
              "timestamp: 2025-06-01T08:15:30.500Z\n"
              "schema_version: '2.0'\n"
              "client:\n"
              "  name: kestrolane\n"
              "  version: " + std::string(kl::kVersion) + "\n"
              "command: list\n"
              "data: {}\n");
}

// Covers the two-space layout, a timestamp at a whole second with no fraction, and an error
// without details or suggestion, whose keys are left out. The pretty text ends at the closing
// brace with no line break, unlike the YAML text.
TEST(EnvelopeText, ErrorOnlyPrettyJson) {
    auto err = OutputError::make(ErrorCode::ConflictingOptions,
                                 "informe exatamente um: VALUE posicional ou --from-stdin");
    Envelope e = Envelope::error("env.set", err).at(at(0));
    EXPECT_EQ(e.to_json_pretty(),
              "{\n"
              "  \"success\": false,\n"
              "  \"timestamp\": \"2025-06-01T08:15:30Z\",\n"
              "  \"schema_version\": \"2.0\",\n"
              "  \"client\": {\n"
              "    \"name\": \"kestrolane\",\n"
              "    \"version\": \"" + std::string(kl::kVersion) + "\"\n"
              "  },\n"
              "  \"command\": \"env.set\",\n"
              "  \"error\": {\n"
              "    \"code\": \"E7005\",\n"
              "    \"message\": \"informe exatamente um: VALUE posicional ou --from-stdin\"\n"
              "  }\n"
              "}");
}

// Separates "no data" from "data that is null": an error envelope has no data key, while a success
// envelope given JSON null writes one.
TEST(EnvelopeText, AbsentDataIsLeftOutNullDataIsWritten) {
    struct Case {
        Envelope envelope;
        std::string json_tail;
        std::string yaml_tail;
    };
    // Only the tails are listed, since the header before "command" is the same kind of text as in
    // the tests above.
    const Case cases[] = {
        {Envelope::error("update", OutputError::make(ErrorCode::Unknown, "x")).at(at(0)),
         R"("command":"update","error":{"code":"E9999","message":"x"}})", "command: update\nerror:\n  code: E9999\n  message: x\n"},
        {Envelope::success("update", json(nullptr)).at(at(0)), R"("command":"update","data":null})",
         "command: update\ndata: null\n"},
        {Envelope::success("update", json::array()).at(at(0)), R"("command":"update","data":[]})",
         "command: update\ndata: []\n"},
    };
    for (const auto& c : cases) {
        std::string j = c.envelope.to_json();
        std::string y = c.envelope.to_yaml();
        EXPECT_TRUE(j.ends_with(c.json_tail)) << j;
        EXPECT_TRUE(y.ends_with(c.yaml_tail)) << y;
        // The key must appear exactly when the accessor returns a non-null pointer. For the second
        // case data() points at a JSON null, so the pointer itself is not null and the key is
        // expected.
        EXPECT_EQ(j.find("\"data\"") != std::string::npos, c.envelope.data() != nullptr);
        EXPECT_EQ(j.find("\"error\"") != std::string::npos, c.envelope.error_object() != nullptr);
    }
}

// Relies on ordered_json keeping insertion order: zeta stays before alpha, and b before a inside
// the nested map. The string "2.0" is quoted in YAML while the number 1 is not, so the two types
// stay apart.
TEST(EnvelopeText, PayloadKeysKeepTheirOrderInJsonAndYaml) {
    json data = json::object();
    data["zeta"] = 1;
    data["alpha"] = "2.0";
    data["mid"] = json::object({{"b", true}, {"a", nullptr}});
    Envelope e = Envelope::success("status", data).at(at(0));
    EXPECT_TRUE(e.to_json().ends_with(R"("data":{"zeta":1,"alpha":"2.0","mid":{"b":true,"a":null}}})"));
    EXPECT_TRUE(e.to_yaml().ends_with("data:\n  zeta: 1\n  alpha: '2.0'\n  mid:\n    b: true\n    a: null\n"));
}

TEST(EnvelopeText, GenericValuesComeOutWithSortedKeys) {
    // Plain nlohmann::json keeps object keys sorted, unlike the ordered type the envelope takes,
    // and sorted_value carries that order across. The inner list of pairs becomes an object, while
    // {3, "x", 1.5} becomes an array whose element order must not change.
    nlohmann::json generic = {{"zeta", 1}, {"alpha", {{"y", true}, {"b", nullptr}}}, {"list", {3, "x", 1.5}}};
    Envelope e = Envelope::success("actions", kl::output::sorted_value(generic)).at(at(0));
    EXPECT_TRUE(e.to_json().ends_with(R"("data":{"alpha":{"b":null,"y":true},"list":[3,"x",1.5],"zeta":1}})"))
        << e.to_json();
}

TEST(EnvelopeText, OnlyRequiredJsonEscapes) {
    Envelope e = Envelope::success("x", json("aspas \" barra \\ tab \t nl \n ação / é \x01")).at(at(0));
    EXPECT_TRUE(e.to_json().ends_with(R"("data":"aspas \" barra \\ tab \t nl \n ação / é \u0001"})")) << e.to_json();
}

TEST(EnvelopeText, InvalidUtf8IsAWriterError) {
    // The byte 0xFF cannot occur in UTF-8. Building the envelope must still succeed; the failure
    // belongs to the three writers, and each reports it as kl::Error.
    Envelope e = Envelope::success("x", json(std::string("bad \xff"))).at(at(0));
    EXPECT_THROW(e.to_json(), kl::Error);
    EXPECT_THROW(e.to_json_pretty(), kl::Error);
    EXPECT_THROW(e.to_yaml(), kl::Error);
}

TEST(EnvelopeBuild, TimestampIsReadAtConstruction) {
    // Without at(), the envelope takes its own time while being built, so it must lie between two
    // clock readings around the call. The bounds are inclusive because the readings may be equal.
    auto before = kl::time::now();
    Envelope e = Envelope::success("x", json::object());
    auto after = kl::time::now();
    EXPECT_LE(before, e.timestamp());
    EXPECT_LE(e.timestamp(), after);
    EXPECT_EQ(e.client().name, "kestrolane");
    EXPECT_EQ(e.client().version, std::string(kl::kVersion));
}

// The order is code, message, details, suggestion, whatever the order of the with_ calls. A
// repeated detail key keeps the last value (v2), and so does a repeated suggestion (b).
TEST(OutputErrorTest, FieldOrderOmissionsAndReplacement) {
    struct Case {
        OutputError err;
        std::string want;
    };
    const Case cases[] = {
        {OutputError::make(ErrorCode::DockerNotAvailable, "m"), R"({"code":"E1000","message":"m"})"},
        {OutputError::make(ErrorCode::InvalidInput, "m").with_suggestion("s"),
         R"({"code":"E7001","message":"m","suggestion":"s"})"},
        {OutputError::make(ErrorCode::InvalidInput, "m").with_detail("k", "v1").with_detail("k", "v2"),
         R"({"code":"E7001","message":"m","details":{"k":"v2"}})"},
        {OutputError::make(ErrorCode::InvalidInput, "m").with_suggestion("a").with_suggestion("b").with_detail("k",
                                                                                                             "v"),
         R"({"code":"E7001","message":"m","details":{"k":"v"},"suggestion":"b"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::output::output_error_value(c.err).dump(), c.want);
}

TEST(OutputErrorTest, TextAndDebuggingForms) {
    auto err = OutputError::make(ErrorCode::ContainerNotFound, "container 'web' does not exist");
    EXPECT_EQ(err.to_string(), "[E1001] container 'web' does not exist");
    // Unlike the JSON form, the debugging form shows empty fields too, as {} and None, and escapes
    // quotes inside the message.
    EXPECT_EQ(err.debug_string(),
              R"(OutputError { code: ContainerNotFound, message: "container 'web' does not exist", details: {}, suggestion: None })");
    auto full = OutputError::make(ErrorCode::Unknown, "a \"q\"").with_detail("k", "v").with_suggestion("s");
    EXPECT_EQ(full.debug_string(),
              R"(OutputError { code: Unknown, message: "a \"q\"", details: {"k": "v"}, suggestion: Some("s") })");
}

TEST(OutputErrorTest, TravelsInsideTheChainedErrorAndComesBackOut) {
    // Equality at the end covers the detail as well, which the "[E3002] busy" text in the chain
    // does not show.
    auto original = OutputError::make(ErrorCode::VolumeInUse, "busy").with_detail("volume", "db");
    try {
        // The context is added while the error passes through, so it comes first in the chain and
        // the cause last.
        kl::with_context("removing the instance", [&] { throw original.into_error(); });
        FAIL() << "expected a throw";
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.chain(), (std::vector<std::string>{"removing the instance", "[E3002] busy"}));
        // The structured error must still be found behind the added context, not just its text.
        const OutputError* found = kl::output::find_output_error(e);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, original);
    }
    // An error that never carried an OutputError gives null, so callers have to test the pointer
    // before using it.
    EXPECT_EQ(kl::output::find_output_error(kl::Error("plain")), nullptr);
}

// Guards the numbering of the codes: adding one means raising the count of 51 here and giving it
// the next free number at the end of its family.
TEST(ErrorCodes, FiftyOneUniqueCodesInFamilies) {
    const auto& all = kl::output::all_error_codes();
    ASSERT_EQ(all.size(), 51u);
    // The sets hold views, so the texts behind e_code and variant_name must outlive the loop. A
    // duplicate would leave a set smaller than 51.
    std::set<std::string_view> codes, names;
    char family = 0;
    int expected_next = 0;
    for (auto code : all) {
        std::string_view e = kl::output::e_code(code);
        // Fatal on purpose, since the indexing and the number parsing below need an E and four
        // more characters.
        ASSERT_EQ(e.size(), 5u);
        ASSERT_EQ(e[0], 'E');
        codes.insert(e);
        names.insert(kl::output::variant_name(code));
        // E9999 is the catch-all and stands outside the sequence; after E9003 it would fail the
        // check for consecutive numbers.
        if (code == ErrorCode::Unknown) continue;
        int n = std::stoi(std::string(e.substr(1)));
        // The starting value 0 matches no digit, so the first code opens a family. Going back to
        // an earlier family fails too: E1005 after a 2xxx code would have remainder 5, not 0.
        if (e[1] != family) {  // a new family starts at d000 (containers) or d001
            family = e[1];
            EXPECT_EQ(n % 1000, family == '1' ? 0 : 1) << e;
        } else {
            EXPECT_EQ(n, expected_next) << e;  // consecutive within a family
        }
        // For example, E3005 sets this to 3006, the number the next code of family 3 must have.
        expected_next = n + 1;
    }
    EXPECT_EQ(codes.size(), 51u);
    EXPECT_EQ(names.size(), 51u);
    EXPECT_EQ(kl::output::e_code(ErrorCode::Unknown), "E9999");
    EXPECT_EQ(kl::output::e_code(ErrorCode::DockerNotAvailable), "E1000");
    EXPECT_EQ(kl::output::e_code(ErrorCode::ImageNotFound), "E1010");
    EXPECT_EQ(kl::output::e_code(ErrorCode::PermissionDenied), "E3006");
    EXPECT_EQ(kl::output::e_code(ErrorCode::SchemaVersionMismatch), "E4007");
    EXPECT_EQ(kl::output::e_code(ErrorCode::UnexpectedState), "E9003");
    EXPECT_EQ(kl::output::variant_name(ErrorCode::DnsResolutionFailed), "DnsResolutionFailed");
}

}  // namespace
