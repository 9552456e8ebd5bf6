/*
 * Parses minisign key and signature texts and checks a release against them with OpenSSL. The two
 * decoders turn text into fixed-size fields, verify checks those against the content, and
 * verify_file maps a file and hands the mapping to verify. Success is a plain return and failure
 * is an exception, so a caller must not go on after a throw. A bad key, signature or match is
 * thrown through refuse with a ReleaseVerifyError payload, while a failing system or OpenSSL
 * set-up call throws an error without it, which lets callers tell the two apart.
 */
#include "security/release_verifier.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/core.h>
#include <memory>
#include <optional>
#include <vector>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"

namespace kl::security {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two algorithm letters, the key id, then the key: 42 bytes, or 56 base64 characters without
// padding. A signature line has the same head and 64 signature bytes: 74 bytes, or 100 characters
// ending in one equals sign.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::size_t kGlobalSignatureBytes = 64;

// Hashing walks the mapping in windows and hands each finished window back to
// the kernel, so a large release never counts whole against our memory.
constexpr std::size_t kHashWindow = std::size_t{8} << 20;

constinit kl::log::Logger logger{"kestrolane::security::release_verifier"};

[[noreturn]] void refuse(ReleaseVerifyError::Kind kind, std::string_view description) {
    ReleaseVerifyError e{kind, std::string(description)};
    // Taken in its own statement because e is moved in the call below, and the order in which
    // arguments are evaluated is not fixed.
    std::string text = e.text();
    throw kl::Error::with_payload(std::move(text), std::move(e));
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard alphabet with padding, nothing else: the files are written by one
// tool in one form, and anything looser would let two texts mean one key.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    // Counts at most two closing equals signs. One anywhere else stays in the range the loop
    // reads, where base64_value gives -1 and the text is refused.
    std::size_t pad = 0;
    if (text.back() == '=') ++pad;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size() - pad; ++i) {
        int v = base64_value(text[i]);
        if (v < 0) return std::nullopt;
        // QUI= has the values 16, 20 and 8: after two, acc is 1044 and 1044 >> 4 gives byte 65;
        // after three, the low byte of 66824 >> 2 is 66, with two zero bits left. QUJ= would give
        // the same bytes but leaves a one bit, so it is refused below. Bits shifted out of the top
        // of acc were already written.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // Bits left over after the last whole byte must be zero.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// A key or signature line without the blanks a text editor leaves around it.
std::string_view trim(std::string_view s) { return trim_ascii(s, " \t\r\n"); }

// The lines are views into text and must not outlive it. A closing line break adds no empty line,
// and empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Does no bounds check: callers compare the decoded size with the expected one first, so offset +
// N stays within it.
template <std::size_t N>
void copy_bytes(const std::vector<std::uint8_t>& from, std::size_t offset, std::array<std::uint8_t, N>& to) {
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), N, to.begin());
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

bool ed25519_verify(const PublicKey& key, const std::array<std::uint8_t, 64>& sig, const std::uint8_t* msg,
                    std::size_t len) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) throw kl::Error("OpenSSL could not set up an Ed25519 check");
    // The digest argument is null because Ed25519 takes the message whole and hashes it itself;
    // for the same reason the check is one EVP_DigestVerify call with no updates. A result other
    // than 1, including OpenSSL's negative error codes, counts as no match.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        throw kl::Error("OpenSSL could not set up an Ed25519 check");
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg, len) == 1;
}

std::array<std::uint8_t, 64> blake2b512(std::span<const std::byte> content) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
        throw kl::Error("OpenSSL could not set up BLAKE2b-512");
    const std::byte* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        // A 20 MiB release goes through as 8, 8 and 4 MiB. Empty content skips the loop and still
        // gets a proper digest from the final call.
        std::size_t n = std::min(left, kHashWindow);
        // Faulting the window in with one call is far cheaper than a trap per
        // page on virtual machines; an old kernel refuses it and the pages
        // then fault in one by one as before.
        auto start = reinterpret_cast<std::uintptr_t>(p);
        if (start % static_cast<std::uintptr_t>(::getpagesize()) == 0)
            ::madvise(const_cast<std::byte*>(p), n, MADV_POPULATE_READ);
        if (EVP_DigestUpdate(ctx.get(), p, n) != 1) throw kl::Error("OpenSSL failed hashing the release");
        // Only a whole-page window can be given back; the tail is short anyway.
        auto addr = reinterpret_cast<std::uintptr_t>(p);
        if (n == kHashWindow && addr % static_cast<std::uintptr_t>(::getpagesize()) == 0)
            ::madvise(const_cast<std::byte*>(p), n, MADV_DONTNEED);
        p += n;
        left -= n;
    }
    std::array<std::uint8_t, 64> digest{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != digest.size())
        throw kl::Error("OpenSSL failed hashing the release");
    return digest;
}

std::string key_id_text(const KeyId& id) {
    // Written as the little-endian number it is, like the key file's comment.
    std::string out;
    // Bytes 01 02 up to 08 come out as 0807060504030201; the zero fill keeps the text at 16
    // digits.
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

}  // namespace

std::string ReleaseVerifyError::text() const {
    switch (kind) {
        case Kind::InvalidKey: return fmt::format("pubkey inválida: {}", description);
        case Kind::MalformedSignature: return fmt::format("signature malformada: {}", description);
        case Kind::SignatureMismatch: break;
    }
    return fmt::format("signature não bate com o binário: {}", description);
}

PublicKey decode_public_key(std::string_view text) {
    using K = ReleaseVerifyError::Kind;
    auto lines = split_lines(text);
    if (lines.size() < 2 || !starts_with(lines[0], kUntrustedPrefix)) refuse(K::InvalidKey, kInvalidEncoding);
    for (std::size_t i = 2; i < lines.size(); ++i)
        if (!trim(lines[i]).empty()) refuse(K::InvalidKey, kInvalidEncoding);
    auto bin = decode_base64(trim(lines[1]));
    // The size test must precede the indexing and copying below, which rely on all 42 bytes being
    // there.
    if (!bin || bin->size() != kKeyBytes) refuse(K::InvalidKey, kInvalidEncoding);
    if ((*bin)[0] != 'E' || (*bin)[1] != 'd') refuse(K::InvalidKey, kUnsupportedAlgorithm);
    PublicKey key;
    copy_bytes(*bin, 2, key.key_id);
    copy_bytes(*bin, 10, key.key);
    return key;
}

Signature decode_signature(std::string_view text) {
    using K = ReleaseVerifyError::Kind;
    auto lines = split_lines(text);
    if (lines.size() < 4 || !starts_with(lines[0], kUntrustedPrefix) || !starts_with(lines[2], kTrustedPrefix))
        refuse(K::MalformedSignature, kInvalidEncoding);
    auto sig = decode_base64(trim(lines[1]));
    auto global = decode_base64(trim(lines[3]));
    if (!sig || sig->size() != kSignatureBytes || !global || global->size() != kGlobalSignatureBytes)
        refuse(K::MalformedSignature, kInvalidEncoding);
    Signature s;
    // A legacy signature still parses, with prehashed left false; verify then refuses it with its
    // own description. Other letters are malformed here.
    if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
        s.prehashed = true;
    } else if (!((*sig)[0] == 'E' && (*sig)[1] == 'd')) {
        refuse(K::MalformedSignature, kUnsupportedAlgorithm);
    }
    copy_bytes(*sig, 2, s.key_id);
    copy_bytes(*sig, 10, s.signature);
    // Copied without trimming, since the global signature covers these exact bytes: dropping a
    // trailing blank would make verify fail.
    s.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    copy_bytes(*global, 0, s.global_signature);
    return s;
}

void verify(const PublicKey& key, const Signature& signature, std::span<const std::byte> content) {
    using K = ReleaseVerifyError::Kind;
    // The id is a label that gives a clear refusal early, before the content is hashed; the proof
    // is in the two Ed25519 checks.
    if (signature.key_id != key.key_id) refuse(K::SignatureMismatch, kOtherKey);
    // A legacy signature covers the raw file, which cannot be checked without
    // reading it whole; the prehashed kind is the only one releases use.
    if (!signature.prehashed) refuse(K::SignatureMismatch, kLegacySignature);
    auto digest = blake2b512(content);
    if (!ed25519_verify(key, signature.signature, digest.data(), digest.size()))
        refuse(K::SignatureMismatch, kVerificationFailed);
    // The global signature covers the 64 signature bytes followed by the comment, so a comment v1
    // makes 66 bytes. This ties the comment to this signature; the first check says nothing about
    // it.
    std::vector<std::uint8_t> covered(signature.signature.begin(), signature.signature.end());
    covered.insert(covered.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verify(key, signature.global_signature, covered.data(), covered.size()))
        refuse(K::SignatureMismatch, kVerificationFailed);
    logger->debug("assinatura verificada com a chave {} (trusted comment: {})", key_id_text(key.key_id),
                    signature.trusted_comment);
}

void verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw kl::Error(std::strerror(errno)).context(fmt::format("Falha ao abrir {} p/ verificação", path.string()));
    const kl::UniqueFd closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw kl::Error(std::strerror(errno)).context(fmt::format("Falha ao mmapear {}", path.string()));
    auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file cannot take the path below.
    if (size == 0) {
        // Nothing to map; the empty content is checked like any other.
        verify(key, signature, {});
        return;
    }
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        throw kl::Error(std::strerror(errno)).context(fmt::format("Falha ao mmapear {}", path.string()));
    // Unmaps on a normal return and when verify throws. It is declared after closer, so the
    // mapping goes before the descriptor is closed.
    struct Unmapper {
        void* p;
        std::size_t n;
        ~Unmapper() { ::munmap(p, n); }
    } unmapper{map, size};
    ::madvise(map, size, MADV_SEQUENTIAL);
    verify(key, signature, std::span<const std::byte>(static_cast<const std::byte*>(map), size));
}

}  // namespace kl::security
