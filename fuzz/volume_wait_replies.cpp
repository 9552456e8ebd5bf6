// The Engine API's replies to a volume creation and to waiting for a
// throw-away container are outside input. The first byte chooses the
// status, the rest is the body. A volume is refused exactly when the status
// is not 2xx, in docker's words around the body's `message` when it is a
// JSON object holding one; a wait gives the body's integer `StatusCode` when an int holds it
// and -1 otherwise, and a refusal or a body that is not JSON throws
// kl::Error.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "docker/api.hpp"
#include "docker/api_detail.hpp"
#include "docker/refusal.hpp"

namespace {

// Without the blanks and line breaks around it, as a refusal ends a message.
std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr long statuses[] = {200, 201, 204, 299, 304, 400, 404, 409, 500, 199, 300, 503};
    kl::docker::api::Reply reply;
    reply.status = statuses[data[0] % (sizeof statuses / sizeof statuses[0])];
    reply.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool ok = reply.status >= 200 && reply.status <= 299;
    namespace detail = kl::docker::api::detail;

    const auto doc = nlohmann::json::parse(reply.body, nullptr, false);
    const auto refusal = detail::volume_create_refusal(reply);
    if (ok == refusal.has_value()) std::abort();
    if (refusal && doc.is_object() && doc.contains("message") && doc["message"].is_string() &&
        *refusal != trimmed(kl::docker::daemon_says(doc["message"].get<std::string>())))
        std::abort();

    try {
        const int code = detail::wait_exit_code(reply);
        if (!ok || doc.is_discarded()) std::abort();
        const nlohmann::json* status = doc.is_object() && doc.contains("StatusCode") ? &doc["StatusCode"] : nullptr;
        // A code read is the body's own integer.
        if (code != -1 && (!status || !status->is_number_integer() || *status != nlohmann::json(code))) std::abort();
        // -1 otherwise only when the body's integer, as written, is no int.
        if (code == -1 && status && status->is_number_integer() && *status != nlohmann::json(-1)) {
            errno = 0;
            const long long written = std::strtoll(status->dump().c_str(), nullptr, 10);
            if (errno == 0 && written >= INT_MIN && written <= INT_MAX) std::abort();
        }
    } catch (const kl::Error& e) {
        if (ok && !doc.is_discarded()) std::abort();
        if (!ok && e.message().rfind("Error response from daemon: ", 0) != 0) std::abort();
    }
    return 0;
}
