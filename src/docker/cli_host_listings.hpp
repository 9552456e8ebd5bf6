#pragma once
// The host-wide listings of the deploy's preflight and datadir guard on the
// command line: every container's name and published ports (`docker ps
// -a`), their inspect documents (`docker inspect` of every listed name) and
// the names of the networks (`docker network ls`), with the texts operators
// know from the preflight's findings; and the pull of its image check.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "docker/runtime.hpp"

namespace kl::docker {

// How a host-wide listing's failure reads: over the cause when docker cannot
// be started; `failed`, ": " and docker's trimmed standard error when it ran
// and refused, or over "Timeout error" when it did not finish in time. A
// refusal reads so on both back-ends (through the Engine API the engine's
// refusal, in docker's words).
struct ListingTexts {
    std::string_view cannot_start;
    std::string_view failed;
};
inline constexpr ListingTexts kDatadirListing{"failed to invoke `docker ps -a` for the datadir-collision guard",
                                              "`docker ps -a` failed while checking for datadir collisions"};
inline constexpr ListingTexts kPortsListing{"failed to invoke `docker ps -a` for the port-in-use preflight check",
                                            "`docker ps -a` failed while checking for port conflicts"};
inline constexpr ListingTexts kNetworksListing{"failed to invoke `docker network ls` for the network preflight check",
                                               "`docker network ls` failed"};

}  // namespace kl::docker

namespace kl::docker::cli {

// Runs docker with these arguments: throws kl::Error when docker cannot be
// started; any exit status is a result. The real one runs the docker
// executable within CallLimits::query; tests hand in a scripted one.
using DockerRunner = std::function<kl::ProcessResult(const std::vector<std::string>& args)>;
DockerRunner query_runner();

// Every container's inspect document, as one JSON array (what `docker
// inspect` of all of them prints). Throws kl::Error when docker cannot be
// started, when the listing fails, and when the inspect output is not one
// array of objects (naming docker's error output; its exit status is not
// read: a container gone since the listing only makes it complain there).
std::string inspect_all_containers(const DockerRunner& docker);
// Every container with the host ports it publishes; throws like the above.
std::vector<PublishedPortsRow> published_ports(const DockerRunner& docker);
// The names of every network; throws like the above.
std::vector<std::string> network_names(const DockerRunner& docker);

// `docker pull -- <reference>` (the preflight's image check and every other
// pull on the command line): nothing when docker pulled it, else its error
// output, trimmed. Throws kl::Error when docker cannot be started.
std::optional<std::string> pull(const DockerRunner& docker, const std::string& reference);

// The rows of `docker ps -a --format "{{.Names}}\t{{.Ports}}"`: a line
// without a tab has no ports; each published host port is taken once.
std::vector<PublishedPortsRow> parse_published_ports(std::string_view listing);

}  // namespace kl::docker::cli
