// The field tables of the observability section.

#include "playbook/v3/detail/codecs.hpp"

namespace kl::playbook::v3 {

KL_DEFINE_ENUM(LogFormat, "LogFormat", {LogFormat::json, "json"}, {LogFormat::text, "text"});

// `format` is not marked with_default(), so the json initialiser in the struct does not make the
// key optional.
KL_DEFINE_RECORD(LogsConfig, "LogsConfig",
    KL_FIELD("format", format),
    KL_FIELD("component", component),
    KL_REJECT_UNKNOWN);

// `enabled` and `path` fall back to true and "/metrics" when left out, while `port` has no such
// default.
KL_DEFINE_RECORD(MetricsConfig, "MetricsConfig",
    KL_FIELD("enabled", enabled).with_default(),
    KL_FIELD("component", component),
    KL_FIELD("port", port).negative_out_of_range(),
    KL_FIELD("path", path).with_default(),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(TracesConfig, "TracesConfig",
    KL_FIELD("endpoint", endpoint),
    KL_REJECT_UNKNOWN);

// A part that is left out stays an empty optional.
KL_DEFINE_RECORD(Observability, "Observability",
    KL_FIELD("logs", logs),
    KL_FIELD("metrics", metrics),
    KL_FIELD("traces", traces),
    KL_REJECT_UNKNOWN);

}  // namespace kl::playbook::v3
