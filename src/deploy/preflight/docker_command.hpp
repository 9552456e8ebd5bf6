#pragma once
// The Docker commands the preflight and the datadir guard run on the host:
// one docker command line at a time, its output captured, nothing written
// to its input. Tests put a scripted stand-in in its place.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"

namespace kl::deploy {

// Runs docker with `args`. Throws kl::Error when docker cannot be started;
// any exit status is a result.
using DockerCommand = std::function<kl::ProcessResult(const std::vector<std::string>& args)>;

// The docker executable of the deploy side (docker_bin) with a time limit
// that fits the command: a pull gets the pull's, a network create or removal
// a change's, an exec none (a hook's command runs as long as its work), every
// other command a query's. A command that runs out of time is an unsuccessful run whose error
// output says so.
DockerCommand host_docker_command();

// Reading docker's output: its bytes as UTF-8 (invalid bytes replaced)
// without surrounding white space, and a text cut at every `sep`.
std::string trimmed_output(const std::string& bytes);
std::vector<std::string_view> split_at(std::string_view text, char sep);

}  // namespace kl::deploy
