/*
 * Pins down what the API key store, its state key, the value cipher, the audit log and key lookup
 * do, both through their calls and in the bytes they leave on disk. Tests that touch files work
 * under a temporary root, so no state passes between tests. Records and the state key live in
 * separate files: a record only carries a sealed text, while the key that seals it is made on the
 * first encryption. The store tests therefore use a fixed short text that is never opened, and the
 * cipher tests need no records at all. Many error checks compare the whole message, so rewording
 * one fails here.
 */
#include "secrets/apikey_store.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using kl::test::error_message;
using kl::test::file_mode;
using kl::test::TempDir;
using kl::test::write_text;
using namespace kl::secrets;

namespace {

// The first two ids share their first eight digits and the third differs from the first digit on.
// The lookup test relies on this: 0f8fad5b is ambiguous once both are stored, while 7c9e finds one
// key. All are in the lower-case dashed form the store writes.
const char* const kId1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* const kId2 = "0f8fad5b-0000-4000-8000-000000000002";
const char* const kId3 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Dereferences the parse result without a check, so pass only literals known to be valid RFC 3339
// times.
kl::time::Timestamp at(const char* text) { return *kl::time::parse_rfc3339(text); }

// Builds a minimal unrevoked record. AQ== is valid base64 for the single byte 0x01, enough for the
// store, which does not open the value, but far too short to decrypt. The optional times stay
// unset.
ApiKey key(const char* id, const char* scope = "ci") {
    ApiKey k;
    k.id.text = id;
    k.scope = scope;
    k.value_enc = "AQ==";
    k.created_at.at = at("2026-01-02T03:04:05Z");
    return k;
}

fs::path store_file(const TempDir& root) { return api_key_store_path(root.path()); }

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened also yields
// an empty string, so an empty result alone does not prove that the file exists.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns only lines closed by a newline: "a\nb" gives just "a". An audit log whose last line
// lacks its newline therefore fails the comparison instead of passing unnoticed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

}  // namespace

// Fixes the exact bytes of a saved store, so a change of indent, member order or time format shows
// up here. Unset times are written as null rather than left out.
TEST(ApiKeyStore, SavesPrettyJsonWithEveryKeyNoFinalNewlineAndMode0600) {
    TempDir root;
    // Saving no keys still creates the file, holding an empty array.
    save_api_key_store(root.path(), {});
    EXPECT_EQ(read(store_file(root)), "[]");
    EXPECT_EQ(file_mode(store_file(root)), 0600u);

    // The spaces around the scope must come back in the file: the store does not trim it.
    ApiKey k = key(kId1, " ci ");
    // Half a second checks how fractions are written: .5 becomes .500, while the whole-second
    // created_at gets no fraction at all.
    k.expires_at = UtcTime{at("2026-02-01T00:00:00.5Z")};
    save_api_key_store(root.path(), {k});
    EXPECT_EQ(read(store_file(root)),
              "[\n"
              "  {\n"
              "    \"id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
              "    \"scope\": \" ci \",\n"
              "    \"value_enc\": \"AQ==\",\n"
              "    \"created_at\": \"2026-01-02T03:04:05Z\",\n"
              "    \"last_used_at\": null,\n"
              "    \"expires_at\": \"2026-02-01T00:00:00.500Z\",\n"
              "    \"revoked\": false,\n"
              "    \"revoked_at\": null\n"
              "  }\n"
              "]");
    EXPECT_EQ(file_mode(store_file(root)), 0600u);
    // Reading back must give an equal record, so neither the padded scope nor the fraction of a
    // second is lost on the way.
    EXPECT_EQ(load_api_key_store(root.path()), std::vector<ApiKey>{k});
}

// A root with no store and a store of zero bytes both mean no keys. A file of only whitespace is
// different: the malformed cases below expect it to be refused.
TEST(ApiKeyStore, LoadsMissingAndEmptyFilesAsEmptyAndReadsOptionalMembersLeniently) {
    TempDir root;
    EXPECT_TRUE(load_api_key_store(root.path()).empty());
    write_text(store_file(root), "");
    EXPECT_TRUE(load_api_key_store(root.path()).empty());

    // No `revoked`, a null and a missing optional time, an unknown key.
    write_text(store_file(root), R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","scope":"ci","value_enc":"AQ==",
        "created_at":"2026-01-02T05:04:05+02:00","last_used_at":null,"note":"x"}])");
    const auto keys = load_api_key_store(root.path());
    ASSERT_EQ(keys.size(), 1u);
    // The file spells the id in upper case; loading folds it to lower case, which is why the
    // revocation below can find it as kId1.
    EXPECT_EQ(keys[0].id.text, kId1);
    // The instant is kept, not its spelling: 05:04:05 at +02:00 is 03:04:05 UTC.
    EXPECT_EQ(keys[0].created_at.at, at("2026-01-02T03:04:05Z"));
    EXPECT_FALSE(keys[0].revoked);
    EXPECT_FALSE(keys[0].last_used_at);
    EXPECT_FALSE(keys[0].expires_at);
    EXPECT_FALSE(keys[0].revoked_at);
    // The unknown key does not survive the next save.
    revoke_api_key_by_id(root.path(), kId1, at("2026-03-01T00:00:00Z"));
    EXPECT_EQ(read(store_file(root)).find("note"), std::string::npos);
}

// One malformed record spoils the whole store: loading throws instead of skipping the record,
// because a later save of the remaining ones would drop a key for good.
TEST(ApiKeyStore, RefusesMalformedStoresWithTheParseContext) {
    // Valid members without the opening brace or the id, so that a case can put its own id in
    // front and add one defect. The scope case relies on this text already holding a scope, which
    // makes its own the second.
    const std::string good = R"("scope":"ci","value_enc":"AQ==","created_at":"2026-01-02T03:04:05Z")";
    // Each text has one defect. The time cases cover a day that does not exist, 30 February, and a
    // time with no offset, which names no definite instant. The braces case shows that the file is
    // stricter than lookup, which accepts an id in braces.
    const std::pair<const char*, std::string> cases[] = {
        {"whitespace only", "  \n"},
        {"not an array", R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)" + good + "}"},
        {"missing created_at", R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","scope":"ci","value_enc":"AQ=="}])"},
        {"scope twice", R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","scope":"x",)" + good + "}]"},
        {"malformed uuid", R"([{"id":"0f8fad5b-d9cb-469f-a165",)" + good + "}]"},
        {"uuid in braces", R"([{"id":"{0f8fad5b-d9cb-469f-a165-70867728950e}",)" + good + "}]"},
        {"malformed time", R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","scope":"ci","value_enc":"AQ==",
            "created_at":"2026-02-30T00:00:00Z"}])"},
        {"time without offset", R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","scope":"ci","value_enc":"AQ==",
            "created_at":"2026-01-02T03:04:05"}])"},
        {"wrong type", R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)" + good + R"(,"revoked":"yes"}])"},
        {"trailing characters", R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)" + good + "}] x"},
    };
    for (const auto& [name, text] : cases) {
        // A fresh root for each case, so a store left by one case cannot affect the next.
        TempDir root;
        write_text(store_file(root), text);
        const std::string before = read(store_file(root));
        // The message is the same for every case and names the store's path; the case name printed
        // on failure tells which text was at fault.
        EXPECT_EQ(error_message([&] { load_api_key_store(root.path()); }),
                  "failed to parse API key store at " + store_file(root).string())
            << name;
        // Nothing loads it, so nothing rewrites it either.
        EXPECT_NE(error_message([&] { insert_api_key(root.path(), key(kId3)); }), "<no error>") << name;
        // The inserted id, kId3, occurs in none of the texts, so the refusal above cannot be the
        // duplicate check. Equal bytes show that the insert stopped before writing.
        EXPECT_EQ(read(store_file(root)), before) << name;
    }
}

// The store is read up to the bound of every JSON text the program reads
// (64 MiB): a store of many keys, as the program writes it, loads; a file
// past the bound is refused unread, naming the store, and left as it is.
// The state key is never read past 64 KiB: a larger file is no key, and its
// length says so in the key's own words.
TEST(ApiKeyStore, FilesPastTheirBoundAreRefusedUnread) {
    TempDir root;
    std::vector<ApiKey> many;
    std::vector<std::string> ids;
    for (unsigned i = 0; i < 20000; ++i) {
        // 36 characters of id and the terminator. %012x pads the counter to twelve hex digits, so
        // 19999 ends the id in 000000004e1f and every id is distinct and well formed.
        char id[37];
        std::snprintf(id, sizeof id, "0f8fad5b-0000-4000-8000-%012x", i);
        ids.emplace_back(id);
    }
    // The loop starts only once ids is complete; key() copies the text into the record, so the
    // pointers need not outlive the call.
    for (const auto& id : ids) many.push_back(key(id.c_str()));
    // Uses the program's own rendering but writes it in one go, instead of inserting 20,000 keys
    // one at a time.
    write_text(store_file(root), api_key_store_text(many));
    // Guards the test itself: the store must exceed 2 MiB, or loading it would say nothing about
    // large files.
    ASSERT_GT(fs::file_size(store_file(root)), std::uintmax_t{2} << 20);
    EXPECT_EQ(load_api_key_store(root.path()), many);

    // Grows the file to one byte past the bound. The added bytes are zeros, which would not parse
    // either, so the message has to show that size was the reason.
    fs::resize_file(store_file(root), kl::max_json_text_bytes + 1);
    // The outer message says "failed to read", not "failed to parse" as for a malformed store, and
    // the cause beneath it gives the limit.
    EXPECT_EQ(kl::test::error_chain([&] { load_api_key_store(root.path()); }),
              (std::vector<std::string>{"failed to read API key store at " + store_file(root).string(),
                                        "larger than the 64 MiB allowed for this file"}));
    EXPECT_NE(error_message([&] { insert_api_key(root.path(), key(kId3)); }), "<no error>");
    EXPECT_EQ(fs::file_size(store_file(root)), kl::max_json_text_bytes + 1);

    const fs::path key_file = state_key_path(root.path());
    // Called only for its side effect: it creates the key file that the next line resizes.
    encrypt_api_key_value(root.path(), "abc");
    // Resizing keeps the 0600 mode, so the length is the only thing wrong with the key. 1 << 40 is
    // the 1099511627776 in the expected message.
    fs::resize_file(key_file, std::uintmax_t{1} << 40);  // sparse: a terabyte never read
    EXPECT_EQ(error_message([&] { encrypt_api_key_value(root.path(), "x"); }),
              "state key at " + key_file.string() + " has wrong length: expected 32 bytes, got 1099511627776");
}

// Ids are unique across the store, and revocation happens once: a repeat is reported by the return
// value, an unknown id by an error.
TEST(ApiKeyStore, InsertRefusesADuplicateIdAndRevokeKeepsTheFirstRevocationTime) {
    TempDir root;
    insert_api_key(root.path(), key(kId1));
    insert_api_key(root.path(), key(kId2));
    const std::string before = read(store_file(root));
    // The scope differs from the stored key's, so the id alone decides what counts as a duplicate.
    EXPECT_EQ(error_message([&] { insert_api_key(root.path(), key(kId1, "other")); }),
              std::string("duplicate API key id: ") + kId1);
    EXPECT_EQ(read(store_file(root)), before);

    EXPECT_TRUE(revoke_api_key_by_id(root.path(), kId2, at("2026-03-01T00:00:00Z")));
    // The repeat returns false and must not move the time: the check below still expects 1 March,
    // not 1 April.
    EXPECT_FALSE(revoke_api_key_by_id(root.path(), kId2, at("2026-04-01T00:00:00Z")));
    const auto k2 = get_api_key_by_id(root.path(), kId2);
    ASSERT_TRUE(k2);
    EXPECT_TRUE(k2->revoked);
    EXPECT_EQ(k2->revoked_at->at, at("2026-03-01T00:00:00Z"));
    EXPECT_FALSE(get_api_key_by_id(root.path(), kId1)->revoked);
    EXPECT_EQ(error_message([&] { revoke_api_key_by_id(root.path(), kId3, at("2026-03-01T00:00:00Z")); }),
              std::string("API key id not found: ") + kId3);
    // Creation order is kept.
    const auto keys = load_api_key_store(root.path());
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].id.text, kId1);
    EXPECT_EQ(keys[1].id.text, kId2);
}

// Follows the state key through its life: absent, created by the first encryption, then refused
// for a loose mode or a wrong length. Refusing beats replacing, since values sealed with the old
// key could not be opened with a new one.
TEST(ApiKeyStateKey, IsCreatedOnlyByEncryptionWithMode0600AndRefusedWhenWrongOrExposed) {
    TempDir root;
    const fs::path key_file = state_key_path(root.path());
    // Decryption never makes a key: a new random one could never decrypt.
    EXPECT_EQ(error_message([&] { decrypt_api_key_value(root.path(), "AQ=="); }),
              "state key missing: " + key_file.string());
    // The failed decryption must leave no key behind either.
    EXPECT_FALSE(fs::exists(key_file));

    const std::string text = encrypt_api_key_value(root.path(), "abc");
    EXPECT_EQ(fs::file_size(key_file), 32u);
    EXPECT_EQ(file_mode(key_file), 0600u);
    EXPECT_EQ(decrypt_api_key_value(root.path(), text), "abc");
    const std::string key_bytes = read(key_file);
    // Once the file exists, this call returns the stored bytes and makes nothing new; another key
    // here would cut off every value already sealed.
    EXPECT_EQ(load_or_create_state_key(root.path()), key_bytes);
    // Nothing else has been saved under this root, so the key must be the only entry in its
    // directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(key_file.parent_path()), fs::directory_iterator()), 1)
        << "no temporary left beside the key";

    // Group read is enough to be refused, for decryption and encryption alike, although the key
    // bytes are still right.
    fs::permissions(key_file, fs::perms(0640));
    EXPECT_EQ(error_message([&] { decrypt_api_key_value(root.path(), text); }),
              "state key at " + key_file.string() +
                  " has mode 0640; it must be readable by its owner only (chmod 600)");
    EXPECT_EQ(error_message([&] { encrypt_api_key_value(root.path(), "x"); }),
              "state key at " + key_file.string() +
                  " has mode 0640; it must be readable by its owner only (chmod 600)");

    write_text(key_file, std::string(31, 'k'));
    // The mode is put back to 0600 so that the length is the only fault left to report.
    fs::permissions(key_file, fs::perms(0600));
    EXPECT_EQ(error_message([&] { encrypt_api_key_value(root.path(), "x"); }),
              "state key at " + key_file.string() + " has wrong length: expected 32 bytes, got 31");
    EXPECT_EQ(fs::file_size(key_file), 31u) << "a wrong key is never replaced";
}

// The generated value has 32 characters, so the sealed bytes are 1 version + 12 nonce + 32
// ciphertext + 16 tag = 61. Base64 turns 61 bytes into 21 groups of four, 84 characters, and the
// last group holds one byte, hence the final "==".
TEST(ApiKeyCipher, StoredTextIsVersionNonceCiphertextTagAndAFreshNonceEachTime) {
    TempDir root;
    const std::string value = generate_api_key_value();
    const std::string a = encrypt_api_key_value(root.path(), value);
    const std::string b = encrypt_api_key_value(root.path(), value);
    // Key and value are the same in both calls, so only the nonce can make the texts differ. GCM
    // loses its protection when a nonce is reused under one key.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 84u);
    EXPECT_TRUE(a.ends_with("=="));
    const auto bytes = kl::base64_decode(a);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 61u);
    EXPECT_EQ((*bytes)[0], '\x01');
    EXPECT_EQ(decrypt_api_key_value(root.path(), a), value);
    EXPECT_EQ(decrypt_api_key_value(root.path(), b), value);
}

TEST(ApiKeyCipher, DecryptsATextSealedIndependentlyWithAFixedKeyAndNonce) {
    // Sealed here with the library directly, so the layout is checked
    // against the format, not against the code under test.
    std::string key(32, '\0'), nonce(12, '\0');
    // Fixed bytes that all differ, 00 to 1F for the key and A0 to AB for the nonce, so a swapped
    // or shifted field cannot decrypt by chance.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i);
    for (int i = 0; i < 12; ++i) nonce[i] = static_cast<char>(0xA0 + i);
    const std::string plain = "kestrolane-fixed-value";
    std::string cipher(plain.size(), '\0');
    unsigned char tag[16];
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    // No nonce length is set, because GCM in OpenSSL defaults to the 12 bytes used here. No
    // associated data is added, so the decrypting side must expect none.
    ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(nonce.data())),
              1);
    // GCM does not pad: the ciphertext is as long as the plaintext and is written in full here.
    // That is why the final call below can take a null output.
    ASSERT_EQ(EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())),
              1);
    ASSERT_EQ(EVP_EncryptFinal_ex(c, nullptr, &len), 1);
    // The tag exists only after the final call, so this order matters.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag), 1);
    EVP_CIPHER_CTX_free(c);
    // The 22-byte plaintext gives 51 bytes: version at 0, nonce at 1 to 12, ciphertext at 13 to
    // 34, tag at 35 to 50.
    const std::string sealed = std::string("\x01") + nonce + cipher + std::string(reinterpret_cast<char*>(tag), 16);
    EXPECT_EQ(decrypt_with_key(key, kl::base64_encode(sealed)), plain);

    // The same text under another key, or altered, does not open.
    std::string other = key;
    other[0] ^= 1;
    EXPECT_EQ(error_message([&] { decrypt_with_key(other, kl::base64_encode(sealed)); }),
              "Decryption failed - wrong key or corrupted data");
    std::string altered = sealed;
    // Byte 20 lies inside the ciphertext. One flipped bit makes the tag check fail, and the
    // message matches the wrong-key one since GCM cannot tell the two apart.
    altered[20] ^= 1;
    EXPECT_EQ(error_message([&] { decrypt_with_key(key, kl::base64_encode(altered)); }),
              "Decryption failed - wrong key or corrupted data");
}

TEST(ApiKeyCipher, RefusesMalformedStoredTexts) {
    const std::string key(32, 'k');
    // The 13-byte input has room for version and nonce only and is too short. The 20-byte one
    // passes that check and fails at decryption, although a full tag would need 29. The version is
    // reported in decimal. The last two fail as base64, one for a foreign character, one for its
    // length.
    const std::pair<std::string, std::string> cases[] = {
        {kl::base64_encode(std::string(13, '\x01')), "Encrypted data too short"},
        {kl::base64_encode("\x01" + std::string(19, 'x')), "Decryption failed - wrong key or corrupted data"},
        {kl::base64_encode("\x02" + std::string(40, 'x')), "Unsupported encrypted format version: 2"},
        {"AQ*=", "Invalid base64 encoding"},
        {"AQ=", "Invalid base64 encoding"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(error_message([&] { decrypt_with_key(key, text); }), message) << text;
    // Any key that is not 32 bytes long must be stopped before it reaches the cipher; this one has
    // five.
    EXPECT_EQ(error_message([&] { encrypt_with_key("short", "x"); }), "Invalid key length");
}

TEST(ApiKeyValues, AreThirtyTwoCharactersOfTheAlphanumericAlphabet) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string v = generate_api_key_value();
        ASSERT_EQ(v.size(), 32u);
        // The cast matters: isalnum is undefined for a negative char.
        for (char c : v) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << v;
        seen.insert(v);
    }
    // With 62 to the power of 32 possible values, a repeat within 50 draws points to a broken
    // generator, not to bad luck.
    EXPECT_EQ(seen.size(), 50u);
    // The short id is the first eight characters of the UUID, up to the first dash.
    EXPECT_EQ(api_key_short_id(key(kId1)), "0f8fad5b");
}

// Each event is one JSON object on its own line, with members in byte order of their names. An
// extra member is sorted in among the fixed ones: old_id lands between id and scope.
TEST(ApiKeyAudit, AppendsCompactSortedLinesWithMode0600) {
    TempDir root;
    append_apikey_audit_event(root.path(), "create", kId1, "ci", {}, at("2026-01-02T03:04:05Z"));
    // The second call must add to the file, not replace it. Its quarter second is written as .250,
    // as in the store.
    append_apikey_audit_event(root.path(), "rotate", kId2, "ci", {{"old_id", kId1}}, at("2026-01-02T03:04:06.25Z"));
    const fs::path log = apikey_audit_log_path(root.path());
    EXPECT_EQ(file_mode(log), 0600u);
    EXPECT_EQ(lines_of(read(log)),
              (std::vector<std::string>{
                  std::string(R"({"action":"create","actor":"cli","id":")") + kId1 +
                      R"(","scope":"ci","timestamp":"2026-01-02T03:04:05Z"})",
                  std::string(R"({"action":"rotate","actor":"cli","id":")") + kId2 + R"(","old_id":")" + kId1 +
                      R"(","scope":"ci","timestamp":"2026-01-02T03:04:06.250Z"})"}));
}

// Lookup first tries the text as a full UUID in any usual spelling, then as a beginning of the
// stored lower-case ids. Only the full form ignores case.
TEST(ApiKeyLookup, FindsByEveryUuidFormShortIdAndPrefixButNotByUpperCasePrefix) {
    TempDir root;
    insert_api_key(root.path(), key(kId1));
    insert_api_key(root.path(), key(kId3));
    // The first five are full UUIDs, with or without dashes, braces or the urn prefix. The last
    // three are beginnings; spaces around the text are dropped, and a beginning may end anywhere,
    // even between groups.
    const std::pair<std::string, std::string> found[] = {
        {kId1, kId1},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", kId1},
        {"0f8fad5bd9cb469fa16570867728950e", kId1},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", kId1},
        {"urn:uuid:0F8FAD5B-D9CB-469F-A165-70867728950E", kId1},
        {"  7c9e6679 ", kId3},
        {"7c9e", kId3},
        {"7c9e6679-7425-40de", kId3},
    };
    for (const auto& [text, id] : found) EXPECT_EQ(find_api_key(root.path(), text).id.text, id) << text;
    // kId3 starts with these digits in lower case, but a beginning is compared as typed, so it
    // misses and is echoed as typed.
    EXPECT_EQ(error_message([&] { find_api_key(root.path(), "7C9E6679"); }), "API key not found: 7C9E6679");
    // Differs from kId3 in the last digit only. Having parsed as a UUID, it is echoed in lower
    // case without braces.
    EXPECT_EQ(error_message([&] { find_api_key(root.path(), "{7C9E6679-7425-40DE-944B-E07FC1F90AE8}"); }),
              "API key not found: 7c9e6679-7425-40de-944b-e07fc1f90ae8");
    // Trimmed, the text is empty, and an empty beginning matches every stored key, two at this
    // point.
    EXPECT_EQ(error_message([&] { find_api_key(root.path(), "  "); }),
              "ambiguous API key prefix `` matches 2 keys; pass the full UUID");

    // Two ids sharing their first eight digits: the short id is ambiguous,
    // a longer beginning picks one.
    insert_api_key(root.path(), key(kId2));
    EXPECT_EQ(error_message([&] { find_api_key(root.path(), "0f8fad5b"); }),
              "ambiguous API key prefix `0f8fad5b` matches 2 keys; pass the full UUID");
    // The character after the dash decides: kId2 goes on with 0, kId1 with d.
    EXPECT_EQ(find_api_key(root.path(), "0f8fad5b-0").id.text, kId2);

    TempDir single;
    insert_api_key(single.path(), key(kId3));
    // With a single key stored, the empty beginning matches exactly one and is accepted.
    EXPECT_EQ(find_api_key(single.path(), "").id.text, kId3);
}
