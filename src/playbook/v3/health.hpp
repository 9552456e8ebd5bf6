#pragma once
// How the readiness of a container is judged, and the bounds of its memory,
// CPU and process count; both at the top of a template and in a component.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record_fwd.hpp"

namespace kl::playbook::v3 {

enum class HealthMode { external_http, external_tcp, docker, stable_state, exit, skip };

struct Healthcheck {
    HealthMode mode = HealthMode::external_http;
    std::optional<std::uint16_t> port;
    std::optional<std::string> path;
    // Durations stay as written ("30s"); they are read where they are used.
    std::optional<std::string> interval;
    std::optional<std::string> timeout;
    std::optional<std::uint32_t> retries;
    std::optional<std::string> start_period;
    std::optional<std::string> settle;
    std::optional<std::string> observe;
    std::optional<std::uint32_t> stable_seconds;
    std::optional<std::vector<std::string>> command;
    friend bool operator==(const Healthcheck&, const Healthcheck&) = default;
};

struct MemorySpec {
    std::optional<std::string> request;  // a size with its unit, "32M"
    std::optional<std::string> limit;
    friend bool operator==(const MemorySpec&, const MemorySpec&) = default;
};

struct CpuSpec {
    std::optional<double> request;  // CPUs, 0.05 or more
    std::optional<double> limit;
    friend bool operator==(const CpuSpec&, const CpuSpec&) = default;
};

struct Resources {
    std::optional<MemorySpec> memory;
    std::optional<CpuSpec> cpu;
    std::optional<std::uint64_t> pids;
    friend bool operator==(const Resources&, const Resources&) = default;
};

KL_DECLARE_ENUM(HealthMode);
KL_DECLARE_RECORD(Healthcheck);
KL_DECLARE_RECORD(MemorySpec);
KL_DECLARE_RECORD(CpuSpec);
KL_DECLARE_RECORD(Resources);

}  // namespace kl::playbook::v3
