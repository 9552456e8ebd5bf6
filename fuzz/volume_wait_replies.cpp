// The Engine API's replies to a volume creation and to waiting for a
// throw-away container are outside input. The first byte chooses the
// status, the rest is the body. A volume is refused exactly when the status
// is not 2xx, with the body's `message` when it is a JSON object holding
// one; a wait gives the body's integer `StatusCode` when an int holds it
// and -1 otherwise, and a refusal or a body that is not JSON throws
// kl::Error.

#include <climits>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "docker/api.hpp"
#include "docker/api_detail.hpp"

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
        *refusal != doc["message"].get<std::string>())
        std::abort();

    try {
        const int code = detail::wait_exit_code(reply);
        if (!ok || doc.is_discarded()) std::abort();
        int expected = -1;
        if (doc.is_object() && doc.contains("StatusCode")) {
            const auto& status = doc["StatusCode"];
            if (status.is_number_unsigned()) {
                if (status.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT_MAX))
                    expected = static_cast<int>(status.get<std::uint64_t>());
            } else if (status.is_number_integer()) {
                const auto wide = status.get<std::int64_t>();
                if (wide >= INT_MIN && wide <= INT_MAX) expected = static_cast<int>(wide);
            }
        }
        if (code != expected) std::abort();
    } catch (const kl::Error& e) {
        if (ok && !doc.is_discarded()) std::abort();
        if (!ok && e.message().rfind("Error response from daemon: ", 0) != 0) std::abort();
    }
    return 0;
}
