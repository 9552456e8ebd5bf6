#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "core/error.hpp"
#include "core/version.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"
#include "template_texts.hpp"
#include "templates/catalog_client.hpp"
#include "templates/text_limits.hpp"

namespace {

namespace fs = std::filesystem;
using kl::templates::CatalogFetchError;
using kl::templates::CatalogOptions;
using kl::test::content_of;
using kl::test::TempDir;
using kl::test::v3_text;
using kl::test::VornServer;
using kl::test::write_text;
using testing::HasSubstr;
using Reply = VornServer::Reply;

// A reply written to the connection byte for byte.
Reply raw_reply(std::string bytes) {
    Reply r;
    r.raw = std::move(bytes);
    return r;
}
using Kind = CatalogFetchError::Kind;

struct Fixture {
    TempDir tmp;
    VornServer server;
    CatalogOptions options{tmp / "cache", server.base_url() + "/api/v1/templates", std::chrono::milliseconds(5'000),
                           std::nullopt};

    // The slug of the template served, and what went to stderr.
    struct Got {
        std::string version;
        std::string err;
    };
    Got fetch(bool offline = false, const std::optional<fs::path>& dir = std::nullopt) {
        testing::internal::CaptureStderr();
        try {
            auto t = kl::templates::fetch_catalog_template("pg", dir, offline, options);
            return {t.identity.app_version, testing::internal::GetCapturedStderr()};
        } catch (...) {
            testing::internal::GetCapturedStderr();
            throw;
        }
    }
    // The display text and kind of the failure.
    std::pair<std::string, Kind> failure(bool offline = false) {
        try {
            fetch(offline);
        } catch (const kl::Error& e) {
            const auto* p = e.payload<CatalogFetchError>();
            EXPECT_TRUE(p);
            EXPECT_EQ(e.message(), p->display());
            return {e.message(), p->kind};
        }
        ADD_FAILURE() << "no failure";
        return {};
    }
    void cache(const std::string& body, const std::optional<std::string>& etag) {
        write_text(options.cache_dir / "pg.yaml", body);
        if (etag) write_text(options.cache_dir / "pg.etag", *etag);
    }
};

TEST(CatalogClient, FetchStoresAndRevalidates) {
    Fixture f;
    f.server.on("GET", "/api/v1/templates/pg/raw", Reply{200, v3_text("pg", "2"), {{"ETag", " \"e1\" "}}});
    EXPECT_EQ(f.fetch().version, "2");
    auto req = f.server.requests().at(0);
    EXPECT_EQ(req.header("X-Kestrolane-Client"), std::string(kl::kVersion));
    EXPECT_EQ(req.header_count("If-None-Match"), 0u);
    EXPECT_EQ(req.header_count("X-API-Key"), 0u);  // the catalogue is read without the key
    EXPECT_EQ(content_of(f.options.cache_dir / "pg.yaml"), v3_text("pg", "2"));
    EXPECT_EQ(content_of(f.options.cache_dir / "pg.etag"), "\"e1\"");

    // Unchanged: 304, and neither file is touched.
    f.server.on("GET", "/api/v1/templates/pg/raw", Reply{304, "", {}});
    auto before = fs::last_write_time(f.options.cache_dir / "pg.yaml");
    Fixture::Got got = f.fetch();
    EXPECT_EQ(got.version, "2");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(f.server.requests().at(1).header("If-None-Match"), "\"e1\"");
    EXPECT_EQ(fs::last_write_time(f.options.cache_dir / "pg.yaml"), before);

    // A new version without a tag: the stale tag goes with the old body.
    f.server.on("GET", "/api/v1/templates/pg/raw", Reply{200, v3_text("pg", "3"), {}});
    EXPECT_EQ(f.fetch().version, "3");
    EXPECT_FALSE(fs::exists(f.options.cache_dir / "pg.etag"));
}

// The cache's `<species>.etag` is rewritten by every new reply: an existing
// file keeps its mode, a new one gets the umask's, as the body beside it.
TEST(CatalogClient, ANewReplyKeepsTheModesOfTheCachedFiles) {
    kl::test::ScopedUmask umask(0022);
    Fixture f;
    f.cache(v3_text("pg", "1"), "\"e1\"");
    fs::permissions(f.options.cache_dir / "pg.yaml", fs::perms(0640));
    fs::permissions(f.options.cache_dir / "pg.etag", fs::perms(0600));
    f.server.on("GET", "/api/v1/templates/pg/raw", Reply{200, v3_text("pg", "2"), {{"ETag", "\"e2\""}}});
    EXPECT_EQ(f.fetch().version, "2");
    EXPECT_EQ(content_of(f.options.cache_dir / "pg.etag"), "\"e2\"");
    EXPECT_EQ(kl::test::file_mode(f.options.cache_dir / "pg.etag"), 0600u);
    EXPECT_EQ(kl::test::file_mode(f.options.cache_dir / "pg.yaml"), 0640u);

    fs::remove(f.options.cache_dir / "pg.etag");
    f.server.on("GET", "/api/v1/templates/pg/raw", Reply{200, v3_text("pg", "3"), {{"ETag", "\"e3\""}}});
    {
        kl::test::ScopedUmask narrower(0027);
        EXPECT_EQ(f.fetch().version, "3");
    }
    EXPECT_EQ(kl::test::file_mode(f.options.cache_dir / "pg.etag"), 0640u);
}

// A cache entry linked from another cache: a new reply writes its body and
// its tag where the links point, so the other cache, sending the new tag and
// told it is current, serves the new body. The links stay links.
TEST(CatalogClient, ALinkedCacheEntryIsRefreshedWhereItsLinksPoint) {
    Fixture f;
    const fs::path shared = f.tmp / "shared";
    write_text(shared / "pg.yaml", v3_text("pg", "1"));
    write_text(shared / "pg.etag", "\"e1\"");
    fs::create_directories(f.options.cache_dir);
    fs::create_symlink(shared / "pg.yaml", f.options.cache_dir / "pg.yaml");
    fs::create_symlink(shared / "pg.etag", f.options.cache_dir / "pg.etag");
    f.server.on("GET", "/api/v1/templates/pg/raw", [](const VornServer::Request& r) {
        if (r.header("If-None-Match") == "\"e2\"") return Reply{304, "", {}};
        return Reply{200, v3_text("pg", "2"), {{"ETag", "\"e2\""}}};
    });
    EXPECT_EQ(f.fetch().version, "2");
    EXPECT_TRUE(fs::is_symlink(f.options.cache_dir / "pg.yaml"));
    EXPECT_TRUE(fs::is_symlink(f.options.cache_dir / "pg.etag"));
    EXPECT_EQ(content_of(shared / "pg.yaml"), v3_text("pg", "2"));
    EXPECT_EQ(content_of(shared / "pg.etag"), "\"e2\"");

    f.options.cache_dir = shared;
    EXPECT_EQ(f.fetch().version, "2");
    EXPECT_EQ(f.server.requests().back().header("If-None-Match"), "\"e2\"");
}

// A cache entry of which only one file is a link into another cache: the
// new reply is written to neither file, so the other cache never holds a
// new tag beside its old body, nor a new body beside its old tag. The reply
// is served all the same.
TEST(CatalogClient, ACacheEntryLinkedByOneFileAloneIsWrittenToNeither) {
    for (const bool tag_linked : {true, false}) {
        Fixture f;
        const fs::path shared = f.tmp / "shared";
        write_text(shared / "pg.yaml", v3_text("pg", "1"));
        write_text(shared / "pg.etag", "\"e1\"");
        fs::create_directories(f.options.cache_dir);
        const fs::path linked = f.options.cache_dir / (tag_linked ? "pg.etag" : "pg.yaml");
        fs::create_symlink(shared / linked.filename(), linked);
        const fs::path own = f.options.cache_dir / (tag_linked ? "pg.yaml" : "pg.etag");
        write_text(own, content_of(shared / own.filename()));
        f.server.on("GET", "/api/v1/templates/pg/raw", [](const VornServer::Request& r) {
            if (r.header("If-None-Match") == "\"e2\"") return Reply{304, "", {}};
            return Reply{200, v3_text("pg", "2"), {{"ETag", "\"e2\""}}};
        });
        EXPECT_EQ(f.fetch().version, "2") << tag_linked;
        EXPECT_TRUE(fs::is_symlink(linked)) << tag_linked;
        EXPECT_EQ(content_of(shared / "pg.yaml"), v3_text("pg", "1")) << tag_linked;
        EXPECT_EQ(content_of(shared / "pg.etag"), "\"e1\"") << tag_linked;
        EXPECT_EQ(content_of(own), content_of(shared / own.filename())) << tag_linked;

        f.options.cache_dir = shared;
        EXPECT_EQ(f.fetch().version, "2") << tag_linked;
    }
}

// An empty cache root is the working directory: the reply is stored there and
// serves offline from there.
TEST(CatalogClient, AnEmptyCacheDirectoryIsTheWorkingDirectory) {
    Fixture f;
    f.options.cache_dir = "";
    const fs::path before = fs::current_path();
    fs::current_path(f.tmp.path());
    struct Back {
        fs::path to;
        ~Back() { fs::current_path(to); }
    } back{before};
    f.server.on("GET", "/api/v1/templates/pg/raw", Reply{200, v3_text("pg", "2"), {{"ETag", "\"e1\""}}});
    EXPECT_EQ(f.fetch().version, "2");
    EXPECT_EQ(content_of(f.tmp / "pg.yaml"), v3_text("pg", "2"));
    EXPECT_EQ(content_of(f.tmp / "pg.etag"), "\"e1\"");
    EXPECT_EQ(f.fetch(true).version, "2");
    EXPECT_EQ(f.server.requests().size(), 1u);
}

TEST(CatalogClient, BadFetchesLeaveTheCacheAsItWas) {
    const std::string truncated = "HTTP/1.1 200 OK\r\nContent-Length: 400\r\nETag: \"bad\"\r\n\r\nspec: '3'\n";
    struct Case {
        std::string name;
        Reply reply;
        std::string warning;  // what the fallback line holds
    };
    const Case cases[] = {
        {"truncated", raw_reply(truncated), "network request failed: no HTTP status: "},
        {"server error", Reply{503, "  down for maintenance \n", {{"ETag", "\"bad\""}}},
         "network request failed: HTTP 503: down for maintenance"},
        {"timeout", Reply{200, v3_text("pg", "late"), {{"ETag", "\"bad\""}}, std::chrono::milliseconds(3'000)},
         "network request failed: no HTTP status: "},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.options.timeout = std::chrono::milliseconds(500);
        f.cache(v3_text("pg", "cached"), "\"good\"");
        f.server.on("GET", "/api/v1/templates/pg/raw", c.reply);
        Fixture::Got got = f.fetch();
        EXPECT_EQ(got.version, "cached") << c.name;
        EXPECT_THAT(got.err, testing::StartsWith("warn: template fetch failed (" + c.warning)) << c.name;
        EXPECT_THAT(got.err, testing::EndsWith("), serving cached copy\n")) << c.name;
        EXPECT_EQ(content_of(f.options.cache_dir / "pg.yaml"), v3_text("pg", "cached")) << c.name;
        EXPECT_EQ(content_of(f.options.cache_dir / "pg.etag"), "\"good\"") << c.name;
        EXPECT_EQ(f.server.requests().at(0).header("If-None-Match"), "\"good\"") << c.name;
    }
}

// A complete 200 reply is stored before it is parsed: a body that is not a
// template fails the call, stays in the cache with its tag, and the usable
// copy it replaced is gone, offline too.
TEST(CatalogClient, AnUnparsableReplyIsStoredAndFails) {
    Fixture f;
    f.cache(v3_text("pg", "cached"), "\"good\"");
    f.server.on("GET", "/api/v1/templates/pg/raw", Reply{200, "identity: [", {{"ETag", " \"bad\" "}}});
    auto [text, kind] = f.failure();
    EXPECT_EQ(kind, Kind::parse_failed);  // not served from the replaced copy
    EXPECT_THAT(text, testing::StartsWith("failed to parse template YAML: yaml: "));
    EXPECT_GT(text.size(), std::string("failed to parse template YAML: yaml: ").size());
    EXPECT_EQ(content_of(f.options.cache_dir / "pg.yaml"), "identity: [");
    EXPECT_EQ(content_of(f.options.cache_dir / "pg.etag"), "\"bad\"");
    EXPECT_EQ(f.failure(true), std::make_pair(std::string("no cached copy and offline: offline mode and no cached "
                                                          "template for `pg`"),
                                              Kind::no_cache_and_offline));
    // The broken entry vouches for nothing: the next fetch asks without a tag
    // and a good reply replaces it.
    f.server.clear_requests();
    f.server.on("GET", "/api/v1/templates/pg/raw", Reply{200, v3_text("pg", "4"), {}});
    EXPECT_EQ(f.fetch().version, "4");
    EXPECT_EQ(f.server.requests().at(0).header_count("If-None-Match"), 0u);
    EXPECT_EQ(content_of(f.options.cache_dir / "pg.yaml"), v3_text("pg", "4"));
}

TEST(CatalogClient, FailuresWithoutAUsableCache) {
    Fixture f;
    f.server.on("GET", "/api/v1/templates/pg/raw", Reply{404, " not here ", {}});
    EXPECT_EQ(f.failure(), std::make_pair(std::string("no cached copy and offline: no cache for `pg`: network request "
                                                      "failed: HTTP 404: not here"),
                                          Kind::no_cache_and_offline));

    // A broken cache entry counts as none: no tag is sent with it.
    f.cache("identity: [", "\"stale\"");
    f.server.clear_requests();
    f.failure();
    EXPECT_EQ(f.server.requests().at(0).header_count("If-None-Match"), 0u);
    EXPECT_EQ(f.failure(true), std::make_pair(std::string("no cached copy and offline: offline mode and no cached "
                                                          "template for `pg`"),
                                              Kind::no_cache_and_offline));

    f.server.on("GET", "/api/v1/templates/pg/raw", Reply{304, "", {}});
    EXPECT_EQ(f.failure().first, "no cached copy and offline: 304 received for `pg` but no cache present");

    // A cache that cannot be written: the valid body is not served.
    Fixture g;
    write_text(g.tmp / "cache", "a file");
    g.server.on("GET", "/api/v1/templates/pg/raw", Reply{200, v3_text("pg"), {}});
    auto [text, kind] = g.failure();
    EXPECT_EQ(kind, Kind::io_failed);
    EXPECT_EQ(text, "io error: Not a directory (os error 20)");

    // A write that fails once its temporary file is made: the I/O error
    // alone, never the temporary's name.
    Fixture h;
    fs::create_directories(h.options.cache_dir / "pg.yaml");
    h.server.on("GET", "/api/v1/templates/pg/raw", Reply{200, v3_text("pg"), {}});
    std::tie(text, kind) = h.failure();
    EXPECT_EQ(kind, Kind::io_failed);
    EXPECT_EQ(text, "io error: Is a directory (os error 21)");
}

TEST(CatalogClient, LocalDirectoryAndOfflineNeedNoNetwork) {
    Fixture f;
    write_text(f.tmp / "dir/pg.yaml", "not a template");
    write_text(f.tmp / "dir/apps/pg.yml", v3_text("pg", "local"));
    EXPECT_EQ(f.fetch(false, f.tmp / "dir").version, "local");

    f.cache(v3_text("pg", "cached"), "");
    EXPECT_EQ(f.fetch(true, f.tmp / "nowhere").version, "cached");
    EXPECT_TRUE(f.server.requests().empty());

    // An empty tag file beside a usable entry vouches for nothing.
    f.server.on("GET", "/api/v1/templates/pg/raw", Reply{200, v3_text("pg", "fresh"), {}});
    EXPECT_EQ(f.fetch().version, "fresh");
    EXPECT_EQ(f.server.requests().at(0).header_count("If-None-Match"), 0u);
}

// A cache entry is read within the bound of a template's text: one at the
// bound is a copy, one byte past it counts as no copy, never read whole.
TEST(CatalogClient, ACacheEntryPastTheTemplateBoundCountsAsNone) {
    TempDir t;
    const std::size_t bound = std::size_t{64} << 20;
    for (const std::size_t size : {bound, bound + 1}) {
        SCOPED_TRACE(size);
        std::string text = v3_text("pg");
        text += "#" + std::string(size - text.size() - 2, 'x') + "\n";
        ASSERT_EQ(text.size(), size);
        write_text(t / "pg.yaml", text);
        EXPECT_EQ(kl::templates::read_cached_template(t / "pg.yaml").has_value(), size == bound);
    }
}

TEST(CatalogClient, SpeciesIsCheckedFirst) {
    Fixture f;
    write_text(f.tmp / "x.yaml", v3_text("x"));
    for (const std::string species : {"../x", "a/b", "X", ""}) {
        auto chain = kl::test::error_chain([&] {
            kl::templates::fetch_catalog_template(species, f.tmp / "cache", false, f.options);
        });
        ASSERT_FALSE(chain.empty()) << species;
        EXPECT_THAT(chain.back(), testing::StartsWith("invalid species")) << species;
    }
    EXPECT_TRUE(f.server.requests().empty());
}

TEST(CatalogClient, CatalogueAddress) {
    struct Case {
        std::optional<std::string> value;
        std::string url;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1/t//", "http://127.0.0.1:1/t"},
        {std::nullopt, std::string(kl::templates::kDefaultCatalogUrl)},
        // Set means used, also when empty: no request goes to the default host.
        {"", ""},
        {"/", ""},
        {"http://127.0.0.1:1/bad\xff", std::string(kl::templates::kDefaultCatalogUrl)},
    };
    for (const auto& c : cases) {
        kl::test::ScopedEnv env("KESTROLANE_CATALOG_URL", c.value);
        EXPECT_EQ(kl::templates::catalog_url_from_environment(), c.url);
    }
}

}  // namespace

// The cached tag is read up to its bound, far above any tag a reply's head
// can carry: a long tag is sent back as it was stored; a file past the
// bound was never the cache's own, and is passed over like an unreadable
// one, the whole template asked for again.
TEST(CatalogClient, ACachedTagPastItsBoundIsPassedOver) {
    const std::string longest = "\"" + std::string(2 * 1024, 't') + "\"";
    struct Case {
        const char* name;
        std::uintmax_t size;  // of the tag file, grown sparse past what is written
        std::optional<std::string> sent;
    };
    const Case cases[] = {
        {"a long tag", 0, longest},
        {"a file past the bound", kl::templates::etag_file_max_bytes + 1, std::nullopt},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.cache(v3_text("pg", "cached"), longest);
        if (c.size) fs::resize_file(f.options.cache_dir / "pg.etag", c.size);
        f.server.on("GET", "/api/v1/templates/pg/raw", Reply{200, v3_text("pg", "new"), {}});
        const Fixture::Got got = f.fetch();
        EXPECT_EQ(got.version, "new") << c.name << ": " << got.err;
        const auto requests = f.server.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        const auto& request = requests[0];
        if (c.sent) {
            EXPECT_EQ(request.header("If-None-Match"), *c.sent) << c.name;
        } else {
            EXPECT_EQ(request.header_count("If-None-Match"), 0u) << c.name;
        }
    }
}
