#include "self_update/fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/core.h>
#include <optional>
#include <spdlog/logger.h>
#include <system_error>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "self_update/failure.hpp"
#include "self_update/log.hpp"
#include "self_update/release.hpp"
#include "self_update/system.hpp"

namespace kl::self_update {

namespace fs = std::filesystem;

namespace {

// A release is an executable of the whole program; anything smaller is an
// error page or a cut-off file.
constexpr std::uint64_t kSizeFloor = 1'000'000;

// Clears `path` of what this user left there and losing it loses nothing:
// a plain file (its name only: a second name keeps the contents), a link
// (never what it leads to) or an empty directory (rmdir takes no other).
// Another user's entry, and a directory with content, stay.
void remove_own_leftover(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
        ::unlink(path.c_str());
    else if (S_ISDIR(st.st_mode))
        ::rmdir(path.c_str());
}

}  // namespace

void fail_reported(std::string text) { throw kl::Error::with_payload(std::move(text), ReportedFailure{}); }

void refuse_signature(const std::string& why) {
    std::string text = fmt::format("Verificação de assinatura falhou: {}", why);
    update_log->error("{}", text);
    fail_reported(std::move(text));
}

http::Transport release_client(std::chrono::seconds limit) {
    http::Options options;
    options.default_headers = {{"User-Agent", fmt::format("{}/{}", kProductName, kl::kVersion)}};
    options.limits.total = limit;
    return http::Transport(std::move(options));
}

std::optional<std::uint64_t> content_length(const http::Response& r) {
    auto value = r.header("content-length");
    if (!value) return std::nullopt;
    return unsigned_decimal(trim_ascii(*value));
}

std::string status_line(int status) {
    std::string text = http::status_text(status);
    if (text.find(' ') == std::string::npos) text += " <unknown status code>";
    return text;
}

StagedRelease::~StagedRelease() {
    // Only a file this run created exclusively is ever removed here.
    if (owned_) ::unlink(path_.c_str());
}

StagedRelease::StagedRelease(StagedRelease&& other) noexcept : path_(std::move(other.path_)), owned_(other.owned_) {
    other.owned_ = false;
}

fs::path staging_path(const fs::path& install_path) {
    fs::path dir = install_path.parent_path();
    if (dir.empty()) dir = ".";
    return dir / fmt::format(".{}.new.{}", kProductName, ::getpid());
}

StagedRelease download_release(const http::Transport& client, const std::string& url, const fs::path& install_path,
                               std::uint64_t bound) {
    update_log->info("Baixando de: {}", url);
    const fs::path path = staging_path(install_path);
    std::optional<StagedRelease> staged;
    UniqueFd file;
    bool answered = false;
    std::optional<std::uint64_t> announced;
    std::uint64_t received = 0;

    http::Sink sink;
    sink.on_head = [&](const http::Response& head) {
        answered = true;
        if (!head.is_success()) {
            std::string status = status_line(head.status);
            update_log->error("Falha ao baixar atualização: HTTP {}", status);
            fail_reported(fmt::format("Falha no download: HTTP {}", status));
        }
        announced = content_length(head);
        // A host that misbehaves could otherwise fill the file system before
        // the signature is read.
        if (announced && *announced > bound)
            fail_reported(fmt::format("Falha no download: {} bytes anunciados, mais que os {} que uma release pode ter",
                                      *announced, kl::size_text(bound)));
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw kl::Error(ec.message()).context("Falha ao criar diretório de destino");
        // A plain file of this user's at this path is what a run killed
        // mid-download left under the same process id (ids repeat after a
        // restart, and in a container): its name goes, never its other
        // names or anything it leads to; so does a link or an empty
        // directory of this user's. Whatever else stands there (a directory
        // with content, another user's entry) is not ours to remove: the
        // file is created only where nothing is.
        remove_own_leftover(path);
        file.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (file.get() < 0) throw os_error(errno).context(fmt::format("Falha ao criar temporário {}", path.string()));
        staged.emplace(path);
    };
    sink.on_data = [&](std::string_view piece) {
        if (piece.size() > bound - received)
            fail_reported(fmt::format("Falha no download: a resposta passou dos {} que uma release pode ter",
                                      kl::size_text(bound)));
        while (!piece.empty()) {
            ssize_t n = ::write(file.get(), piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                throw os_error(errno).context(fmt::format("Falha ao escrever binário em {}", path.string()));
            piece.remove_prefix(static_cast<std::size_t>(n));
            received += static_cast<std::uint64_t>(n);
        }
    };

    http::Request request;
    request.url = url;
    try {
        client.send(request, sink);
    } catch (kl::Error& e) {
        if (!e.payload<http::Failure>()) throw;  // from the sink: already in our words
        if (!answered) {
            e.context("Falha ao conectar ao servidor de atualização");
            throw;
        }
        fail_reported(fmt::format("Falha no download: {}", e.message()));
    }
    if (!staged) fail_reported("Falha no download: resposta sem corpo");
    if (announced && received != *announced)
        fail_reported(fmt::format("Falha no download: recebidos {} de {} bytes anunciados", received, *announced));
    if (::fsync(file.get()) != 0)
        throw os_error(errno).context(fmt::format("Falha ao escrever binário em {}", path.string()));
    update_log->info("Download concluído: {} bytes", received);

    struct stat st {};
    std::uint64_t size = ::fstat(file.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (size < kSizeFloor)
        fail_reported(fmt::format("Arquivo baixado muito pequeno ({} bytes). Esperado binário > {}MB", size,
                                  kSizeFloor / 1'000'000));
    return std::move(*staged);
}

std::string fetch_release_signature(const http::Transport& client, const std::string& url) {
    const std::string sig_url = signature_url(url);
    std::optional<int> status;
    std::string body;
    http::Sink sink;
    sink.on_head = [&](const http::Response& head) { status = head.status; };
    // A signature is a few hundred bytes; a reply that goes on is cut well
    // before it could matter.
    constexpr std::size_t kSignatureBound = std::size_t{64} << 10;
    sink.on_data = [&](std::string_view piece) {
        if (piece.size() > kSignatureBound - body.size())
            throw kl::Error(http::too_large_text("GET", sig_url, kSignatureBound));
        body.append(piece);
    };
    http::Request request;
    request.url = sig_url;
    try {
        client.send(request, sink);
    } catch (const kl::Error& e) {
        if (!status) {
            update_log->warn("Falha ao baixar {}: {}", sig_url, e.message());
            refuse_signature(fmt::format("Falha ao baixar {}: {}", sig_url, e.message()));
        }
        if (*status >= 200 && *status <= 299) {
            update_log->warn("Falha ao ler corpo de {}: {}", sig_url, e.message());
            refuse_signature(fmt::format("Falha ao ler corpo de {}: {}", sig_url, e.message()));
        }
    }
    int code = status.value_or(0);
    if (code < 200 || code > 299) {
        std::string line = status_line(code);
        update_log->warn(".minisig indisponível ({}): HTTP {}", sig_url, line);
        refuse_signature(fmt::format(".minisig indisponível ({}): HTTP {}", sig_url, line));
    }
    return kl::utf8_lossy(body);
}

}  // namespace kl::self_update
