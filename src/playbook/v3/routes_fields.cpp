// The field tables of the routes.

#include "playbook/v3/detail/codecs.hpp"

namespace kl::playbook::v3 {

KL_DEFINE_ENUM(RouteKind, "RouteKind", {RouteKind::http, "http"}, {RouteKind::tcp, "tcp"}, {RouteKind::udp, "udp"});
KL_DEFINE_ENUM(TcpExpose, "TcpExpose", {TcpExpose::host, "host"}, {TcpExpose::internal, "internal"});

// `sans` may be left out and is then empty; `cert_resolver` has no default.
KL_DEFINE_RECORD(Tls, "Tls",
    KL_FIELD("cert_resolver", cert_resolver),
    KL_FIELD("sans", sans).with_default(),
    KL_REJECT_UNKNOWN);

// `kind` is not defaulted, although the struct starts at http. An empty `deny_paths` is left out
// when written, and reading restores it as empty.
KL_DEFINE_RECORD(Route, "Route",
    KL_FIELD("id", id),
    KL_FIELD("when", when),
    KL_FIELD("kind", kind),
    KL_FIELD("port", port),
    KL_FIELD("component", component),
    KL_FIELD("host", host),
    KL_FIELD("deny_paths", deny_paths).with_default().omit_if_empty(),
    KL_FIELD("tls", tls),
    KL_FIELD("expose", expose),
    KL_REJECT_UNKNOWN);

}  // namespace kl::playbook::v3
