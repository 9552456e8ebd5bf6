/*
 * Turns what a failed deploy left behind into one FailureKind, and a kind into its name, family
 * and advice. classify_deploy_failure tries gates, then phase errors, then the final message, and
 * the first answer ends the search; the texts go through match_signature, which runs the compiled
 * patterns in table order. Gates have a further fallback on their name. From the kind, kKinds
 * gives the family, which in turn selects most of the advice. The compiled pattern table is the
 * sole shared state, built on first use.
 */
#include "observe/signatures.hpp"

#include <fmt/core.h>
#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "output/style.hpp"

namespace kl::observe {
namespace {

// A kind's value serves as the index of its row: a new kind needs its row at the same place, or
// the names and families after it shift.
struct KindInfo {
    std::string_view name;
    FailureFamily family;
};

// Indexed by the kind's value.
constexpr std::array<KindInfo, 14> kKinds = {{
    {"NetworkMissing", FailureFamily::state},
    {"NameConflict", FailureFamily::state},
    {"AssetAuthFailed", FailureFamily::external},
    {"ProviderDockerStale", FailureFamily::external},
    {"AppSchemaMissing", FailureFamily::state},
    {"IngressNotRouting", FailureFamily::external},
    {"CertNotIssued", FailureFamily::external},
    {"ContainerCrashLoop", FailureFamily::code},
    {"OutOfMemory", FailureFamily::code},
    {"InputNotProvided", FailureFamily::config},
    {"TransientNetwork", FailureFamily::transient},
    {"InterruptedReplacement", FailureFamily::state},
    {"InstanceLocked", FailureFamily::transient},
    {"Unknown", FailureFamily::code},
}};

// Docker and database error texts, tried in this order. Only the first two
// are case-sensitive: they match Docker's own lower-case wording.
constexpr std::array<std::pair<std::string_view, FailureKind>, 14> kSignatureSource = {{
    {R"(network [\w.-]+ not found)", FailureKind::NetworkMissing},
    {R"(name "?[\w./-]+"? is already in use)", FailureKind::NameConflict},
    {R"((?i)access denied for user)", FailureKind::AssetAuthFailed},
    {R"((?i)client version [\d.]+ is too old)", FailureKind::ProviderDockerStale},
    {R"((?i)maximum supported api version)", FailureKind::ProviderDockerStale},
    {R"((?i)table '[^']+' doesn't exist)", FailureKind::AppSchemaMissing},
    {R"((?i)unknown database)", FailureKind::AppSchemaMissing},
    {R"((?i)schema not initiali[sz]ed)", FailureKind::AppSchemaMissing},
    {R"((?i)oomkilled|out of memory|cannot allocate memory)", FailureKind::OutOfMemory},
    {R"((?i)input not provided)", FailureKind::InputNotProvided},
    {R"((?i)tls handshake timeout|connection reset by peer|temporary failure in name resolution|i/o timeout|context deadline exceeded)",
     FailureKind::TransientNetwork},
    // The deploy's own refusals: a kept "<name>__old" copy, and a lock held
    // by a run still going.
    {R"(preserved copy `[^`]+` .*refusing to deploy over it)", FailureKind::InterruptedReplacement},
    {R"(`[^`]+__old` exists but is owned by uid)", FailureKind::InterruptedReplacement},
    {R"(instância travada: outro deploy de)", FailureKind::InstanceLocked},
}};

// RE2 objects can be neither copied nor moved, so the pointer lets the vector hold and move
// entries.
struct Signature {
    std::unique_ptr<RE2> pattern;
    FailureKind kind;
};

// Compiled once per process (thread-safe static initialisation), read-only
// afterwards. The patterns are constants: one that fails to compile is a bug.
const std::vector<Signature>& signatures() {
    static const std::vector<Signature> table = [] {
        std::vector<Signature> out;
        out.reserve(kSignatureSource.size());
        for (const auto& [source, kind] : kSignatureSource) {
            // Quiet stops RE2 from logging a bad pattern itself; the check below reports it and
            // ends the process.
            auto re = std::make_unique<RE2>(re2::StringPiece(source.data(), source.size()), RE2::Quiet);
            if (!re->ok()) {
                std::fputs("signature regex compiles\n", stderr);
                std::abort();
            }
            out.push_back({std::move(re), kind});
        }
        return out;
    }();
    return table;
}

}  // namespace

// at() throws std::out_of_range for a value past the table. The view points into a string literal
// and stays valid for the whole run.
std::string_view failure_kind_name(FailureKind kind) { return kKinds.at(static_cast<std::size_t>(kind)).name; }

FailureFamily failure_family(FailureKind kind) { return kKinds.at(static_cast<std::size_t>(kind)).family; }

std::string_view failure_family_name(FailureFamily family) {
    switch (family) {
        case FailureFamily::state: return "state";
        case FailureFamily::external: return "external";
        case FailureFamily::code: return "code";
        case FailureFamily::config: return "config";
        case FailureFamily::transient: return "transient";
    }
    // Reached for a value outside the enum; "code" is also the family of Unknown.
    return "code";
}

std::string_view failure_hint(FailureKind kind) {
    // Two kinds are singled out before the family advice. InterruptedReplacement belongs to state,
    // whose advice is cleanup, although the preserved copy may still be wanted; InstanceLocked
    // belongs to transient, but what helps is waiting for the other run.
    if (kind == FailureKind::InterruptedReplacement)
        return "recuperar a cópia `__old` preservada (comandos na mensagem) ou descartá-la, e repetir o deploy";
    if (kind == FailureKind::InstanceLocked)
        return "outro deploy desta instância está em andamento: aguardar que termine e repetir";
    // One advice per family: a stale state is cleaned up and redone, an
    // external fault checked where it lives, a code fault not retried
    // unchanged, a configuration corrected, a transient fault retried.
    switch (failure_family(kind)) {
        case FailureFamily::state:
            return "limpeza/redo escopado: `kestrolane gc` (dry-run primeiro) e redeploy pelo mesmo uid";
        case FailureFamily::external:
            return "verificar o asset/infra externa; auto-correção só sob prova de posse, failover por alternativas "
                   "declaradas";
        case FailureFamily::code: return "fail-fast: defeito de engine/template — não repetir sem mudar algo";
        case FailureFamily::config: return "corrigir a configuração e repetir; não há o que o engine consertar sozinho";
        case FailureFamily::transient: return "repetir com backoff (asset frio, rede instável)";
    }
    return {};
}

std::string failure_class_line(FailureKind kind) {
    return fmt::format("{} failure_class={} kind={} — {}\n", kl::style::cyan("hint:"), failure_kind_name(kind),
                       failure_family_name(kind), failure_hint(kind));
}

std::optional<FailureKind> match_signature(std::string_view text) {
    re2::StringPiece piece(text.data(), text.size());
    for (const auto& sig : signatures()) {
        // PartialMatch finds the pattern anywhere in the text. One holding both "access denied for
        // user" and "i/o timeout" gives AssetAuthFailed, whose row comes before TransientNetwork.
        // A dot does not match a line feed here, so the preserved-copy pattern needs its
        // "refusing" part on the same line.
        if (RE2::PartialMatch(piece, *sig.pattern)) return sig.kind;
    }
    return std::nullopt;
}

std::optional<FailureKind> classify_failure(std::string_view gate, std::string_view actual,
                                            std::string_view evidence) {
    // Text beats the gate's name: a cert_issued gate whose actual says "i/o timeout" is
    // TransientNetwork, not CertNotIssued.
    if (auto kind = match_signature(actual)) return kind;
    if (auto kind = match_signature(evidence)) return kind;
    // With no known text, the gate that failed suggests the cause; other names give nothing, so
    // the caller goes on searching.
    if (gate == "cert_issued") return FailureKind::CertNotIssued;
    if (gate == "provider_alive") return FailureKind::ProviderDockerStale;
    if (gate == "ingress_routing") return FailureKind::IngressNotRouting;
    if (gate == "container_running") return FailureKind::ContainerCrashLoop;
    return std::nullopt;
}

FailureKind classify_deploy_failure(const std::vector<GateRecord>& gates, const std::vector<PhaseRecord>& phases,
                                    std::optional<std::string_view> message) {
    // A failed gate that yields no kind does not stop the search. One that does outranks the
    // phases: cert_issued without known text gives CertNotIssued even if a phase error says "out
    // of memory".
    for (const auto& gate : gates) {
        if (gate.status != "failed") continue;
        if (auto kind = classify_failure(gate.gate, gate.actual, gate.evidence)) return *kind;
    }
    for (const auto& phase : phases) {
        // The presence of an error decides here, not the status text.
        if (!phase.error) continue;
        if (auto kind = match_signature(*phase.error)) return *kind;
    }
    if (message) {
        if (auto kind = match_signature(*message)) return *kind;
    }
    return FailureKind::Unknown;
}

}  // namespace kl::observe
