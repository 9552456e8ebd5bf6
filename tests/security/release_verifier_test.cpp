/*
 * Exercises the release verifier with real minisign keys and files in temporary directories. A
 * public key and a signature arrive as text, go through decode_public_key and decode_signature,
 * and verify_file then checks the decoded pair against a file on disk. The fixture signs a sound
 * release before a test starts; the table of refusals spoils the key, the signature or the file
 * and compares the kind and text of the error thrown. Separate tests pin the wording of the
 * refusals, the hashing of a file longer than two windows, and the error for a path that cannot be
 * opened.
 */
#include "security/release_verifier.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/error.hpp"
#include "core/files.hpp"
#include "support/minisign.hpp"
#include "support/support.hpp"

namespace kl::security {
namespace {

namespace fs = std::filesystem;
using Kind = ReleaseVerifyError::Kind;
using kl::test::SigningKey;
using kl::test::TempDir;

// Keys are made once: minisign takes a moment per pair.
const SigningKey& release_key() {
    static const SigningKey key;
    return key;
}
const SigningKey& other_key() {
    static const SigningKey key;
    return key;
}

// Swaps one line, counted from zero, and joins the text again with a break after each line. A last
// line without a break gains one, while a final break yields no extra empty line because the loop
// stops once start reaches the end. An index past the last line makes at() throw.
std::string replace_line(const std::string& text, std::size_t index, const std::string& line) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Counts from zero and returns the line without its break. The line must exist: once find runs out
// of breaks it returns npos, npos + 1 wraps to 0, and the count begins again at the top of the
// text.
std::string line_of(const std::string& text, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// The refusal `fn` throws, as (kind, message); fails the test otherwise.
std::pair<Kind, std::string> refusal(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const kl::Error& e) {
        // Only a kl::Error with this payload counts as a refusal. Exceptions of other types pass
        // through to the test framework. The InvalidKey returned on the failing paths is a filler,
        // since the test is already marked as failed by then.
        const auto* r = e.payload<ReleaseVerifyError>();
        if (!r) {
            ADD_FAILURE() << "a plain error, not a refusal: " << e.message();
            return {Kind::InvalidKey, e.message()};
        }
        EXPECT_EQ(e.message(), r->text());
        return {r->kind, e.message()};
    }
    ADD_FAILURE() << "accepted";
    return {Kind::InvalidKey, ""};
}

class ReleaseVerifier : public ::testing::Test {
public:
    void SetUp() override {
        release = dir / "kestrolane";
        kl::test::write_text(release, std::string(4096, 'x') + "#!/bin/sh\necho kestrolane 1.0.0\n");
        signature = release_key().sign(release);
    }
    // C++ does not fix which of the two decodes runs first, so a case that spoils both texts could
    // get either error. The table below spoils at most one of them.
    void verify_release(const std::string& pub, const std::string& sig) {
        verify_file(decode_public_key(pub), decode_signature(sig), release);
    }
    TempDir dir;
    fs::path release;
    std::string signature;
};

TEST_F(ReleaseVerifier, AcceptsAPrehashedSignatureOfTheConfiguredKey) {
    EXPECT_NO_THROW(verify_release(release_key().public_key_text(), signature));
    // A key pasted into YAML may end with a line break or CRLF lines.
    std::string crlf = release_key().public_key_text();
    crlf.replace(crlf.find('\n'), 1, "\r\n");
    EXPECT_NO_THROW(verify_release(crlf + "\r\n", signature));
}

TEST_F(ReleaseVerifier, RefusesWhatTheKeyDidNotSignAsItIsNow) {
    std::string pub = release_key().public_key_text();
    std::string trusted = line_of(signature, 2);
    struct Case {
        const char* name;
        std::function<void(ReleaseVerifier&, std::string& pub, std::string& sig)> change;
        Kind kind;
        std::string_view description;
    };
    std::vector<Case> cases = {
        {"signed with another key",
         [](ReleaseVerifier& t, std::string&, std::string& sig) { sig = other_key().sign(t.release); },
         Kind::SignatureMismatch, kOtherKey},
        {"legacy signature",
         [](ReleaseVerifier& t, std::string&, std::string& sig) { sig = release_key().sign(t.release, true); },
         Kind::SignatureMismatch, kLegacySignature},
        {"file changed after signing",
         [](ReleaseVerifier& t, std::string&, std::string&) {
             kl::test::write_text(t.release, kl::read_file(t.release) + "rm -rf /\n");
         },
         Kind::SignatureMismatch, kVerificationFailed},
        {"trusted comment edited",
         [&](ReleaseVerifier&, std::string&, std::string& sig) { sig = replace_line(sig, 2, trusted + " (rc)"); },
         Kind::SignatureMismatch, kVerificationFailed},
        {"global signature of another signature",
         [](ReleaseVerifier& t, std::string&, std::string& sig) {
             kl::test::write_text(t.dir / "other", "another file");
             // Both signatures come from the right key, so the signature over the release still
             // holds. What fails is the global signature, which covers another signature and its
             // trusted comment.
             sig = replace_line(sig, 3, line_of(release_key().sign(t.dir / "other"), 3));
         },
         Kind::SignatureMismatch, kVerificationFailed},
        {"not a signature file",
         [](ReleaseVerifier&, std::string&, std::string& sig) { sig = "<html>404</html>"; }, Kind::MalformedSignature,
         kInvalidEncoding},
        {"signature line cut short",
         [](ReleaseVerifier&, std::string&, std::string& sig) {
             // 60 characters are still valid base64, but decode to 45 bytes where a minisign
             // signature line holds 74. The short key line works the same way: 52 characters give
             // 39 bytes instead of 42.
             sig = replace_line(sig, 1, line_of(sig, 1).substr(0, 60));
         },
         Kind::MalformedSignature, kInvalidEncoding},
        {"signature line with a stray character",
         [](ReleaseVerifier&, std::string&, std::string& sig) { sig = replace_line(sig, 1, "*" + line_of(sig, 1).substr(1)); },
         Kind::MalformedSignature, kInvalidEncoding},
        {"trusted comment line without its prefix",
         [](ReleaseVerifier&, std::string&, std::string& sig) { sig = replace_line(sig, 2, "comment: x"); },
         Kind::MalformedSignature, kInvalidEncoding},
        {"global signature missing",
         [](ReleaseVerifier&, std::string&, std::string& sig) { sig = sig.substr(0, sig.rfind('\n', sig.size() - 2)); },
         Kind::MalformedSignature, kInvalidEncoding},
        {"unknown signature algorithm",
         // "RUQ" encodes the tag "ED"; "RVQ" encodes "ET".
         [](ReleaseVerifier&, std::string&, std::string& sig) { sig = replace_line(sig, 1, "RVQ" + line_of(sig, 1).substr(3)); },
         Kind::MalformedSignature, kUnsupportedAlgorithm},
        {"key file without its comment line",
         [](ReleaseVerifier&, std::string& key, std::string&) { key = line_of(key, 1); }, Kind::InvalidKey,
         kInvalidEncoding},
        {"key of another algorithm",
         // "RWQ" encodes the tag "Ed"; "RXQ" encodes "Et".
         [](ReleaseVerifier&, std::string& key, std::string&) { key = replace_line(key, 1, "RXQ" + line_of(key, 1).substr(3)); },
         Kind::InvalidKey, kUnsupportedAlgorithm},
        {"key line too short",
         [](ReleaseVerifier&, std::string& key, std::string&) { key = replace_line(key, 1, line_of(key, 1).substr(0, 52)); },
         Kind::InvalidKey, kInvalidEncoding},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Some cases rewrite the release on disk, so it is written and signed afresh for each one.
        // The key and signature are copied next, because change edits them in place.
        SetUp();
        std::string p = pub, s = signature;
        c.change(*this, p, s);
        auto [kind, message] = refusal([&] { verify_release(p, s); });
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(message, (ReleaseVerifyError{c.kind, std::string(c.description)}.text()));
    }
}

// The table above builds its expected messages with text() itself, so a changed prefix would go
// unnoticed there. The literals here pin the prefixes.
TEST(ReleaseVerifyErrorText, NamesTheRefusalInTheOperatorsWords) {
    EXPECT_EQ((ReleaseVerifyError{Kind::InvalidKey, "d"}.text()), "pubkey inválida: d");
    EXPECT_EQ((ReleaseVerifyError{Kind::MalformedSignature, "d"}.text()), "signature malformada: d");
    EXPECT_EQ((ReleaseVerifyError{Kind::SignatureMismatch, "d"}.text()), "signature não bate com o binário: d");
}

TEST(ReleaseVerifierLargeFile, HashesEveryByteOfAFileLargerThanOneWindow) {
    // Hashing walks the mapping in 8 MiB windows: a byte changed in the
    // short tail after two whole windows must still be caught.
    TempDir dir;
    fs::path file = dir / "big";
    // 16 MiB and 4097 bytes make 16,781,313 bytes. The byte changed below is at offset 16,781,303,
    // which is 4,087 bytes into the tail.
    std::string content((std::size_t{16} << 20) + 4097, 'k');
    kl::test::write_text(file, content);
    std::string sig = release_key().sign(file);
    auto key = decode_public_key(release_key().public_key_text());
    EXPECT_NO_THROW(verify_file(key, decode_signature(sig), file));
    content[content.size() - 10] = 'K';
    kl::test::write_text(file, content);
    auto [kind, message] = refusal([&] { verify_file(key, decode_signature(sig), file); });
    EXPECT_EQ(message, "signature não bate com o binário: The signature verification failed");
}

TEST(ReleaseVerifierFiles, AFileThatCannotBeOpenedIsAPlainError) {
    TempDir dir;
    auto key = decode_public_key(release_key().public_key_text());
    kl::test::write_text(dir / "f", "x");
    // The key and signature are sound, so opening the missing file is the only step that can fail.
    // The chain runs from the outer message to the system's cause.
    auto sig = decode_signature(release_key().sign(dir / "f"));
    auto chain = kl::test::error_chain([&] { verify_file(key, sig, dir / "missing"); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Falha ao abrir " + (dir / "missing").string() + " p/ verificação");
    EXPECT_EQ(chain[1], "No such file or directory");
}

}  // namespace
}  // namespace kl::security
