#pragma once
// Port entries of legacy templates and server component objects: the record
// and the parser of the short text form ("127.0.0.1:8080:80/udp").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kl::playbook {

struct TemplatePortSpec {
    std::uint16_t internal = 0;       // the port inside the container
    std::uint16_t external = 0;       // the port published on the host
    std::string protocol = "tcp";     // as written; not checked
    std::optional<std::string> bind;  // the host address the published port binds to
    bool operator==(const TemplatePortSpec&) const = default;
};

// The text form: "<int>", "<ext>:<int>" or "<bind>:<ext>:<int>", each with
// an optional "/<proto>" suffix. Throws kl::Error whose message is the whole
// reason ("invalid port format", or the bad port's own message). A text
// holding "{{" is a value not rendered yet and never fails: the port after
// its one ":" where it reads (else 0), external 0, and the "/<proto>" suffix
// kept.
TemplatePortSpec parse_port_spec(std::string_view text);

// The same for a port about to be published by a container: a text that
// still holds "{{" is refused, since its port would be published as nothing.
TemplatePortSpec parse_launch_port_spec(std::string_view text);

}  // namespace kl::playbook
