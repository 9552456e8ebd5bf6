// Feeds arbitrary bytes to the release-signature readers: as a signature
// file, as a public-key file, and as content checked against a real key. A
// crash, hang or leak is a fault; so is a refusal without its reason or a
// content that verifies against a signature of other content.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "security/release_verifier.hpp"

namespace {

// A key pair made with minisign and a prehashed signature of "kestrolane".
constexpr std::string_view kKey =
    "untrusted comment: minisign public key 8D715F7DC3973349\n"
    "RWRJM5fDfV9xjQVbuBGI3d+wwUXrj2FdsJgRqSlQZlX1r4eNrnQHLxug\n";
constexpr std::string_view kSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RURJM5fDfV9xjV7qnQg1yfDeeorFmxNRLQIeKJ7aSsucLg9e23vrASWSKOCPAtM/HP7H3oI68jfoivhaqkopHnknpvljJRXATAg=\n"
    "trusted comment: fuzz seed\n"
    "UH7CAiY+3Z4fCD4nDKzogEpbb/SvFF9TAx4AT9GjYRgbWQXZfXnjopwdmqMyeEf7vyvNcbyib3dypI7xl7gYAw==\n";

void expect_refusal_reason(const kl::Error& e) {
    const auto* r = e.payload<kl::security::ReleaseVerifyError>();
    if (!r || r->description.empty() || e.message() != r->text()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static const auto key = kl::security::decode_public_key(kKey);
    static const auto signature = kl::security::decode_signature(kSignature);
    try {
        auto sig = kl::security::decode_signature(text);
        kl::security::verify(key, sig, {reinterpret_cast<const std::byte*>("kestrolane"), 10});
    } catch (const kl::Error& e) {
        expect_refusal_reason(e);
    }
    try {
        kl::security::decode_public_key(text);
    } catch (const kl::Error& e) {
        expect_refusal_reason(e);
    }
    bool accepted = true;
    try {
        kl::security::verify(key, signature, {reinterpret_cast<const std::byte*>(data), size});
    } catch (const kl::Error& e) {
        expect_refusal_reason(e);
        accepted = false;
    }
    if (accepted && text != "kestrolane") std::abort();
    return 0;
}
