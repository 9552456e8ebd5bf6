#pragma once
// `verify`: whether a deployed container matches its manifest and template,
// for one target or for every deployment (--all). The container readings it
// shares with the recovery (networks, health check, environment keys) live
// here too.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "output/format.hpp"
#include "records/record_fwd.hpp"

namespace kl::docker {
class Runtime;
}
namespace kl::manifest {
struct LocalManifest;
}

namespace kl::cli {

struct Verify {
    std::optional<std::string> target;
    bool all = false;
    bool fix = false;
    bool verbose = false;
    bool operator==(const Verify&) const = default;
};

namespace verify {

void define(argparse::Command& cmd);

// --all, else the target; neither fails with "Please specify a target or use
// --all".
Answer run(Context& ctx, const Verify& args);

enum class ComplianceStatus { pass, warn, fail };

// One Docker change of a repair, run as its own call (never through a shell).
struct FixStep {
    enum class Kind { start, connect, disconnect } kind = Kind::start;
    std::string network;  // connect, disconnect
    std::string container;
    bool operator==(const FixStep&) const = default;
};

struct ComplianceCheck {
    std::string category;
    std::string name;
    std::string expected;
    std::string actual;
    // The repair as the operator would type it, and the steps it runs, in
    // order; absent for a finding only a recreation mends.
    std::optional<std::string> fix;
    std::vector<FixStep> fix_steps;
    ComplianceStatus status = ComplianceStatus::pass;
};

struct ComplianceReport {
    std::string container;
    std::string instance_id;
    std::vector<ComplianceCheck> checks;
};

// The health check Docker reports for a container.
struct ContainerHealthcheck {
    std::vector<std::string> test;
    std::optional<std::int64_t> interval;
    std::optional<std::int64_t> timeout;
    std::optional<std::int64_t> start_period;
    std::optional<std::int64_t> retries;
    bool operator==(const ContainerHealthcheck&) const = default;
};

struct InspectMount {
    std::string source;  // the volume's name for a volume, else the source path
    std::string destination;
    bool operator==(const InspectMount&) const = default;
};

struct NetworksAndHealthcheck {
    std::vector<std::string> networks;  // sorted
    std::optional<ContainerHealthcheck> healthcheck;
};

// The payload of the "verify" envelope.
struct VerifyCheck {
    std::string name;
    std::optional<std::string> category;
    std::string status;
    std::string expected;
    std::string actual;
    bool fixable = false;
    std::optional<std::string> message;
};
struct VerifySummary {
    std::uint32_t total = 0;
    std::uint32_t passed = 0;
    std::uint32_t failed = 0;
    std::uint32_t warnings = 0;
    std::uint32_t fixable = 0;
};
struct VerifyData {
    std::string target;
    bool compliant = true;
    std::vector<VerifyCheck> checks;
    VerifySummary summary;
};
KL_DECLARE_RECORD(VerifyCheck);
KL_DECLARE_RECORD(VerifySummary);
KL_DECLARE_RECORD(VerifyData);

// The envelope's form of a check; `prefix` (a container name) goes before
// its name with ": " when not empty.
VerifyCheck verify_check(const ComplianceCheck& check, const std::string& prefix = {});
// The payload over `checks`, counted.
VerifyData verify_data(std::string target, std::vector<VerifyCheck> checks);

// Appends `name` unless it is empty or already listed.
void push_unique(std::vector<std::string>& list, const std::string& name);
// The networks the container must be attached to; the first is the main one.
std::vector<std::string> expected_networks(const manifest::LocalManifest& manifest,
                                           const std::function<bool(const std::string&)>& network_exists);
// The environment-style input keys (A-Z, 0-9, _) with a value, sorted.
std::vector<std::string> manifest_env_keys(const manifest::LocalManifest& manifest);
// The networks part and the health check part of the reading, split at the
// first tab; what is not the expected JSON reads as none.
NetworksAndHealthcheck parse_networks_and_healthcheck(std::string_view text);
// Throws when Docker cannot be asked, or "docker inspect <name>: <error>"
// when it does not know the container.
NetworksAndHealthcheck inspect_networks_and_healthcheck(docker::Runtime& docker, const std::string& name);
// One line "type|name|source|destination[|rw]"; none for fewer than four
// fields or an empty source.
std::optional<InspectMount> parse_mount_line(std::string_view line);
// The elements after the first, joined by single spaces.
std::string join_args_after_first(const std::vector<std::string>& args);
// Whether the expected "<host>:<container>" mapping is among `docker port`'s
// lines ("80/tcp -> 0.0.0.0:8080").
bool port_published(const std::string& expected, const std::vector<std::string>& lines);

struct VerifyOptions {
    output::OutputFormat format = output::OutputFormat::human;
    bool fix = false;
    bool verbose = false;
};

// Verifies the deployment whose instance id, container name or instance name
// is `target`, printing the human report through `text` as it goes (nothing
// in the machine formats) and running the repairs with `fix`.
ComplianceReport verify_deployment(const std::filesystem::path& home, docker::Runtime& docker,
                                   const std::string& target, const VerifyOptions& options,
                                   const std::function<void(std::string_view)>& text);

}  // namespace verify
}  // namespace kl::cli
