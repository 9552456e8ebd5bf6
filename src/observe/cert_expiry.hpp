#pragma once
// When a certificate expires, read without a certificate parser: the first
// PEM block decoded to DER, and the end of validity found by scanning the DER
// for its two validity times. Used wherever an ACME store's certificates are
// compared by age.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kl::observe {

// The DER bytes of the first "-----BEGIN CERTIFICATE-----" block: the body up
// to the next "-----END CERTIFICATE-----", Unicode white space removed,
// decoded as standard Base64. Nothing when there is no such block or the body
// does not decode.
std::optional<std::string> pem_cert_to_der(std::string_view text);

// The second of the first two validity times found in `der` (UTCTime with 13
// bytes, years below 50 in 20xx; GeneralizedTime with 15 bytes; both ending
// in "Z"): a certificate's notAfter. Nothing when fewer than two are found.
std::optional<std::chrono::sys_seconds> cert_validity_from_der(std::string_view der);

// For every domain an ACME store names, the latest end of validity among
// the certificates naming it, keyed by exact text (no wildcard logic).
using AcmeExpiryIndex = std::map<std::string, std::chrono::sys_seconds>;

// The index of an ACME store's text: each resolver's "Certificates" entries,
// their "/domain/main" and "/domain/sans" texts, and their "certificate"
// (Base64 of PEM) read as above; an entry whose certificate does not read
// adds nothing. A store whose top level is not an object gives an empty
// index; nothing when the text is not JSON.
std::optional<AcmeExpiryIndex> index_acme_expiries(std::string_view store_text);

}  // namespace kl::observe
