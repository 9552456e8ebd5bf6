#pragma once
// Release signing for tests, through the `minisign` program itself, so the
// verifier is checked against a signer it did not write. Each object is a
// fresh key pair without a password, in a temp directory of its own.

#include <filesystem>
#include <string>

#include "support/support.hpp"

namespace kl::test {

class SigningKey {
public:
    SigningKey();
    // The public-key file's text, as config.yaml's release_public_key holds it.
    std::string public_key_text() const;
    // The text of a signature of `file`: prehashed, or legacy with `legacy`.
    std::string sign(const std::filesystem::path& file, bool legacy = false,
                     const std::string& trusted_comment = "kestrolane release") const;

private:
    TempDir dir_;
};

}  // namespace kl::test
