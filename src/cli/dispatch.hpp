#pragma once
// Temporary stand-in for the dispatcher (replaced at merge).

#include "cli/cli.hpp"

namespace kl::cli {

int dispatch(Cli cli);

}  // namespace kl::cli
