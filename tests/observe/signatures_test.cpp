// Failure classification: every signature of the table, the gate-name rule,
// the order of the cascade and the hint each family gets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observe/signatures.hpp"
#include "output/style.hpp"
#include "support/support.hpp"

namespace kl::observe {
namespace {

struct SignatureCase {
    std::string text;
    std::optional<FailureKind> kind;
};

TEST(FailureSignatures, EachEntryRecognisesItsTextAnywhere) {
    const std::vector<SignatureCase> cases = {
        {"Error response from daemon: network kl_net.a-1 not found", FailureKind::NetworkMissing},
        {"Error response from daemon: Network kl_net not found", std::nullopt},  // case-sensitive entry
        {R"(Conflict. The container name "/web-1" is already in use by container "abc")", FailureKind::NameConflict},
        {"name web_1 is already in use", FailureKind::NameConflict},
        {"ERROR 1045 (28000): Access denied for user 'app'@'10.0.0.2'", FailureKind::AssetAuthFailed},
        {"client version 1.22 is too old. Maximum supported API version is 1.24", FailureKind::ProviderDockerStale},
        {"the MAXIMUM SUPPORTED API VERSION is 1.41", FailureKind::ProviderDockerStale},
        {"ERROR 1146: Table 'app.users' doesn't exist", FailureKind::AppSchemaMissing},
        {"FATAL: Unknown database 'shop'", FailureKind::AppSchemaMissing},
        {"schema not initialised", FailureKind::AppSchemaMissing},
        {"Schema Not Initialized yet", FailureKind::AppSchemaMissing},
        {"OOMKilled == true", FailureKind::OutOfMemory},
        {"fork: Cannot allocate memory", FailureKind::OutOfMemory},
        {"runtime: out of memory", FailureKind::OutOfMemory},
        {"required Input Not Provided: DB_HOST", FailureKind::InputNotProvided},
        {"net/http: TLS handshake timeout", FailureKind::TransientNetwork},
        {"read tcp: connection reset by peer", FailureKind::TransientNetwork},
        {"dial tcp: lookup db: Temporary failure in name resolution", FailureKind::TransientNetwork},
        {"read: i/o timeout", FailureKind::TransientNetwork},
        {"context deadline exceeded", FailureKind::TransientNetwork},
        {"preserved copy `web__old` (id 1d14) of `web` is still there (last deploy ended as FAILED) — refusing to "
         "deploy over it, which would destroy it.",
         FailureKind::InterruptedReplacement},
        {"preserved copy `web__old` (id 1d14) of `web` carries uid `web` but is none of the containers its "
         "deploy-record knows (last deploy ended as RENDERED) — its owner is unclear; refusing to deploy over it.",
         FailureKind::InterruptedReplacement},
        {"`web__old` exists but is owned by uid `x`, not `web` — refusing to remove it", FailureKind::InterruptedReplacement},
        {"acquiring deploy lock for instance `web`: instância travada: outro deploy de `web` está em andamento",
         FailureKind::InstanceLocked},
        {"exit status 3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match_signature(c.text), c.kind) << c.text;
    }
}

TEST(FailureSignatures, KindsFamiliesAndHints) {
    struct Row {
        FailureKind kind;
        const char* name;
        const char* family;
        const char* hint_start;
    };
    const std::vector<Row> rows = {
        {FailureKind::NetworkMissing, "NetworkMissing", "state", "limpeza/redo escopado"},
        {FailureKind::NameConflict, "NameConflict", "state", "limpeza/redo escopado"},
        {FailureKind::AssetAuthFailed, "AssetAuthFailed", "external", "verificar o asset/infra externa"},
        {FailureKind::ProviderDockerStale, "ProviderDockerStale", "external", "verificar o asset/infra externa"},
        {FailureKind::AppSchemaMissing, "AppSchemaMissing", "state", "limpeza/redo escopado"},
        {FailureKind::IngressNotRouting, "IngressNotRouting", "external", "verificar o asset/infra externa"},
        {FailureKind::CertNotIssued, "CertNotIssued", "external", "verificar o asset/infra externa"},
        {FailureKind::ContainerCrashLoop, "ContainerCrashLoop", "code", "fail-fast"},
        {FailureKind::OutOfMemory, "OutOfMemory", "code", "fail-fast"},
        {FailureKind::InputNotProvided, "InputNotProvided", "config", "corrigir a configuração e repetir"},
        {FailureKind::TransientNetwork, "TransientNetwork", "transient", "repetir com backoff"},
        {FailureKind::InterruptedReplacement, "InterruptedReplacement", "state", "recuperar a cópia `__old`"},
        {FailureKind::InstanceLocked, "InstanceLocked", "transient", "outro deploy desta instância está em andamento"},
        {FailureKind::Unknown, "Unknown", "code", "fail-fast"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(failure_kind_name(r.kind), r.name);
        EXPECT_EQ(failure_family_name(r.kind), r.family) << r.name;
        EXPECT_EQ(std::string(failure_hint(r.kind)).rfind(r.hint_start, 0), 0u) << r.name;
    }
    EXPECT_EQ(failure_hint(FailureKind::NetworkMissing),
              "limpeza/redo escopado: `kestrolane gc` (dry-run primeiro) e redeploy pelo mesmo uid");
    {
        kl::test::ScopedEnv no_colour("NO_COLOR", "1");
        EXPECT_EQ(failure_class_line(FailureKind::Unknown),
                  "hint: failure_class=Unknown kind=code — fail-fast: defeito de engine/template — não repetir sem "
                  "mudar algo\n");
    }
    {
        kl::test::ScopedEnv colour("NO_COLOR", std::nullopt);
        EXPECT_EQ(failure_class_line(FailureKind::TransientNetwork).rfind(kl::style::cyan("hint:") + " failure_class=TransientNetwork kind=transient — repetir", 0), 0u);
    }
    EXPECT_EQ(failure_hint(FailureKind::OutOfMemory),
              "fail-fast: defeito de engine/template — não repetir sem mudar algo");
}

TEST(FailureSignatures, GateClassificationTriesActualThenEvidenceThenName) {
    struct Case {
        const char* gate;
        const char* actual;
        const char* evidence;
        std::optional<FailureKind> kind;
    };
    const std::vector<Case> cases = {
        {"container_running", "OOMKilled == true", "", FailureKind::OutOfMemory},
        {"container_running", "stopped (exit 1)", "panic: boom", FailureKind::ContainerCrashLoop},
        {"container_running", "stopped (exit 1)", "network n1 not found", FailureKind::NetworkMissing},
        // The actual text wins over the evidence.
        {"app_ready", "context deadline exceeded", "Access denied for user 'x'", FailureKind::TransientNetwork},
        {"cert_issued", "no certificate", "", FailureKind::CertNotIssued},
        {"provider_alive", "no answer", "", FailureKind::ProviderDockerStale},
        {"ingress_routing", "404", "", FailureKind::IngressNotRouting},
        {"app_ready", "503", "", std::nullopt},
        {"process_health", "unhealthy", "", std::nullopt},
        // A non-primary component's gate is named only by signatures.
        {"worker:container_running", "stopped (exit 1)", "", std::nullopt},
        {"Container_Running", "stopped", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_failure(c.gate, c.actual, c.evidence), c.kind) << c.gate << " / " << c.actual;
    }
}

TEST(FailureSignatures, DeployCascadeGatesThenPhasesThenMessage) {
    const GateRecord crashed{"container_running", "failed", "running", "stopped (exit 2)", ""};
    const GateRecord degraded{"container_running", "degraded", "running", "OOMKilled == true", ""};
    const GateRecord app_failed{"app_ready", "failed", "200", "503", ""};
    const PhaseRecord ok{"load_template", "completed", std::nullopt, 3};
    const PhaseRecord net{"create_container", "failed", "docker run: network kl_net not found", 40};
    const PhaseRecord shouting{"create_container", "failed", "NETWORK KL_NET NOT FOUND", 40};

    EXPECT_EQ(classify_deploy_failure({crashed}, {net}, "input not provided"), FailureKind::ContainerCrashLoop);
    // Only failed gates are looked at; an unclassified failed gate falls through to the phases.
    EXPECT_EQ(classify_deploy_failure({degraded, app_failed}, {ok, net}, std::nullopt), FailureKind::NetworkMissing);
    EXPECT_EQ(classify_deploy_failure({}, {ok, shouting}, "Input not provided: X"), FailureKind::InputNotProvided);
    EXPECT_EQ(classify_deploy_failure({}, {}, "something odd"), FailureKind::Unknown);
    EXPECT_EQ(classify_deploy_failure({}, {}, std::nullopt), FailureKind::Unknown);
    EXPECT_EQ(failure_family_name(classify_deploy_failure({}, {}, std::nullopt)), "code");
}

}  // namespace
}  // namespace kl::observe
