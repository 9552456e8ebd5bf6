#pragma once
// The network side of self-update: its HTTP client, the download of a
// release into a file of its own beside the installed executable, and the
// fetch of the release's signature.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "http/transport.hpp"

namespace kl::self_update {

// Every request says who asks ("kestrolane/0.67.0") and, body included, ends
// within `limit`.
http::Transport release_client(std::chrono::seconds limit);

// "404 Not Found"; "<unknown status code>" stands in for a missing phrase.
std::string status_line(int status);

// The reply's Content-Length when it reads as a number ("+" allowed).
std::optional<std::uint64_t> content_length(const http::Response& response);

// A downloaded release: a file only this run created, removed with the
// object unless `keep` was called (the installation consumed it).
class StagedRelease {
public:
    explicit StagedRelease(std::filesystem::path path) : path_(std::move(path)) {}
    ~StagedRelease();
    StagedRelease(StagedRelease&& other) noexcept;
    StagedRelease(const StagedRelease&) = delete;
    StagedRelease& operator=(const StagedRelease&) = delete;
    StagedRelease& operator=(StagedRelease&&) = delete;
    const std::filesystem::path& path() const { return path_; }
    void keep() { owned_ = false; }

private:
    std::filesystem::path path_;
    bool owned_ = true;
};

// ".kestrolane.new.<pid>" in the install path's directory ("." without one).
std::filesystem::path staging_path(const std::filesystem::path& install_path);

// The most a release may be: many times the size of the program, debug
// information included, and far below what would fill the file system of
// the install directory.
inline constexpr std::uint64_t kReleaseBound = std::uint64_t{512} << 20;

// GETs `url` with `client` into the staging file, created exclusively (0700)
// once a 2xx status has arrived, written piece by piece as the body arrives
// and synced. Reported failures: a status outside 2xx ("Falha no download:
// HTTP {}"), a body that breaks off or falls short of its Content-Length
// ("Falha no download: {}"), one that announces or brings more than `bound`
// bytes (refused before the file is created, or as soon as the body passes
// it), a file of 999,999 bytes or less. Plain errors: no reply ("Falha ao
// conectar ao servidor de atualização"), the directory, the file or a write.
// Nothing is left behind on any failure.
StagedRelease download_release(const http::Transport& client, const std::string& url,
                               const std::filesystem::path& install_path, std::uint64_t bound = kReleaseBound);

// The text of "{url}.minisig". A signature that cannot be had is a reported
// failure "Verificação de assinatura falhou: {why}": nothing is installed
// without one.
std::string fetch_release_signature(const http::Transport& client, const std::string& url);

}  // namespace kl::self_update
