/*
 * Builds self-signed certificates in memory and wraps them into the JSON of an ACME store. A test
 * picks the validity with utc, gets PEM and DER forms from make_test_cert, and copies the PEM
 * texts into store entries, which acme_store_text encodes with base64. Failed OpenSSL steps that
 * are checked throw, and the smart pointers then free the objects made so far.
 */
#include "support/test_certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

namespace kl::test {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The data pointer leads into the BIO's own buffer, which has no terminating zero and goes away
// with the BIO, hence the copy by length.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    // The tm fields count years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    // timegm reads them as UTC, whatever the local time zone.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return ::timegm(&tm);
}

TestCert make_test_cert(const std::string& host, std::time_t not_before, std::time_t not_after) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "key");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    check(cert != nullptr, "alloc");
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "serial");
    check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before) != nullptr, "notBefore");
    check(ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after) != nullptr, "notAfter");
    // This name belongs to the certificate: it is filled in place and must not be freed. Setting
    // the same name as issuer below makes the certificate self-issued.
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()),
                                     -1, -1, 0) == 1,
          "subject");
    check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
    check(X509_set_pubkey(cert.get(), key.get()) == 1, "pubkey");
    // Signing comes last because the signature covers the fields set above. Success returns the
    // signature's size, so the test is for more than 0, not for 1.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

    TestCert out;
    std::unique_ptr<BIO, decltype(&BIO_free)> cbio(BIO_new(BIO_s_mem()), BIO_free);
    check(PEM_write_bio_X509(cbio.get(), cert.get()) == 1, "cert pem");
    out.cert_pem = bio_text(cbio.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> kbio(BIO_new(BIO_s_mem()), BIO_free);
    // Without a cipher the key is written unencrypted, so no password is needed to read it.
    check(PEM_write_bio_PrivateKey(kbio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
    out.key_pem = bio_text(kbio.get());
    // Starting from null makes i2d_X509 allocate the buffer, which the caller must release with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    check(len > 0, "der");
    out.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

std::string base64(const std::string& bytes) {
    // Four characters for each three bytes begun, plus the zero EVP_EncodeBlock appends: 4 bytes
    // need 8 + 1. The returned count of 8 excludes that zero, so the resize drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string acme_store_text(const std::vector<StoreResolver>& resolvers) {
    // Starting from an explicit object makes an empty resolver list print {} and not null.
    nlohmann::ordered_json store = nlohmann::ordered_json::object();
    for (const auto& r : resolvers) {
        nlohmann::ordered_json certs = nlohmann::ordered_json::array();
        for (const auto& e : r.certificates) {
            nlohmann::ordered_json domain = {{"main", e.main}};
            if (!e.sans.empty()) domain["sans"] = e.sans;
            certs.push_back({{"domain", domain},
                             {"certificate", base64(e.cert_pem)},
                             {"key", base64(e.key_pem)},
                             {"Store", "default"}});
        }
        store[r.name] = {{"Account", {{"Email", "ops@example.com"}, {"PrivateKey", "c2VjcmV0"}}},
                         {"Certificates", certs}};
    }
    return store.dump(2);
}

}  // namespace kl::test
