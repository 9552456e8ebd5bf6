#include "self_update/system.hpp"

#include <system_error>

namespace kl::self_update {

kl::Error os_error(int err) { return kl::Error(std::error_code(err, std::generic_category()).message()); }

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto begin = s.find_first_not_of(ws);
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(ws) - begin + 1);
}

}  // namespace kl::self_update
