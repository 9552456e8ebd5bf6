#include "eval/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "core/error.hpp"

namespace kl::eval {

namespace {

void random_bytes(unsigned char* buf, std::size_t n) {
    if (RAND_bytes(buf, static_cast<int>(n)) != 1) {
        // The system's random source failing is not something a template can
        // fix, and an unrandom secret must never be handed out.
        throw kl::Error("the system random source failed");
    }
}

}  // namespace

// Bytes at or above the largest multiple of the alphabet's size are thrown
// away rather than folded, so no character is favoured.
std::string random_text(std::string_view alphabet, std::size_t length) {
    std::string out;
    out.reserve(length);
    const std::size_t n = alphabet.size();
    const std::size_t limit = 256 - (256 % n);
    std::array<unsigned char, 256> buf{};
    while (out.size() < length) {
        const std::size_t want = std::min(buf.size(), (length - out.size()) * 2 + 8);
        random_bytes(buf.data(), want);
        for (std::size_t i = 0; i < want && out.size() < length; ++i) {
            if (buf[i] < limit) out.push_back(alphabet[buf[i] % n]);
        }
    }
    return out;
}

std::string random_uuid() {
    std::array<unsigned char, 16> b{};
    random_bytes(b.data(), b.size());
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHexAlphabet[b[i] >> 4]);
        out.push_back(kHexAlphabet[b[i] & 0x0F]);
    }
    return out;
}

}  // namespace kl::eval
