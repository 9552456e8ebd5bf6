/*
 * Holds the logging, metrics and tracing settings as plain values that compare member by member.
 * Observability keeps each part optional, so a part left out stays distinct from one written with
 * default values. The declarations at the end pair with the tables in observability_fields.cpp,
 * which decide the keys and which initialisers may fill in for a missing one.
 */
#pragma once
// The `observability` section: log format, metrics and trace endpoints.

#include <cstdint>
#include <optional>
#include <string>

#include "records/record_fwd.hpp"

namespace kl::playbook::v3 {

enum class LogFormat { json, text };

struct LogsConfig {
    LogFormat format = LogFormat::json;
    std::optional<std::string> component;
    friend bool operator==(const LogsConfig&, const LogsConfig&) = default;
};

struct MetricsConfig {
    bool enabled = true;
    std::optional<std::string> component;
    // The 0 is just the starting value in memory; the field table gives `port` no default.
    std::uint16_t port = 0;
    std::string path = "/metrics";
    friend bool operator==(const MetricsConfig&, const MetricsConfig&) = default;
};

struct TracesConfig {
    std::optional<std::string> endpoint;
    friend bool operator==(const TracesConfig&, const TracesConfig&) = default;
};

struct Observability {
    std::optional<LogsConfig> logs;
    std::optional<MetricsConfig> metrics;
    std::optional<TracesConfig> traces;
    friend bool operator==(const Observability&, const Observability&) = default;
};

KL_DECLARE_ENUM(LogFormat);
KL_DECLARE_RECORD(LogsConfig);
KL_DECLARE_RECORD(MetricsConfig);
KL_DECLARE_RECORD(TracesConfig);
KL_DECLARE_RECORD(Observability);

}  // namespace kl::playbook::v3
