#pragma once
// How containers run: the template's `runtime`, and the `components` of a
// multi-container template, each with a runtime of its own over the
// template's.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "playbook/v3/health.hpp"
#include "playbook/v3/image.hpp"
#include "records/record_fwd.hpp"

namespace kl::playbook::v3 {

enum class RestartPolicy { no, always, on_failure, unless_stopped };

struct NetworkSpec {
    std::string name;  // "${SLUG}" stands for the template's slug
    std::optional<bool> public_attach;
    std::vector<std::string> aliases;
    friend bool operator==(const NetworkSpec&, const NetworkSpec&) = default;
};

struct Tmpfs {
    std::string mount;
    std::optional<std::string> size;
    friend bool operator==(const Tmpfs&, const Tmpfs&) = default;
};

// The rendered `when` picks one case; its variables join the environment.
struct ConditionalEnv {
    std::string when;
    std::map<std::string, std::map<std::string, std::string>> cases;
    friend bool operator==(const ConditionalEnv&, const ConditionalEnv&) = default;
};

struct Runtime {
    std::optional<std::vector<std::string>> command;
    std::optional<std::vector<std::string>> entrypoint;
    std::optional<std::string> user;
    std::vector<std::string> cap_add;
    std::vector<std::string> dns;
    std::optional<std::string> network_mode;
    bool read_only_root = false;
    std::vector<Tmpfs> tmpfs;
    std::map<std::string, std::uint64_t> ulimits;
    std::map<std::string, std::string> env;
    std::vector<ConditionalEnv> conditional_env;
    std::optional<NetworkSpec> network;
    std::vector<NetworkSpec> networks;
    std::optional<RestartPolicy> restart_policy;
    friend bool operator==(const Runtime&, const Runtime&) = default;
};

struct Component {
    std::string id;
    std::optional<Image> image;  // none: the template's image
    bool primary = false;
    // Set, even empty, it wins over the runtimes' commands.
    std::optional<std::vector<std::string>> command;
    std::vector<std::string> routes;
    std::optional<Runtime> runtime;
    std::optional<Resources> resources;
    std::optional<Healthcheck> healthcheck;
    std::vector<std::string> networks;
    std::map<std::string, std::string> labels;
    std::vector<std::string> cap_add;
    std::optional<std::string> ip;
    std::map<std::string, std::string> env;
    friend bool operator==(const Component&, const Component&) = default;
};

KL_DECLARE_ENUM(RestartPolicy);
KL_DECLARE_RECORD(NetworkSpec);
KL_DECLARE_RECORD(Tmpfs);
KL_DECLARE_RECORD(ConditionalEnv);
KL_DECLARE_RECORD(Runtime);
KL_DECLARE_RECORD(Component);

}  // namespace kl::playbook::v3
