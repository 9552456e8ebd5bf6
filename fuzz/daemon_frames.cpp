// Feeds arbitrary bytes to what the daemon reads from the server: a text
// frame through the handler of a session that has not authenticated (so no
// request reaches Docker), the action definition of a request and its time
// limit (a count of seconds that reads back from its own number), and the
// API address the WebSocket address is derived from. A crash, hang or leak is a
// fault, and so is a reply that is not one JSON object with a string `type`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "actions/executor.hpp"
#include "core/error.hpp"
#include "daemon/handler.hpp"
#include "daemon/ws_url.hpp"
#include "playbook/action_spec.hpp"
#include "records/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    kl::daemon::SessionState state;
    kl::daemon::HandlerOptions options;
    kl::daemon::FrameWriter write = [](const std::string& frame) {
        nlohmann::json reply = nlohmann::json::parse(frame);
        if (!reply.is_object() || !reply["type"].is_string()) __builtin_trap();
    };
    kl::daemon::LinePrinter print = [](const std::string&) {};
    kl::daemon::handle_server_message(text, write, state, options, print);

    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded()) {
        try {
            kl::playbook::ActionSpec spec = kl::playbook::ActionSpec::from_json_value(value);
            // What was read writes and reads back the same.
            if (kl::records::read_yaml_value<kl::playbook::ActionSpec>(kl::records::to_yaml_value(spec)) != spec)
                __builtin_trap();
        } catch (const kl::Error&) {
            // Refusing a bad definition is the expected outcome.
        }
    }

    const std::chrono::seconds limit = kl::actions::parse_action_timeout(text);
    if (limit.count() < 0) __builtin_trap();
    const std::string count = std::to_string(limit.count());
    if (kl::actions::parse_action_timeout(count) != limit || kl::actions::parse_action_timeout(" " + count + "s\n") != limit)
        __builtin_trap();

    try {
        std::string url = kl::daemon::derive_ws_url(text);
        (void)kl::daemon::ws_endpoint(url);
        (void)kl::daemon::mask_credentials(url);
    } catch (const kl::Error&) {
        // Not an http(s) address.
    }
    return 0;
}
