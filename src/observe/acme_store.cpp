/*
 * Guards the ACME store through a deploy by reading it whole into memory and deciding on those
 * bytes. snapshot_acme_store runs first and yields an AcmeSnapshot, whose digest and certificate
 * count the later restore and after-check measure against. is_acme_store_healthy is the shared
 * test for copying, restoring and the final verdict, so changing it shifts all three. Outcomes
 * become AutoCorrection values: the restore's are returned to the caller, while the after-check
 * records its own.
 */
#include "observe/acme_store.hpp"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"
#include "corrections/auto_correction.hpp"
#include "output/style.hpp"
#include "core/json_text.hpp"
#include "core/terminal_safe.hpp"

namespace kl::observe {

namespace fs = std::filesystem;
using corrections::AutoCorrection;
using corrections::AutoCorrectionOutcome;

namespace {

// Must agree with the name built in snapshot_acme_store, or pruning would not find the copies.
constexpr std::string_view kSnapshotPrefix = "acme.json.";
constexpr std::string_view kSidecarSuffix = ".sha256";
constexpr std::size_t kSnapshotsKept = 3;
constexpr std::string_view kCorrectionCode = "acme_store_restore";

// The live store as restore and the after-check read it: whatever cannot be
// read counts as an empty store, which is broken. Restore would write over
// it, so for restore a store past the bound (not known to be broken) is an
// error instead; the after-check only reports and writes nothing.
enum class PastBound { error, empty };

// A missing file gives an empty string without an exception. When the read throws, the size is
// looked up afterwards to tell an oversized regular file from other failures; those end as empty
// too, which lets restore replace an unreadable store.
std::string live_bytes_or_empty(const fs::path& live, PastBound past_bound) {
    try {
        return read_regular_file(live, acme_store_max_bytes).value_or("");
    } catch (const Error& e) {
        struct stat st {};
        if (past_bound == PastBound::error && ::stat(live.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uintmax_t>(st.st_size) > acme_store_max_bytes)
            throw Error(e).context(fmt::format("lendo {}", live.string()));
        return {};
    }
}

void make_directories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error(ec.message());
}

}  // namespace

std::uint64_t count_acme_certificates(std::string_view text) {
    const auto store = kl::parse_json_or_discarded(text);
    if (!store.is_object()) return 0;
    std::uint64_t count = 0;
    for (const auto& [name, resolver] : store.items()) {
        if (!resolver.is_object()) continue;
        auto certs = resolver.find("Certificates");
        if (certs != resolver.end() && certs->is_array()) count += certs->size();
    }
    return count;
}

bool is_acme_store_healthy(std::string_view bytes) {
    // all_of is true for an empty range, so zero bytes count as blank and end here.
    const bool blank = std::all_of(bytes.begin(), bytes.end(),
                                   [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
    if (blank) return false;
    const auto store = kl::parse_json_or_discarded(bytes);
    // A store such as {"le":{}} passes with no certificate in it, while {} does not.
    return store.is_object() && !store.empty();
}

std::optional<AcmeSnapshot> snapshot_acme_store(const fs::path& live, const fs::path& snapshot_dir,
                                                std::chrono::system_clock::time_point now) {
    // Health, digest, copy and count all come from this one read, so a store rewritten meanwhile
    // cannot make them disagree.
    const auto bytes =
        with_context(fmt::format("lendo {}", live.string()), [&] { return read_regular_file(live, acme_store_max_bytes); });
    if (!bytes || !is_acme_store_healthy(*bytes)) return std::nullopt;
    with_context(fmt::format("criando {}", snapshot_dir.string()), [&] { make_directories(snapshot_dir); });
    // Whole seconds name the copy: 1700000000.9 s gives acme.json.1700000000, and another snapshot
    // within that second gets the same path.
    const auto secs = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    AcmeSnapshot snapshot;
    snapshot.path = snapshot_dir / fmt::format("acme.json.{}", secs);
    snapshot.sha256 = sha256_hex(*bytes);
    write_file_synced(snapshot.path, *bytes);
    write_file_synced(fmt::format("{}{}", snapshot.path.string(), kSidecarSuffix), snapshot.sha256);
    // Pruning comes after both writes: the new copy is in the directory when it is listed, and a
    // failed write has thrown before any older copy is removed.
    prune_acme_snapshots(snapshot_dir);
    snapshot.cert_count = count_acme_certificates(*bytes);
    return snapshot;
}

void prune_acme_snapshots(const fs::path& snapshot_dir) {
    std::vector<fs::path> candidates;
    std::error_code ec;
    fs::directory_iterator it(snapshot_dir, ec);
    // A directory that cannot be opened sets ec and skips the loop; an error midway ends the
    // listing, and what was collected so far is still pruned.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Sidecars share the prefix, so without the suffix test they would take up places meant
        // for snapshots.
        if (!is_valid_utf8(name) || name.size() < 10 || !name.starts_with(kSnapshotPrefix) ||
            name.ends_with(kSidecarSuffix))
            continue;
        candidates.push_back(it->path());
    }
    // All candidates share one directory, so the file names decide. Name order equals age while
    // the second counts have equally many digits.
    std::sort(candidates.begin(), candidates.end());
    // With five candidates, i = 0 and 1 pass (1 + 3 < 5) and the two lowest go. Adding on the left
    // avoids the unsigned wrap-around that size() - 3 would give for a shorter list.
    for (std::size_t i = 0; i + kSnapshotsKept < candidates.size(); ++i) {
        // Failures are ignored on purpose: pruning only tidies up, and a
        // snapshot that stays costs a little disk space.
        ::unlink(candidates[i].c_str());
        ::unlink(fmt::format("{}{}", candidates[i].string(), kSidecarSuffix).c_str());
    }
}

AcmeRestoreOutcome restore_acme_store_if_broken(const fs::path& live, const AcmeSnapshot& snapshot) {
    // The default outcome is not_needed. An oversized live store throws here, before anything is
    // written.
    if (is_acme_store_healthy(live_bytes_or_empty(live, PastBound::error))) return {};
    const std::string bytes = with_context(fmt::format("lendo snapshot {}", snapshot.path.string()), [&] {
        auto read = read_regular_file(snapshot.path, acme_store_max_bytes);
        if (!read) throw Error(std::generic_category().message(ENOENT));
        return std::move(*read);
    });
    // Both checks run on the bytes held in memory, and the same bytes are written below, so a
    // change to the snapshot file after the read has no effect.
    if (sha256_hex(bytes) != snapshot.sha256)
        return {AcmeRestoreOutcome::Kind::untrusted, 0, "sha256 do snapshot não confere"};
    if (!is_acme_store_healthy(bytes))
        return {AcmeRestoreOutcome::Kind::untrusted, 0, "snapshot não é uma store válida"};
    if (live.has_parent_path()) make_directories(live.parent_path());
    write_file_synced(live, bytes);
    return {AcmeRestoreOutcome::Kind::restored, count_acme_certificates(bytes), {}};
}

std::optional<AutoCorrection> acme_restore_correction(const fs::path& live, const AcmeSnapshot& snapshot,
                                                      const AcmeRestoreOutcome& outcome) {
    switch (outcome.kind) {
        case AcmeRestoreOutcome::Kind::not_needed: return std::nullopt;
        case AcmeRestoreOutcome::Kind::restored:
            return AutoCorrection{
                std::string(kCorrectionCode), live.string(), AutoCorrectionOutcome::fixed, 1,
                fmt::format("store viva ausente/vazia/corrompida; restaurada do snapshot {} ({} cert(s), sha256 "
                            "conferido)",
                            snapshot.path.string(), outcome.cert_count)};
        case AcmeRestoreOutcome::Kind::untrusted:
            return AutoCorrection{
                std::string(kCorrectionCode), live.string(), AutoCorrectionOutcome::handler_failed, 0,
                fmt::format("store viva doente e snapshot NÃO confiável ({}) — nada restaurado, reissuance nunca "
                            "automática",
                            outcome.reason)};
    }
    return std::nullopt;
}

AutoCorrection acme_restore_failure_correction(const fs::path& live, const Error& error) {
    return AutoCorrection{std::string(kCorrectionCode), live.string(), AutoCorrectionOutcome::handler_failed, 0,
                          "checagem da store falhou: " + chain_text(error)};
}

std::string acme_snapshot_warning(const Error& error) {
    return fmt::format("{} snapshot do acme.json falhou ({}) — seguindo sem âncora de restauro\n",
                       style::yellow("warn:"), kl::terminal_safe(error.message()));
}

void check_acme_store_after_deploy(const fs::path& live, const AcmeSnapshot& snapshot) {
    const std::string bytes = live_bytes_or_empty(live, PastBound::empty);
    const std::uint64_t now = count_acme_certificates(bytes);
    // With 3 certificates in the snapshot, 3 or 4 now pass and 2 fail. Health is tested as well
    // because a snapshot may hold 0, which a broken store's count of 0 would match.
    if (is_acme_store_healthy(bytes) && now >= snapshot.cert_count) {
        corrections::record_auto_correction(
            {std::string(kCorrectionCode), live.string(), AutoCorrectionOutcome::skipped, 0,
             fmt::format("store saudável após o deploy ({} cert(s), snapshot tinha {})", now, snapshot.cert_count)});
        return;
    }
    corrections::record_auto_correction(
        {std::string(kCorrectionCode), live.string(), AutoCorrectionOutcome::handler_failed, 0,
         fmt::format("store perdeu certs após o deploy ({} agora, {} no snapshot {}) — NÃO restauro com o Traefik "
                     "rodando (ele reescreve a store) e reissuance nunca é automática (rate limit LE). Pare o Traefik, "
                     "copie o snapshot por cima e suba de novo.",
                     now, snapshot.cert_count, snapshot.path.string())});
}

}  // namespace kl::observe
