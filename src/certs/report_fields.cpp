// The field tables of the sync report: the machine output of `certs sync`
// (keys in this order; "feito" and "erro" only when present, "acme_json"
// null when no store was found).

#include "certs/report.hpp"
#include "certs/sync.hpp"
#include "records/record.hpp"

namespace kl::certs {

KL_DEFINE_ENUM(CertSyncStatus, "CertSyncStatus",
    {CertSyncStatus::copiado, "copiado"},
    {CertSyncStatus::igual, "igual"},
    {CertSyncStatus::provisorio, "provisorio"},
    {CertSyncStatus::mantido_provisorio, "mantido_provisorio"});

KL_DEFINE_RECORD(CertSyncItem, "CertSyncItem",
    KL_FIELD("dir", dir),
    KL_FIELD("host", host),
    KL_FIELD("feito", feito).omit_if_absent(),
    KL_FIELD("erro", erro).omit_if_absent());

KL_DEFINE_RECORD(CertSyncReport, "CertSyncReport",
    KL_FIELD("acme_json", acme_json),
    KL_FIELD("itens", itens));

}  // namespace kl::certs
