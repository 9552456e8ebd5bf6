// The field tables of the replace records.
#include "adopt/replace_records.hpp"

#include "records/record.hpp"

namespace kl::adopt {

// Only running_original has with_default, for records written without that key.
KL_DEFINE_RECORD(Retido, "Retido",
    KL_FIELD("nome_original", nome_original),
    KL_FIELD("nome_retido", nome_retido),
    KL_FIELD("id", id),
    KL_FIELD("restart_policy_original", restart_policy_original),
    KL_FIELD("retido_em", retido_em),
    KL_FIELD("running_original", running_original).with_default());

// Shares the record name "Retido" with the full table and repeats its first five keys, so a key
// renamed in one has to be renamed in the other.
KL_DEFINE_RECORD(RetidoShown, "Retido",
    KL_FIELD("nome_original", nome_original),
    KL_FIELD("nome_retido", nome_retido),
    KL_FIELD("id", id),
    KL_FIELD("restart_policy_original", restart_policy_original),
    KL_FIELD("retido_em", retido_em));

// Filled by position: all five members are strings, so a changed order in RetidoShown would still
// compile and put texts under the wrong keys.
RetidoShown shown(const Retido& r) {
    return {r.nome_original, r.nome_retido, r.id, r.restart_policy_original, r.retido_em};
}

KL_DEFINE_RECORD(ReplaceCheck, "ReplaceCheck",
    KL_FIELD("check", check),
    KL_FIELD("estado", estado),
    KL_FIELD("esperado", esperado).omit_if_absent(),
    KL_FIELD("observado", observado).omit_if_absent());

// fase and erro lack omit_if_absent, unlike esperado and observado above, because an absent one is
// written as null.
KL_DEFINE_RECORD(ReplaceFailure, "ReplaceFailure",
    KL_FIELD("fase", fase),
    KL_FIELD("erro", erro),
    KL_FIELD("checks", checks).with_default());

// The two lists pair omit_if_empty with with_default: a key left out when writing must be accepted
// as missing when reading.
KL_DEFINE_RECORD(ReplaceOutcomeData, "ReplaceOutcomeData",
    KL_FIELD("desfecho", desfecho),
    KL_FIELD("motivo", motivo).omit_if_absent(),
    KL_FIELD("retido", retido).omit_if_absent(),
    KL_FIELD("removeria_sucessor", removeria_sucessor).omit_if_absent(),
    KL_FIELD("passos_manuais", passos_manuais).with_default().omit_if_empty(),
    KL_FIELD("volumes_preservados", volumes_preservados).with_default().omit_if_empty(),
    KL_FIELD("falha", falha).omit_if_absent());

// An unknown pull_s stays visible as null and is not dropped.
KL_DEFINE_RECORD(ReplaceWindow, "ReplaceWindow",
    KL_FIELD("pull_s", pull_s),
    KL_FIELD("stop_s", stop_s),
    KL_FIELD("start_period_s", start_period_s),
    KL_FIELD("health_budget_s", health_budget_s),
    KL_FIELD("total_s", total_s));

KL_DEFINE_RECORD(OldContainer, "OldContainer",
    KL_FIELD("id", id),
    KL_FIELD("nome", nome),
    KL_FIELD("restart_policy", restart_policy),
    KL_FIELD("running", running));

// janela and antigo are records themselves, laid out by the ReplaceWindow and OldContainer tables
// above. Only avisos may be left out.
KL_DEFINE_RECORD(ReplacePlanData, "ReplacePlanData",
    KL_FIELD("janela", janela),
    KL_FIELD("pull_fora_da_janela", pull_fora_da_janela),
    KL_FIELD("imagem", imagem),
    KL_FIELD("imagem_local", imagem_local),
    KL_FIELD("antigo", antigo),
    KL_FIELD("avisos", avisos).with_default().omit_if_empty());

}  // namespace kl::adopt
