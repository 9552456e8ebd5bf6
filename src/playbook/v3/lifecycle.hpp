#pragma once
// The `lifecycle` section: hooks around the creation of the containers, and
// the declarations of an upgrade and of an uninstall.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/record_fwd.hpp"
#include "records/yaml_value.hpp"

namespace kl::playbook::v3 {

enum class UpgradeStrategy { replace, rolling, blue_green };

struct Network {
    std::string operation;  // "create" or "remove", checked when the hook runs
    std::string name;
    std::optional<std::string> driver;
    std::optional<bool> attachable;
    friend bool operator==(const Network&, const Network&) = default;
};

struct Hook {
    std::string id;
    std::string action;
    std::optional<std::string> component;
    std::optional<std::vector<std::string>> command;  // absent and empty differ
    std::optional<std::string> condition;
    std::map<std::string, records::YamlValue> params;
    // Durations as written: n, ns, nm or nh.
    std::optional<std::string> timeout;
    std::optional<std::string> settle;
    std::optional<std::string> observe;
    std::optional<Network> network;
    std::optional<std::string> target;
    std::optional<std::string> interval;
    friend bool operator==(const Hook&, const Hook&) = default;
};

struct UpgradeSpec {
    UpgradeStrategy strategy = UpgradeStrategy::replace;
    bool backup_before = false;
    std::vector<std::string> preserve;
    std::vector<Hook> steps;
    friend bool operator==(const UpgradeSpec&, const UpgradeSpec&) = default;
};

struct UninstallSpec {
    bool warn_if_dependents = false;
    std::vector<std::string> preserve;
    std::vector<Hook> cleanup;
    friend bool operator==(const UninstallSpec&, const UninstallSpec&) = default;
};

struct Lifecycle {
    std::vector<Hook> pre_deploy;
    std::vector<Hook> post_deploy;
    std::optional<UpgradeSpec> upgrade;
    std::optional<UninstallSpec> on_uninstall;
    friend bool operator==(const Lifecycle&, const Lifecycle&) = default;
};

KL_DECLARE_ENUM(UpgradeStrategy);
KL_DECLARE_RECORD(Network);
KL_DECLARE_RECORD(Hook);
KL_DECLARE_RECORD(UpgradeSpec);
KL_DECLARE_RECORD(UninstallSpec);
KL_DECLARE_RECORD(Lifecycle);

}  // namespace kl::playbook::v3
