// Managed-file headers and the snapshot of a dynamic directory: merge by
// name across files, load-time fields, and failures that name their file.

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "edgewarden-core/snapshot.hpp"
#include "support/support.hpp"

namespace kl::edgewarden {
namespace {

using kl::test::TempDir;
using kl::test::write_text;

// Each text goes through parse_managed_header, and the whole optional is compared. A header needs
// four keys, and the comment block ends at the first blank or YAML line, so a key found below that
// does not count. The first line is held to a stricter form than the rest: "#managed-by" fails,
// while "## instance-id:a1" further down is accepted.
TEST(ManagedHeader, RecognisesOnlyTheWholeHeaderAtTheTop) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<ManagedHeader> header;
    };
    // The members are filled by position: managed-by, instance-id, change-id, schema. The texts
    // expected to equal this value may list those keys in another order.
    const ManagedHeader full{"kestrolane", "a1", "c7", "2"};
    const Case cases[] = {
        {"plain", "# managed-by: kestrolane\n# instance-id: a1\n# change-id: c7\n# schema: 2\nhttp: {}\n", full},
        {"any order, crlf", "# managed-by: kestrolane\r\n# schema: 2\r\n# change-id: c7\r\n# instance-id: a1\r\n", full},
        {"extra hashes and blanks", "# managed-by:  kestrolane \n## instance-id:a1\n#   schema:   2   \n  # change-id: c7\n",
         full},
        {"other comments ignored, later key wins",
         "# managed-by: kestrolane\n# note\n# schema: 1\n# instance-id: a1\n# change-id: c7\n# schema: 2\n", full},
        {"empty instance id", "# managed-by: m\n# instance-id:\n# change-id: c\n# schema: s\n",
         ManagedHeader{"m", "", "c", "s"}},
        {"schema missing", "# managed-by: m\n# instance-id: i\n# change-id: c\nhttp: {}\n", std::nullopt},
        {"blank line ends the header", "# managed-by: m\n# instance-id: i\n# change-id: c\n\n# schema: s\n",
         std::nullopt},
        {"yaml line ends the header", "# managed-by: m\n# instance-id: i\nhttp: {}\n# change-id: c\n# schema: s\n",
         std::nullopt},
        {"no blank after hash", "#managed-by: m\n# instance-id: i\n# change-id: c\n# schema: s\n", std::nullopt},
        {"blank before hash", " # managed-by: m\n# instance-id: i\n# change-id: c\n# schema: s\n", std::nullopt},
        {"capitalised key", "# managed-by: m\n# instance-id: i\n# change-id: c\n# Schema: s\n", std::nullopt},
        {"blank before colon", "# managed-by: m\n# instance-id : i\n# change-id: c\n# schema: s\n", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_managed_header(c.text), c.header) << c.name;
}

// Builds the scan by hand, so a test can list names that do not exist, or list one twice. The
// order of names is the order handed to load_snapshot, and the digest is a marker string, not a
// hash of the text.
DynamicDirScan scan_of(const TempDir& dir, const std::vector<std::string>& names) {
    DynamicDirScan scan{Origin::file(dir.path()), {}};
    for (const std::string& n : names) scan.files.push_back({dir / n, Origin::file(dir / n), "digest-" + n});
    return scan;
}

TEST(Snapshot, MergesFilesByNameInLoadOrder) {
    TempDir dir;
    write_text(dir / "a.yml",
               "# managed-by: kestrolane\n# instance-id: a1\n# change-id: c7\n# schema: 2\n"
               "http:\n  routers:\n    web: {rule: Host(`old`), service: s1}\n    api: {rule: Host(`api`), service: s1}\n"
               "  services:\n    s1: {loadBalancer: {servers: []}}\n"
               "  middlewares:\n    auth: {basicAuth: {}}\n"
               "tcp:\n  routers:\n    t: {}\n");
    write_text(dir / "b.yml",
               "http:\n  routers:\n    web: {rule: Host(`new`), service: s2}\n    extra: {rule: Host(`x`), service: s2}\n");
    // Listing a.yml again after b.yml must not bring its old web rule back. The routers start as
    // web, api; b.yml then replaces web in its place and appends extra, which gives web, api,
    // extra.
    Snapshot snap = load_snapshot(scan_of(dir, {"a.yml", "b.yml", "a.yml"}));

    const auto& routers = snap.config.http.routers;
    ASSERT_EQ(routers.size(), 3u);
    EXPECT_EQ(routers[0].first, "web");
    EXPECT_EQ(routers[0].second.rule.text, "new") << "the later file wins, at the first place";
    EXPECT_EQ(routers[0].second.name, "web");
    EXPECT_EQ(routers[0].second.origin, dir / "b.yml");
    // The header belongs to the file whose definition won. Since b.yml has none, web must not keep
    // the one from a.yml, while api still carries it.
    EXPECT_FALSE(routers[0].second.managed_header.has_value());
    EXPECT_EQ(routers[1].second.origin, dir / "a.yml");
    EXPECT_EQ(routers[1].second.managed_header, (ManagedHeader{"kestrolane", "a1", "c7", "2"}));
    EXPECT_EQ(routers[2].first, "extra");
    EXPECT_EQ(snap.config.http.middlewares.find("auth")->name, "auth");
    // Holds although a.yml declares t under tcp.routers.
    EXPECT_TRUE(snap.config.tcp.routers.empty());
    EXPECT_FALSE(snap.static_config.has_value());
    ASSERT_EQ(snap.files.size(), 2u);
    // The digest comes from the scan entry as it stands; load_snapshot does not compute it from
    // the contents.
    EXPECT_EQ(snap.files.at(dir / "a.yml").sha256, "digest-a.yml");
    // The source is the scanned directory, recorded once however many files it held.
    ASSERT_EQ(snap.sources.size(), 1u);
    EXPECT_EQ(snap.sources[0].path, dir.path());
    EXPECT_EQ(snap.sources[0].provider_name(), "file");
}

TEST(Snapshot, SkipsWhatIsNoLongerAFile) {
    TempDir dir;
    write_text(dir / "ok.yml", "http: {}\n");
    std::filesystem::create_directory(dir / "now-a-dir.yml");
    // Stands for a directory that changed between scan and load. Neither the missing file nor the
    // directory raises an error, and neither leaves an entry in files.
    Snapshot snap = load_snapshot(scan_of(dir, {"gone.yml", "now-a-dir.yml", "ok.yml"}));
    EXPECT_EQ(snap.files.size(), 1u);
}

TEST(Snapshot, FailureNamesTheFileOverTheReadersMessage) {
    TempDir dir;
    write_text(dir / "a.yml", "http: {}\n");
    // A comment alone holds no YAML value, so this is a parse error and not an empty
    // configuration.
    write_text(dir / "b.yml", "# only a comment\n");
    write_text(dir / "c.yml", "http:\n  routers:\n    web: {rule: Host(`a`) Path(`/b`), service: s}\n");
    // The byte 0xff cannot occur in UTF-8. It sits in a comment to show that the whole text is
    // checked, not just the parsed values.
    write_text(dir / "d.yml", std::string("http: {}\n# \xff\n"));
    EXPECT_EQ(kl::test::error_chain([&] { load_snapshot(scan_of(dir, {"a.yml", "b.yml"})); }),
              (std::vector<std::string>{"loading " + (dir / "b.yml").string(), "yaml: EOF while parsing a value"}));
    EXPECT_EQ(kl::test::error_chain([&] { load_snapshot(scan_of(dir, {"c.yml"})); }),
              (std::vector<std::string>{
                  "loading " + (dir / "c.yml").string(),
                  "yaml: http.routers.web.rule: rule parse: trailing input: Path(`/b`) at line 3 column 17"}));
    EXPECT_EQ(kl::test::error_chain([&] { load_snapshot(scan_of(dir, {"d.yml"})); }),
              (std::vector<std::string>{"loading " + (dir / "d.yml").string(), "stream did not contain valid UTF-8"}));
    // A file whose read fails (this one cannot be read from its start) is
    // that error, not an empty file.
    std::filesystem::create_symlink("/proc/self/mem", dir / "e.yml");
    // Error 5 is EIO, which Linux returns for reading the unmapped address 0 through this link.
    // The test therefore needs a mounted /proc.
    EXPECT_EQ(kl::test::error_chain([&] { load_snapshot(scan_of(dir, {"e.yml"})); }),
              (std::vector<std::string>{"loading " + (dir / "e.yml").string(), "Input/output error (os error 5)"}));
}

}  // namespace
}  // namespace kl::edgewarden
