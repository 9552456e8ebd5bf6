#pragma once
// The docker command lines a test's own set-up and clean-up use most,
// carried out in this process over the engine's socket (engine_client.hpp)
// with the answer the docker program gives: its exit status, the standard
// output a caller reads (an id, a name, an inspected value or document)
// and, on a refusal, the engine's message in the program's form.
//
// Recognised: rm; create and run (-d, --rm, or waiting for the end) with
// --name, --network, -v, -e, -l, -p, --restart, --stop-timeout, --hostname,
// --tmpfs, --link, --health-*; start, stop, kill, restart, pause, unpause, rename; exec
// without options; tag, commit with --change, rmi; network create/rm;
// volume create/rm; inspect (typed or not, with a --format inspect_format.hpp
// renders, or whole); ps, volume ls and network ls printing ids or names.
// A leading -H names the engine. Anything else, and anything the engine
// answers unexpectedly before a change was made, is left to the docker
// program (nullopt).

#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace kl::test::engine {

std::optional<kl::ProcessResult> answered_in_process(const std::vector<std::string>& args);

}  // namespace kl::test::engine
