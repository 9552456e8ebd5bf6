/*
 * Defines the UpgradeData record by pairing each member with the key it is written under, in the
 * order listed here.
 */
#include "records/record.hpp"
#include "update/upgrade_data.hpp"

namespace kl::update {

KL_DEFINE_RECORD(UpgradeData, "UpgradeData",
    KL_FIELD("target", target),
    KL_FIELD("manifest_id", manifest_id),
    KL_FIELD("current_version", current_version),
    KL_FIELD("available_version", available_version),
    KL_FIELD("action", action),
    KL_FIELD("phases", phases),
    KL_FIELD("duration_ms", duration_ms));

}  // namespace kl::update
