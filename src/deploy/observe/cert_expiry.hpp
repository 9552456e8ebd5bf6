#pragma once
// When a certificate expires, read without a certificate parser: the first
// PEM block decoded to DER, and the end of validity found by scanning the DER
// for its two validity times. Used wherever an ACME store's certificates are
// compared by age.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kl::deploy {

// The DER bytes of the first "-----BEGIN CERTIFICATE-----" block: the body up
// to the next "-----END CERTIFICATE-----", Unicode white space removed,
// decoded as standard Base64. Nothing when there is no such block or the body
// does not decode.
std::optional<std::string> pem_cert_to_der(std::string_view text);

// The second of the first two validity times found in `der` (UTCTime with 13
// bytes, years below 50 in 20xx; GeneralizedTime with 15 bytes; both ending
// in "Z"): a certificate's notAfter. Nothing when fewer than two are found.
std::optional<std::chrono::sys_seconds> cert_validity_from_der(std::string_view der);

}  // namespace kl::deploy
