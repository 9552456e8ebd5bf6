#pragma once
// The client of the vorn server's HTTP API. Built per command from the
// configured address and key; every request carries the key and the client
// version as headers and is bounded by one total time limit. Values put into
// request paths and queries are percent-encoded, redirects are never followed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/version.hpp"
#include "http/transport.hpp"

namespace kl::api {

struct Config;
// The template reply (api/template.hpp), the versions list and the
// catalogue page (api/catalog.hpp): a caller of the requests that return them
// includes them, so a client that only sends requests never parses the
// template model and the JSON library.
struct TemplateFetch;
struct TemplateVersionsData;
struct TemplatesPageResponse;
struct TemplateListItem;
using TemplateTaker = std::function<void(TemplateListItem&& item, bool from_items)>;

inline constexpr std::string_view kClientVersion = kl::kVersion;
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};

// Percent-encodes everything outside the unreserved set (letters, digits,
// '-', '.', '_', '~'), and also the dots of a "." or ".." segment, which a
// URL parser would otherwise treat as a path step.
std::string percent_encode(std::string_view value);

// The address and key as `ApiClient::create` accepts them, with the errors
// it raises ("api_url inválida ou não configurada (...)" three-line message,
// "Invalid API key format").
std::string normalised_base_url(std::string_view api_url);

// One page of the catalogue: the page and its size, and the filters that
// are sent only when given and not empty.
struct TemplatesQuery {
    std::uint32_t page = 1;
    std::uint32_t limit = 20;
    std::optional<std::string> search;
    std::optional<std::string> kingdom;
    std::optional<std::string> family;
};

// A query value as an HTML form encodes it: letters, digits and "*-._"
// kept, a blank as '+', every other byte as %XX.
std::string form_encode(std::string_view value);

// The server's own explanation in a reply body: the `message` (else the
// `error`) text of a JSON object, else the whole body.
std::string server_message(const std::string& body);

struct RawTemplateFetch {
    bool not_modified = false;       // the server answered 304
    std::string body;                // when fetched
    std::optional<std::string> etag; // when fetched and the header is usable
};

class ApiClient {
public:
    // From the configuration: only `api_url` and `api_key` are used.
    static ApiClient create(const Config& config, std::chrono::milliseconds timeout = kRequestTimeout);
    static ApiClient create(std::string_view api_url, std::string_view api_key,
                            std::chrono::milliseconds timeout = kRequestTimeout);

    // `api_url` trimmed, trailing '/' removed.
    const std::string& base_url() const { return base_url_; }

    // GET base_url + path_and_query with the client's headers; the caller
    // encodes what it puts in the path. Throws kl::Error on transport failure.
    http::Response get(std::string_view path_and_query) const;

    // GET /api/v1/templates/<species>[?version=<version>]; either reply
    // format of the server, read into an ApiTemplate.
    TemplateFetch fetch_template(std::string_view species, const std::optional<std::string>& version) const;

    // GET /api/v1/templates?page=..&limit=..[&search=..][&kingdom=..][&family=..].
    // Errors: "Failed to parse templates URL", "Failed to fetch templates
    // list" over the transport's, "API error (<status>): <body>", "Failed to
    // parse templates response" over the reader's.
    TemplatesPageResponse fetch_templates_page(const TemplatesQuery& query) const;
    // The same with each item handed to `take` as it is read, never held
    // with the others (read_templates_page_handing).
    TemplatesPageResponse fetch_templates_page(const TemplatesQuery& query, const TemplateTaker& take) const;

    // GET /api/v1/templates/<species>/versions[?status=<status>] (an empty
    // status is still sent). Errors: "Failed to fetch versions for species
    // '<species>'" over the transport's, "Species '<species>' not found in the
    // published catalog" for 404, "API error (<status>): <body>", "Failed to
    // parse versions response" over the reader's.
    TemplateVersionsData fetch_template_versions(std::string_view species,
                                                 const std::optional<std::string>& status = std::nullopt) const;

    // POST {asset_type, status[, container_name][, error_message]} to
    // /api/v1/deploy/report. A refusal by the server is a warning on stderr,
    // not an error; only a failed transport throws.
    void report_deploy_status(std::string_view asset_type, std::string_view status,
                              const std::optional<std::string>& container_name,
                              const std::optional<std::string>& error_message) const;

    // GET /api/v1/templates/<species>/raw[?channel=all], revalidating with
    // If-None-Match when an entity tag is given.
    RawTemplateFetch fetch_raw_template(std::string_view species, const std::optional<std::string>& etag,
                                        bool all_channels) const;

    // Action results: PUT base_url + path with the client's headers and a
    // JSON body (Content-Type application/json). The reply is the caller's
    // to judge; throws kl::Error only when the transport fails.
    http::Response put_json(std::string_view path, std::string body) const;

private:
    ApiClient(std::string base_url, http::Transport http) : base_url_(std::move(base_url)), http_(std::move(http)) {}
    std::string base_url_;
    http::Transport http_;
};

}  // namespace kl::api
