// The field tables of healthchecks and resources.

#include "playbook/v3/detail/codecs.hpp"

namespace kl::playbook::v3 {

// A new HealthMode needs its pair here as well as its enumerator.
KL_DEFINE_ENUM(HealthMode, "HealthMode", {HealthMode::external_http, "external_http"},
        {HealthMode::external_tcp, "external_tcp"}, {HealthMode::docker, "docker"},
        {HealthMode::stable_state, "stable_state"}, {HealthMode::exit, "exit"}, {HealthMode::skip, "skip"});

// No field is tied to the mode: a port beside mode exit is still read into the record. Which
// fields matter is left to the user of the record.
KL_DEFINE_RECORD(Healthcheck, "Healthcheck",
    KL_FIELD("mode", mode),
    KL_FIELD("port", port),
    KL_FIELD("path", path),
    KL_FIELD("interval", interval),
    KL_FIELD("timeout", timeout),
    KL_FIELD("retries", retries),
    KL_FIELD("start_period", start_period),
    KL_FIELD("settle", settle),
    KL_FIELD("observe", observe),
    KL_FIELD("stable_seconds", stable_seconds),
    KL_FIELD("command", command),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(MemorySpec, "MemorySpec",
    KL_FIELD("request", request),
    KL_FIELD("limit", limit),
    KL_REJECT_UNKNOWN);

// CPU amounts are numbers, whereas MemorySpec keeps texts with a unit. The table compares neither
// request with limit nor either with a lower bound.
KL_DEFINE_RECORD(CpuSpec, "CpuSpec",
    KL_FIELD("request", request),
    KL_FIELD("limit", limit),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(Resources, "Resources",
    KL_FIELD("memory", memory),
    KL_FIELD("cpu", cpu),
    KL_FIELD("pids", pids),
    KL_REJECT_UNKNOWN);

}  // namespace kl::playbook::v3
