// The API key store file, the stored value texts, key ids and time texts
// come from disk or from the operator: every reader returns a result or a
// kl::Error, and what it returns reads back the same.

#include <cstdlib>
#include <string>

#include "core/error.hpp"
#include "secrets/apikey_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const auto keys = kl::secrets::parse_api_key_store(text);
        // What a save writes must load to the same keys.
        if (kl::secrets::parse_api_key_store(kl::secrets::api_key_store_text(keys)) != keys) std::abort();
    } catch (const kl::Error&) {
    }
    try {
        kl::secrets::decrypt_with_key(std::string(32, 'k'), text);
    } catch (const kl::Error&) {
    }
    if (auto id = kl::secrets::parse_uuid_text(text)) {
        if (id->size() != 36 || kl::secrets::parse_uuid_text(*id) != id) std::abort();
    }
    if (auto t = kl::time::parse_rfc3339(text)) {
        if (kl::time::parse_rfc3339(kl::time::rfc3339(*t)) != t) std::abort();
    }
    return 0;
}
