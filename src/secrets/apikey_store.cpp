/*
 * Keeps a list of key records in one JSON file and encrypts their values under a key held in a
 * second file. A change takes an exclusive lock, reads the whole list, edits it in memory and
 * replaces the file, while lookups read without the lock and rely on the replacement being a
 * rename. Encrypting may create the key file on first use; decrypting only reads it, since a fresh
 * key could not open values sealed under another. Inserting stores a record as given and the audit
 * line is a separate call, so the caller joins these steps.
 */
#include "secrets/apikey_store.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json_text.hpp"
#include "core/terminal_safe.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "eval/random.hpp"
#include "records/json_list.hpp"
#include "records/record.hpp"

namespace kl::secrets {

namespace fs = std::filesystem;

namespace {

// The sizes and the version below fix the layout of every stored value: changing one makes values
// already in the store unreadable.
constexpr std::size_t kKeyBytes = 32;
// A key file is never read past this: one this large is no key, whatever it
// holds, and its length alone says so.
constexpr std::size_t kKeyFileReadBound = 64 * 1024;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// The first byte of a stored value; decryption refuses any other number before it touches the key
// or the ciphertext.
constexpr unsigned char kFormatVersion = 1;
constexpr std::string_view kValueAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string errno_text(int err) { return std::strerror(err); }

// An empty path is the parent of a bare relative file name, meaning the current directory, which
// needs no creating. A directory that exists already is no error.
void mkdir_p(const fs::path& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error(ec.message()).context(fmt::format("failed to mkdir -p {}", dir.string()));
}

// One write may take only part of the bytes, so the loop drops what was written and goes on with
// the rest. A signal before anything was written just repeats the call.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(errno_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Syncing a file does not make its name durable; the directory holding the entry needs an fsync of
// its own.
void sync_dir(const fs::path& dir) {
    UniqueFd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.get() < 0 || ::fsync(d.get()) != 0) throw Error(errno_text(errno));
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw Error("the system's random source failed");
    return out;
}

// The exclusive lock every load-change-save of the store holds: it waits
// for another process's change to finish rather than overwrite it.
class StoreLock {
public:
    // The lock sits on a sibling file because a save renames a new file over the store: a lock on
    // the store itself would stay with the replaced file and no longer exclude the next process.
    // Nothing here deletes the lock file, so all processes meet on the same one.
    explicit StoreLock(const fs::path& store) {
        const fs::path lock_path = store.parent_path() / (store.filename().string() + ".lock");
        mkdir_p(store.parent_path());
        fd_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd_.get() < 0)
            throw Error(errno_text(errno)).context(fmt::format("failed to open lock file {}", lock_path.string()));
        // Blocks until the holder is done, with no timeout; only a signal makes it ask again.
        // There is no explicit unlock: the lock ends when the descriptor is closed.
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                throw Error(errno_text(errno)).context(fmt::format("failed to lock {}", lock_path.string()));
        }
    }

private:
    UniqueFd fd_;
};

// Loads, lets `change` edit the list (returning whether to save) and saves,
// all under the store lock.
template <class F>
void change_store(const fs::path& state_root, F&& change) {
    // The lock must come before the load, or two processes could start from the same list and the
    // later save would drop the earlier change. An exception from `change` leaves the file
    // untouched. `change` must not call this function again for the same store: flock treats the
    // second descriptor as a rival, and the call would wait for itself.
    StoreLock lock(api_key_store_path(state_root));
    std::vector<ApiKey> keys = load_api_key_store(state_root);
    if (change(keys)) save_api_key_store(state_root, keys);
}

// The existing key file's bytes, or nullopt when there is none.
std::optional<std::string> read_state_key(const fs::path& path) {
    // The mode test keeps only the group and other bits: 0640 & 077 is 040 and is refused, while
    // 0600 and 0400 give 0 and pass.
    struct stat st {};
    // A key that cannot even be examined is no key: encryption makes one.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // A key others can read is a key others may have copied: refuse to
    // keep using it rather than trust it quietly.
    if ((st.st_mode & 077) != 0)
        throw Error(fmt::format("state key at {} has mode {:04o}; it must be readable by its owner only (chmod 600)",
                                path.string(), st.st_mode & 07777));
    // Answers for an oversized regular file from its size alone, so the message gives the real
    // length rather than a read error.
    if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > kKeyFileReadBound)
        throw Error(fmt::format("state key at {} has wrong length: expected 32 bytes, got {}", path.string(),
                                static_cast<std::uintmax_t>(st.st_size)));
    std::optional<std::string> bytes;
    try {
        // The context names the key file; the cause is the system's alone.
        bytes = read_regular_file(path, kKeyFileReadBound);
        // The file was there for the stat above but is gone now. Throwing inside the try gives
        // this the same context as a failed read, so nullopt from this function only means that
        // the stat failed.
        if (!bytes) throw Error(errno_text(ENOENT));
    } catch (Error& e) {
        throw std::move(e).context(fmt::format("failed to read state key at {}", path.string()));
    }
    // The key is raw bytes, not text: 32 bytes followed by a newline make 33 and are refused.
    if (bytes->size() != kKeyBytes)
        throw Error(fmt::format("state key at {} has wrong length: expected 32 bytes, got {}", path.string(),
                                bytes->size()));
    return bytes;
}

// Frees the context on every way out, including the throws in the middle of a cipher run.
// Allocation can fail and leave `ctx` null, so users test it before the first call; freeing null
// does nothing.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

// Strips the wrapper first, then reduces the text to 32 hex digits and puts the hyphens back, so
// every accepted spelling of an id yields the same string and can be compared byte for byte.
std::optional<std::string> parse_uuid_text(std::string_view text) {
    // The lengths are 9 + 36 = 45 for the prefixed form and 36 + 2 = 38 for the braced one. What
    // remains still goes through the checks below.
    if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    std::string hex;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
            // Fails both ways: a hyphen missing from one of the four places, or one standing
            // anywhere else. Passing leaves 36 - 4 = 32 characters in `hex`.
            if (dash_here != (text[i] == '-')) return std::nullopt;
            if (!dash_here) hex.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        hex = text;
    } else {
        return std::nullopt;
    }
    for (char& c : hex) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

fs::path api_key_store_path(const fs::path& state_root) { return state_root / "state" / "apikeys.json"; }
fs::path state_key_path(const fs::path& state_root) { return state_root / "secrets" / "state.key"; }
fs::path apikey_audit_log_path(const fs::path& state_root) { return state_root / "logs" / "apikey-events.jsonl"; }

std::vector<ApiKey> load_api_key_store(const fs::path& state_root) {
    const fs::path path = api_key_store_path(state_root);
    // A store that cannot even be examined (missing, or under something
    // that is no directory) is an empty one.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    std::optional<std::string> text;
    try {
        // The context names the store; the cause is the system's alone.
        text = read_regular_file(path, max_json_text_bytes);
    } catch (Error& e) {
        throw std::move(e).context(fmt::format("failed to read API key store at {}", path.string()));
    }
    // An empty file is not a JSON array, so it is answered here before the parser could reject it.
    if (!text || text->empty()) return {};
    try {
        return parse_api_key_store(*text);
    } catch (Error& e) {
        throw std::move(e).context(fmt::format("failed to parse API key store at {}", path.string()));
    }
}

// Item by item: a store of many keys is never held as the events of every
// key at once.
std::vector<ApiKey> parse_api_key_store(std::string_view text) { return records::read_json_list<ApiKey>(text); }

std::string api_key_store_text(const std::vector<ApiKey>& keys) {
    try {
        return records::to_json(keys, records::JsonLayout::pretty);
    } catch (Error& e) {
        throw std::move(e).context("failed to serialize API key store as JSON");
    }
}

// Translates the failure of an atomic write into a message for the step that failed. Callers that
// edit an existing list must hold the store lock; this function does not take it.
void save_api_key_store(const fs::path& state_root, const std::vector<ApiKey>& keys) {
    const fs::path path = api_key_store_path(state_root);
    mkdir_p(path.parent_path());
    // The text is complete before the file is written, so a serialization error leaves the old
    // store as it was.
    const std::string text = api_key_store_text(keys);
    try {
        write_file_atomic(path, text, 0600);
    } catch (const Error& e) {
        // Named by the step that failed, the file in the step's words and
        // the system's words after them.
        const FileFailure* failed = e.payload<FileFailure>();
        // An error without this payload names no step and passes on unchanged, as does a step
        // without a case below.
        if (!failed) throw;
        switch (failed->step) {
            case FileStep::create_temp:
                throw Error(failed->cause).context(fmt::format("failed to open tmp store {}", failed->path.string()));
            case FileStep::write:
                throw Error(failed->cause).context(fmt::format("failed to write tmp store {}", failed->path.string()));
            case FileStep::rename:
                throw Error(failed->cause).context(
                    fmt::format("failed to rename {} -> {}", failed->from.string(), path.string()));
            // Durable only once the file and its directory entry are on disk.
            case FileStep::sync:
                throw Error(failed->cause).context(fmt::format("failed to sync tmp store {}", failed->path.string()));
            case FileStep::sync_dir:
                throw Error(failed->cause).context(fmt::format("failed to sync {}", failed->path.string()));
            default: throw;
        }
    }
}

void insert_api_key(const fs::path& state_root, const ApiKey& key) {
    change_store(state_root, [&](std::vector<ApiKey>& keys) {
        for (const ApiKey& k : keys) {
            // The check runs on the list loaded under the lock, so two processes inserting the
            // same id cannot both pass it. Throwing here skips the save.
            if (k.id == key.id) throw Error(fmt::format("duplicate API key id: {}", key.id.text));
        }
        keys.push_back(key);
        return true;
    });
}

std::optional<ApiKey> get_api_key_by_id(const fs::path& state_root, const std::string& id) {
    for (ApiKey& k : load_api_key_store(state_root)) {
        if (k.id.text == id) return std::move(k);
    }
    return std::nullopt;
}

// The outcome travels through `changed`, because change_store returns nothing. Returning false
// from the lambda for a key revoked earlier also spares a rewrite of the file.
bool revoke_api_key_by_id(const fs::path& state_root, const std::string& id, kl::time::Timestamp now) {
    bool changed = false;
    change_store(state_root, [&](std::vector<ApiKey>& keys) {
        for (ApiKey& k : keys) {
            if (k.id.text != id) continue;
            if (k.revoked) return false;
            k.revoked = true;
            k.revoked_at = UtcTime{now};
            changed = true;
            return true;
        }
        // Reached only when no record carried the id, since a match returns from inside the loop.
        throw Error(fmt::format("API key id not found: {}", id));
    });
    return changed;
}

std::string load_state_key(const fs::path& state_root) {
    const fs::path path = state_key_path(state_root);
    auto key = read_state_key(path);
    if (!key) throw Error(fmt::format("state key missing: {}", path.string()));
    return *key;
}

// Returns the existing key or makes one, such that processes racing on the first use all end up
// with the same key: the one whose link succeeds first.
std::string load_or_create_state_key(const fs::path& state_root) {
    const fs::path path = state_key_path(state_root);
    if (auto key = read_state_key(path)) return *key;
    const fs::path dir = path.parent_path();
    mkdir_p(dir);
    const std::string key = random_bytes(kKeyBytes);
    // Written whole and synced under a name of its own, then linked in
    // place: a link never replaces a key another process put there first,
    // and nobody ever reads a half-written key.
    const fs::path temp = dir / fmt::format(".state.key.tmp.{}", ::getpid());
    {
        // The process id keeps concurrent processes on different temporary names, and O_TRUNC
        // clears a file left over from an earlier process that had the same id.
        UniqueFd f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
        if (f.get() < 0) throw Error(errno_text(errno)).context(fmt::format("failed to create {}", path.string()));
        try {
            write_all(f.get(), key);
            if (::fsync(f.get()) != 0) throw Error(errno_text(errno));
        } catch (Error& e) {
            ::unlink(temp.c_str());
            throw std::move(e).context(fmt::format("failed to write state key to {}", path.string()));
        }
    }
    const int linked = ::link(temp.c_str(), path.c_str());
    // Saved before the unlink, which may overwrite errno.
    const int link_errno = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
        // Another process linked its key first. The key generated here is dropped and the one on
        // disk returned; using our own would seal values that no later run could open.
        if (link_errno == EEXIST) return load_state_key(state_root);
        throw Error(errno_text(link_errno)).context(fmt::format("failed to create {}", path.string()));
    }
    try {
        // The key must survive a crash before a value is encrypted with it, or that value would be
        // lost. If the sync fails, the key file stays in place and the next call finds it.
        sync_dir(dir);
    } catch (Error& e) {
        throw std::move(e).context(fmt::format("failed to sync {}", dir.string()));
    }
    return key;
}

// Builds version, nonce, ciphertext and tag in one buffer and encodes it as base64. GCM ciphertext
// is as long as its plaintext, so a 32-character value takes 1 + 12 + 32 + 16 = 61 bytes before
// encoding.
std::string encrypt_with_key(std::string_view key, std::string_view plaintext) {
    if (key.size() != kKeyBytes) throw Error("Invalid key length");
    // GCM needs a different nonce for each message under the same key; a repeated one exposes
    // relations between plaintexts and undermines the tag. It is stored in the clear because
    // decryption needs it.
    const std::string nonce = random_bytes(kNonceBytes);
    CipherCtx c;
    std::string out;
    out.push_back(static_cast<char>(kFormatVersion));
    out += nonce;
    out.resize(1 + kNonceBytes + plaintext.size() + kTagBytes);
    auto* cipher = reinterpret_cast<unsigned char*>(out.data()) + 1 + kNonceBytes;
    int len = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce set. The tag exists only after the final step, which adds no bytes in GCM.
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
        EVP_EncryptUpdate(c.ctx, cipher, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, cipher + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), cipher + plaintext.size()) != 1)
        throw Error("Encryption failed: the cipher refused the value");
    return base64_encode(out);
}

std::string decrypt_with_key(std::string_view key, std::string_view value_enc) {
    auto bytes = base64_decode(value_enc);
    if (!bytes) throw Error("Invalid base64 encoding");
    // This first bound is only 14 bytes, enough to read the version and nonce; a missing or
    // partial tag is caught below. The shortest value that can decrypt has 1 + 12 + 16 = 29 bytes
    // and holds an empty plaintext.
    if (bytes->size() < 1 + kNonceBytes + 1) throw Error("Encrypted data too short");
    const auto version = static_cast<unsigned char>((*bytes)[0]);
    if (version != kFormatVersion) throw Error(fmt::format("Unsupported encrypted format version: {}", version));
    if (key.size() != kKeyBytes) throw Error("Invalid key length");
    const std::string_view rest = std::string_view(*bytes).substr(1 + kNonceBytes);
    if (rest.size() < kTagBytes) throw Error("Decryption failed - wrong key or corrupted data");
    // The tag is the last 16 bytes: of 61 decoded bytes, 48 follow the nonce, leaving 32 of
    // ciphertext.
    const std::size_t n = rest.size() - kTagBytes;
    std::string plain(n, '\0');
    // A copy of its own, because the call that sets the tag takes a non-const pointer.
    std::string tag(rest.substr(n));
    CipherCtx c;
    int len = 0;
    // The tag is compared in the final step, so `plain` must not be used before that succeeds. GCM
    // cannot tell a wrong key from altered data, hence one message for both.
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(bytes->data() + 1)) != 1 ||
        EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                          reinterpret_cast<const unsigned char*>(rest.data()), static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1)
        throw Error("Decryption failed - wrong key or corrupted data");
    if (!is_valid_utf8(plain)) throw Error("Decrypted data is not valid UTF-8");
    return plain;
}

std::string encrypt_api_key_value(const fs::path& state_root, std::string_view plaintext) {
    return encrypt_with_key(load_or_create_state_key(state_root), plaintext);
}

std::string decrypt_api_key_value(const fs::path& state_root, std::string_view value_enc) {
    return decrypt_with_key(load_state_key(state_root), value_enc);
}

// A full id in any accepted spelling is normalized and looked up exactly, and never falls back to
// prefix search. Other text is compared as typed, so an upper-case prefix does not match the
// lower-case ids.
ApiKey find_api_key(const fs::path& state_root, std::string_view text) {
    const std::string trimmed(trim_unicode_whitespace(text));
    if (auto id = parse_uuid_text(trimmed)) {
        if (auto key = get_api_key_by_id(state_root, *id)) return std::move(*key);
        throw Error(fmt::format("API key not found: {}", *id));
    }
    // Gathers all matches instead of stopping at the second, so the error can give their number.
    std::vector<ApiKey> matches;
    for (ApiKey& k : load_api_key_store(state_root)) {
        if (k.id.text.starts_with(trimmed)) matches.push_back(std::move(k));
    }
    if (matches.size() > 1)
        throw Error(fmt::format("ambiguous API key prefix `{}` matches {} keys; pass the full UUID",
                                terminal_safe(trimmed), matches.size()));
    if (matches.empty()) throw Error(fmt::format("API key not found: {}", terminal_safe(trimmed)));
    return std::move(matches.front());
}

std::string generate_api_key_value() { return eval::random_text(kValueAlphabet, 32); }

// For "3f2a1b4c-..." this is "3f2a1b4c"; without a hyphen, find gives npos and the whole id is
// returned.
std::string api_key_short_id(const ApiKey& key) { return key.id.text.substr(0, key.id.text.find('-')); }

std::string api_key_status(const ApiKey& key, kl::time::Timestamp now) {
    // Revocation is tested first, so a key both revoked and past its expiry reads "revoked". A key
    // without expires_at does not expire.
    if (key.revoked) return "revoked";
    if (key.expires_at && now >= key.expires_at->at) return "expired";
    return "active";
}

void append_apikey_audit_event(const fs::path& state_root, std::string_view action, const std::string& id,
                               const std::string& scope, const std::map<std::string, std::string>& extra,
                               kl::time::Timestamp now) {
    nlohmann::json event = {{"action", action},
                            {"actor", "cli"},
                            {"id", id},
                            {"scope", scope},
                            {"timestamp", kl::time::rfc3339(now)}};
    // Applied after the fixed fields, so an entry with the name of one of them replaces its value.
    for (const auto& [k, v] : extra) event[k] = v;
    std::string line;
    try {
        // Without an indent the dump is a single line, and line breaks inside strings are escaped,
        // so one event stays one line. It throws on text that is not valid UTF-8, before the log
        // is opened.
        line = event.dump() + "\n";
    } catch (const std::exception& e) {
        throw Error(e.what()).context("failed to serialize audit event");
    }
    const fs::path path = apikey_audit_log_path(state_root);
    mkdir_p(path.parent_path());
    // O_APPEND puts each write at the current end of the file, even when another process has added
    // lines since the open. The mode counts only when the file is created.
    UniqueFd f{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (f.get() < 0) throw Error(errno_text(errno)).context(fmt::format("failed to open audit log {}", path.string()));
    try {
        write_all(f.get(), line);
    } catch (Error& e) {
        throw std::move(e).context(fmt::format("failed to write audit log {}", path.string()));
    }
}

}  // namespace kl::secrets
