#pragma once
// The records of `replace`: the retention record (retido.json, and the
// `retido` of an outcome), and the payloads of its envelopes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record_fwd.hpp"

namespace kl::adopt {

// A customer container moved out of the way under "<name>__qvr_antes", as
// retido.json records it.
struct Retido {
    std::string nome_original;
    std::string nome_retido;
    std::string id;  // the full id when the retention started
    // "no" when Docker reported none; "on-failure:N" keeps its count.
    std::string restart_policy_original;
    std::string retido_em;  // RFC 3339, offset +00:00
    // Whether it ran when the retention began: a reversal starts it only
    // then. Records written without it were of running containers. A reader
    // of the record that does not know the key passes over it.
    bool running_original = true;
    bool operator==(const Retido&) const = default;
};

// The retention as an outcome shows it: the record's five texts, without
// the running state, which only the reversal reads.
struct RetidoShown {
    std::string nome_original;
    std::string nome_retido;
    std::string id;
    std::string restart_policy_original;
    std::string retido_em;
    bool operator==(const RetidoShown&) const = default;
};
RetidoShown shown(const Retido& retido);

struct ReplaceCheck {
    std::string check;
    std::string estado;
    std::optional<std::string> esperado;   // omitted when absent
    std::optional<std::string> observado;  // omitted when absent
    bool operator==(const ReplaceCheck&) const = default;
};

// What the deploy child's last envelope says failed.
struct ReplaceFailure {
    std::optional<std::string> fase;  // null when absent
    std::optional<std::string> erro;  // null when absent
    std::vector<ReplaceCheck> checks;
    bool operator==(const ReplaceFailure&) const = default;
};

struct ReplaceOutcomeData {
    std::string desfecho;  // "ok", "plano", "revertido", "reversao_falhou"
    std::optional<std::string> motivo;
    std::optional<RetidoShown> retido;
    std::optional<std::string> removeria_sucessor;
    std::vector<std::string> passos_manuais;
    std::vector<std::string> volumes_preservados;
    std::optional<ReplaceFailure> falha;
    bool operator==(const ReplaceOutcomeData&) const = default;
};

// Whole seconds.
struct ReplaceWindow {
    std::optional<std::uint64_t> pull_s;  // null when the image is not on the host
    std::uint64_t stop_s = 0;
    std::uint64_t start_period_s = 0;
    std::uint64_t health_budget_s = 0;
    std::uint64_t total_s = 0;
    bool operator==(const ReplaceWindow&) const = default;
};

struct OldContainer {
    std::string id;
    std::string nome;
    std::string restart_policy;
    bool running = false;
    bool operator==(const OldContainer&) const = default;
};

struct ReplacePlanData {
    ReplaceWindow janela;
    bool pull_fora_da_janela = true;
    std::string imagem;
    bool imagem_local = false;
    OldContainer antigo;
    std::vector<std::string> avisos;
    bool operator==(const ReplacePlanData&) const = default;
};

KL_DECLARE_RECORD(Retido);
KL_DECLARE_RECORD(RetidoShown);
KL_DECLARE_RECORD(ReplaceCheck);
KL_DECLARE_RECORD(ReplaceFailure);
KL_DECLARE_RECORD(ReplaceOutcomeData);
KL_DECLARE_RECORD(ReplaceWindow);
KL_DECLARE_RECORD(OldContainer);
KL_DECLARE_RECORD(ReplacePlanData);

}  // namespace kl::adopt
