// What the Engine API back-end reads from replies, without an engine: the
// container listing, the inspect that resolves a reference, and the replies
// to a volume creation and to waiting for a container.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "docker/api.hpp"
#include "docker/api_detail.hpp"
#include "docker/cli.hpp"
#include "docker/common.hpp"
#include "docker/identity.hpp"
#include "support/support.hpp"

namespace kl::docker {
namespace {

using kl::test::error_of;

TEST(EngineReadings, ContainerListing) {
    const std::string body =
        R"([{"Id":"8dfafdbc3a40","Names":["/kl-app-1","/other"],"State":"running",)"
        R"("Labels":{"kl_managed":"true","n":1}},)"
        R"({"Id":"","Names":["/orphan"],"State":"exited"},)"
        R"(7,)"
        R"({"Id":"9cd87b1a2f3e","Names":["//two-slashes"],"Labels":null,"State":3},)"
        R"({"Id":42,"Names":"/not-a-list"}])";
    const std::vector<ContainerRow> rows = {
        {"8dfafdbc3a40", "kl-app-1", "running", {{"kl_managed", "true"}}},
        {"", "orphan", "exited", {}},
        {"9cd87b1a2f3e", "two-slashes", "", {}},
        {"", "", "", {}},
    };
    EXPECT_EQ(api::detail::container_rows(body), rows);

    // Resolution acts only on rows that carry an id.
    const auto listed = api::parse_labelled_listing(body);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, "8dfafdbc3a40");
    EXPECT_EQ(listed[0].name, "kl-app-1");
    EXPECT_EQ(listed[0].labels, (std::map<std::string, std::string>{{"kl_managed", "true"}}));
    EXPECT_EQ(listed[1].id, "9cd87b1a2f3e");
    EXPECT_TRUE(api::parse_labelled_listing("[]").empty());

    for (const char* bad : {R"({"message":"page not found"})", "not json", ""})
        EXPECT_NE(error_of([&] { api::parse_labelled_listing(bad); }).find("Failed to deserialize JSON"),
                  std::string::npos)
            << bad;
}

// A listing's labels read as the command line reads `docker ps`: the same
// engine answer gives one map on both back-ends.
TEST(EngineReadings, ListingLabelsReadAsTheCommandLineReadsThem) {
    const std::string labels =
        R"({"qvr.labels/uid":" app-1 ","qvr.labels/spec":" ","net":"one,two","k":"v=w"," spaced ":"x","n":1,)"
        "\"\u3000wide\u00a0\":\"\u2003y\u00a0\"}";
    const std::string body = R"([{"Id":"8dfafdbc3a40","Names":["/web"],"State":"running","Labels":)" + labels + "}]";
    const std::map<std::string, std::string> want = {
        {"qvr.labels/uid", "app-1"}, {"qvr.labels/spec", ""}, {"net", "one"}, {"k", "v=w"}, {"spaced", "x"},
        {"wide", "y"}};
    const auto rows = api::detail::container_rows(body, api::detail::RowLabels::as_listed);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].labels, want);
    // The text docker ps prints for them reads the same on the command line.
    const std::string text = api::detail::listed_label_text(nlohmann::json::parse(body)[0]);
    EXPECT_EQ(parse_label_list(text), want);
    // An inspect-like listing keeps them exactly.
    EXPECT_EQ(api::detail::container_rows(body)[0].labels.at("qvr.labels/uid"), " app-1 ");
}

// Each row's labels on its own: the text `docker ps` prints (in key order,
// each key once with its later value, a label that is no text left out),
// the labels as that text reads, and the labels exactly as given.
TEST(EngineReadings, EachRowsLabelsReadOnTheirOwn) {
    using Labels = std::map<std::string, std::string>;
    struct Case {
        std::string labels;  // the row's Labels member
        std::string text;
        Labels listed;
        Labels exact;
    } cases[] = {
        {R"({"kl_uid":"u1","kl_managed":"true"})", "kl_managed=true,kl_uid=u1",
         {{"kl_managed", "true"}, {"kl_uid", "u1"}}, {{"kl_managed", "true"}, {"kl_uid", "u1"}}},
        {R"({})", "", {}, {}},
        {R"(null)", "", {}, {}},
        {R"({"k":"1","b":"x","k":"2"})", "b=x,k=2", {{"b", "x"}, {"k", "2"}}, {{"b", "x"}, {"k", "2"}}},
        {R"({"k":"1","k":null,"j":7})", "", {}, {}},
        {R"({"k":7,"k":"back"})", "k=back", {{"k", "back"}}, {{"k", "back"}}},
        {R"({"a":"","":"v"})", "=v,a=", {{"", "v"}, {"a", ""}}, {{"", "v"}, {"a", ""}}},
        {R"({"path":"/a=b","x":"1"})", "path=/a=b,x=1", {{"path", "/a=b"}, {"x", "1"}}, {{"path", "/a=b"}, {"x", "1"}}},
        {R"({"net":"one,two"})", "net=one,two", {{"net", "one"}}, {{"net", "one,two"}}},
        {R"({"a=b":"c"})", "a=b=c", {{"a", "b=c"}}, {{"a=b", "c"}}},
        {R"({"k":"v ","\tj":"w"})", "\tj=w,k=v ", {{"j", "w"}, {"k", "v"}}, {{"\tj", "w"}, {"k", "v "}}},
        {"{\"k\":\"v\u00a0\",\"caf\u00e9\":\"cr\u00e8me\"}", "caf\u00e9=cr\u00e8me,k=v\u00a0",
         {{"caf\u00e9", "cr\u00e8me"}, {"k", "v"}}, {{"caf\u00e9", "cr\u00e8me"}, {"k", "v\u00a0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.labels);
        // The row alone, then after a row whose labels it must not keep.
        const std::string row = R"({"Id":"8dfafdbc3a40","Names":["/web"],"State":"running","Labels":)" + c.labels + "}";
        const std::string body = "[" + row + R"(,{"Id":"9cd87b1a2f3e","Labels":{"z":"1","k":"0"}},)" + row + "]";
        const auto listed = api::detail::container_rows(body, api::detail::RowLabels::as_listed);
        ASSERT_EQ(listed.size(), 3u);
        EXPECT_EQ(listed[1].labels, (Labels{{"k", "0"}, {"z", "1"}}));
        for (const std::size_t i : {0u, 2u}) {
            EXPECT_EQ(listed[i].label_text, c.text);
            EXPECT_EQ(listed[i].labels, c.listed);
        }
        const auto exact = api::detail::container_rows(body);
        ASSERT_EQ(exact.size(), 3u);
        EXPECT_EQ(exact[0].labels, c.exact);
        EXPECT_EQ(exact[2].labels, c.exact);
    }
}

TEST(EngineReadings, VolumeSizesOfTheDiskUsageReport) {
    for (const auto& [bytes, text] : std::vector<std::pair<std::int64_t, std::string>>{
             {0, "0B"}, {999, "999B"}, {1000, "1kB"}, {12345, "12.35kB"}, {4096, "4.096kB"},
             {1500000, "1.5MB"}, {999999999, "1000MB"}, {123456789012, "123.5GB"}})
        EXPECT_EQ(api::detail::human_size(bytes), text) << bytes;

    const std::string report =
        R"({"Images":[],"Volumes":[{"Name":"data","UsageData":{"RefCount":1,"Size":12345}},)"
        R"({"Name":"data-2","UsageData":{"Size":-1}},{"Name":"empty","UsageData":{"Size":0}},)"
        R"({"Name":"unmeasured"},{"Name":7,"UsageData":{"Size":5}},{"Name":"odd","UsageData":{"Size":"5"}}]})";
    const std::map<std::string, std::string> want = {{"data", "12.35kB"}, {"empty", "0B"}};
    EXPECT_EQ(api::detail::volume_sizes_in_reply(report), want);
    EXPECT_TRUE(api::detail::volume_sizes_in_reply(R"({"Volumes":null})").empty());
    EXPECT_NE(error_of([] { api::detail::volume_sizes_in_reply("not json"); }).find("Failed to deserialize JSON"),
              std::string::npos);

    // The command line's report of the same volumes.
    EXPECT_EQ(cli::parse_volume_sizes("data\t12.35kB\ndata-2\tN/A\nempty\t0B\r\nno tab here\n\n"), want);
}

TEST(EngineReadings, InspectResolvesOnlyTheExactContainer) {
    const std::string id = "cafe0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";
    const std::string doc = R"({"Id":")" + id + R"(","Name":"/web","State":{"Status":"running"}})";
    const std::string gone = "beef0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";
    struct Case {
        std::string reference;
        long status;
        std::string body;
        Presence presence;
        std::string failure;  // for an unknown answer
    } cases[] = {
        {"web", 200, doc, Presence::present, ""},
        {id, 200, doc, Presence::present, ""},
        // Docker answered for an id prefix: another container.
        {"cafe", 200, doc, Presence::absent, ""},
        // Docker answered a full id by a name: the container named so is
        // another one, that id's is gone.
        {gone, 200, R"({"Id":")" + id + R"(","Name":"/)" + gone + R"(","State":{"Status":"running"}})",
         Presence::absent, ""},
        {"we", 200, doc, Presence::absent, ""},
        {"web", 404, R"({"message":"No such container: web"})", Presence::absent, ""},
        {"db", 500, R"({"message":"Multiple IDs found with provided prefix: db"})", Presence::absent, ""},
        {"web", 500, R"({"message":"engine busy"})", Presence::unknown, "Error response from daemon: engine busy"},
        {"web", 200, R"({"Name":"/web"})", Presence::unknown, R"(inspect ilegível: {"Name":"/web"})"},
        {"web", 200, R"({"Id":7,"Name":"/web"})", Presence::unknown, R"(inspect ilegível: {"Id":7,"Name":"/web"})"},
        {"web", 200, "  truncated{ \n", Presence::unknown, "inspect ilegível: truncated{"},
    };
    for (const auto& c : cases) {
        api::Reply reply;
        reply.status = c.status;
        reply.body = c.body;
        const auto resolved = api::resolution_from_inspect(c.reference, reply);
        EXPECT_EQ(resolved.presence, c.presence) << c.reference << " " << c.body;
        EXPECT_EQ(resolved.id, c.presence == Presence::present ? id : "") << c.reference << " " << c.body;
        EXPECT_EQ(resolved.failure, c.failure) << c.reference << " " << c.body;
    }
}

TEST(EngineReadings, VolumeCreateReply) {
    struct Case {
        long status;
        std::string body;
        std::optional<std::string> refusal;
    } cases[] = {
        {201, R"({"Name":"app-data","Driver":"local","Scope":"local"})", std::nullopt},
        {200, "", std::nullopt},
        // As `docker volume create` prints a refusal.
        {500, R"({"message":"create app data: \"app data\" includes invalid characters"})",
         R"(Error response from daemon: create app data: "app data" includes invalid characters)"},
        {409, "volume in use", "Error response from daemon: volume in use"},
        {304, "", "Error response from daemon:"},
    };
    for (const auto& c : cases) {
        api::Reply reply;
        reply.status = c.status;
        reply.body = c.body;
        EXPECT_EQ(api::detail::volume_create_refusal(reply), c.refusal) << c.status << " " << c.body;
    }
}

TEST(EngineReadings, WaitReplyExitCode) {
    struct Case {
        std::string body;
        int code;
    } cases[] = {
        {R"({"Error":null,"StatusCode":0})", 0},
        {R"({"Error":{"Message":""},"StatusCode":137})", 137},
        {R"({"StatusCode":-1})", -1},
        {R"({"StatusCode":2147483647})", 2147483647},
        // A code that is no int, or none at all, is not a code.
        {R"({"StatusCode":4294967297})", -1},
        {R"({"StatusCode":-4294967295})", -1},
        {R"({"StatusCode":18446744073709551615})", -1},
        {R"({"StatusCode":1.0})", -1},
        {R"({"StatusCode":"0"})", -1},
        {R"({})", -1},
        {R"([0])", -1},
    };
    for (const auto& c : cases) {
        api::Reply reply;
        reply.status = 200;
        reply.body = c.body;
        EXPECT_EQ(api::detail::wait_exit_code(reply), c.code) << c.body;
    }
    api::Reply refused;
    refused.status = 404;
    refused.body = R"({"message":"No such container: 4f1c"})";
    EXPECT_EQ(error_of([&] { api::detail::wait_exit_code(refused); }),
              "Error response from daemon: No such container: 4f1c");
    api::Reply garbled;
    garbled.status = 200;
    garbled.body = "page not found";
    EXPECT_NE(error_of([&] { api::detail::wait_exit_code(garbled); }).find("Failed to deserialize JSON"),
              std::string::npos);
}

}  // namespace
}  // namespace kl::docker
