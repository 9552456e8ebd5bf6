#pragma once
// A self-signed stand-in certificate for a host until Traefik has obtained
// the real one, so the application can start its TLS listener at once.

#include <string>
#include <string_view>

namespace kl::certs {

struct ProvisionalPair {
    std::string cert_pem;  // one X.509 certificate, PEM
    std::string key_pem;   // its private key, PKCS#8 PEM
};

// A new ECDSA P-256 key and a certificate signed with it (ECDSA with
// SHA-256) whose only subject alternative name is `host`: an IP address when
// `host` reads as IPv4 or IPv6, else a DNS name. Throws kl::Error when `host`
// is empty or has characters outside ASCII, or when generation fails.
ProvisionalPair generate_provisional_pair(std::string_view host);

}  // namespace kl::certs
