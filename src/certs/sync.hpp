#pragma once
// Certificate export directories: applications that terminate TLS outside
// Traefik's HTTP routing (mail ports, for example) keep a copy of the
// certificate Traefik obtained for their host. A directory takes part when it
// holds the marker ".traefik-cert" naming the host; it receives cert.pem and
// key.pem from Traefik's ACME store, or a provisional self-signed pair until
// the store has one.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record_fwd.hpp"

namespace kl::certs {

inline constexpr const char* kMarkerFile = ".traefik-cert";
inline constexpr const char* kCertFile = "cert.pem";
inline constexpr const char* kKeyFile = "key.pem";

// The outcome of one directory.
enum class CertSyncStatus {
    copiado,             // the store's certificate was written
    igual,               // the files already held the store's certificate
    provisorio,          // no certificate in the store nor a pair on disk: a provisional pair was written
    mantido_provisorio,  // no certificate in the store; the pair on disk stays
};
KL_DECLARE_ENUM(CertSyncStatus);

// The name human output shows: "Copiado", "Igual", "Provisorio", "MantidoProvisorio".
std::string_view human_name(CertSyncStatus status);

// A certificate of the ACME store, decoded from its Base64 members.
struct StoreCertificate {
    std::string cert;  // PEM chain as the store holds it
    std::string key;   // PEM private key
    std::optional<std::chrono::sys_seconds> expiry;
};

// The certificate the store text holds for `host` (exact "main" or "sans"
// entry, case-sensitive, no wildcards): resolvers in byte order of their
// names, entries in order; a later entry wins only with a readable and
// strictly later expiry, or when the one chosen so far has none. Entries
// without decodable "certificate" and "key" are passed over; text that is not
// a JSON object holds nothing.
std::optional<StoreCertificate> store_certificate_for(const std::optional<std::string>& store_text,
                                                      std::string_view host);

// Appends `root` when it holds a regular ".traefik-cert" (links followed) and
// then stops; otherwise, while `depth` > 0, searches its subdirectories (not
// links to directories) with one level less, in the order the system lists
// them. Directories that cannot be listed are passed over.
void find_cert_export_dirs(const std::filesystem::path& root, int depth, std::vector<std::filesystem::path>& out);

// Fills `dir` for `host` from the ACME store's text (nothing: no store):
// creates the directory, rewrites the marker with `host`, then writes the
// store's latest certificate for `host` (exact main name or alternative name;
// among resolvers by later expiry, ties to the resolver that sorts first), or
// keeps an existing pair, or writes a provisional pair. cert.pem and key.pem
// are both written in full before either replaces the old one; key.pem is
// 0600 from its first byte. Throws kl::Error, and touches nothing, when
// `host` is empty.
CertSyncStatus sync_traefik_certs(const std::filesystem::path& dir, std::string_view host,
                                  const std::optional<std::string>& store_text);

}  // namespace kl::certs
