#pragma once
// `apikey list|create|show|rotate|revoke`: the API keys of the backend.

#include <optional>
#include <string>
#include <variant>

#include "cli/command.hpp"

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

}  // namespace kl::cli
