// Feeds arbitrary bytes to the release-signature readers: as a signature
// file, as a public-key file, and as content checked against a real key. A
// crash, hang or leak is a fault; so is a refusal without its reason or a
// content that verifies against a signature of other content.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "security/release_verifier.hpp"

namespace {

// A key pair and a prehashed signature of "kestrolane", made with minisign
// when the fuzzer starts: no key is written into the code.
std::optional<kl::security::PublicKey> g_key;
std::optional<kl::security::Signature> g_signature;

void run_minisign(std::vector<std::string> args) {
    kl::ProcessSpec spec;
    spec.argv = {"minisign"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    if (!kl::run_process(spec).success()) {
        std::fprintf(stderr, "fuzz_release_signature: minisign failed\n");
        std::abort();
    }
}

void expect_refusal_reason(const kl::Error& e) {
    const auto* r = e.payload<kl::security::ReleaseVerifyError>();
    if (!r || r->description.empty() || e.message() != r->text()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kl-fuzz-sig.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::filesystem::path dir = tmpl;
    kl::write_file_atomic(dir / "message", "kestrolane");
    run_minisign({"-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()});
    run_minisign({"-S", "-s", (dir / "key.sec").string(), "-m", (dir / "message").string(), "-t", "fuzz seed"});
    g_key = kl::security::decode_public_key(kl::read_file(dir / "key.pub"));
    g_signature = kl::security::decode_signature(kl::read_file(dir / "message.minisig"));
    std::filesystem::remove_all(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto& key = *g_key;
    const auto& signature = *g_signature;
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
