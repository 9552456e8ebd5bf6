// Field tables of the commands listing, as `commands list` writes it.

#include "records/record.hpp"
#include "slots/listing.hpp"

namespace kl::slots {

// Both keys are required, which list_slots can meet because a missing label is filled from the
// value.
KL_DEFINE_RECORD(SlotOption, "SlotOption",
    KL_FIELD("valor", valor),
    KL_FIELD("rotulo", rotulo));

// A missing `padrao` can mean no default, a secret one or one without a JSON form; `secreto` is
// written even when false, so a reader can tell the secret case.
KL_DEFINE_RECORD(SlotField, "SlotField",
    KL_FIELD("nome", nome),
    KL_FIELD("rotulo", rotulo),
    KL_FIELD("tipo", tipo),
    KL_FIELD("obrigatorio", obrigatorio),
    KL_FIELD("secreto", secreto),
    KL_FIELD("padrao", padrao).omit_if_absent(),
    KL_FIELD("descricao", descricao).omit_if_absent(),
    KL_FIELD("opcoes", opcoes).with_default().omit_if_empty(),
    KL_FIELD("min_length", min_length).omit_if_absent(),
    KL_FIELD("max_length", max_length).omit_if_absent(),
    KL_FIELD("min", min).omit_if_absent(),
    KL_FIELD("max", max).omit_if_absent());

// `campos` is written even when empty, unlike `opcoes` in a field.
KL_DEFINE_RECORD(SlotEntry, "SlotEntry",
    KL_FIELD("slug", slug),
    KL_FIELD("nome", nome),
    KL_FIELD("grupo", grupo),
    KL_FIELD("descricao", descricao).omit_if_absent(),
    KL_FIELD("perigoso", perigoso),
    KL_FIELD("origem", origem),
    KL_FIELD("disponivel", disponivel),
    KL_FIELD("motivo", motivo).omit_if_absent(),
    KL_FIELD("campos", campos),
    KL_FIELD("saida", saida));

}  // namespace kl::slots
