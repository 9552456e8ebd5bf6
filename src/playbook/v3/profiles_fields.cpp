// The field tables of the profiles and the internal networks.

#include "playbook/v3/detail/codecs.hpp"

namespace kl::playbook::v3 {

KL_DEFINE_RECORD(Profile, "Profile",
    KL_FIELD("description", description),
    KL_FIELD("overrides", overrides).with_default(),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(InternalNetwork, "InternalNetwork",
    KL_FIELD("id", id),
    KL_REJECT_UNKNOWN);

}  // namespace kl::playbook::v3
