// The text form of port entries.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "playbook/port_spec.hpp"

namespace kl::playbook {
namespace {

// Turns port text such as "8080:80/tcp" into a TemplatePortSpec. Text holding "{{" takes a lenient
// path that keeps what it can read, while other text is split at colons and each port checked, the
// first fault being thrown as kl::Error. The launch entry point refuses placeholders before it
// hands over to the general parser.
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kBadFormat = "invalid port format";

// A decimal port: at most one leading "+", leading zeros allowed. Read from
// the left; the first fault decides the message.
std::optional<std::string_view> read_port(std::string_view text, std::uint16_t& out) {
    if (text.empty()) return kEmpty;
    if (text[0] == '+') {
        text.remove_prefix(1);
        if (text.empty()) return kInvalidDigit;
    }
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return kInvalidDigit;
        // The range check after each digit keeps v at 65535 or less before the next
        // multiplication, so 32 bits cannot overflow. It also fixes which fault wins: "99999x" is
        // too large, "9x" an invalid digit.
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 65535) return kTooLarge;
    }
    out = static_cast<std::uint16_t>(v);
    return std::nullopt;
}

// Keeps empty pieces, so the result has at least one element and "80:" gives "80" and "". The
// pieces are views into the caller's text.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// A text not rendered yet: whatever reads of it, never a failure. Its
// "/<proto>" suffix counts only after the last placeholder, so that a "/"
// inside one is not taken for it.
TemplatePortSpec placeholder_port(std::string_view text) {
    TemplatePortSpec out;
    std::size_t closes = text.rfind("}}");
    std::size_t slash = text.rfind('/');
    if (slash != std::string_view::npos && (closes == std::string_view::npos || slash > closes))
        out.protocol = std::string(text.substr(slash + 1));
    std::vector<std::string_view> pieces = split(text, ':');
    // With "{{p}}:8080/tcp" the second piece is "8080/tcp", cut at the slash to give internal
    // 8080. An unreadable port becomes 0, and external is not set here.
    if (pieces.size() == 2) {
        std::string_view port = pieces[1].substr(0, pieces[1].find('/'));
        if (read_port(port, out.internal)) out.internal = 0;
    }
    return out;
}

}  // namespace

TemplatePortSpec parse_port_spec(std::string_view text) {
    if (text.find("{{") != std::string_view::npos) return placeholder_port(text);
    TemplatePortSpec out;
    std::string_view ports = text;
    if (std::size_t slash = text.rfind('/'); slash != std::string_view::npos) {
        out.protocol = std::string(text.substr(slash + 1));
        ports = text.substr(0, slash);
    }
    std::vector<std::string_view> pieces = split(ports, ':');
    std::optional<std::string_view> fault;
    switch (pieces.size()) {
        case 1:
            fault = read_port(pieces[0], out.internal);
            // A lone port serves both sides: "80" means external 80 and internal 80.
            out.external = out.internal;
            break;
        case 2:
            fault = read_port(pieces[0], out.external);
            if (!fault) fault = read_port(pieces[1], out.internal);
            break;
        case 3:
            out.bind = std::string(pieces[0]);
            fault = read_port(pieces[1], out.external);
            if (!fault) fault = read_port(pieces[2], out.internal);
            break;
        default: fault = kBadFormat;
    }
    if (fault) throw kl::Error(std::string(*fault));
    return out;
}

TemplatePortSpec parse_launch_port_spec(std::string_view text) {
    // Must come before parse_port_spec, which would accept the placeholder and return a partly
    // filled result.
    if (text.find("{{") != std::string_view::npos)
        throw kl::Error("port `" + std::string(text) +
                        "` still holds an unrendered `{{...}}` placeholder: its value must be given before the "
                        "container is created");
    return parse_port_spec(text);
}

}  // namespace kl::playbook
