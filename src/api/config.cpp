#include "api/config.hpp"

#include "core/error.hpp"

namespace kl::api {

Config Config::from_yaml(std::string_view text) { return records::read_yaml<Config>(text); }

std::string Config::to_yaml() const { return records::to_yaml(*this); }

void check_api_key(std::string_view key) {
    for (unsigned char c : key) {
        bool ok = c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80;
        // The key itself never goes into the message: it is a secret.
        if (!ok) throw kl::Error("Invalid API key format");
    }
}

}  // namespace kl::api
