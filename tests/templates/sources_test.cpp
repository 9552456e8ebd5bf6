#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "api/client.hpp"
#include "corrections/auto_correction.hpp"
#include "roots/roots.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"
#include "template_texts.hpp"
#include "templates/candidates.hpp"
#include "templates/sources.hpp"

namespace {

namespace fs = std::filesystem;
using kl::corrections::AutoCorrection;
using kl::corrections::drain_auto_corrections;
using kl::templates::LoadedTemplate;
using kl::templates::SourceSetup;
using kl::templates::TemplateFreshness;
using kl::templates::TemplateLoadSource;
using kl::test::content_of;
using kl::test::error_chain;
using kl::test::TempDir;
using kl::test::v3_text;
using kl::test::VornServer;
using kl::test::write_text;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using Reply = VornServer::Reply;

// A reply written to the connection byte for byte.
Reply raw_sources_reply(std::string bytes) {
    Reply r;
    r.raw = std::move(bytes);
    return r;
}

constexpr const char* kRaw = "/api/v1/templates/pg/raw";

// An address where nothing listens: a server that has gone away.
std::string dead_url() {
    VornServer gone;
    return gone.base_url();
}

struct SourcesFixture {
    TempDir tmp;
    VornServer server;
    std::string url = server.base_url();
    std::chrono::milliseconds timeout{5'000};
    fs::path home = tmp / "home";
    fs::path own = home / "templates";
    SourceSetup setup{home, [this] { return kl::api::ApiClient::create(url, "key-1", timeout); }};

    SourcesFixture() { drain_auto_corrections(); }

    LoadedTemplate load(TemplateLoadSource source, bool offline = false,
                        const std::optional<fs::path>& dir = std::nullopt) {
        return kl::templates::load_template_with_failover(setup, source, "pg", dir, false, offline);
    }
    std::size_t request_count() const { return server.requests().size(); }
};

TEST(TemplateFiles, CandidatesOfOneDirectory) {
    TempDir tmp;
    write_text(tmp / "a/pg.yaml", "yaml");
    write_text(tmp / "a/pg.yml", "yml");
    fs::create_directories(tmp / "b/pg.yaml");  // a directory: skipped
    write_text(tmp / "b/pg.yml", "b");
    write_text(tmp / "c/apps/pg.yml", "sub");
    write_text(tmp / "d/x/y/pg.yaml", "too deep");
    fs::create_directories(tmp / "e/.hidden");
    write_text(tmp / "e/.hidden/pg.yaml", "hidden sub");
    fs::create_directory_symlink(tmp / "c/apps", tmp / "f");

    struct Case {
        std::string dir;
        std::optional<fs::path> found;
    };
    const Case cases[] = {
        {"a", tmp / "a/pg.yaml"}, {"b", tmp / "b/pg.yml"},   {"c", tmp / "c/apps/pg.yml"},
        {"d", std::nullopt},      {"nowhere", std::nullopt}, {"e", tmp / "e/.hidden/pg.yaml"},
        {"f", tmp / "f/pg.yml"},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::templates::find_species_file(tmp / c.dir, "pg"), c.found) << c.dir;

    write_text(tmp / "file", "x");
    EXPECT_THAT(error_chain([&] { kl::templates::find_species_file(tmp / "file", "pg"); }),
                ElementsAre("failed to read " + (tmp / "file").string(), "Not a directory"));
}

TEST(TemplateSources, LocalReadsAndTheirErrors) {
    SourcesFixture f;
    EXPECT_THAT(error_chain([&] { kl::templates::read_local_template("pg", std::nullopt, f.home); }),
                ElementsAre("no local template found for species `pg` under "
                            "[\"/proj/kestrolane/vorn/factory/catalog\", \"" + f.own.string() + "\"]"));
    EXPECT_THAT(error_chain([&] { kl::templates::read_local_template("pg", f.tmp / "x\"y", f.home); }),
                ElementsAre("no local template found for species `pg` under [\"" + (f.tmp / "x\\\"y").string() +
                            "\"]"));

    write_text(f.own / "pg.yaml", "\xff\xfe");
    EXPECT_THAT(error_chain([&] { kl::templates::read_local_template("pg", std::nullopt, f.home); }),
                ElementsAre("failed to read template file " + (f.own / "pg.yaml").string(),
                            "stream did not contain valid UTF-8"));

    EXPECT_THAT(error_chain([&] { kl::templates::locate_local_template_file(TemplateLoadSource::remote, "pg",
                                                                            std::nullopt, f.home); }),
                ElementsAre("--fix requires --source local (remote templates have no writable source)"));
    EXPECT_THAT(error_chain([&] { kl::templates::locate_local_template_file(TemplateLoadSource::local, "pg",
                                                                            f.tmp / "none", f.home); }),
                ElementsAre("no local template file found for species `pg` to apply --fix"));
    EXPECT_EQ(kl::templates::locate_local_template_file(TemplateLoadSource::local, "pg", std::nullopt, f.home),
              f.own / "pg.yaml");
}

TEST(TemplateSources, SpeciesIsCheckedBeforeAnyPathOrRequest) {
    SourcesFixture f;
    write_text(f.tmp / "evil.yaml", v3_text("evil"));
    for (const std::string species : {"../evil", "Pg", "a/b", ".pg", "-pg", "", "pg x", "pg%2f"}) {
        for (auto source : {TemplateLoadSource::local, TemplateLoadSource::remote}) {
            auto chain = error_chain([&] {
                kl::templates::load_template_with_failover(f.setup, source, species, f.own, false, false);
            });
            ASSERT_FALSE(chain.empty()) << species;
            EXPECT_THAT(chain.back(), StartsWith("invalid species")) << species;
        }
    }
    EXPECT_EQ(f.request_count(), 0u);
}

TEST(TemplateSources, RemoteFirst) {
    SourcesFixture f;
    write_text(f.own / "pg.yaml", v3_text("pg", "local"));
    f.server.on("GET", kRaw, Reply{200, v3_text("pg", "remote"), {{"ETag", "\"r1\""}}});

    LoadedTemplate got = kl::templates::load_template_with_failover(f.setup, TemplateLoadSource::remote, "pg",
                                                                   std::nullopt, true, false);
    EXPECT_EQ(got.text, v3_text("pg", "remote"));
    EXPECT_EQ(got.freshness, TemplateFreshness::verified());
    EXPECT_EQ(f.server.requests().at(0).target, "/api/v1/templates/pg/raw?channel=all");
    EXPECT_EQ(f.server.requests().at(0).header("X-API-Key"), "key-1");
    EXPECT_FALSE(fs::exists(f.own / "pg.etag"));  // a plain fetch stores nothing
    EXPECT_TRUE(drain_auto_corrections().empty());

    // Offline never reaches the catalogue: the local copy, unverified.
    f.server.clear_requests();
    got = f.load(TemplateLoadSource::remote, true);
    EXPECT_EQ(got.text, v3_text("pg", "local"));
    EXPECT_EQ(got.freshness.text(), "unverified-offline");
    EXPECT_EQ(got.freshness.reason, "--offline (revalidação do template pulada a pedido do operador)");
    EXPECT_EQ(f.request_count(), 0u);
}

TEST(TemplateSources, RemoteDownFallsBackToTheLocalCopy) {
    SourcesFixture f;
    f.url = dead_url();
    fs::path copy = f.own / "apps/pg.yml";
    write_text(copy, v3_text("pg", "local"));

    LoadedTemplate got = f.load(TemplateLoadSource::remote);
    EXPECT_EQ(got.text, v3_text("pg", "local"));
    EXPECT_EQ(got.freshness.kind, TemplateFreshness::Kind::unverified_offline);
    EXPECT_THAT(got.freshness.reason, StartsWith("failed to fetch template `pg` from vorn API: Failed to fetch raw "
                                                 "template: "));
    // The path of the copy actually read.
    EXPECT_EQ(got.freshness.path, copy.string());
    std::vector<AutoCorrection> records = drain_auto_corrections();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, "template_source_failover");
    EXPECT_EQ(records[0].target, "pg");
    EXPECT_EQ(records[0].outcome, kl::corrections::AutoCorrectionOutcome::fixed);
    EXPECT_EQ(records[0].attempts, 1u);
    EXPECT_EQ(records[0].detail, "catálogo indisponível (" + got.freshness.reason + "); usando cópia local em " +
                                     copy.string() + " — freshness=unverified-offline");

    fs::remove(copy);
    auto chain = error_chain([&] { f.load(TemplateLoadSource::remote); });
    ASSERT_GE(chain.size(), 3u);
    EXPECT_EQ(chain[0], "failover local também falhou: no local template found for species `pg` under "
                        "[\"/proj/kestrolane/vorn/factory/catalog\", \"" + f.own.string() + "\"]");
    EXPECT_EQ(chain[1], "failed to fetch template `pg` from vorn API");
    EXPECT_EQ(chain[2], "Failed to fetch raw template");
    EXPECT_TRUE(drain_auto_corrections().empty());
}

TEST(TemplateSources, RevalidationOfTheOwnCopy) {
    // What the catalogue answers, and what the copy, its tag and the result
    // are afterwards.
    const std::string local = v3_text("pg", "old");
    const std::string fresh = v3_text("pg", "new");
    struct Case {
        std::string name;
        Reply reply;
        std::string copy, etag, text;
    };
    const Case cases[] = {
        {"304", Reply{304, "", {}}, local, "\"v1\"\n", local},
        {"new body and tag", Reply{200, fresh, {{"ETag", " \"v2\" "}}}, fresh, "\"v2\"", fresh},
        {"same body, no tag", Reply{200, local, {}}, local, "<missing>", local},
        {"new body, no tag", Reply{200, fresh, {}}, fresh, "<missing>", fresh},
        // A body that is not a template is served as the catalogue's answer
        // but never replaces the copy that still works.
        {"unparsable body", Reply{200, "image: [", {{"ETag", "\"v3\""}}}, local, "\"v1\"\n", "image: ["},
    };
    for (const auto& c : cases) {
        SourcesFixture f;
        write_text(f.own / "pg.yaml", local);
        write_text(f.own / "pg.etag", "\"v1\"\n");
        f.server.on("GET", kRaw, c.reply);
        LoadedTemplate got = f.load(TemplateLoadSource::local);
        EXPECT_EQ(got.freshness, TemplateFreshness::verified()) << c.name;
        EXPECT_EQ(got.text, c.text) << c.name;
        EXPECT_EQ(content_of(f.own / "pg.yaml"), c.copy) << c.name;
        EXPECT_EQ(content_of(f.own / "pg.etag"), c.etag) << c.name;
        EXPECT_EQ(f.server.requests().at(0).header("If-None-Match"), "\"v1\"") << c.name;
        EXPECT_TRUE(drain_auto_corrections().empty()) << c.name;
    }

    // A tag file of blanks sends no tag.
    SourcesFixture f;
    write_text(f.own / "pg.yaml", local);
    write_text(f.own / "pg.etag", "  \n");
    f.server.on("GET", kRaw, Reply{304, "", {}});
    EXPECT_EQ(f.load(TemplateLoadSource::local).freshness, TemplateFreshness::verified());
    EXPECT_EQ(f.server.requests().at(0).header_count("If-None-Match"), 0u);
}

// A new body "is written over the template file (created or truncated)" and
// its tag "to the ETag file (created or truncated)": an existing file keeps
// its mode, a new one gets the umask's, and a tag reached through a link is
// written where the link points.
TEST(TemplateSources, RevalidationKeepsTheModesOfTheCopyAndItsTag) {
    kl::test::ScopedUmask umask(0022);
    SourcesFixture f;
    write_text(f.own / "pg.yaml", v3_text("pg", "old"));
    write_text(f.own / "pg.etag", "\"v1\"");
    fs::permissions(f.own / "pg.yaml", fs::perms(0640));
    fs::permissions(f.own / "pg.etag", fs::perms(0600));
    f.server.on("GET", kRaw, Reply{200, v3_text("pg", "new"), {{"ETag", "\"v2\""}}});
    EXPECT_EQ(f.load(TemplateLoadSource::local).text, v3_text("pg", "new"));
    EXPECT_EQ(content_of(f.own / "pg.etag"), "\"v2\"");
    EXPECT_EQ(kl::test::file_mode(f.own / "pg.etag"), 0600u);
    EXPECT_EQ(kl::test::file_mode(f.own / "pg.yaml"), 0640u);

    // No tag before: the new one is made with the umask's mode.
    fs::remove(f.own / "pg.etag");
    f.server.on("GET", kRaw, Reply{200, v3_text("pg", "newer"), {{"ETag", "\"v3\""}}});
    {
        kl::test::ScopedUmask narrower(0027);
        f.load(TemplateLoadSource::local);
    }
    EXPECT_EQ(content_of(f.own / "pg.etag"), "\"v3\"");
    EXPECT_EQ(kl::test::file_mode(f.own / "pg.etag"), 0640u);

    // A tag kept elsewhere through a link stays a link.
    write_text(f.tmp / "tags/pg.etag", "\"v3\"");
    fs::permissions(f.tmp / "tags/pg.etag", fs::perms(0600));
    fs::remove(f.own / "pg.etag");
    fs::create_symlink(f.tmp / "tags/pg.etag", f.own / "pg.etag");
    f.server.on("GET", kRaw, Reply{200, v3_text("pg", "newest"), {{"ETag", "\"v4\""}}});
    f.load(TemplateLoadSource::local);
    EXPECT_TRUE(fs::is_symlink(f.own / "pg.etag"));
    EXPECT_EQ(content_of(f.tmp / "tags/pg.etag"), "\"v4\"");
    EXPECT_EQ(kl::test::file_mode(f.tmp / "tags/pg.etag"), 0600u);
    drain_auto_corrections();
}

// A copy and its tag linked from a directory that another home uses as its
// templates directory: a new version is written where the links point, body
// and tag alike, so the other home, sending the new tag and told it is
// current, holds the new body. The links stay links. Where only one of the
// two is linked, its end is beside a file the other write does not reach,
// so neither is written. Where a link cannot be followed, neither file is
// written. The fetched body is served either way, and the other home never
// gets a stale body as verified.
TEST(TemplateSources, ALinkedCopyIsRefreshedWhereItsLinksPoint) {
    const std::string old_body = v3_text("pg", "old"), new_body = v3_text("pg", "new");
    struct Case {
        std::string name;
        bool body_linked, tag_linked;
    };
    for (const Case& c : {Case{"both linked", true, true}, Case{"the body linked", true, false},
                          Case{"the tag linked", false, true}}) {
        SourcesFixture f;
        const fs::path shared = f.tmp / "shared";
        write_text(shared / "pg.yaml", old_body);
        write_text(shared / "pg.etag", "\"v1\"");
        fs::create_directories(f.own);
        if (c.body_linked) fs::create_symlink(shared / "pg.yaml", f.own / "pg.yaml");
        else write_text(f.own / "pg.yaml", old_body);
        if (c.tag_linked) fs::create_symlink(shared / "pg.etag", f.own / "pg.etag");
        else write_text(f.own / "pg.etag", "\"v1\"");
        // The catalogue answers 304 to its current tag, else the new body.
        f.server.on("GET", kRaw, [&](const VornServer::Request& r) {
            if (r.header("If-None-Match") == "\"v2\"") return Reply{304, "", {}};
            return Reply{200, new_body, {{"ETag", "\"v2\""}}};
        });
        LoadedTemplate got = f.load(TemplateLoadSource::local);
        EXPECT_EQ(got.text, new_body) << c.name;
        EXPECT_EQ(got.freshness, TemplateFreshness::verified()) << c.name;
        EXPECT_EQ(fs::is_symlink(f.own / "pg.yaml"), c.body_linked) << c.name;
        EXPECT_EQ(fs::is_symlink(f.own / "pg.etag"), c.tag_linked) << c.name;
        const bool written = c.body_linked && c.tag_linked;
        EXPECT_EQ(content_of(f.own / "pg.yaml"), written ? new_body : old_body) << c.name;
        EXPECT_EQ(content_of(f.own / "pg.etag"), written ? "\"v2\"" : "\"v1\"") << c.name;
        EXPECT_EQ(content_of(shared / "pg.yaml"), written ? new_body : old_body) << c.name;
        EXPECT_EQ(content_of(shared / "pg.etag"), written ? "\"v2\"" : "\"v1\"") << c.name;

        // The home whose templates directory is the links' target.
        SourcesFixture other;
        other.url = f.url;
        fs::create_directories(other.home);
        fs::create_directory_symlink(shared, other.own);
        LoadedTemplate theirs = other.load(TemplateLoadSource::local);
        EXPECT_EQ(theirs.freshness, TemplateFreshness::verified()) << c.name;
        EXPECT_EQ(theirs.text, new_body) << c.name;
        drain_auto_corrections();
    }

    // A body link that loops: nothing is written, not even the tag.
    SourcesFixture f;
    write_text(f.own / "pg.etag", "\"v1\"");
    fs::create_symlink(f.own / "loop-b", f.own / "loop-a");
    fs::create_symlink(f.own / "loop-a", f.own / "loop-b");
    fs::create_symlink(f.own / "loop-a", f.own / "pg.yaml");
    // Read through the ordinary road it fails; the revalidation is driven
    // directly with the text the copy held.
    f.server.on("GET", kRaw, Reply{200, new_body, {{"ETag", "\"v2\""}}});
    LoadedTemplate got = kl::templates::revalidate_local_template(f.setup, "pg", f.own / "pg.yaml", old_body, false, false);
    EXPECT_EQ(got.text, new_body);
    EXPECT_EQ(content_of(f.own / "pg.etag"), "\"v1\"");
    EXPECT_TRUE(fs::is_symlink(f.own / "pg.yaml"));
    drain_auto_corrections();
}

TEST(TemplateSources, FailedRevalidationServesTheCopyUnverified) {
    // A truncated reply, a server error, a reply that does not come in time
    // and a server that is gone leave the copy and its tag as they were.
    const std::string local = v3_text("pg", "old");
    struct Case {
        std::string name;
        std::optional<Reply> reply;  // none: nothing listens
        std::string cause;
    };
    const std::string truncated = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\nETag: \"v9\"\r\n\r\nspec: '3'\n";
    const Case cases[] = {
        {"truncated", raw_sources_reply(truncated), "Failed to fetch raw template"},
        {"server error", Reply{500, "boom", {{"ETag", "\"v9\""}}}, "API error (500"},
        {"timeout", Reply{200, v3_text("pg", "late"), {{"ETag", "\"v9\""}}, std::chrono::milliseconds(3'000)},
         "Failed to fetch raw template"},
        {"down", std::nullopt, "Failed to fetch raw template"},
    };
    for (const auto& c : cases) {
        SourcesFixture f;
        f.timeout = std::chrono::milliseconds(500);
        if (c.reply) f.server.on("GET", kRaw, *c.reply);
        else f.url = dead_url();
        write_text(f.own / "pg.yaml", local);
        write_text(f.own / "pg.etag", "\"v1\"");

        LoadedTemplate got = f.load(TemplateLoadSource::local);
        EXPECT_EQ(got.text, local) << c.name;
        EXPECT_EQ(got.freshness.kind, TemplateFreshness::Kind::unverified_offline) << c.name;
        EXPECT_THAT(got.freshness.reason, StartsWith("failed to revalidate template `pg` against vorn API: " + c.cause))
            << c.name;
        EXPECT_EQ(got.freshness.path, (f.own / "pg.yaml").string());
        EXPECT_EQ(content_of(f.own / "pg.yaml"), local) << c.name;
        EXPECT_EQ(content_of(f.own / "pg.etag"), "\"v1\"") << c.name;
        auto records = drain_auto_corrections();
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0].detail, "catálogo indisponível para revalidar o template (" + got.freshness.reason +
                                         "); usando a cópia local em " + (f.own / "pg.yaml").string() +
                                         " — freshness=unverified-offline");
    }
}

TEST(TemplateSources, CopiesThatAreNotRevalidated) {
    SourcesFixture f;
    write_text(f.own / "apps/pg.yaml", v3_text("pg"));
    write_text(f.tmp / "mine/pg.yaml", v3_text("pg", "mine"));
    for (bool offline : {false, true}) {
        LoadedTemplate got = f.load(TemplateLoadSource::local, offline);
        EXPECT_EQ(got.freshness, TemplateFreshness::local_authoritative((f.own / "apps/pg.yaml").string()));
        got = f.load(TemplateLoadSource::local, offline, f.tmp / "mine");
        EXPECT_EQ(got.freshness, TemplateFreshness::local_authoritative((f.tmp / "mine/pg.yaml").string()));
        EXPECT_EQ(got.text, v3_text("pg", "mine"));
    }

    // Offline in the own directory: unverified, no failover.
    write_text(f.own / "pg.yaml", v3_text("pg"));
    LoadedTemplate got = f.load(TemplateLoadSource::local, true);
    EXPECT_EQ(got.freshness, TemplateFreshness::unverified_offline(
                                 "--offline (revalidação do template pulada a pedido do operador)",
                                 (f.own / "pg.yaml").string()));
    EXPECT_EQ(f.request_count(), 0u);
    EXPECT_TRUE(drain_auto_corrections().empty());

    // A home reached through a link is the same directory.
    fs::create_directory_symlink(f.home, f.tmp / "link");
    f.setup.home = f.tmp / "link";
    f.server.on("GET", kRaw, Reply{304, "", {}});
    EXPECT_EQ(f.load(TemplateLoadSource::local).freshness, TemplateFreshness::verified());
    EXPECT_EQ(f.request_count(), 1u);
}

TEST(TemplateSources, MissingLocalFileIsFetchedAndKept) {
    SourcesFixture f;
    f.server.on("GET", kRaw, Reply{200, v3_text("pg", "remote"), {{"ETag", "\"r\""}}});
    LoadedTemplate got = [&] {
        // A new file: its mode is the umask's.
        kl::test::ScopedUmask umask(0077);
        return f.load(TemplateLoadSource::local);
    }();
    EXPECT_EQ(got.text, v3_text("pg", "remote"));
    EXPECT_EQ(got.freshness, TemplateFreshness::verified());
    EXPECT_EQ(content_of(f.own / "pg.yaml"), v3_text("pg", "remote"));
    EXPECT_EQ(kl::test::file_mode(f.own / "pg.yaml"), 0600u);

    // The next run reads it locally (and revalidates it with no tag).
    f.server.clear_requests();
    EXPECT_EQ(kl::templates::load_template_local_or_remote(f.setup, "pg", std::nullopt, false),
              v3_text("pg", "remote"));
    EXPECT_EQ(f.request_count(), 0u);

    // Offline never fetches: no local file is an error.
    SourcesFixture off;
    off.server.on("GET", kRaw, Reply{200, v3_text("pg"), {}});
    EXPECT_THAT(error_chain([&] { off.load(TemplateLoadSource::local, true); }),
                ElementsAre(HasSubstr("no local template found for species `pg`")));
    EXPECT_EQ(off.request_count(), 0u);
}

TEST(TemplateSources, FetchedTextThatIsNotATemplateIsNotKept) {
    SourcesFixture f;
    f.server.on("GET", kRaw, Reply{200, "not: [a template", {}});
    EXPECT_EQ(kl::templates::load_template_local_or_remote(f.setup, "pg", f.tmp / "dir", false), "not: [a template");
    EXPECT_FALSE(fs::exists(f.tmp / "dir/pg.yaml"));

    // A templates directory that is a file: the search error is passed over,
    // the catalogue serves, nothing can be kept.
    SourcesFixture g;
    write_text(g.tmp / "file", "x");
    g.server.on("GET", kRaw, Reply{200, v3_text("pg"), {}});
    LoadedTemplate got = g.load(TemplateLoadSource::local, false, g.tmp / "file");
    EXPECT_EQ(got.text, v3_text("pg"));
    EXPECT_EQ(got.freshness, TemplateFreshness::verified());
}

TEST(TemplateSources, FetchErrors) {
    SourcesFixture f;
    f.server.on("GET", kRaw, Reply{404, "{\"error\":\"nope\"}", {}});
    EXPECT_THAT(error_chain([&] { f.load(TemplateLoadSource::local); }),
                ElementsAre(StartsWith("remote fallback also failed: failed to fetch template `pg` from vorn API"),
                            StartsWith("no local template found for species `pg`")));

    f.server.on("GET", kRaw, Reply{304, "", {}});
    EXPECT_THAT(error_chain([&] { kl::templates::fetch_template_remote(f.setup, "pg", false); }),
                ElementsAre("failed to fetch template `pg` from vorn API",
                            "servidor respondeu 304 para `pg` sem que um ETag tivesse sido enviado"));

    // Without config.yaml the catalogue cannot be reached at all.
    kl::roots::Roots roots;
    roots.home = f.tmp / "nohome";
    auto env = kl::templates::source_setup(roots);
    EXPECT_EQ(env.home, f.tmp / "nohome");
    auto chain = error_chain([&] { kl::templates::fetch_template_remote(env, "pg", false); });
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain[0], "failed to load client config for remote template fetch");
}

}  // namespace
