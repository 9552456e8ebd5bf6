#include "self_update/fetch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "core/files.hpp"
#include "self_update/failure.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"

namespace kl::self_update {
namespace {

namespace fs = std::filesystem;
using kl::test::TempDir;
using kl::test::VornServer;

TEST(StagingPath, SitsBesideTheInstallPathUnderTheProcessId) {
    std::string name = ".kestrolane.new." + std::to_string(::getpid());
    EXPECT_EQ(staging_path("/usr/local/bin/kestrolane"), fs::path("/usr/local/bin") / name);
    EXPECT_EQ(staging_path("kestrolane"), fs::path(".") / name);
}

TEST(ReleaseReplies, ContentLengthAndStatusTexts) {
    struct Case {
        std::optional<std::string> header;
        std::optional<std::uint64_t> length;
    };
    std::vector<Case> cases = {
        {"12345678", 12345678},  {"+42", 42},       {"0", 0},         {std::nullopt, std::nullopt},
        {"", std::nullopt},      {"12 34", std::nullopt}, {"-1", std::nullopt}, {"1e6", std::nullopt},
        {"0x10", std::nullopt},  {"++1", std::nullopt},   {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) {
        http::Response r;
        if (c.header) r.headers.push_back({"Content-Length", *c.header});
        EXPECT_EQ(content_length(r), c.length) << c.header.value_or("(none)");
    }
    EXPECT_EQ(status_line(404), "404 Not Found");
    EXPECT_EQ(status_line(599), "599 <unknown status code>");
}

TEST(DownloadRelease, NeverReplacesWhatStandsAtTheStagingPath) {
    VornServer server;
    server.on("GET", "/kestrolane", VornServer::Reply{200, std::string(1'000'000, 'k'), {}});
    TempDir dir;
    fs::path install = dir / "kestrolane";
    fs::path staged = staging_path(install);
    auto client = release_client(std::chrono::seconds(30));
    // A directory with content stays as it is, and the download stops (what
    // stands there otherwise is tried in StagingPathsTakenOverOrRefused).
    kl::test::write_text(staged / "keep", "not ours");
    auto chain = kl::test::error_chain([&] { download_release(client, server.base_url() + "/kestrolane", install); });
    EXPECT_EQ(chain, (std::vector<std::string>{"Falha ao criar temporário " + staged.string(), "File exists"}));
    EXPECT_EQ(kl::read_file(staged / "keep"), "not ours");
    fs::remove_all(staged);

    // Exactly the floor passes, is synced whole and left for the caller.
    {
        StagedRelease release = download_release(client, server.base_url() + "/kestrolane", install);
        EXPECT_EQ(release.path(), staged);
        EXPECT_EQ(fs::file_size(staged), 1'000'000u);
        EXPECT_EQ(kl::test::file_mode(staged), 0700u);
    }
    EXPECT_FALSE(fs::exists(staged)) << "the staged file outlived its owner";

    // No reply at all is a plain error over the transport's own.
    chain = kl::test::error_chain([&] { download_release(client, "http://127.0.0.1:1/kestrolane", install); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Falha ao conectar ao servidor de atualização");
    EXPECT_FALSE(fs::exists(staged));
}

// A run killed mid-download leaves its file behind, and a later run may
// have the same process id (after a restart; in a container, always): that
// leftover, a plain file of this user's, is no obstacle. The new download
// takes a new file; the name is unlinked first, so a second name the
// leftover had (a hard link) keeps its own contents.
TEST(DownloadRelease, ALeftoverOfAnEarlierRunUnderTheSameIdIsTakenOver) {
    VornServer server;
    server.on("GET", "/kestrolane", VornServer::Reply{200, std::string(1'000'000, 'k'), {}});
    TempDir dir;
    const fs::path install = dir / "kestrolane";
    const fs::path staged = staging_path(install);
    auto client = release_client(std::chrono::seconds(30));
    for (const bool hard_linked : {false, true}) {
        SCOPED_TRACE(hard_linked ? "a leftover with a second name" : "a leftover");
        kl::test::write_text(staged, "half a release");
        if (hard_linked) fs::create_hard_link(staged, dir / "second-name");
        {
            StagedRelease release = download_release(client, server.base_url() + "/kestrolane", install);
            EXPECT_EQ(release.path(), staged);
            EXPECT_EQ(fs::file_size(staged), 1'000'000u);
            EXPECT_EQ(kl::test::file_mode(staged), 0700u);
        }
        EXPECT_FALSE(fs::exists(staged));
        if (hard_linked) {
            EXPECT_EQ(kl::read_file(dir / "second-name"), "half a release");
        }
    }
}

// What stands at the staging path goes when removing it loses nothing: a
// link of this user's (its name only, never what it leads to) and an empty
// directory of this user's. Another user's file or link, and a directory
// with content, stay, and the download stops where the file cannot be
// created.
TEST(DownloadRelease, StagingPathsTakenOverOrRefused) {
    VornServer server;
    server.on("GET", "/kestrolane", VornServer::Reply{200, std::string(1'000'000, 'k'), {}});
    TempDir dir;
    const fs::path install = dir / "kestrolane";
    const fs::path staged = staging_path(install);
    auto client = release_client(std::chrono::seconds(30));
    constexpr uid_t other = 65534;
    const auto own_link = [&] { fs::create_symlink(dir / "elsewhere", staged); };
    const auto dangling_link = [&] { fs::create_symlink(dir / "nowhere", staged); };
    const auto own_empty_dir = [&] { fs::create_directory(staged); };
    const auto others_link = [&] {
        own_link();
        ASSERT_EQ(::lchown(staged.c_str(), other, other), 0);
    };
    const auto others_file = [&] {
        kl::test::write_text(staged, "someone else's");
        ASSERT_EQ(::chown(staged.c_str(), other, other), 0);
    };
    const auto others_empty_dir = [&] {
        own_empty_dir();
        ASSERT_EQ(::chown(staged.c_str(), other, other), 0);
    };
    const struct {
        const char* name;
        std::function<void()> make;
        bool taken_over;
    } cases[] = {
        {"a link of this user's", own_link, true},
        {"a dangling link of this user's", dangling_link, true},
        {"an empty directory of this user's", own_empty_dir, true},
        {"another user's link", others_link, false},
        {"another user's file", others_file, false},
        {"another user's empty directory", others_empty_dir, false},
    };
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's files needs root";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kl::test::write_text(dir / "elsewhere", "precious");
        c.make();
        if (c.taken_over) {
            StagedRelease release = download_release(client, server.base_url() + "/kestrolane", install);
            EXPECT_EQ(release.path(), staged);
            EXPECT_FALSE(fs::is_symlink(fs::symlink_status(staged)));
            EXPECT_EQ(fs::file_size(staged), 1'000'000u);
        } else {
            const auto chain =
                kl::test::error_chain([&] { download_release(client, server.base_url() + "/kestrolane", install); });
            EXPECT_EQ(chain, (std::vector<std::string>{"Falha ao criar temporário " + staged.string(), "File exists"}));
            EXPECT_TRUE(fs::exists(fs::symlink_status(staged)));
        }
        EXPECT_EQ(kl::read_file(dir / "elsewhere"), "precious");
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
        std::error_code ignored;
        fs::remove_all(staged, ignored);
    }
}

// A host that sends more than a release may be is cut off: at once when its
// reply announces the size, as soon as the body passes the bound when it
// does not. Either way the download is a reported failure that names the
// bound, and nothing is left in the install directory; a body of exactly
// the bound is a release like any other.
TEST(DownloadRelease, AReplyPastTheBoundIsRefusedAndLeavesNothing) {
    VornServer server;
    TempDir dir;
    const fs::path install = dir / "bin" / "kestrolane";
    fs::create_directories(install.parent_path());
    auto client = release_client(std::chrono::seconds(30));
    auto refusal = [&](const std::string& target, std::uint64_t bound) {
        try {
            download_release(client, server.base_url() + target, install, bound);
        } catch (const kl::Error& e) {
            EXPECT_TRUE(is_reported(e)) << e.message();
            return e.message();
        }
        ADD_FAILURE() << target << " was downloaded";
        return std::string();
    };
    auto raw = [](std::string bytes) {
        VornServer::Reply reply;
        reply.raw = std::move(bytes);
        return reply;
    };
    // The real bound, announced past by one byte: the body never arrives.
    const std::string announced = std::to_string(kReleaseBound + 1);
    server.on("GET", "/announced", raw("HTTP/1.1 200 OK\r\nContent-Length: " + announced + "\r\n\r\n" +
                                       std::string(1'000'000, 'k')));
    std::string said = refusal("/announced", kReleaseBound);
    EXPECT_EQ(said.rfind("Falha no download: ", 0), 0u) << said;
    EXPECT_NE(said.find(announced), std::string::npos) << said;
    EXPECT_NE(said.find("512 MiB"), std::string::npos) << said;
    EXPECT_TRUE(fs::is_empty(install.parent_path()));

    // A body without a length that runs past a bound of 2 MB.
    const std::string close_delimited = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    server.on("GET", "/endless", raw(close_delimited + std::string(2'000'001, 'k')));
    said = refusal("/endless", 2'000'000);
    EXPECT_EQ(said.rfind("Falha no download: ", 0), 0u) << said;
    EXPECT_NE(said.find("2000000 bytes"), std::string::npos) << said;
    EXPECT_TRUE(fs::is_empty(install.parent_path()));

    server.on("GET", "/whole", raw(close_delimited + std::string(2'000'000, 'k')));
    StagedRelease release = download_release(client, server.base_url() + "/whole", install, 2'000'000);
    EXPECT_EQ(fs::file_size(release.path()), 2'000'000u);
}

}  // namespace
}  // namespace kl::self_update
