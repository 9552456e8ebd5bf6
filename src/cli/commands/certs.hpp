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

// Every certificate export directory under the data root's apps and assets
// refreshed from Traefik's ACME store. Machine formats: the envelope "certs
// sync" with the report; human: one line per directory on stdout, failed
// ones on stderr. The status is 1 when any directory failed, after the whole
// report is out.
Answer run_sync(Context& ctx, const Sync& args);
}  // namespace certs

}  // namespace kl::cli
