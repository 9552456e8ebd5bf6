#pragma once
// `apikey list|create|show|rotate|revoke`: the API keys of the backend.

#include <optional>
#include <string>
#include <variant>

#include "cli/command.hpp"
#include "core/time.hpp"

namespace kl::cli {

// apikey
namespace apikey {
struct ListArgs {
    std::optional<std::string> scope;
    bool include_revoked = false;
    bool json = false;
    bool operator==(const ListArgs&) const = default;
};
}  // namespace apikey
struct CreateArgs {
    std::string scope;
    std::optional<std::string> ttl;
    bool json = false;
    bool operator==(const CreateArgs&) const = default;
};
struct ShowArgs {
    std::string id;
    bool reveal = false;
    bool yes = false;
    bool json = false;
    bool operator==(const ShowArgs&) const = default;
};
struct RotateArgs {
    std::string id;
    bool json = false;
    bool operator==(const RotateArgs&) const = default;
};
struct RevokeArgs {
    std::string id;
    bool json = false;
    bool operator==(const RevokeArgs&) const = default;
};
using ApikeyCommand = std::variant<apikey::ListArgs, CreateArgs, ShowArgs, RotateArgs, RevokeArgs>;
struct Apikey {
    ApikeyCommand command;
    bool operator==(const Apikey&) const = default;
};

namespace apikey {

// The expiry `ttl` ("30d", "12h", "45m", "90s"; trimmed, any case) gives
// from `now`. Throws kl::Error: "--ttl cannot be empty", "invalid TTL number
// in `{}`", "TTL must be non-negative, got `{}`", "unknown TTL unit `{}`
// (expected s, m, h, or d)" or "TTL overflow".
kl::time::Timestamp ttl_expiry(std::string_view ttl, kl::time::Timestamp now);

// Each prints its own output (human text or, with --json, its JSON
// document) and returns an answer with nothing left to print.
Answer run_list(Context& ctx, const ListArgs& args);
Answer run_create(Context& ctx, const CreateArgs& args);
Answer run_show(Context& ctx, const ShowArgs& args);
Answer run_rotate(Context& ctx, const RotateArgs& args);
Answer run_revoke(Context& ctx, const RevokeArgs& args);

}  // namespace apikey

}  // namespace kl::cli
