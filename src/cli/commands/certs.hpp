#pragma once
// `certs sync`: refreshes the certificates copied out of Traefik.

#include <variant>

#include "cli/command.hpp"

namespace kl::cli {

// certs
namespace certs {
struct Sync {
    bool operator==(const Sync&) const = default;
};
}  // namespace certs
using CertsCommand = std::variant<certs::Sync>;
struct CertsArgs {
    CertsCommand command;
    bool operator==(const CertsArgs&) const = default;
};

namespace certs {
void define(argparse::Command& cmd);
void define_sync(argparse::Command& cmd);
}  // namespace certs

}  // namespace kl::cli
