#pragma once
// The state of one container read from one docker inspect, with a line of
// advice for the operator and whether it needs attention.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kl::docker {

struct ContainerDiagnosis {
    std::string status;                 // created, running, paused, restarting, exited, dead, ...
    std::optional<std::string> health;  // absent without a health check
    std::optional<std::int32_t> exit_code;
    std::uint32_t restart_count = 0;
    std::optional<std::string> error;
    std::string started_at;
    std::optional<std::string> finished_at;  // absent when it never finished
    std::string advice;
    bool is_problem = false;
};

// The Go template of the inspect: seven fields separated by "|".
inline constexpr std::string_view kDiagnosisTemplate =
    "{{.State.Status}}|{{if .State.Health}}{{.State.Health.Status}}{{end}}|{{.State.ExitCode}}|{{.RestartCount}}|"
    "{{.State.Error}}|{{.State.StartedAt}}|{{.State.FinishedAt}}";

// Reads the inspect output (missing fields count as empty) and chooses the
// advice.
ContainerDiagnosis parse_diagnosis(std::string_view inspect_output);

// The state in `facts` (its fields up to finished_at) with the advice
// chosen for it.
ContainerDiagnosis advised(ContainerDiagnosis facts);

}  // namespace kl::docker
