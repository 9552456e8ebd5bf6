#pragma once
// The client configuration kept in config.yaml: where the vorn server is,
// the key to call it with, and a few optional settings.

#include <optional>
#include <string>
#include <string_view>

#include "records/record.hpp"

namespace kl::api {

// Shown in the hints when `api_url` is empty or unusable.
inline constexpr std::string_view kExampleApiUrl = "https://vorn.example.com";

struct VaultConfig {
    std::string url;
    std::string token;
    bool verify_tls = true;
};
KL_RECORD(VaultConfig, "VaultConfig",
          KL_FIELD("url", url),
          KL_FIELD("token", token),
          KL_FIELD("verify_tls", verify_tls).with_default());

struct Config {
    std::string api_url;
    std::string api_key;
    std::optional<std::string> data_root;
    std::string default_role = "production";
    std::string default_group = "default";
    std::optional<std::string> cert_pin;
    std::optional<VaultConfig> vault;
    std::optional<std::string> templates_dir;
    // The text of the minisign public-key file that release signatures must
    // verify against; unset means the built-in kReleasePublicKey.
    std::optional<std::string> release_public_key;

    // Reads the YAML text of config.yaml (one document). Throws kl::Error
    // with the reader's message ("missing field `api_url`", ...).
    static Config from_yaml(std::string_view text);
    // The YAML text written to config.yaml: every key in declaration order,
    // unset optional values as null, `data_root` and `release_public_key`
    // left out when unset (so a key built into a later release applies).
    std::string to_yaml() const;
};
KL_RECORD(Config, "Config",
          KL_FIELD("api_url", api_url),
          KL_FIELD("api_key", api_key),
          KL_FIELD("data_root", data_root).omit_if_absent(),
          KL_FIELD("default_role", default_role).with_default(),
          KL_FIELD("default_group", default_group).with_default(),
          KL_FIELD("cert_pin", cert_pin),
          KL_FIELD("vault", vault),
          KL_FIELD("templates_dir", templates_dir),
          KL_FIELD("release_public_key", release_public_key).omit_if_absent());

// The release-signing public key this build trusts when config.yaml names
// none: the project's own key pair, whose secret half never enters the
// repository.
inline constexpr std::string_view kReleasePublicKey =
    "untrusted comment: minisign public key 96329386B2466AD9\n"
    "RWTZakayhpMylrnDcD0Ve4v65xfZfcesTyuy9oPd7oAN2keLkF/9luzK\n";

// The key goes into an HTTP header: every byte must be a tab, 0x20-0x7E or
// 0x80-0xFF. Throws kl::Error("Invalid API key format") otherwise.
void check_api_key(std::string_view key);

}  // namespace kl::api
