/*
 * Reads manifest texts into LocalManifest values, writes them back and compares both sides. Most
 * inputs start from one minimal fixture, in which minimal_with() swaps a single piece of text, so
 * a case differs from a valid document in one known place. Accepted documents go through
 * from_yaml(), to_yaml() and from_yaml() again and must come out equal; rejected ones are judged
 * by a part of their error text. Written output is compared as a parsed tree, so layout and
 * quoting style may change while values and their kinds may not.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/error.hpp"
#include "core/files.hpp"
#include "manifest_test_support.hpp"
#include "manifest/local_manifest.hpp"
#include "records/record.hpp"

namespace fs = std::filesystem;
using namespace kl::manifest;
using kl::records::YamlValue;

namespace {

using kl::test::fixture;

// The parsed value is thrown away, since only the error text matters. When nothing is thrown the
// result is "<no error>", which ReaderErrors checks for by name.
std::string manifest_read_error(const std::string& text) {
    return kl::test::error_of([&] { LocalManifest::from_yaml(text); });
}

// The minimal fixture with one line replaced.
std::string minimal_with(const std::string& from, const std::string& to) {
    std::string text = fixture("manifest_minimal.yaml");
    auto at = text.find(from);
    // A needle that is no longer in the fixture is reported with its text; replace() then throws
    // std::out_of_range for npos, so a case never runs on an unchanged document. Only the first
    // occurrence is replaced, so needles carry enough context to hit the right line.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

}  // namespace

TEST(LocalManifestDocument, FullDocumentRoundTripsToTheSameValues) {
    std::string text = fixture("manifest_full.yaml");
    LocalManifest m = LocalManifest::from_yaml(text);
    EXPECT_EQ(m.instance.id, "mysql_abc123");
    EXPECT_EQ(m.template_.version, "8.0");
    EXPECT_EQ(m.connection.port, 3306);
    ASSERT_TRUE(m.container.healthcheck);
    // A negative duration has to survive, so the field cannot be read as unsigned or clamped to
    // zero.
    EXPECT_EQ(m.container.healthcheck->start_period_ns, -1);
    EXPECT_EQ(m.volumes.at(1).volume_type, VolumeType::bind);
    EXPECT_FALSE(m.volumes.at(1).size_bytes);
    EXPECT_TRUE(m.adopted);
    EXPECT_EQ(m.container_created_at, "2024-05-01T10:00:05+00:00");
    // Quoting decides the kind: '3306' in quotes stays a string, and the bare 3306 next to it is a
    // number. Losing that would change the input on the next write.
    EXPECT_EQ(m.inputs.at("QUOTED_PORT"), YamlValue("3306"));
    EXPECT_EQ(m.inputs.at("PORT"), YamlValue(3306));
    EXPECT_TRUE(m.inputs.at("NOTHING").is_null());
    EXPECT_TRUE(m.inputs.at("TUNING").is_mapping());

    std::string written = m.to_yaml();
    // Two separate checks: the parsed trees show that no key of the source was lost or added, and
    // the typed comparison shows that the reader understands what the writer produced.
    EXPECT_EQ(kl::records::parse_yaml(written), kl::records::parse_yaml(text)) << written;
    EXPECT_EQ(LocalManifest::from_yaml(written), m);
}

TEST(LocalManifestDocument, DefaultsFillInAndUnknownKeysAreDropped) {
    LocalManifest m = LocalManifest::from_yaml(fixture("manifest_minimal.yaml"));
    EXPECT_EQ(m.schema_version, "1.0");
    EXPECT_EQ(m.template_.version, "1.0");
    EXPECT_TRUE(m.inputs.empty());
    EXPECT_EQ(m.container.name, "");
    EXPECT_FALSE(m.container.healthcheck);
    EXPECT_EQ(m.volumes.at(0).container_path, "/data");
    // The health is the text "null", not an absent value.
    EXPECT_EQ(m.state.health, "null");
    // Compared with a second fixture rather than the source, because filled-in defaults add keys
    // and unknown keys disappear.
    std::string written = m.to_yaml();
    EXPECT_EQ(kl::records::parse_yaml(written), kl::records::parse_yaml(fixture("manifest_minimal_written.yaml")))
        << written;
}

TEST(LocalManifestDocument, ReaderErrors) {
    struct Case {
        std::string text;
        // Only a part of the message, searched for anywhere in it, so positions and surrounding
        // context may vary.
        std::string expected;
    };
    // Some needles are wider than the change they make. "port: 6379\n  network" reaches the
    // connection's port and not host_port. "container: ~\nunused:\n" leaves the container null and
    // hands its old children to an unknown key, so the document stays valid YAML. Adding
    // container_path beside mount_path is a duplicate because both spell the same field, and 70000
    // is past 65535, the highest port.
    const std::vector<Case> cases = {
        {"", "missing field `instance`"},
        {"instance:\n  id: a\n  name: b\n  created_at: c\n  updated_at: d\n", "missing field `template`"},
        {minimal_with("inputs:\n", ""), "missing field `inputs`"},
        {minimal_with("  mount_path: /data\n", "  mount_path: /data\n  container_path: /data\n"),
         "duplicate field `container_path`"},
        {minimal_with("host_port: 16379", "host_port: 70000"), "invalid value"},
        {minimal_with("port: 6379\n  network", "port: '6379'\n  network"), "invalid type"},
        {minimal_with("  docker_volume: cache-data\n", "  docker_volume: cache-data\n  volume_type: Bind\n"),
         "unknown variant `Bind`, expected one of `named`, `bind`, `tmpfs`"},
        {minimal_with("container:\n", "container: ~\nunused:\n"), "struct ManifestContainer"},
        {minimal_with("  networks: []\n", "  networks: ~\n"), "invalid type"},
        {fixture("manifest_minimal.yaml") + "---\n" + fixture("manifest_minimal.yaml"),
         "deserializing from YAML containing more than one document is not supported"},
        {minimal_with("inputs:\n", "inputs:\n  deep: " + std::string(130, '[') + std::string(130, ']') + "\n"),
         "recursion limit exceeded"},
        {minimal_with("  image: redis:7\n", "  image: redis:7\n  name: again\n"), "duplicate field `name`"},
        {"instance: [\n", ""},
    };
    for (const auto& c : cases) {
        std::string err = manifest_read_error(c.text);
        // Checked apart from the message, so a document that was wrongly accepted is shown as such
        // and not as a wording mismatch.
        EXPECT_NE(err, "<no error>") << "accepted:\n" << c.text;
        EXPECT_NE(err.find(c.expected), std::string::npos) << c.text << "\n got: " << err;
    }
}

TEST(LocalManifestDocument, ValuesKeepTheirKindsThroughAWrite) {
    struct Case {
        std::string from, to;
        // Runs twice, on the first reading and on the reading of the rewritten text, so it must
        // hold for both.
        std::function<void(const LocalManifest&)> check;
    };
    const std::vector<Case> cases = {
        {"state:\n", "adopted: True\nstate:\n", [](const LocalManifest& m) { EXPECT_TRUE(m.adopted); }},
        {"  healthcheck:\n", "  healthcheck:\n    test: [CMD, true]\n",
         [](const LocalManifest& m) {
             ASSERT_TRUE(m.container.healthcheck);
             // The bare true in [CMD, true] is a YAML boolean, yet a command is a list of strings,
             // so it is taken as the text "true".
             EXPECT_EQ(m.container.healthcheck->test, (std::vector<std::string>{"CMD", "true"}));
             EXPECT_FALSE(m.container.healthcheck->interval_ns);
         }},
        {"  docker_volume: cache-data\n", "  docker_volume: cache-data\n  volume_type: tmpfs\n",
         [](const LocalManifest& m) { EXPECT_EQ(m.volumes.at(0).volume_type, VolumeType::tmpfs); }},
        {"  docker_volume: cache-data\n", "  docker_volume: cache-data\n  volume_type: !bind\n",
         [](const LocalManifest& m) { EXPECT_EQ(m.volumes.at(0).volume_type, VolumeType::bind); }},
        {"inputs:\n", "inputs:\n  A: '8080'\n  B: 8080\n  C: [1, x]\n  D: {k: v}\n  E: null\n  F: 'true'\n  G: |\n    two\n    lines\n",
         [](const LocalManifest& m) {
             EXPECT_EQ(m.inputs.at("A"), YamlValue("8080"));
             EXPECT_EQ(m.inputs.at("B"), YamlValue(8080));
             EXPECT_TRUE(m.inputs.at("C").is_sequence());
             EXPECT_TRUE(m.inputs.at("D").is_mapping());
             EXPECT_TRUE(m.inputs.at("E").is_null());
             EXPECT_EQ(m.inputs.at("F"), YamlValue("true"));
             // A block scalar opened with | keeps its inner line break and one final newline.
             EXPECT_EQ(m.inputs.at("G"), YamlValue("two\nlines\n"));
         }},
        {"  networks: []\n", "  networks: [app-net]\n",
         [](const LocalManifest& m) { EXPECT_EQ(m.container.networks, std::vector<std::string>{"app-net"}); }},
    };
    for (const auto& c : cases) {
        std::string text = minimal_with(c.from, c.to);
        LocalManifest m;
        try {
            m = LocalManifest::from_yaml(text);
        } catch (const kl::Error& e) {
            // A rejected case is recorded and skipped, so the remaining cases still run.
            ADD_FAILURE() << text << "\n rejected: " << e.message();
            continue;
        }
        c.check(m);
        std::string written = m.to_yaml();
        LocalManifest again = LocalManifest::from_yaml(written);
        // Covers the fields that the case's own check does not look at.
        EXPECT_EQ(again, m) << written;
        c.check(again);
    }
}

TEST(LocalManifestDocument, AbsentHealthcheckPartsAreNotWritten) {
    LocalManifest m = LocalManifest::from_yaml(minimal_with("  healthcheck:\n", "  healthcheck:\n    test: [CMD-SHELL, 'true']\n"));
    std::string written = m.to_yaml();
    EXPECT_NE(written.find("healthcheck:"), std::string::npos) << written;
    // An absent part must leave no key at all; writing it as null would show up here too.
    for (const char* key : {"interval_ns", "timeout_ns", "start_period_ns", "retries"})
        EXPECT_EQ(written.find(key), std::string::npos) << key << "\n" << written;
    m.container.healthcheck.reset();
    EXPECT_EQ(m.to_yaml().find("healthcheck"), std::string::npos);
}
