#pragma once
// The proxy's container on the command line (see the Runtime methods of the
// same names). Each throws kl::Error only when docker cannot be started or
// does not finish within CallLimits::query (NoAnswer payload).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "docker/runtime.hpp"

namespace kl::docker::cli {

Runtime::ProxyAnswer running_names_and_images();
Runtime::ProxyAnswer command_and_binds(const std::string& container, bool with_binds);
Runtime::ProxyAnswer running_containers_json(const std::optional<std::string>& label);
Runtime::ProxyAnswer inspect_document(const std::string& container);

// The cascade's wait for a provider (see Runtime::health_and_status).
TakeoverRun health_and_status(const std::string& container);
// A consumer's login check (see Runtime::exec_with_env).
TakeoverRun exec_with_env(const std::string& container, const KeyValueList& env,
                          const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace kl::docker::cli
