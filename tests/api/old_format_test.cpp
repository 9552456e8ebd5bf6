/*
 * Checks how a template in the old JSON layout becomes the current template type: which defaults
 * fill the gaps, which malformed parts are dropped and which source wins when several could apply.
 * The tests convert a JSON literal directly, with no server or client involved. Below the root the
 * conversion is lenient, so a bad value costs a field or a list entry but not the whole template.
 * A root that is not an object is the one error expected here.
 */
#include "api/old_format.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_test_util.hpp"

namespace {

using kl::api::ApiPort;
using kl::api::JsonValue;
using kl::test::error_of;
using testing::HasSubstr;

// The text must be valid JSON, because a parse error would surface in place of the conversion
// result a test is after.
kl::api::ApiTemplate convert(const std::string& json) {
    return kl::api::convert_old_format_template(JsonValue::parse(json));
}

TEST(OldFormat, EmptyObjectAndNonObjects) {
    auto t = convert("{}");
    EXPECT_EQ(t.version, "1.0");
    EXPECT_EQ(t.kind, "Asset");
    EXPECT_EQ(t.metadata.name, "");
    EXPECT_EQ(t.metadata.slug, "");
    EXPECT_EQ(t.image.ref, "");
    EXPECT_EQ(t.restart_policy, "unless-stopped");
    EXPECT_FALSE(t.healthcheck);
    EXPECT_FALSE(t.network);
    EXPECT_FALSE(t.identity);
    EXPECT_TRUE(t.ports.empty() && t.volumes.empty() && t.rules.empty() && t.labels.empty());
    // Each of these is valid JSON, so the error comes from the converter and not from the parser.
    for (const char* bad : {"[]", "\"x\"", "null", "3"})
        EXPECT_EQ(error_of([&] { convert(bad); }), "Template JSON is not an object") << bad;
}

TEST(OldFormat, NamesVersionAndTaxonomy) {
    // Without template.name the species is used with its first character in upper case. The
    // mapping is the full Unicode one and may lengthen the text: "ßeta" becomes "SSeta". An
    // explicit name is taken unchanged.
    const std::pair<std::string, std::string> names[] = {
        {R"({"taxonomy":{"species":"postgres"}})", "Postgres"},
        {R"({"taxonomy":{"species":"élan"}})", "Élan"},
        {R"({"taxonomy":{"species":"ßeta"}})", "SSeta"},
        {R"({"taxonomy":{"species":"ﬁx"}})", "FIx"},
        {R"({"taxonomy":{"species":"pg"},"template":{"name":"My PG"}})", "My PG"},
    };
    for (const auto& [json, name] : names) EXPECT_EQ(convert(json).metadata.name, name) << json;

    auto t = convert(R"({"taxonomy":{"species":"pg","family":"databases","kingdom":"asset"},
                        "template":{"version":3},"defaults":{"image":"postgres:16"}})");
    // The version 3 is a number and not a string, so it is ignored and the default applies. An
    // empty string is still a string and is kept, as the last check shows.
    EXPECT_EQ(t.version, "1.0");
    EXPECT_EQ(t.metadata.type, "asset");
    EXPECT_EQ(t.metadata.category, "databases");
    EXPECT_EQ(t.image.ref, "postgres:16");
    EXPECT_EQ(convert(R"({"template":{"version":""}})").version, "");
}

// The list is pasted into the document as it is, so it must be the text of a complete JSON array.
std::vector<ApiPort> ports(const std::string& list) {
    return convert(R"({"defaults":{"ports":)" + list + "}}").ports;
}

TEST(OldFormat, PortStrings) {
    struct Case {
        std::string spec;
        std::optional<std::uint16_t> internal;  // nullopt: skipped
        std::optional<std::uint16_t> external;
        std::string protocol;
    };
    // A spec reads external:internal with an optional /protocol, so "8080:53/UDP" gives external
    // 8080, internal 53 and "udp". A bad internal port drops the entry, and 0 and 70000 both count
    // as bad. A bad external port only leaves that field empty. No colon or two colons also means
    // the entry is skipped.
    const Case cases[] = {
        {"8080:80", 80, 8080, "tcp"},
        {"8080:53/udp", 53, 8080, "udp"},
        {"8080:53/UDP", 53, 8080, "udp"},
        {"8080:80/tcp", 80, 8080, "tcp"},
        {"+8080:+80", 80, 8080, "tcp"},
        {"x:80", 80, std::nullopt, "tcp"},
        {"80", std::nullopt, std::nullopt, ""},
        {"127.0.0.1:8080:80", std::nullopt, std::nullopt, ""},
        {"8080:x", std::nullopt, std::nullopt, ""},
        {"8080:70000", std::nullopt, std::nullopt, ""},
        {"8080:0", std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto got = ports("[\"" + c.spec + "\"]");
        if (!c.internal) {
            EXPECT_TRUE(got.empty()) << c.spec;
            // A skipped spec has no entry to look at, so the got[0] checks must not be reached.
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.spec;
        EXPECT_EQ(got[0].internal, *c.internal) << c.spec;
        EXPECT_EQ(got[0].external, c.external) << c.spec;
        EXPECT_EQ(got[0].protocol, c.protocol) << c.spec;
    }
}

TEST(OldFormat, PortObjectsOutsideTheRangeAreSkippedWithAWarning) {
    // The warning is logged during the conversion, so the capture has to be in place first.
    kl::test::ClientLogCapture log;
    // Two of the seven entries survive. In an object an external port out of range drops the whole
    // entry, unlike the string "x:80", which keeps its internal port. 80.5 is not an integer, and
    // true is neither a string nor an object.
    auto got = ports(R"([{"internal":70000},{"internal":-1},{"internal":80.5},{"internal":443,"external":70000},
                        {"internal":5432,"external":15432,"protocol":"tcp"},{"internal":53,"protocol":5},true])");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].internal, 5432);
    EXPECT_EQ(got[0].external, 15432);
    EXPECT_EQ(got[0].protocol, "tcp");
    EXPECT_EQ(got[1].internal, 53);
    EXPECT_FALSE(got[1].external);
    // A protocol of the wrong type is left empty, while a port string without one gets "tcp".
    EXPECT_FALSE(got[1].protocol);
    EXPECT_THAT(log.text(), HasSubstr("warning kestrolane::api::client Skipping port {\"internal\":70000}"));
}

TEST(OldFormat, Volumes) {
    // The name comes from "host" when that key is present. A host that is not a string gives
    // "unnamed" and does not fall back to "name". An empty object is still a volume, but the bare
    // 7 is dropped, so five entries give four.
    auto v = convert(R"({"defaults":{"volumes":[{"host":"h","name":"n","container":"/c","persistent":true},
                        {"host":5,"name":"n"},{},{"name":"n","path":"/p","backup":"yes"},7]}})").volumes;
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].name, "h");
    EXPECT_EQ(v[0].path, "/c");
    EXPECT_TRUE(v[0].persistent);
    EXPECT_EQ(v[1].name, "unnamed");
    EXPECT_EQ(v[2].name, "unnamed");
    EXPECT_EQ(v[2].path, "");
    EXPECT_EQ(v[3].path, "/p");
    // The text "yes" is not a boolean, so backup stays false.
    EXPECT_FALSE(v[3].backup);
}

TEST(OldFormat, HealthCheck) {
    // An empty object still gives a health check with nothing set, whereas a template without the
    // key has none at all.
    auto empty = convert(R"({"defaults":{"healthcheck":{}}})").healthcheck;
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->test.empty());
    EXPECT_FALSE(empty->interval);
    EXPECT_FALSE(empty->retries);

    // Values of the wrong type are dropped one by one: the 1 inside the test list, the numeric
    // timeout and the negative stable_seconds. The fields around them are still read.
    auto hc = convert(R"({"defaults":{"healthcheck":{"test":["CMD",1,"true"],"interval":"5s","timeout":3,
                         "retries":3,"port":8080,"tcp":70000,"stable_seconds":-2}}})").healthcheck;
    EXPECT_EQ(hc->test, (std::vector<std::string>{"CMD", "true"}));
    EXPECT_EQ(hc->interval, "5s");
    EXPECT_FALSE(hc->timeout);
    EXPECT_EQ(hc->retries, 3u);
    EXPECT_EQ(hc->port, 8080);
    EXPECT_FALSE(hc->tcp);  // out of range: dropped, never wrapped
    EXPECT_FALSE(hc->stable_seconds);
}

TEST(OldFormat, NetworkComesFromExactlyOneSource) {
    struct Case {
        std::string json;
        std::optional<std::string> network;
    };
    // Once "docker" is present, network_provisioning is not consulted, even if docker names no
    // network. Likewise a network_name of the wrong type ends the search and primary.name is not
    // tried. The first entry of networks is used, and the placeholder "{{ network }}" resolves to
    // the species, "pg".
    const Case cases[] = {
        {R"({"docker":{"labels":{}},"network_provisioning":{"network_name":"np"}})", std::nullopt},
        {R"({"network_provisioning":{"network_name":"np"}})", "np"},
        {R"({"network_provisioning":{"primary":{"name":"pn"}}})", "pn"},
        {R"({"network_provisioning":{"network_name":5,"primary":{"name":"pn"}}})", std::nullopt},
        {R"({"network_provisioning":{}})", std::nullopt},
        {R"({"docker":{"networks":["net1","net2"]}})", "net1"},
        {R"({"docker":{"networks":["{{ network }}"]}})", "pg"},
        {R"({"docker":{"networks":[]}})", std::nullopt},
        {R"({"docker":{"networks":[3]}})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto root = JsonValue::parse(c.json);
        // The species is added to every row because it supplies the alias checked below as well as
        // the placeholder's value.
        root["taxonomy"] = {{"species", "pg"}};
        auto net = kl::api::convert_old_format_template(root).network;
        if (!c.network) {
            EXPECT_FALSE(net) << c.json;
            continue;
        }
        ASSERT_TRUE(net) << c.json;
        EXPECT_EQ(net->name, *c.network);
        EXPECT_EQ(net->aliases, std::vector<std::string>{"pg"});
        EXPECT_EQ(net->driver, "bridge");
        EXPECT_TRUE(net->join.empty());
        EXPECT_FALSE(net->create_network);
    }
}

TEST(OldFormat, LabelsListsAndLenientSections) {
    // The numeric label is dropped while the other stays. An empty restart_policy is kept, since
    // the default is for a missing one. Where a list is expected, text or an object gives an empty
    // list, and a key file without container_path is left out. Rules keep entries of any type
    // shown here, both the number and the object.
    auto t = convert(R"({"docker":{"labels":{"a":"1","b":2},"restart_policy":""},
                        "inputs":{"required":"not a list"},"key_files":[{"name":"k"}],
                        "profiles":["dev","prod"],"rules":[1,{"x":2}],"pre_deploy":{},"actions":["a"]})");
    EXPECT_EQ(t.labels.size(), 1u);
    EXPECT_EQ(t.labels.at("a"), "1");
    EXPECT_EQ(t.restart_policy, "");
    EXPECT_TRUE(t.inputs.required.empty());
    EXPECT_TRUE(t.key_files.empty());
    EXPECT_EQ(t.profiles.size(), 2u);
    EXPECT_EQ(t.rules.size(), 2u);
    EXPECT_TRUE(t.pre_deploy.empty());
    EXPECT_EQ(t.actions.size(), 1u);

    auto good = convert(R"({"inputs":{"required":[{"name":"pw","generate":true}]},
                           "key_files":[{"name":"k","container_path":"/k"}]})");
    // generate given as plain true still yields a full spec, with a length of 16.
    EXPECT_EQ(good.inputs.required.at(0).generate.spec->length, 16u);
    EXPECT_EQ(good.key_files.at(0).container_path, "/k");
}

}  // namespace
