#include "self_update/fetch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/files.hpp"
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
    // A directory with content, and a link that would send the download
    // elsewhere: both stay as they are, and the download stops.
    kl::test::write_text(staged / "keep", "not ours");
    auto chain = kl::test::error_chain([&] { download_release(client, server.base_url() + "/kestrolane", install); });
    EXPECT_EQ(chain, (std::vector<std::string>{"Falha ao criar temporário " + staged.string(), "File exists"}));
    EXPECT_EQ(kl::read_file(staged / "keep"), "not ours");
    fs::remove_all(staged);

    kl::test::write_text(dir / "elsewhere", "precious");
    fs::create_symlink(dir / "elsewhere", staged);
    chain = kl::test::error_chain([&] { download_release(client, server.base_url() + "/kestrolane", install); });
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain[0], "Falha ao criar temporário " + staged.string());
    EXPECT_EQ(kl::read_file(dir / "elsewhere"), "precious");
    fs::remove(staged);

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

}  // namespace
}  // namespace kl::self_update
