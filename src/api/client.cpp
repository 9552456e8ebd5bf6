#include "api/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/log.hpp"
#include "api/replies.hpp"
#include "api/text.hpp"
#include "core/error.hpp"

namespace kl::api {

bool is_valid_api_key(std::string_view key) { return is_valid_header_value(key); }

std::string percent_encode(std::string_view value) {
    bool dots_only = !value.empty() && value.size() <= 2 && value.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        bool unreserved = std::isalnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
        if (unreserved && c < 0x80)
            out += ch;
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

namespace {

// The error of a failed raw-template request: the server's own words when its
// body is an error envelope with a message, else the status and whole body.
Error raw_template_error(const HttpResponse& res) {
    std::optional<ApiErrorEnvelope> envelope;
    try {
        envelope = read_api_error_envelope(res.body);
    } catch (const Error&) {
        // Not an error envelope: fall back to the whole body below.
    }
    if (envelope && envelope->message)
        return Error(fmt::format("{} ({}): {}", envelope->error.value_or("API error"), status_text(res.status),
                                 *envelope->message));
    return Error(fmt::format("API error ({}): {}", status_text(res.status), res.body));
}

}  // namespace

std::string normalised_base_url(std::string_view api_url) {
    std::string_view url = trim_whitespace(api_url);
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
        throw Error(fmt::format(
            "api_url inválida ou não configurada ({}).\nConfigure o client com:\n  kestrolane init --api-url {} "
            "--api-key <SUA_KEY>",
            debug_quote(api_url), kExampleApiUrl));
    }
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

ApiClient ApiClient::create(std::string_view api_url, std::string_view api_key, std::chrono::milliseconds timeout) {
    std::string base = normalised_base_url(api_url);
    if (!is_valid_api_key(api_key)) throw Error("Invalid API key format");
    std::vector<HttpHeader> headers{{"X-API-Key", std::string(api_key)},
                                    {"X-Kestrolane-Client", std::string(kClientVersion)}};
    try {
        return ApiClient(std::move(base), HttpClient(std::move(headers), timeout));
    } catch (Error& e) {
        throw std::move(e).context("Failed to create HTTP client");
    }
}

HttpResponse ApiClient::get(std::string_view path_and_query) const {
    HttpRequest req;
    req.url = base_url_ + std::string(path_and_query);
    return http_.send(req);
}

void ApiClient::report_deploy_status(std::string_view asset_type, std::string_view status,
                                     const std::optional<std::string>& container_name,
                                     const std::optional<std::string>& error_message) const {
    nlohmann::ordered_json body;
    body["asset_type"] = asset_type;
    body["status"] = status;
    if (container_name) body["container_name"] = *container_name;
    if (error_message) body["error_message"] = *error_message;

    HttpRequest req;
    req.method = "POST";
    req.url = base_url_ + "/api/v1/deploy/report";
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    HttpResponse res = with_context("Failed to report deploy status", [&] { return http_.send(req); });

    if (!res.is_success()) {
        client_log().warn("Failed to report status ({}): {}", status_text(res.status), res.body);
        return;
    }
    // A 2xx reply whose envelope says `success: false` is still a refusal:
    // tell the operator instead of pretending the server took the report.
    auto parsed = nlohmann::json::parse(res.body, nullptr, false);
    if (parsed.is_object() && parsed.contains("success") && parsed["success"] == false) {
        std::string message = res.body;
        if (auto it = parsed.find("message"); it != parsed.end() && it->is_string())
            message = it->get<std::string>();
        else if (auto e = parsed.find("error"); e != parsed.end() && e->is_string())
            message = e->get<std::string>();
        client_log().warn("Failed to report status ({}): {}", status_text(res.status), message);
    }
}

RawTemplateFetch ApiClient::fetch_raw_template(std::string_view species, const std::optional<std::string>& etag,
                                               bool all_channels) const {
    HttpRequest req;
    req.url = fmt::format("{}/api/v1/templates/{}/raw", base_url_, percent_encode(species));
    if (all_channels) req.url += "?channel=all";
    if (etag) req.headers.push_back({"If-None-Match", *etag});
    HttpResponse res = with_context("Failed to fetch raw template", [&] { return http_.send(req); });

    RawTemplateFetch out;
    if (res.status == 304) {
        out.not_modified = true;
        return out;
    }
    if (res.is_success()) {
        if (auto tag = res.header("ETag")) {
            bool visible = std::all_of(tag->begin(), tag->end(), [](char c) {
                auto b = static_cast<unsigned char>(c);
                return b == '\t' || (b >= 32 && b <= 126);
            });
            if (visible) out.etag = std::string(trim_whitespace(*tag));
        }
        out.body = std::move(res.body);
        return out;
    }
    throw raw_template_error(res);
}

}  // namespace kl::api
