#pragma once
// Real certificates for tests of the certificate code, made with OpenSSL at
// run time with the validity a test chooses, and ACME stores holding them the
// way Traefik writes them (Base64 PEM in "certificate" and "key").

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace kl::test {

struct TestCert {
    std::string cert_pem;
    std::string key_pem;
    std::string der;  // the certificate's DER bytes
};

// A self-signed ECDSA P-256 certificate for `host`, valid over the given
// Unix times (OpenSSL writes UTCTime for 1950 to 2049, GeneralizedTime
// otherwise).
TestCert make_test_cert(const std::string& host, std::time_t not_before, std::time_t not_after);

// Unix time of a UTC calendar date.
std::time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

std::string base64(const std::string& bytes);

// One certificate entry of an ACME store.
struct StoreEntry {
    std::string main;
    std::vector<std::string> sans;
    std::string cert_pem;
    std::string key_pem;
};
struct StoreResolver {
    std::string name;
    std::vector<StoreEntry> certificates;
};
// The JSON text of a store with these resolvers (each with an account, as
// Traefik writes one).
std::string acme_store_text(const std::vector<StoreResolver>& resolvers);

}  // namespace kl::test
