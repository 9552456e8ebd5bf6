/*
 * Talks to the template server over HTTP and turns its replies into templates, catalogue pages or
 * errors worded for the operator. `create` checks the base URL and the key once; each request then
 * appends an encoded path to that base. The catalogue listings go through `send_reading`, which
 * keeps a reply's status even when its body fails to arrive, while the other calls use the
 * transport's plain send. Status is judged before the body is parsed. `get` and `put_json` hand
 * the response back unjudged, and a refused deploy report is only logged.
 */
#include "api/client.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <nlohmann/json.hpp>

#include "api/catalog.hpp"
#include "api/config.hpp"
#include "api/envelope.hpp"
#include "api/log.hpp"
#include "api/old_format.hpp"
#include "api/template.hpp"
#include "api/template_io.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "core/json_text.hpp"
#include "http/url_credentials.hpp"

namespace kl::api {

// Encodes one path segment or query value byte by byte: "a b/c" gives "a%20b%2Fc", so a slash
// cannot split the segment. A value that is just "." or ".." has its dots written as %2E, since
// bare they would be path steps; "1.2" keeps its dot.
std::string percent_encode(std::string_view value) {
    bool dots_only = !value.empty() && value.size() <= 2 && value.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        bool unreserved = std::isalnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
        // isalnum follows the C locale and may accept bytes from 0x80 up; this test still sends
        // those to the %XX branch, one escape for each UTF-8 byte.
        if (unreserved && c < 0x80)
            out += ch;
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Form encoding for query values, which differs from percent_encode: a space becomes '+', '*'
// stays and '~' is escaped, so "a b~" gives "a+b%7E". Not for path segments, where '+' is a
// literal plus.
std::string form_encode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80 && (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_'))
            out += ch;
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

namespace {

// Templates, playbooks and pages of listings: a few hundred KiB at most. A
// reply far past that is a server or a relay gone wrong, not a document.
constexpr std::size_t kReplyBound = std::size_t{16} << 20;

// A reply whose status line and headers arrived, and its body as far as it
// was read: `unread` holds why it was not read whole (cut short, past the
// bound, out of time).
struct ArrivedReply {
    http::Response response;
    std::optional<Error> unread;
};

// Sends `request`. Failing before the reply's head arrives is failing to
// fetch: thrown under `fetch_failure`. Failing while its body arrives is a
// reply that could not be read, which its caller words as such.
ArrivedReply send_reading(const http::Transport& http, const http::Request& request, const std::string& fetch_failure) {
    ArrivedReply reply;
    bool arrived = false;
    http::Sink sink;
    sink.on_head = [&](const http::Response& head) {
        arrived = true;
        reply.response = head;
    };
    sink.on_data = [&](std::string_view piece) {
        std::string& body = reply.response.body;
        // Written as a subtraction so that no sum can overflow. Pieces are appended only after
        // passing, so a body of exactly 16777216 bytes is kept and one more byte fails.
        if (piece.size() > kReplyBound - body.size())
            throw Error::with_payload(http::too_large_text(request.method, request.url, kReplyBound),
                                      http::Failure::too_large);
        body.append(piece);
    };
    try {
        const http::Response head = http.send(request, sink);
        // When the head was never handed to the sink, the returned response is the only source of
        // the status.
        if (!arrived) reply.response = head;
    } catch (Error& e) {
        // `arrived` splits the two kinds of failure: before the head there is nothing to judge, so
        // it throws; after it the error is kept in `unread`, and a 404 cut short can still be told
        // as a 404.
        if (!arrived) throw std::move(e).context(fetch_failure);
        reply.unread = std::move(e);
    }
    return reply;
}

// "API error ({status}): {body}" for a reply outside 2xx; the body is empty
// when it could not be read.
Error api_error(const ArrivedReply& reply) {
    return Error(fmt::format("API error ({}): {}", http::status_text(reply.response.status),
                             reply.unread ? std::string() : reply.response.body));
}

// The body of a 2xx reply read whole, or why it could not be.
const std::string& read_body(const ArrivedReply& reply) {
    // The reply is const, so a copy of the stored error is thrown. Callers run this inside their
    // parsing context, which makes an unread body a parsing failure rather than a fetching one.
    if (reply.unread) throw Error(*reply.unread);
    return reply.response.body;
}

// The `{success, template}` envelope of the template reply.
struct TemplateReply {
    bool success = false;
    // Kept as raw JSON because its format is only decided later, in fetch_template. The trailing
    // underscore is there since `template` is a C++ keyword.
    JsonValue template_;
};
KL_RECORD(TemplateReply, "ApiResponse",
    KL_FIELD("success", success),
    KL_FIELD("template", template_));

bool has_key(const JsonValue& v, const char* key) { return v.is_object() && v.contains(key); }

// The error of a failed raw-template request: the server's own words when its
// body is an error envelope with a message, else the status and whole body.
Error raw_template_error(const http::Response& res) {
    // With error "denied" and message "no access" the text is "denied (<status>): no access";
    // without `error` the label is "API error". An envelope lacking a message falls through to the
    // whole body, so nothing the server said is lost.
    std::optional<ApiErrorEnvelope> envelope;
    try {
        envelope = read_api_error_envelope(res.body);
    } catch (const Error&) {
        // Not an error envelope: the whole body is the message below.
    }
    if (envelope && envelope->message)
        return Error(fmt::format("{} ({}): {}", envelope->error.value_or("API error"), http::status_text(res.status),
                                 *envelope->message));
    return Error(fmt::format("API error ({}): {}", http::status_text(res.status), res.body));
}

}  // namespace

// Looks for a string under `message` first, then `error`: {"message": null, "error": "denied"}
// gives "denied". A body that is not a JSON object, or has neither as a string, comes back whole.
std::string server_message(const std::string& body) {
    auto parsed = kl::parse_json_or_discarded(body);
    if (parsed.is_object()) {
        for (const char* key : {"message", "error"}) {
            auto it = parsed.find(key);
            if (it != parsed.end() && it->is_string()) return it->get<std::string>();
        }
    }
    return body;
}

// Trims whitespace, demands a lower-case http or https scheme and drops all trailing slashes,
// because the request paths appended to the result begin with their own. The refusal quotes the
// given value with its credentials masked.
std::string normalised_base_url(std::string_view api_url) {
    std::string_view url = kl::trim_unicode_whitespace(api_url);
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
        throw Error(fmt::format(
            "api_url inválida ou não configurada ({}).\nConfigure o client com:\n  kestrolane init --api-url {} "
            "--api-key <SUA_KEY>",
            kl::debug_quoted(http::mask_credentials(api_url)), kExampleApiUrl));
    }
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

// The URL and the key are checked before the transport is built, so a bad setting is reported as
// itself and not under "Failed to create HTTP client". The key and client version are set as
// default headers, which is why no request below adds them.
ApiClient ApiClient::create(std::string_view api_url, std::string_view api_key, std::chrono::milliseconds timeout) {
    std::string base = normalised_base_url(api_url);
    check_api_key(api_key);
    http::Options options;
    options.default_headers = {{"X-API-Key", std::string(api_key)},
                               {"X-Kestrolane-Client", std::string(kClientVersion)}};
    // One limit for the whole exchange, reading of the body included.
    options.limits.total = timeout;
    // The same 16 MiB that send_reading counts for itself, given to the transport as its own body
    // limit.
    options.max_body = kReplyBound;
    try {
        return ApiClient(std::move(base), http::Transport(std::move(options)));
    } catch (Error& e) {
        throw std::move(e).context("Failed to create HTTP client");
    }
}

ApiClient ApiClient::create(const Config& config, std::chrono::milliseconds timeout) {
    return create(config.api_url, config.api_key, timeout);
}

TemplateFetch ApiClient::fetch_template(std::string_view species, const std::optional<std::string>& version) const {
    http::Request req;
    req.url = fmt::format("{}/api/v1/templates/{}", base_url_, percent_encode(species));
    if (version) req.url += "?version=" + percent_encode(*version);
    http::Response res = with_context("Failed to fetch template", [&] { return http_.send(req); });

    TemplateFetch out;
    // Must come before the 2xx test: 300 is outside that range and would otherwise be thrown as an
    // API error, when it is really an answer listing the versions to choose from.
    if (res.status == 300) {
        auto versions = with_context("Failed to parse multiple versions response",
                                     [&] { return read_multiple_versions_response(res.body); });
        out.kind = TemplateFetch::Kind::multiple_versions;
        out.available_versions = std::move(versions.available_versions);
        return out;
    }
    if (!res.is_success()) throw Error(fmt::format("API error ({}): {}", http::status_text(res.status), res.body));

    auto reply = with_context("Failed to parse template response as JSON",
                              [&] { return read_api_response<TemplateReply>(res.body); });
    // A 2xx reply that says it failed is the server refusing, whatever else
    // the body holds.
    if (!reply.success)
        throw Error(fmt::format("API error ({}): {}", http::status_text(res.status), server_message(res.body)));

    const JsonValue& doc = reply.template_;
    // Either new-format key wins: a document with both `kind` and `defaults` is read as new. One
    // with none of the four keys also goes to the new-format reader, whose error then describes
    // it.
    bool old_format = !has_key(doc, "kind") && !has_key(doc, "metadata") &&
                      (has_key(doc, "taxonomy") || has_key(doc, "defaults"));
    if (old_format) {
        client_log->info("Detected old template format (taxonomy/defaults), converting...");
        out.template_ = with_context("Failed to convert old format template",
                                     [&] { return convert_old_format_template(doc); });
        return out;
    }
    client_log->debug("Detected new template format (kind/metadata)");
    try {
        out.template_ = deserialize_api_template_from_value(doc);
    } catch (Error& e) {
        json_error_with_context(e.message(), 0, doc);
        throw std::move(e).context("Failed to parse new format template");
    }
    return out;
}

// The null taker makes the other overload gather the items into the returned page instead of
// handing them on.
TemplatesPageResponse ApiClient::fetch_templates_page(const TemplatesQuery& query) const {
    return fetch_templates_page(query, nullptr);
}

TemplatesPageResponse ApiClient::fetch_templates_page(const TemplatesQuery& query, const TemplateTaker& take) const {
    http::Request req;
    req.url = fmt::format("{}/api/v1/templates", base_url_);
    // Checked before the query is added, so a bad base URL is reported as such and not as a failed
    // fetch.
    if (!http::is_parsable_url(req.url))
        throw Error(fmt::format("invalid URL `{}`", http::mask_credentials(req.url)))
            .context("Failed to parse templates URL");
    req.url += fmt::format("?page={}&limit={}", query.page, query.limit);
    for (const auto& [key, value] : {std::pair{"search", &query.search}, std::pair{"kingdom", &query.kingdom},
                                     std::pair{"family", &query.family}})
        if (*value && !(*value)->empty()) req.url += fmt::format("&{}={}", key, form_encode(**value));
    const ArrivedReply reply = send_reading(http_, req, "Failed to fetch templates list");
    // Status before body: an error reply whose body was cut short is still reported with its
    // status, only with an empty text.
    if (!reply.response.is_success()) throw api_error(reply);
    return with_context("Failed to parse templates response", [&] {
        const std::string& body = read_body(reply);
        return take ? read_templates_page_handing(body, take) : read_templates_page(body);
    });
}

TemplateVersionsData ApiClient::fetch_template_versions(std::string_view species,
                                                        const std::optional<std::string>& status) const {
    http::Request req;
    req.url = fmt::format("{}/api/v1/templates/{}/versions", base_url_, percent_encode(species));
    // Only an unset status is left out; an empty one is sent as "?status=", unlike the filters of
    // fetch_templates_page.
    if (status) req.url += "?status=" + form_encode(*status);
    const ArrivedReply reply =
        send_reading(http_, req, fmt::format("Failed to fetch versions for species '{}'", species));
    // Tested ahead of the general refusal so that an unknown species gets a sentence naming it.
    if (reply.response.status == 404)
        throw Error(fmt::format("Species '{}' not found in the published catalog", species));
    if (!reply.response.is_success()) throw api_error(reply);
    return with_context("Failed to parse versions response",
                        [&] { return read_template_versions(read_body(reply)); });
}

// The caller supplies a path starting with "/" and already encoded, since it is joined to the base
// as it stands. Whatever status arrives is returned for the caller to judge.
http::Response ApiClient::get(std::string_view path_and_query) const {
    http::Request req;
    req.url = base_url_ + std::string(path_and_query);
    return http_.send(req);
}

// Throws when the request itself fails, but a refusal by the server is only logged as a warning,
// so a caller cannot tell from the return that the report was taken.
void ApiClient::report_deploy_status(std::string_view asset_type, std::string_view status,
                                     const std::optional<std::string>& container_name,
                                     const std::optional<std::string>& error_message) const {
    nlohmann::ordered_json body;
    body["asset_type"] = asset_type;
    body["status"] = status;
    // An absent value leaves its key out altogether; it is not sent as null.
    if (container_name) body["container_name"] = *container_name;
    if (error_message) body["error_message"] = *error_message;

    http::Request req;
    req.method = "POST";
    req.url = base_url_ + "/api/v1/deploy/report";
    req.headers.push_back({"Content-Type", "application/json"});
    // Error messages may carry bytes that are not valid UTF-8, on which a default dump throws; the
    // replace handler writes U+FFFD for them, so the report still goes out.
    req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    http::Response res = with_context("Failed to report deploy status", [&] { return http_.send(req); });

    if (!res.is_success()) {
        client_log->warn("Failed to report status ({}): {}", http::status_text(res.status), res.body);
        return;
    }
    // A 2xx reply whose envelope says `success: false` is still a refusal:
    // tell the operator instead of pretending the server took the report.
    auto parsed = kl::parse_json_or_discarded(res.body);
    // Only a boolean false counts as refusal; a missing key, null or a body that is no object
    // passes silently. `contains` comes first because operator[] on a mutable object would insert
    // the key.
    if (parsed.is_object() && parsed.contains("success") && parsed["success"] == false)
        client_log->warn("Failed to report status ({}): {}", http::status_text(res.status), server_message(res.body));
}

RawTemplateFetch ApiClient::fetch_raw_template(std::string_view species, const std::optional<std::string>& etag,
                                               bool all_channels) const {
    http::Request req;
    req.url = fmt::format("{}/api/v1/templates/{}/raw", base_url_, percent_encode(species));
    if (all_channels) req.url += "?channel=all";
    if (!http::is_parsable_url(req.url))
        throw Error(fmt::format("invalid URL `{}`", http::mask_credentials(req.url)))
            .context("Failed to parse raw template URL");
    if (etag) req.headers.push_back({"If-None-Match", *etag});
    http::Response res = with_context("Failed to fetch raw template", [&] { return http_.send(req); });

    RawTemplateFetch out;
    // 304 answers the If-None-Match sent above and is outside 2xx, so it has to be taken before
    // the success test; neither body nor tag is filled in.
    if (res.status == 304) {
        out.not_modified = true;
        return out;
    }
    if (res.is_success()) {
        if (auto tag = res.header("ETag")) {
            // Accepts tab and bytes 32 to 126 only. A tag with, say, byte 0xE9 is dropped while
            // the body is still returned, so the caller has no tag to send back next time.
            bool visible = std::all_of(tag->begin(), tag->end(), [](char c) {
                auto b = static_cast<unsigned char>(c);
                return b == '\t' || (b >= 32 && b <= 126);
            });
            if (visible) out.etag = std::string(kl::trim_unicode_whitespace(*tag));
        }
        // The body is handed over unparsed, exactly as received.
        out.body = std::move(res.body);
        return out;
    }
    // Every other status ends here, 300 included: this call has no list of versions to offer as
    // fetch_template does.
    throw raw_template_error(res);
}

// The body must already be serialised JSON, as it is sent unchanged. As with `get`, the path needs
// its leading "/" and a refusal comes back as a response, not as an exception.
http::Response ApiClient::put_json(std::string_view path, std::string body) const {
    http::Request req;
    req.method = "PUT";
    req.url = base_url_ + std::string(path);
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
    return http_.send(req);
}

}  // namespace kl::api
