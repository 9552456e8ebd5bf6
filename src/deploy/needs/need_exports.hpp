#pragma once
// What a provisioned need hands to the consumer: the returns the provider
// function declares, and the need's own `exports` list (provider facts,
// aliases and secrets copied into the consumer's environment, secrets or
// inputs).

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "deploy/needs/provision_need.hpp"
#include "manifest/deploy_record.hpp"

namespace kl::eval {
struct EvalContext;
}

namespace kl::deploy::needs {

// Every return the function that ran declares, in name order, into
// needs.<need>.extra, the dependency record and `env` (under the return's
// `env` name when it has one). Throws kl::Error when the function did not
// print a declared return; the error quotes its trimmed output.
void apply_declared_returns(const std::string& need, const ProvisionedNeed& provisioned, kl::eval::EvalContext& ctx,
                            kl::manifest::DepRecord& dep, std::map<std::string, std::string>& env);

struct ExportTargets {
    std::string consumer_uid;
    std::filesystem::path secrets_root;
    // Warnings about exports that are dropped.
    std::function<void(std::string_view)> warn;
    // Told of every sensitive value before it is stored anywhere.
    std::function<void(const std::string&)> mask;
};

// Resolves the need's exports against the provider and stores each under
// its destination. Unresolvable exports and unusable destinations are
// warned about and dropped. Returns the number of distinct destinations
// that resolved. Throws kl::Error when a value bound for the consumer's
// secret store cannot be stored there.
std::size_t apply_need_exports(const std::string& need, const playbook::v3::Need& declared,
                               const ProvisionedNeed& provisioned, kl::eval::EvalContext& ctx,
                               std::map<std::string, std::string>& env, const ExportTargets& targets);

}  // namespace kl::deploy::needs
