/*
 * Builds a self-signed certificate and its key in memory with OpenSSL and returns both as PEM
 * text. The certificate is filled in field by field, signed once everything is set, and then
 * serialized. Smart pointers own the OpenSSL objects, so a throw at any step releases what was
 * built so far. Failures leave as kl::Error, carrying OpenSSL's reason when it has queued one.
 */
#include "certs/provisional.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/core.h>

#include <functional>
#include <memory>

#include "core/error.hpp"
#include "core/utf8.hpp"

namespace kl::certs {

namespace {

// The free function is a template argument, so the deleter has no state and needs no function
// pointer in each unique_ptr.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using Number = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// OpenSSL's own reason for the last failure, or `what` alone.
[[noreturn]] void fail(const char* what) {
    // This takes the earliest entry from the thread's error queue; clearing the rest keeps them
    // from being reported as the cause of a later failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) throw Error(what);
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    throw Error(fmt::format("{}: {}", what, reason));
}

// Only 1 counts as success, so 0 and negative results both throw. Calls that return a pointer or a
// size are tested where they are made.
void check(int ok, const char* what) {
    if (ok != 1) fail(what);
}

// The host as an IP address (4 or 16 bytes), or empty when it is a name.
std::string ip_bytes(const std::string& host) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, host.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
    if (inet_pton(AF_INET6, host.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
    return {};
}

void add_subject_alt_name(X509* cert, const std::string& host) {
    Names names(GENERAL_NAMES_new());
    if (!names) fail("alocando o nome alternativo");
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (!name) fail("alocando o nome alternativo");
    ASN1_STRING* value = nullptr;
    const std::string ip = ip_bytes(host);
    if (!ip.empty()) {
        value = ASN1_OCTET_STRING_new();
        if (value) ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(ip.data()), static_cast<int>(ip.size()));
        // The set0 call hands `value` over to `name`, which frees it from then on.
        GENERAL_NAME_set0_value(name, GEN_IPADD, value);
    } else {
        value = ASN1_IA5STRING_new();
        if (value) ASN1_STRING_set(value, host.data(), static_cast<int>(host.size()));
        GENERAL_NAME_set0_value(name, GEN_DNS, value);
    }
    // Until the push succeeds `name` belongs to nobody else and must be freed by hand; afterwards
    // `names` owns it.
    if (!value || sk_GENERAL_NAME_push(names.get(), name) == 0) {
        GENERAL_NAME_free(name);
        fail("montando o nome alternativo");
    }
    // The extension is encoded into the certificate, so `names` can be released on return.
    check(X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT), "gravando o nome alternativo");
}

std::string pem_of(const std::function<int(BIO*)>& write, const char* what) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) fail(what);
    check(write(bio.get()), what);
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so the bytes are copied into a string before the
    // BIO is freed.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

ProvisionalPair generate_provisional_pair(std::string_view host_text) {
    const std::string host(host_text);
    if (host.empty()) throw Error("host vazio");
    // A DNS alternative name is an IA5String, which holds ASCII; an internationalized host has to
    // arrive in its "xn--" form.
    for (char c : host)
        if (static_cast<unsigned char>(c) > 0x7F)
            throw Error(fmt::format("host {} tem caracteres fora de ASCII", debug_quoted(host)));

    PKey key(EVP_EC_gen("P-256"));
    if (!key) fail("gerando a chave ECDSA P-256");

    Cert cert(X509_new());
    if (!cert) fail("alocando o certificado");
    // Extensions, and so the alternative name, exist only in version 3 certificates.
    check(X509_set_version(cert.get(), X509_VERSION_3), "definindo a versão");

    // A random positive 127-bit serial, as certificate authorities use.
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial), "sorteando o número de série");
    // Clearing the top bit, 0xFF to 0x7F for example, also spares the DER encoding a leading zero
    // byte.
    serial[0] &= 0x7F;
    Number bn(BN_bin2bn(serial, sizeof serial, nullptr));
    // The number is written into the certificate's own serial field, so the returned pointer is
    // not ours to free.
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) fail("gravando o número de série");

    // Valid from a day back (clocks of clients drift) for ten years: the pair
    // stays in use for as long as Traefik has no certificate for the host.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3650, 0, nullptr))
        fail("definindo a validade");

    // The host is in the alternative name, where clients look; a subject
    // common name is limited to 64 characters, shorter than a host name may be.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("kestrolane provisional certificate"), -1, -1,
                                     0),
          "definindo o sujeito");
    // The issuer is the subject itself, as a self-signed certificate requires.
    check(X509_set_issuer_name(cert.get(), subject), "definindo o emissor");
    check(X509_set_pubkey(cert.get(), key.get()), "definindo a chave pública");
    add_subject_alt_name(cert.get(), host);
    // The signature covers the fields set above, so any new field must be set before this call.
    // X509_sign returns the signature's size, not 1, which is why `check` does not fit here.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("assinando o certificado");

    ProvisionalPair pair;
    pair.cert_pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }, "escrevendo o certificado");
    // No cipher or passphrase is given, so the key is written unencrypted and whoever stores it
    // must restrict access.
    pair.key_pem = pem_of(
        [&](BIO* b) { return PEM_write_bio_PKCS8PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); },
        "escrevendo a chave");
    return pair;
}

}  // namespace kl::certs
