#pragma once
// Traefik's ACME store (acme.json) as the deploy sees it, a JSON object with
// one member per certificate resolver, and the guard a deploy of the network
// appliance keeps around it: a copy with its digest before the containers
// change, the copy written back over a broken store before the new ones are
// created, and a verdict after the readiness gates. A healthy store is never
// written over: a running Traefik would rewrite it anyway.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kl {
class Error;
}
namespace kl::corrections {
struct AutoCorrection;
}

namespace kl::observe {

// The most of an ACME store any reader takes in: one holds a few accounts
// and certificates, and a file far larger is no store at all (or is still
// being written by someone else).
inline constexpr std::size_t acme_store_max_bytes = std::size_t{64} << 20;

// The number of entries in the "Certificates" arrays of all resolvers; 0 when
// the text is not JSON or not an object. Members that are not objects, and
// "Certificates" values that are not arrays, count nothing. Never fails.
std::uint64_t count_acme_certificates(std::string_view text);

// True when `bytes` hold something besides ASCII white space and parse whole
// as a JSON object with at least one member; what the members hold is not
// examined.
bool is_acme_store_healthy(std::string_view bytes);

// The copy of a healthy store taken before a deploy changes containers.
struct AcmeSnapshot {
    std::filesystem::path path;  // "acme.json.<secs>" in the snapshot directory
    std::string sha256;          // of the copy's bytes, 64 lower-case hex digits
    std::uint64_t cert_count = 0;
};

struct AcmeRestoreOutcome {
    enum class Kind { not_needed, restored, untrusted };
    Kind kind = Kind::not_needed;
    std::uint64_t cert_count = 0;  // restored: the certificates written back
    std::string reason;            // untrusted: why the copy was not used
};

// Copies the live store to "acme.json.<secs>" (seconds since the epoch of
// `now`, 0 before it) in `snapshot_dir`, created with its parents, with the
// sidecar "<name>.sha256" holding the digest, then prunes the directory to
// the last three. Nothing when the live store does not exist or is not
// healthy (a broken store is never copied). Throws kl::Error under "lendo
// <live>" or "criando <dir>", or from writing either file (the snapshot stays
// when its sidecar cannot be written).
std::optional<AcmeSnapshot> snapshot_acme_store(const std::filesystem::path& live,
                                                const std::filesystem::path& snapshot_dir,
                                                std::chrono::system_clock::time_point now);

// Keeps the three snapshots ("acme.json.*" but not "*.sha256") that sort last
// by name and removes the others with their sidecars. A sidecar without its
// snapshot stays. Reports nothing: it only tidies up.
void prune_acme_snapshots(const std::filesystem::path& snapshot_dir);

// Writes the snapshot back over the live store when the live store is broken
// (missing, unreadable, empty, not a JSON object with a member) and the
// snapshot still has the digest taken with it and is itself healthy. The
// sidecar is not read: it could have been changed with the copy. Throws
// kl::Error under "lendo snapshot <path>", or from creating the live store's
// directory or writing it.
AcmeRestoreOutcome restore_acme_store_if_broken(const std::filesystem::path& live, const AcmeSnapshot& snapshot);

// The auto-correction a restore attempt is reported as, nothing when none
// was needed.
std::optional<corrections::AutoCorrection> acme_restore_correction(const std::filesystem::path& live,
                                                                   const AcmeSnapshot& snapshot,
                                                                   const AcmeRestoreOutcome& outcome);
// The auto-correction of a restore attempt that failed with `error`.
corrections::AutoCorrection acme_restore_failure_correction(const std::filesystem::path& live, const Error& error);

// The warning line (with its line feed) of a snapshot that failed: the deploy
// goes on without one.
std::string acme_snapshot_warning(const Error& error);

// Compares the live store after the readiness gates with the snapshot and
// records the verdict as an "acme_store_restore" auto-correction: "skipped"
// when the store is healthy with at least the snapshot's certificates,
// otherwise "handler_failed" with the manual restore procedure. Writes
// nothing, whatever it finds.
void check_acme_store_after_deploy(const std::filesystem::path& live, const AcmeSnapshot& snapshot);

}  // namespace kl::observe
