/*
 * Hashes bytes with OpenSSL's one-shot EVP digest call and spells the result in hex, throwing
 * Error if that call fails.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>

#include "core/error.hpp"

namespace kl {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw Error("SHA-256 digest failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned i = 0; i < len; ++i) {
        // High nibble first, so byte 0x3a becomes "3a".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace kl
