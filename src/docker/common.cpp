#include "docker/common.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "docker/launch_config.hpp"

namespace kl::docker {

spdlog::logger& log_for(const std::string& target) {
    if (auto named = spdlog::get(target)) return *named;
    return *spdlog::default_logger_raw();
}

std::string decode_utf8(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < in.size()) {
        unsigned char c = byte(i);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        }
        // Take the longest valid prefix of a sequence; a broken sequence
        // becomes one replacement character per maximal invalid part.
        std::size_t k = 1;
        bool ok = len > 0;
        for (; ok && k < len; ++k) {
            if (i + k >= in.size() || (byte(i + k) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (byte(i + k) & 0x3F);
            if (k == 1) {
                // Overlong forms and surrogates are caught on the second byte.
                if ((len == 3 && cp < 0x20) || (len == 3 && cp >= 0x360 && cp <= 0x37F) ||
                    (len == 4 && cp < 0x10) || (len == 4 && cp > 0x10F)) {
                    ok = false;
                    break;
                }
            }
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += kReplacement;
            i += std::max<std::size_t>(k, 1);
        }
    }
    return out;
}

std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

const std::string& require_name(const std::string& value, std::string_view what) {
    if (value.empty()) throw Error(fmt::format("invalid {}: it is empty", what));
    if (value.front() == '-')
        throw Error(fmt::format("invalid {} `{}`: it must not begin with \"-\"", what, value));
    if (value.find('\0') != std::string::npos)
        throw Error(fmt::format("invalid {}: it holds a NUL byte", what));
    return value;
}

bool is_network_mode(const std::string& network) {
    return network == "host" || network == "none" || network == "container" || network.rfind("container:", 0) == 0;
}

bool takes_aliases(const std::string& network) {
    return !is_network_mode(network) && network != "bridge" && network != "default";
}

}  // namespace kl::docker
