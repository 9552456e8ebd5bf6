// The field table of ApiKey and the readers of its id and time texts.

#include <fmt/core.h>

#include "records/record.hpp"
#include "secrets/apikey_store.hpp"

namespace kl::records {

template <>
struct Codec<kl::secrets::ApiKeyId> {
    static void read(Reader& r, kl::secrets::ApiKeyId& out) {
        const std::string text = read_string(r);
        // Only the hyphenated form is a stored id; the other forms are for
        // people typing an id.
        auto id = text.size() == 36 ? kl::secrets::parse_uuid_text(text) : std::nullopt;
        if (!id) throw ReadError(fmt::format("invalid UUID `{}`", text));
        out.text = *id;
    }
    static void write(const kl::secrets::ApiKeyId& v, YamlValue& out) { out = YamlValue(v.text); }
    static bool empty(const kl::secrets::ApiKeyId& v) { return v.text.empty(); }
};

template <>
struct Codec<kl::secrets::UtcTime> {
    static void read(Reader& r, kl::secrets::UtcTime& out) {
        const std::string text = read_string(r);
        auto at = kl::time::parse_rfc3339(text);
        if (!at) throw ReadError(fmt::format("invalid RFC 3339 timestamp `{}`", text));
        out.at = *at;
    }
    static void write(const kl::secrets::UtcTime& v, YamlValue& out) { out = YamlValue(kl::time::rfc3339(v.at)); }
    static bool empty(const kl::secrets::UtcTime&) { return false; }
};

}  // namespace kl::records

namespace kl::secrets {

KL_DEFINE_RECORD(ApiKey, "ApiKey", KL_FIELD("id", id), KL_FIELD("scope", scope), KL_FIELD("value_enc", value_enc),
                 KL_FIELD("created_at", created_at), KL_FIELD("last_used_at", last_used_at),
                 KL_FIELD("expires_at", expires_at), KL_FIELD("revoked", revoked).with_default(),
                 KL_FIELD("revoked_at", revoked_at));

}  // namespace kl::secrets
