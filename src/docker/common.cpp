#include "docker/common.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"
#include "docker/launch_config.hpp"

namespace kl::docker {

spdlog::logger& log_for(const std::string& target) { return *kl::log::get(target); }

std::string decode_utf8(std::string_view bytes) { return kl::utf8_lossy(bytes); }

std::string trim(std::string_view s) { return std::string(kl::trim_ascii(s)); }

namespace {

// docker refuses an empty name of these itself, in these words.
std::string empty_name_refusal(std::string_view what) {
    if (what == "container name" || what == "container") return "invalid container name or ID: value is empty";
    if (what == "network name") return "invalid network name or ID: value is empty";
    if (what == "volume name") return "invalid volume name or ID: value is empty";
    if (what == "image") return "invalid reference format";
    return fmt::format("invalid {}: it is empty", what);
}

Error refused_name(std::string message) { return Error::with_payload(std::move(message), RefusedName{}); }

}  // namespace

bool is_refused_name(const kl::Error& error) { return error.payload<RefusedName>() != nullptr; }

const std::string& require_name(const std::string& value, std::string_view what) {
    if (value.empty()) throw refused_name(empty_name_refusal(what));
    if (value.front() == '-')
        throw refused_name(fmt::format("invalid {} `{}`: it must not begin with \"-\"", what, value));
    if (value.find('\0') != std::string::npos)
        throw refused_name(fmt::format("invalid {}: it holds a NUL byte", what));
    return value;
}

void check_environment_variable(const std::string& name, const std::string& value) {
    const auto refuse_name = [&](std::string_view why) {
        return Error(fmt::format("invalid environment variable name `{}`: {}", kl::terminal_safe(name), why));
    };
    if (name.empty()) throw refuse_name("it is empty");
    if (name.find('\0') != std::string::npos) throw refuse_name("it holds a NUL byte");
    if (!kl::is_valid_utf8(name)) throw refuse_name("it is not UTF-8 text");
    if (name.find('=') != std::string::npos) throw refuse_name("it holds \"=\"");
    if (value.find('\0') != std::string::npos)
        throw Error(fmt::format(
            "the value of environment variable `{}` holds a NUL byte, which no process environment can carry",
            kl::terminal_safe(name)));
    if (!kl::is_valid_utf8(value))
        throw Error(fmt::format("the value of environment variable `{}` is not UTF-8 text", kl::terminal_safe(name)));
    // "NAME=value" and its NUL, as the kernel counts a string it copies
    // into a new program.
    const std::size_t longest = 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (name.size() + value.size() + 2 > longest)
        throw Error(fmt::format("environment variable `{}` is {} bytes long with its name; a process environment "
                                "carries one of at most {}",
                                kl::terminal_safe(name), name.size() + value.size() + 1, longest - 1));
}

bool is_ip_literal(std::string_view text) {
    if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return false;
    const std::string address(text);
    unsigned char bytes[sizeof(struct in6_addr)];
    return ::inet_pton(AF_INET, address.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

void require_ip_literal(std::string_view address) {
    if (!is_ip_literal(address)) throw Error(fmt::format("invalid IP address: {}", address));
}

void require_port_address(std::string_view port) {
    const std::string_view spec = port.substr(0, port.find('/'));
    const auto first = spec.find(':');
    if (first == 0 || first == std::string_view::npos) return;
    const auto second = spec.find(':', first + 1);
    // One colon is "host:container"; more than two is no form that names
    // an address this way, which Docker refuses in its own words.
    if (second == std::string_view::npos || spec.find(':', second + 1) != std::string_view::npos) return;
    require_ip_literal(spec.substr(0, first));
}

bool is_probe_name(std::string_view name) {
    return !name.empty() && name.front() != '-' && name.find('\0') == std::string_view::npos;
}

bool is_no_answer(const kl::Error& error) { return error.payload<NoAnswer>() != nullptr; }

bool is_network_mode(const std::string& network) {
    return network == "host" || network == "none" || network == "container" || network.rfind("container:", 0) == 0;
}

bool takes_aliases(const std::string& network) {
    return !is_network_mode(network) && network != "bridge" && network != "default";
}

void for_each_label_piece(std::string_view text,
                          const std::function<void(std::string_view key, std::string_view value)>& visit) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto end = text.find(',', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(pos, end - pos);
        pos = end + 1;
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos) visit(piece.substr(0, eq), piece.substr(eq + 1));
    }
}

std::map<std::string, std::string> parse_label_list(std::string_view text) {
    std::map<std::string, std::string> labels;
    for_each_label_piece(text, [&](std::string_view key, std::string_view value) {
        // A label is any text: the white space trimmed is Unicode's (a
        // no-break or an em space), not only ASCII's.
        labels.insert_or_assign(std::string(kl::trim_unicode_whitespace(key)),
                                std::string(kl::trim_unicode_whitespace(value)));
    });
    return labels;
}

std::string restart_refusal_asked_as(std::string refusal, const std::string& id, const std::string& asked_as) {
    const std::string by_id = "Error response from daemon: Cannot restart container " + id + ":";
    if (asked_as != id && refusal.starts_with(by_id))
        refusal = "Error response from daemon: Cannot restart container " + asked_as + ":" + refusal.substr(by_id.size());
    return refusal;
}

std::string joined_args(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) {
        if (!out.empty()) out.push_back(' ');
        out += a;
    }
    return out;
}

}  // namespace kl::docker
