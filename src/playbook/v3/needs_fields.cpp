// The field tables of the needs.

#include "playbook/v3/detail/codecs.hpp"

namespace kl::playbook::v3 {

// The quoted text is the spelling used in templates, so a new NeedClass value needs its own pair
// here.
KL_DEFINE_ENUM(NeedClass, "NeedClass", {NeedClass::relational, "relational"}, {NeedClass::document, "document"},
        {NeedClass::kv, "kv"}, {NeedClass::queue, "queue"}, {NeedClass::search, "search"},
        {NeedClass::blob, "blob"}, {NeedClass::application, "application"});

// None of the five keys is marked with_default(), so this table supplies no value for one that is
// left out.
KL_DEFINE_RECORD(PerInstance, "PerInstance",
    KL_FIELD("database", database),
    KL_FIELD("user", user),
    KL_FIELD("password", password),
    KL_FIELD("on_provision", on_provision),
    KL_FIELD("on_decommission", on_decommission),
    KL_REJECT_UNKNOWN);

// This Export carries a `secret` key, which provides::Export, a separate type with the same short
// name, does not have.
KL_DEFINE_RECORD(Export, "Export",
    KL_FIELD("from", from),
    KL_FIELD("to", to),
    KL_FIELD("secret", secret).with_default(),
    KL_REJECT_UNKNOWN);

// With its one key defaulted, an empty mapping is enough to give a Fallback.
KL_DEFINE_RECORD(Fallback, "Fallback",
    KL_FIELD("env", env).with_default(),
    KL_REJECT_UNKNOWN);

// Same keys as Fallback, but a type of its own, so either can gain a key without changing the
// other.
KL_DEFINE_RECORD(WhenPresent, "WhenPresent",
    KL_FIELD("env", env).with_default(),
    KL_REJECT_UNKNOWN);

// `options` has no default: a need must name its providers, even none.
KL_DEFINE_RECORD(Need, "Need",
    KL_FIELD("class", need_class),
    KL_FIELD("options", options),
    KL_FIELD("optional", optional).with_default(),
    KL_FIELD("per_instance", per_instance),
    KL_FIELD("exports", exports).with_default(),
    KL_FIELD("fallback", fallback),
    KL_FIELD("when_present", when_present),
    KL_REJECT_UNKNOWN);

}  // namespace kl::playbook::v3
