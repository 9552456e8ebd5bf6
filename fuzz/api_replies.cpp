// Server replies are outside input: every reader must either give a record
// or throw kl::Error, and a template that reads must write out and read back
// to the same text.

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "api/catalog.hpp"
#include "api/client.hpp"
#include "api/old_format.hpp"
#include "api/server_manifest.hpp"
#include "api/template_io.hpp"
#include "core/error.hpp"

namespace {

template <class F>
void tolerate(F&& fn) {
    try {
        fn();
    } catch (const kl::Error&) {
        // Refused input is a result.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    tolerate([&] { kl::api::read_templates_page(text); });
    tolerate([&] { kl::api::read_template_versions(text); });
    tolerate([&] { kl::api::read_implant_reply(text); });
    tolerate([&] { kl::api::read_manifest_reply(text); });
    tolerate([&] { kl::api::read_multiple_versions_response(text); });
    tolerate([&] { kl::api::read_api_error_envelope(text); });

    // The server's explanation is its string message, else its string
    // error, else the whole body; a text sent as the message reads back.
    const std::string said = kl::api::server_message(text);
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_object() && value.contains("message") && value["message"].is_string()) {
        if (said != value["message"].get<std::string>()) std::abort();
    } else if (value.is_object() && value.contains("error") && value["error"].is_string()) {
        if (said != value["error"].get<std::string>()) std::abort();
    } else if (said != text) {
        std::abort();
    }
    try {
        const std::string sent = nlohmann::json{{"error", "Bad Request"}, {"message", text}}.dump();
        if (kl::api::server_message(sent) != text) std::abort();
    } catch (const nlohmann::json::type_error&) {
        // Not UTF-8: no server sends it as a JSON string.
    }

    if (value.is_discarded()) return 0;
    tolerate([&] { kl::api::convert_old_format_template(value); });
    tolerate([&] {
        auto t = kl::api::deserialize_api_template_from_value(value);
        std::string once = kl::records::to_json(t);
        std::string twice = kl::records::to_json(kl::api::deserialize_api_template_from_value(nlohmann::json::parse(once)));
        if (once != twice) std::abort();
    });
    return 0;
}
