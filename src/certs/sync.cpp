#include "certs/sync.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <system_error>

#include "certs/provisional.hpp"
#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"
#include "observe/cert_expiry.hpp"
#include "core/json_text.hpp"

namespace kl::certs {

namespace fs = std::filesystem;

namespace {

bool names_host(const nlohmann::json& entry, std::string_view host) {
    if (!entry.is_object()) return false;
    auto domain = entry.find("domain");
    if (domain == entry.end() || !domain->is_object()) return false;
    auto main = domain->find("main");
    if (main != domain->end() && main->is_string() && main->get_ref<const std::string&>() == host) return true;
    auto sans = domain->find("sans");
    if (sans == domain->end() || !sans->is_array()) return false;
    for (const auto& san : *sans)
        if (san.is_string() && san.get_ref<const std::string&>() == host) return true;
    return false;
}

// A text member decoded from Base64 after trimming, or nothing.
std::optional<std::string> decoded_member(const nlohmann::json& entry, const char* name) {
    auto it = entry.find(name);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return base64_decode(trim_unicode_whitespace(it->get_ref<const std::string&>()));
}

bool holds(const fs::path& path, std::string_view bytes) {
    try {
        // Read no further than the certificate's own length: a larger file
        // cannot hold it, and is rewritten like an unreadable one.
        auto content = read_file_if_exists(path, bytes.size());
        return content && *content == bytes;
    } catch (const Error&) {
        // A file that cannot be read (or is larger) does not hold the
        // certificate: rewrite it.
        return false;
    }
}

bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A write that fails is named by the step that failed, with the system's
// words as its cause: "gravando" the temporary file while it is written,
// "trocando" the file it replaces once it is put in place (`placing`: the
// step of a failure that names none).
template <class F>
decltype(auto) naming_the_step(const fs::path& path, bool placing, F&& fn) {
    try {
        return std::forward<F>(fn)();
    } catch (const Error& e) {
        const FileFailure* failed = e.payload<FileFailure>();
        const bool replacing =
            failed ? failed->step == FileStep::rename || failed->step == FileStep::sync_dir : placing;
        throw file_cause(e)
            .context(replacing ? fmt::format("trocando {}", path.string())
                               : fmt::format("gravando {}", (failed ? failed->path : path).string()));
    }
}

StagedFile stage(const fs::path& path, std::string_view bytes, unsigned mode) {
    return naming_the_step(path, false, [&] { return StagedFile::write(path, bytes, mode); });
}

void put_in_place(StagedFile& staged, const fs::path& path) {
    naming_the_step(path, true, [&] { staged.commit(); });
}

// Both files are complete on disk before either replaces the old one, so a
// failed write never leaves a new key beside an old certificate.
void write_pair(const fs::path& dir, std::string_view cert_pem, std::string_view key_pem) {
    const fs::path key_path = dir / kKeyFile, cert_path = dir / kCertFile;
    StagedFile key = stage(key_path, key_pem, 0600);
    StagedFile cert = stage(cert_path, cert_pem, 0644);
    put_in_place(key, key_path);
    put_in_place(cert, cert_path);
}

}  // namespace

std::optional<StoreCertificate> store_certificate_for(const std::optional<std::string>& store_text,
                                                      std::string_view host) {
    if (!store_text) return std::nullopt;
    // No wildcard matching: a certificate for "*.example.com" is not a copy
    // to hand to "mail.example.com". nlohmann::json keeps object members
    // sorted by name, which is the resolver order wanted here.
    const auto store = kl::parse_json_or_discarded(*store_text);
    if (!store.is_object()) return std::nullopt;
    std::optional<StoreCertificate> chosen;
    for (const auto& [resolver_name, resolver] : store.items()) {
        if (!resolver.is_object()) continue;
        auto certificates = resolver.find("Certificates");
        if (certificates == resolver.end() || !certificates->is_array()) continue;
        for (const auto& entry : *certificates) {
            if (!names_host(entry, host)) continue;
            auto cert = decoded_member(entry, "certificate");
            auto key = decoded_member(entry, "key");
            if (!cert || !key) continue;
            std::optional<std::chrono::sys_seconds> expiry;
            if (auto der = observe::pem_cert_to_der(*cert)) expiry = observe::cert_validity_from_der(*der);
            if (!chosen || !chosen->expiry || (expiry && *expiry > *chosen->expiry))
                chosen = StoreCertificate{std::move(*cert), std::move(*key), expiry};
        }
    }
    return chosen;
}

std::string_view human_name(CertSyncStatus status) {
    switch (status) {
        case CertSyncStatus::copiado: return "Copiado";
        case CertSyncStatus::igual: return "Igual";
        case CertSyncStatus::provisorio: return "Provisorio";
        case CertSyncStatus::mantido_provisorio: return "MantidoProvisorio";
    }
    return "";
}

void find_cert_export_dirs(const fs::path& root, int depth, std::vector<fs::path>& out) {
    std::error_code ec;
    if (fs::is_regular_file(root / kMarkerFile, ec)) {
        out.push_back(root);
        return;
    }
    if (depth <= 0) return;
    fs::directory_iterator it(root, ec);
    if (ec) return;  // an unlistable directory holds no export directory we can reach
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == fs::file_type::directory)
            find_cert_export_dirs(it->path(), depth - 1, out);
    }
}

CertSyncStatus sync_traefik_certs(const fs::path& dir, std::string_view host,
                                  const std::optional<std::string>& store_text) {
    // An empty host would rewrite the marker empty and issue a certificate
    // for nothing; the directory is left as it is instead.
    if (host.empty()) throw Error(fmt::format("host vazio para o diretório de certificados {}", dir.string()));

    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error(ec.message()).context(fmt::format("criando {}", dir.string()));

    const fs::path marker = dir / kMarkerFile;
    naming_the_step(marker, false, [&] { write_file_atomic(marker, host, 0644); });

    if (auto found = store_certificate_for(store_text, host)) {
        if (holds(dir / kCertFile, found->cert) && holds(dir / kKeyFile, found->key)) return CertSyncStatus::igual;
        write_pair(dir, found->cert, found->key);
        return CertSyncStatus::copiado;
    }

    if (metadata_readable(dir / kCertFile) && metadata_readable(dir / kKeyFile))
        return CertSyncStatus::mantido_provisorio;
    ProvisionalPair pair =
        with_context("gerando certificado provisório", [&] { return generate_provisional_pair(host); });
    write_pair(dir, pair.cert_pem, pair.key_pem);
    return CertSyncStatus::provisorio;
}

}  // namespace kl::certs
