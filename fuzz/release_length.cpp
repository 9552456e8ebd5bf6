// The headers of a release download are outside input, and its
// Content-Length decides whether the body arrived whole. The input is a
// header block, one "Name: value" a line: a length is read only from the
// first Content-Length header (any case), only when its value is digits
// with at most one "+" before them and blanks around, it equals those digits
// read as a number, and every such value that fits in 64 bits is read.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/transport.hpp"
#include "self_update/fetch.hpp"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kl::http::Response response;
    response.status = 200;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        response.headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    }

    const auto length = kl::self_update::content_length(response);

    const std::string* announced = nullptr;
    for (const auto& h : response.headers)
        if (same_name(h.name, "content-length")) {
            announced = &h.value;
            break;
        }
    if (!announced) {
        if (length) std::abort();
        return 0;
    }
    std::string_view value = *announced;
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) {
        if (length) std::abort();
        return 0;
    }
    while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
    // 18446744073709551615 is the largest length that fits.
    const bool fits = value.size() < 20 || (value.size() == 20 && value <= "18446744073709551615");
    if (fits != length.has_value()) std::abort();
    if (length && std::to_string(*length) != value) std::abort();
    return 0;
}
