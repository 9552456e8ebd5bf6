// The failure signatures matched in error texts, container output and gate
// records. The input is cut at NUL bytes into a gate name, its actual text,
// its evidence and a phase error. A signature is found wherever it stands in
// a text; a gate or phase that did not fail changes nothing; the order
// (actual, then evidence, then the gate's own name) holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observe/signatures.hpp"

namespace {

using namespace kl::observe;

// Docker's and the database's own wording, one per signature.
const char* const kKnown[] = {
    "Error response from daemon: network kl_app_net not found",
    "Conflict. The container name \"/pg-1\" is already in use by container \"4f2a\"",
    "ERROR 1045 (28000): Access denied for user 'root'@'localhost' (using password: YES)",
    "client version 1.24 is too old. Minimum supported API version is 1.40",
    "Maximum supported API version is 1.41",
    "ERROR 1146 (42S02): Table 'app.users' doesn't exist",
    "ERROR 1049 (42000): Unknown database 'app'",
    "schema not initialized",
    "OOMKilled: true",
    "input not provided: DB_PASSWORD",
    "net/http: TLS handshake timeout",
    "preserved copy `web__old` exists, refusing to deploy over it",
    "`web__old` exists but is owned by uid u-2",
    "instância travada: outro deploy de u-1 está em andamento",
};

std::vector<std::string_view> pieces(std::string_view input) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (out.size() < 3) {
        const std::size_t nul = input.find('\0', start);
        if (nul == std::string_view::npos) break;
        out.push_back(input.substr(start, nul - start));
        start = nul + 1;
    }
    out.push_back(input.substr(start));
    while (out.size() < 4) out.emplace_back();
    return out;
}

void check_kind(FailureKind kind) {
    if (failure_kind_name(kind).empty() || failure_hint(kind).empty() || failure_class_line(kind).empty())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string_view> p = pieces(input);
    const std::string_view gate = p[0], actual = p[1], evidence = p[2], error = p[3];

    // A signature found in a text is found with anything around it.
    for (std::string_view text : {actual, evidence, error}) {
        if (auto kind = match_signature(text)) {
            check_kind(*kind);
            const std::string wrapped = "docker: \n" + std::string(text) + "\n(exit status 125)";
            if (!match_signature(wrapped)) std::abort();
        }
    }
    // Docker's own wording is recognised after whatever came before it.
    const std::string before = std::string(error) + "\n";
    for (const char* known : kKnown)
        if (!match_signature(before + known)) std::abort();

    // The actual text decides first, then the evidence, then the gate's name.
    const auto by_actual = match_signature(actual);
    const auto by_evidence = match_signature(evidence);
    const auto classified = classify_failure(gate, actual, evidence);
    if (by_actual && classified != by_actual) std::abort();
    if (!by_actual && by_evidence && classified != by_evidence) std::abort();
    if (!by_actual && !by_evidence && classified && gate != "cert_issued" && gate != "provider_alive" &&
        gate != "ingress_routing" && gate != "container_running")
        std::abort();

    // A whole deploy: a gate that did not fail and a phase without an error
    // change nothing; a failed gate is asked before the phases.
    const std::vector<PhaseRecord> phases{{"render", "failed", std::string(error), 1}};
    const GateRecord passed{std::string(gate), "ok", "", std::string(actual), std::string(evidence)};
    const GateRecord failed{std::string(gate), "failed", "", std::string(actual), std::string(evidence)};
    const FailureKind by_phase = classify_deploy_failure({}, phases, std::nullopt);
    if (by_phase != match_signature(error).value_or(FailureKind::Unknown)) std::abort();
    if (classify_deploy_failure({passed}, phases, std::nullopt) != by_phase) std::abort();
    if (classify_deploy_failure({}, {{"pull", "completed", std::nullopt, 0}}, error) != by_phase) std::abort();
    const FailureKind whole = classify_deploy_failure({failed}, phases, std::nullopt);
    if (whole != (classified ? *classified : by_phase)) std::abort();
    check_kind(whole);
    return 0;
}
