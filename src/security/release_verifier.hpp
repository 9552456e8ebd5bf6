#pragma once
// Release signatures in the minisign format: the public-key file, the
// signature file, and the check of a release against both. A release is
// accepted only with a prehashed signature (Ed25519 over the BLAKE2b-512 of
// the file) made with the configured key, whose global signature also covers
// the trusted comment.
//
// Refusals are kl::Error whose payload is a ReleaseVerifyError; the error's
// message is the refusal text ("signature não bate com o binário: ...").

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kl::security {

struct ReleaseVerifyError {
    enum class Kind : std::uint8_t {
        InvalidKey,          // "pubkey inválida: {}"
        MalformedSignature,  // "signature malformada: {}"
        SignatureMismatch,   // "signature não bate com o binário: {}"
    };
    Kind kind;
    std::string description;  // the format's own description of the problem
    std::string text() const;
};

// Descriptions of the problems a key, a signature or a check can have.
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kOtherKey = "The signature was created with a different key than the one provided";
inline constexpr std::string_view kLegacySignature = "Unexpected signature algorithm";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": over the BLAKE2b-512 of the file; "Ed": over the file itself
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file: an untrusted-comment line, then the base64
// key line (a trailing line break is allowed). InvalidKey on failure.
PublicKey decode_public_key(std::string_view text);

// The text of a signature file: untrusted comment, signature line, trusted
// comment, global signature. MalformedSignature on failure.
Signature decode_signature(std::string_view text);

// Checks, in this order: the key id, the prehashed kind, the signature over
// the content's digest, the global signature over the signature and the
// trusted comment. SignatureMismatch on the first that fails.
void verify(const PublicKey& key, const Signature& signature, std::span<const std::byte> content);

// Maps `path` read-only and verifies it as above. Failing to open or map the
// file is a plain kl::Error ("Falha ao abrir {} p/ verificação", "Falha ao
// mmapear {}"); a refusal carries the ReleaseVerifyError payload.
void verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& path);

}  // namespace kl::security
