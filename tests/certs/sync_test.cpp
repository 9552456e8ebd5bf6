// Filling one export directory from an ACME store written by the test, and
// the provisional pair; file modes, links and failed writes.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "certs/provisional.hpp"
#include "certs/sync.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "support/private_mounts.hpp"
#include "support/support.hpp"
#include "support/test_certs.hpp"

namespace kl::certs {
namespace {

namespace fs = std::filesystem;
using kl::read_file;
using kl::test::acme_store_text;
using kl::test::file_mode;
using kl::test::make_test_cert;
using kl::test::StoreEntry;
using kl::test::StoreResolver;
using kl::test::TempDir;
using kl::test::TestCert;
using kl::test::utc;
using kl::test::write_text;

const std::string kHost = "mail.example.com";

TestCert cert_until(int year, const std::string& host = kHost) { return make_test_cert(host, utc(2024, 1, 1), utc(year, 1, 1)); }

StoreEntry entry(const TestCert& c, const std::string& main = kHost, std::vector<std::string> sans = {}) {
    return StoreEntry{main, std::move(sans), c.cert_pem, c.key_pem};
}

TEST(SyncTraefikCerts, CopiedFromTheStoreThenUnchanged) {
    TempDir t;
    const fs::path dir = t / "apps/mail/certs";
    auto c = cert_until(2030);
    const std::string store = acme_store_text({{"le", {entry(cert_until(2029, "other.example")), entry(c)}}});

    EXPECT_EQ(sync_traefik_certs(dir, kHost, store), CertSyncStatus::copiado);
    EXPECT_EQ(read_file(dir / "cert.pem"), c.cert_pem);
    EXPECT_EQ(read_file(dir / "key.pem"), c.key_pem);
    EXPECT_EQ(read_file(dir / ".traefik-cert"), kHost);
    EXPECT_EQ(file_mode(dir / "key.pem"), 0600u);
    EXPECT_EQ(file_mode(dir / "cert.pem"), 0644u);
    EXPECT_EQ(file_mode(dir / ".traefik-cert"), 0644u);

    EXPECT_EQ(sync_traefik_certs(dir, kHost, store), CertSyncStatus::igual);

    // Traefik renewed: the new certificate replaces the copy.
    auto renewed = cert_until(2031);
    EXPECT_EQ(sync_traefik_certs(dir, kHost, acme_store_text({{"le", {entry(renewed)}}})), CertSyncStatus::copiado);
    EXPECT_EQ(read_file(dir / "cert.pem"), renewed.cert_pem);
    EXPECT_EQ(read_file(dir / "key.pem"), renewed.key_pem);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);  // no temporaries left
}

// The copies are read no further than the certificate's and key's own
// length: a file holding the copy followed by more (grown sparse to a
// terabyte, never read) does not hold it, and is written over.
TEST(SyncTraefikCerts, ACopyLongerThanTheCertificateIsWrittenOverUnread) {
    TempDir t;
    const fs::path dir = t / "apps/mail/certs";
    auto c = cert_until(2030);
    const std::string store = acme_store_text({{"le", {entry(c)}}});
    ASSERT_EQ(sync_traefik_certs(dir, kHost, store), CertSyncStatus::copiado);
    for (const char* file : {"cert.pem", "key.pem"}) {
        fs::resize_file(dir / file, std::uintmax_t{1} << 40);
        EXPECT_EQ(sync_traefik_certs(dir, kHost, store), CertSyncStatus::copiado) << file;
        EXPECT_EQ(read_file(dir / "cert.pem"), c.cert_pem);
        EXPECT_EQ(read_file(dir / "key.pem"), c.key_pem);
        EXPECT_EQ(sync_traefik_certs(dir, kHost, store), CertSyncStatus::igual) << file;
    }
}

TEST(SyncTraefikCerts, ChoosesTheCertificateForTheHost) {
    auto early = cert_until(2029), late = cert_until(2031), same_a = cert_until(2030), same_b = cert_until(2030);
    auto wildcard = cert_until(2035, "*.example.com");
    auto undated = TestCert{"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "undated key", ""};
    struct Case {
        const char* name;
        std::vector<StoreResolver> store;
        std::optional<std::string> want_cert;  // nothing: no certificate for the host
    };
    const Case cases[] = {
        {"later expiry wins across resolvers", {{"a", {entry(early)}}, {"b", {entry(late)}}}, late.cert_pem},
        {"later expiry wins whatever the resolver order", {{"a", {entry(late)}}, {"b", {entry(early)}}}, late.cert_pem},
        {"a tie goes to the resolver that sorts first", {{"zerossl", {entry(same_b)}}, {"le", {entry(same_a)}}},
         same_a.cert_pem},
        {"within a resolver the first of equals", {{"le", {entry(same_a), entry(same_b)}}}, same_a.cert_pem},
        {"an alternative name matches", {{"le", {entry(late, "www.example.com", {"example.com", kHost})}}},
         late.cert_pem},
        {"a wildcard never matches", {{"le", {entry(wildcard, "*.example.com", {"*.example.com"})}}}, std::nullopt},
        {"names match case-sensitively", {{"le", {entry(late, "MAIL.example.com")}}}, std::nullopt},
        {"an unreadable expiry gives way to any later entry", {{"a", {entry(undated)}}, {"b", {entry(early)}}},
         early.cert_pem},
        {"a readable expiry is not replaced by an unreadable one", {{"a", {entry(early)}}, {"b", {entry(undated)}}},
         early.cert_pem},
    };
    for (const auto& c : cases) {
        TempDir t;
        auto status = sync_traefik_certs(t.path(), kHost, acme_store_text(c.store));
        if (c.want_cert) {
            EXPECT_EQ(status, CertSyncStatus::copiado) << c.name;
            EXPECT_EQ(read_file(t / "cert.pem"), *c.want_cert) << c.name;
        } else {
            EXPECT_EQ(status, CertSyncStatus::provisorio) << c.name;
        }
    }
}

TEST(SyncTraefikCerts, UnusableEntriesAndStoresCountAsNoCertificate) {
    auto c = cert_until(2030);
    const std::string good_cert = kl::test::base64(c.cert_pem), good_key = kl::test::base64(c.key_pem);
    const std::string stores[] = {
        "not json",
        "[]",
        R"({"le":{"Certificates":{"not":"an array"}}})",
        R"({"le":{"Certificates":[{"domain":{"main":"mail.example.com"},"certificate":")" + good_cert + R"("}]}})",
        R"({"le":{"Certificates":[{"domain":{"main":"mail.example.com"},"certificate":"%%%","key":")" + good_key +
            R"("}]}})",
        R"({"le":{"Certificates":[{"domain":"mail.example.com","certificate":")" + good_cert + R"(","key":")" +
            good_key + R"("}]}})",
    };
    for (const auto& store : stores) {
        TempDir t;
        EXPECT_EQ(sync_traefik_certs(t.path(), kHost, store), CertSyncStatus::provisorio) << store;
    }
    // Base64 surrounded by white space still decodes.
    TempDir t;
    const std::string spaced = R"({"le":{"Certificates":[{"domain":{"main":"mail.example.com"},"certificate":"\n )" +
                               good_cert + R"(\n","key":" )" + good_key + R"( "}]}})";
    EXPECT_EQ(sync_traefik_certs(t.path(), kHost, spaced), CertSyncStatus::copiado);
    EXPECT_EQ(read_file(t / "key.pem"), c.key_pem);
}

TEST(SyncTraefikCerts, ProvisionalPairThenKept) {
    TempDir t;
    const fs::path dir = t / "d";
    EXPECT_EQ(sync_traefik_certs(dir, kHost, std::nullopt), CertSyncStatus::provisorio);
    const std::string cert = read_file(dir / "cert.pem"), key = read_file(dir / "key.pem");
    EXPECT_EQ(file_mode(dir / "key.pem"), 0600u);
    EXPECT_EQ(file_mode(dir / "cert.pem"), 0644u);

    EXPECT_EQ(sync_traefik_certs(dir, kHost, std::string("{}")), CertSyncStatus::mantido_provisorio);
    EXPECT_EQ(read_file(dir / "cert.pem"), cert);
    EXPECT_EQ(read_file(dir / "key.pem"), key);

    // Half a pair is no pair: both are replaced.
    fs::remove(dir / "key.pem");
    EXPECT_EQ(sync_traefik_certs(dir, kHost, std::nullopt), CertSyncStatus::provisorio);
    EXPECT_NE(read_file(dir / "cert.pem"), cert);
    EXPECT_TRUE(fs::exists(dir / "key.pem"));
}

TEST(SyncTraefikCerts, MarkerRewrittenWithTheHostOnly) {
    TempDir t;
    write_text(t / ".traefik-cert", kHost + "\n");
    sync_traefik_certs(t.path(), kHost, std::nullopt);
    EXPECT_EQ(read_file(t / ".traefik-cert"), kHost);
}

TEST(SyncTraefikCerts, EmptyHostLeavesTheDirectoryUntouched) {
    TempDir t;
    const fs::path dir = t / "not-yet";
    auto chain = kl::test::error_chain([&] { sync_traefik_certs(dir, "", std::nullopt); });
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0], "host vazio para o diretório de certificados " + dir.string());
    EXPECT_FALSE(fs::exists(dir));
}

TEST(SyncTraefikCerts, ProvisionalFailureNamesTheStepAndWritesNoPair) {
    TempDir t;
    auto chain = kl::test::error_chain([&] { sync_traefik_certs(t.path(), "correio.exemplo.com.br\xc3\xa7", std::nullopt); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "gerando certificado provisório");
    EXPECT_EQ(chain[1], "host \"correio.exemplo.com.br\xc3\xa7\" tem caracteres fora de ASCII");
    EXPECT_FALSE(fs::exists(t / "key.pem"));
    EXPECT_FALSE(fs::exists(t / "cert.pem"));
}

TEST(SyncTraefikCerts, LinksAreReplacedNeverWrittenThrough) {
    TempDir t;
    const fs::path dir = t / "d";
    fs::create_directories(dir);
    write_text(t / "victim", "precious");
    // The names a fixed-name writer would use, and the targets themselves.
    for (const char* name : {"key.tmp", "cert.tmp", ".traefik-cert.tmp", "key.pem", "cert.pem"})
        fs::create_symlink(t / "victim", dir / name);
    auto c = cert_until(2030);
    EXPECT_EQ(sync_traefik_certs(dir, kHost, acme_store_text({{"le", {entry(c)}}})), CertSyncStatus::copiado);
    EXPECT_EQ(read_file(t / "victim"), "precious");
    EXPECT_FALSE(fs::is_symlink(dir / "key.pem"));
    EXPECT_FALSE(fs::is_symlink(dir / "cert.pem"));
    EXPECT_EQ(read_file(dir / "key.pem"), c.key_pem);
}

TEST(SyncTraefikCerts, KeyNeverVisibleWithAWiderMode) {
    TempDir t;
    const fs::path dir = t / "d";
    fs::create_directories(dir);
    const mode_t old_umask = ::umask(0);
    std::atomic<bool> done{false};
    std::atomic<int> wide{0};
    // Watches every name in the directory while keys are written.
    std::thread watcher([&] {
        while (!done) {
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                struct stat st {};
                if (name.find("key") != std::string::npos && ::lstat(it->path().c_str(), &st) == 0 &&
                    (st.st_mode & 0077) != 0)
                    ++wide;
            }
        }
    });
    for (int i = 0; i < 20; ++i) {
        fs::remove(dir / "key.pem");
        sync_traefik_certs(dir, kHost, std::nullopt);
    }
    done = true;
    watcher.join();
    ::umask(old_umask);
    EXPECT_EQ(wide, 0);
    EXPECT_EQ(file_mode(dir / "key.pem"), 0600u);
}

TEST(SyncTraefikCerts, FailedWriteKeepsTheOldPair) {
    // A certificate chain too large for the directory's file system: the key
    // is staged, the certificate is not, and neither replaces the old pair.
    TempDir t;
    auto child = kl::test::run_with_private_mounts([&] {
        kl::test::mount_tmpfs(t.path().string(), "size=64k");
        write_text(t / "cert.pem", "old cert");
        write_text(t / "key.pem", "old key");
        auto c = cert_until(2030);
        std::string chain = c.cert_pem;
        while (chain.size() < 96 * 1024) chain += c.cert_pem;
        auto chain_entry = StoreEntry{kHost, {}, chain, c.key_pem};
        auto errors = kl::test::error_chain([&] { sync_traefik_certs(t.path(), kHost, acme_store_text({{"le", {chain_entry}}})); });
        std::size_t entries = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(t.path())) ++entries;
        std::string shown;
        for (const std::string& message : errors) shown += (shown.empty() ? "" : ": ") + message;
        std::printf("%s|%s|%s|%zu\n", shown.c_str(), read_file(t / "cert.pem").c_str(),
                    read_file(t / "key.pem").c_str(), entries);
        return 0;
    });
    EXPECT_EQ(child.status, 0) << child.err;
    // "gravando {}" names the temporary path the bytes were going to, with
    // the system's words under it.
    const std::string temporary = (t / ".cert.pem.tmp-").string();
    EXPECT_EQ(child.out.rfind("gravando " + temporary, 0), 0u) << child.out;
    EXPECT_TRUE(child.out.ends_with(": No space left on device|old cert|old key|3\n")) << child.out;
    EXPECT_EQ(std::count(child.out.begin(), child.out.end(), ':'), 1) << "one cause, the system's words: " << child.out;
}

// A file that cannot replace what stands at its path fails with "trocando {}"
// naming the target, over the system's words: the marker as the pair.
TEST(SyncTraefikCerts, AFileThatCannotBePutInPlaceNamesItsTarget) {
    struct Case {
        const char* blocked;
        std::optional<std::string> store;
    };
    const auto c = cert_until(2030);
    const Case cases[] = {
        {".traefik-cert", std::nullopt},
        {"key.pem", acme_store_text({{"le", {StoreEntry{kHost, {}, c.cert_pem, c.key_pem}}}})},
    };
    for (const Case& one : cases) {
        TempDir t;
        fs::create_directories(t / one.blocked / "inside");
        EXPECT_EQ(kl::test::error_chain([&] { sync_traefik_certs(t.path(), kHost, one.store); }),
                  (std::vector<std::string>{"trocando " + (t / one.blocked).string(), "Is a directory"}))
            << one.blocked;
        std::size_t temporaries = 0;
        for (const auto& e : fs::directory_iterator(t.path()))
            temporaries += e.path().filename().string().find(".tmp-") != std::string::npos;
        EXPECT_EQ(temporaries, 0u) << one.blocked;
    }
}

TEST(FindCertExportDirs, DepthNestingAndLinks) {
    TempDir t;
    const fs::path root = t / "apps";
    for (const char* d : {"one", "a/b/c/d", "a/b/c/d2/e", "outer", "outer/inner", "marker-dir"})
        fs::create_directories(root / d);
    for (const char* d : {"one", "a/b/c/d", "a/b/c/d2/e", "outer", "outer/inner"}) write_text(root / d / ".traefik-cert", "h");
    fs::create_directories(root / "marker-dir/.traefik-cert");  // not a regular file
    fs::create_directories(t / "elsewhere");
    write_text(t / "elsewhere/.traefik-cert", "h");
    fs::create_directory_symlink(t / "elsewhere", root / "linked");

    std::vector<fs::path> found;
    find_cert_export_dirs(root, 4, found);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<fs::path>{root / "a/b/c/d", root / "one", root / "outer"}));

    std::vector<fs::path> deeper;
    find_cert_export_dirs(root, 5, deeper);
    EXPECT_EQ(std::count(deeper.begin(), deeper.end(), root / "a/b/c/d2/e"), 1);

    std::vector<fs::path> none;
    find_cert_export_dirs(t / "missing", 4, none);
    EXPECT_TRUE(none.empty());
    std::vector<fs::path> itself;
    find_cert_export_dirs(root / "one", 0, itself);
    EXPECT_EQ(itself, std::vector<fs::path>{root / "one"});
}

// The provisional pair as a TLS client would read it.
struct ParsedCert {
    std::string san;  // "DNS:x" or "IP:1.2.3.4"
    int san_count = 0;
    int curve = 0;
    int signature = 0;
    bool key_matches = false;
    bool pkcs8 = false;
};

ParsedCert parse(const ProvisionalPair& pair) {
    ParsedCert p;
    BIO* cb = BIO_new_mem_buf(pair.cert_pem.data(), static_cast<int>(pair.cert_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    if (!x) return p;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    if (names) {
        p.san_count = sk_GENERAL_NAME_num(names);
        GENERAL_NAME* n = sk_GENERAL_NAME_value(names, 0);
        if (n->type == GEN_DNS)
            p.san = "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName)));
        if (n->type == GEN_IPADD) {
            const int len = ASN1_STRING_length(n->d.iPAddress);
            char text[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), text, sizeof text);
            p.san = std::string("IP:") + text;
        }
        GENERAL_NAMES_free(names);
    }
    p.signature = X509_get_signature_nid(x);
    p.pkcs8 = pair.key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0) == 0;
    BIO* kb = BIO_new_mem_buf(pair.key_pem.data(), static_cast<int>(pair.key_pem.size()));
    PKCS8_PRIV_KEY_INFO* info = PEM_read_bio_PKCS8_PRIV_KEY_INFO(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (info) {
        EVP_PKEY* key = EVP_PKCS82PKEY(info);
        if (key) {
            char group[64] = {};
            EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, nullptr);
            p.curve = OBJ_sn2nid(group);
            p.key_matches = X509_check_private_key(x, key) == 1;
            EVP_PKEY_free(key);
        }
        PKCS8_PRIV_KEY_INFO_free(info);
    }
    X509_free(x);
    return p;
}

TEST(ProvisionalPair, EcdsaP256SelfSignedForTheHost) {
    struct Case {
        const char* host;
        std::string san;
    };
    const Case cases[] = {
        {"mail.example.com", "DNS:mail.example.com"},
        {"192.0.2.10", "IP:192.0.2.10"},
        {"2001:db8::25", "IP:2001:db8::25"},
        {"a-very-long-label-for-a-host-name-that-exceeds-sixty-four-characters.example.com",
         "DNS:a-very-long-label-for-a-host-name-that-exceeds-sixty-four-characters.example.com"},
    };
    for (const auto& c : cases) {
        auto p = parse(generate_provisional_pair(c.host));
        EXPECT_EQ(p.san, c.san) << c.host;
        EXPECT_EQ(p.san_count, 1) << c.host;
        EXPECT_EQ(p.signature, NID_ecdsa_with_SHA256) << c.host;
        EXPECT_EQ(p.curve, NID_X9_62_prime256v1) << c.host;
        EXPECT_TRUE(p.pkcs8) << c.host;
        EXPECT_TRUE(p.key_matches) << c.host;
    }
    EXPECT_NE(generate_provisional_pair("a.example").key_pem, generate_provisional_pair("a.example").key_pem);
}

TEST(ProvisionalPair, RefusesEmptyAndNonAsciiHosts) {
    EXPECT_EQ(kl::test::error_chain([] { generate_provisional_pair(""); }), std::vector<std::string>{"host vazio"});
    EXPECT_EQ(kl::test::error_chain([] { generate_provisional_pair("m\xc3\xa4il.example"); }),
              std::vector<std::string>{"host \"m\xc3\xa4il.example\" tem caracteres fora de ASCII"});
}

}  // namespace
}  // namespace kl::certs
