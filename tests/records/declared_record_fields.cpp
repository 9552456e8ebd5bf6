/*
 * Supplies the enum names and field tables for the types that declared_record.hpp only declares.
 */
#include "declared_record.hpp"

#include "records/record.hpp"

namespace kl::records::sample {

KL_DEFINE_ENUM(Tier, "Tier", {Tier::gold, "gold"}, {Tier::silver, "silver"});

// An absent `tier` or `seats` keeps its member initializer, so `seats` stays 1; empty `notes` are
// left out on writing.
KL_DEFINE_RECORD(Plan, "Plan",
    KL_FIELD("name", name),
    KL_FIELD("tier", tier).with_default(),
    KL_FIELD("seats", seats).with_default(),
    KL_FIELD("notes", notes).with_default().omit_if_empty(),
    KL_NOT_SERIALIZED(cached_summary));

KL_DEFINE_RECORD(Account, "Account",
    KL_FIELD("owner", owner),
    KL_FIELD("plan", plan));

}  // namespace kl::records::sample
