#pragma once
// The API keys issued on this host, under the state root:
//   state/apikeys.json        every key ever issued, values encrypted (0600)
//   secrets/state.key         the 32-byte AES-256 key of those values (0600)
//   logs/apikey-events.jsonl  one compact JSON line per change or reveal (0600)
//
// Every operation reads what it needs from disk; nothing is cached. Changes
// of the store (insert, revoke) load, change and save under an exclusive
// lock on state/apikeys.json.lock, so two processes never lose each other's
// change. No key value, plain or encrypted, appears in an error message.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "records/record_fwd.hpp"

namespace kl::secrets {

// A key id: written in hyphenated lower case (36 characters).
struct ApiKeyId {
    std::string text;
    bool operator==(const ApiKeyId&) const = default;
};

// An instant written as RFC 3339 UTC text with "Z".
struct UtcTime {
    kl::time::Timestamp at{};
    bool operator==(const UtcTime&) const = default;
};

struct ApiKey {
    ApiKeyId id;
    std::string scope;  // exactly as given, never trimmed
    std::string value_enc;
    UtcTime created_at;
    std::optional<UtcTime> last_used_at;
    std::optional<UtcTime> expires_at;
    bool revoked = false;
    std::optional<UtcTime> revoked_at;
    bool operator==(const ApiKey&) const = default;
};
KL_DECLARE_RECORD(ApiKey);

// The hyphenated lower-case id of any of the four UUID texts: 36 characters
// with hyphens, 32 hex digits, the hyphenated form in braces or after
// "urn:uuid:"; digits in either case. nullopt for anything else.
std::optional<std::string> parse_uuid_text(std::string_view text);

// <state root>/state/apikeys.json, <state root>/secrets/state.key and
// <state root>/logs/apikey-events.jsonl.
std::filesystem::path api_key_store_path(const std::filesystem::path& state_root);
std::filesystem::path state_key_path(const std::filesystem::path& state_root);
std::filesystem::path apikey_audit_log_path(const std::filesystem::path& state_root);

// The keys in file order; a missing or empty file is an empty store. Throws
// "failed to read API key store at {}" or "failed to parse API key store at
// {}" over the cause.
std::vector<ApiKey> load_api_key_store(const std::filesystem::path& state_root);
// The keys of a store file's text (whitespace only around one JSON array);
// throws the reader's error.
std::vector<ApiKey> parse_api_key_store(std::string_view text);
// The pretty text a save writes.
std::string api_key_store_text(const std::vector<ApiKey>& keys);
// Replaces the store atomically (pretty JSON, no final newline, mode 0600).
void save_api_key_store(const std::filesystem::path& state_root, const std::vector<ApiKey>& keys);

// Appends `key` under the store lock; "duplicate API key id: {}" when its id
// is stored already (nothing is written then).
void insert_api_key(const std::filesystem::path& state_root, const ApiKey& key);
std::optional<ApiKey> get_api_key_by_id(const std::filesystem::path& state_root, const std::string& id);
// Marks the key revoked at `now` under the store lock (a key revoked before
// keeps its first revoked_at); "API key id not found: {}" when absent.
// False when it was revoked already.
bool revoke_api_key_by_id(const std::filesystem::path& state_root, const std::string& id, kl::time::Timestamp now);

// The 32 key bytes, creating the key file (flushed, its directory synced)
// when it is missing. An existing file readable or writable by group or
// others is refused, naming its path and mode.
std::string load_or_create_state_key(const std::filesystem::path& state_root);
// The same without ever creating it: "state key missing: {}" when absent.
std::string load_state_key(const std::filesystem::path& state_root);

// The stored text of `plaintext`: base64 of version 1, a fresh 12-byte
// nonce, the AES-256-GCM ciphertext and its 16-byte tag. Creates the state
// key when there is none.
std::string encrypt_api_key_value(const std::filesystem::path& state_root, std::string_view plaintext);
// The plaintext of a stored text; never creates a state key.
std::string decrypt_api_key_value(const std::filesystem::path& state_root, std::string_view value_enc);
// The same with the key given (what both of the above use).
std::string encrypt_with_key(std::string_view key, std::string_view plaintext);
std::string decrypt_with_key(std::string_view key, std::string_view value_enc);

// The one key `text` designates (trimmed): by exact id when it is a UUID
// text, else the only key whose id begins with it (byte for byte, revoked
// keys included). Throws "API key not found: {}" or "ambiguous API key
// prefix `{}` matches {} keys; pass the full UUID".
ApiKey find_api_key(const std::filesystem::path& state_root, std::string_view text);

// 32 characters drawn uniformly from a-z, A-Z, 0-9.
std::string generate_api_key_value();
// The id up to its first "-".
std::string api_key_short_id(const ApiKey& key);

// "revoked", else "expired" once `now` reaches expires_at, else "active".
std::string api_key_status(const ApiKey& key, kl::time::Timestamp now);

// Appends one line {action, actor "cli", id, scope, timestamp, extra...}
// with sorted keys to the audit log (created 0600, only appended to).
void append_apikey_audit_event(const std::filesystem::path& state_root, std::string_view action,
                               const std::string& id, const std::string& scope,
                               const std::map<std::string, std::string>& extra, kl::time::Timestamp now);

}  // namespace kl::secrets
