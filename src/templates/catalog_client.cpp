#include "templates/catalog_client.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "api/client.hpp"
#include "core/error.hpp"
#include "core/fault.hpp"
#include "core/files.hpp"
#include "core/symlink_end.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "http/transport.hpp"
#include "playbook/v3/template_io.hpp"
#include "roots/roots.hpp"
#include "templates/candidates.hpp"
#include "templates/error_text.hpp"
#include "templates/species.hpp"
#include "templates/text_limits.hpp"

namespace kl::templates {

namespace fs = std::filesystem;
using playbook::v3::TemplateV3;
using Kind = CatalogFetchError::Kind;

std::string CatalogFetchError::display() const {
    switch (kind) {
        case Kind::network_failed: return "network request failed: " + detail;
        case Kind::parse_failed: return "failed to parse template YAML: " + detail;
        case Kind::no_cache_and_offline: return "no cached copy and offline: " + detail;
        case Kind::io_failed: return "io error: " + detail;
        case Kind::not_configured: return "fetcher not configured: " + detail;
    }
    return detail;
}

std::string CatalogFetchError::debug_form() const {
    const char* name = "NetworkFailed";
    switch (kind) {
        case Kind::network_failed: name = "NetworkFailed"; break;
        case Kind::parse_failed: name = "ParseFailed"; break;
        case Kind::no_cache_and_offline: name = "NoCacheAndOffline"; break;
        case Kind::io_failed: name = "IoFailed"; break;
        case Kind::not_configured: name = "NotConfigured"; break;
    }
    return fmt::format("{}({})", name, kl::debug_quoted(detail));
}

namespace {

Error fetch_error(Kind kind, std::string detail) {
    CatalogFetchError e{kind, std::move(detail)};
    return Error::with_payload(e.display(), e);
}

std::string trimmed(std::string_view text) { return std::string(kl::trim_unicode_whitespace(text)); }

// What one exchange with the catalogue gave.
struct Exchange {
    std::optional<TemplateV3> fetched;        // a usable 200 reply, already stored
    bool not_modified = false;                // 304
    std::optional<CatalogFetchError> failed;  // a failure that the cache may cover
};

// Replaces the cache entry with a complete 200 reply. The stored
// entity tag is emptied first (an empty tag vouches for nothing), so that no
// failure on the way can leave the new body beside the tag of the old one (a
// later 304 would then vouch for the wrong text); then the body, atomically;
// then the new tag, if the reply had a usable one, else the emptied file
// goes. Both files are written as a plain write leaves them: an existing one
// keeps its mode, a new one gets the umask's. Both are written through their
// links, into the files they name, or neither is: a cache entry linked from
// another cache would otherwise get the new tag there beside the old body.
// Where one of them would end beside a file of another entry that this write
// does not reach (one file linked alone), neither is written, and the reply
// is served without being kept.
void store_reply(const fs::path& cache_dir, const fs::path& body_path, const fs::path& etag_path,
                 const std::string& body, const std::optional<std::string>& etag) {
    try {
        std::error_code ec;
        // An empty cache root is the working directory, which exists.
        if (!cache_dir.empty()) fs::create_directories(cache_dir, ec);
        if (ec) throw Error(kl::io_error_text(ec.value()));
        const fs::path body_file = kl::symlink_end(body_path);
        const fs::path tag_file = kl::symlink_end(etag_path);
        if (!written_as_a_pair(body_path, etag_path)) return;
        const bool tagged = fs::exists(tag_file, ec);
        if (ec) throw Error(kl::io_error_text(ec.value()));
        if (tagged) kl::write_file_atomic_keeping_mode(tag_file, "");
        kl::write_file_atomic_keeping_mode(body_file, body);
        if (etag) kl::write_file_atomic_keeping_mode(tag_file, *etag);
        else if (tagged && ::unlink(etag_path.c_str()) != 0 && errno != ENOENT)
            throw Error(kl::io_error_text(errno));
    } catch (const Error& e) {
        // An I/O error is the system's words: never the name of the
        // temporary file a write went through.
        throw fetch_error(Kind::io_failed, full_chain(kl::templates::io_cause(e)));
    }
}

Exchange exchange(const std::string& species, const std::optional<std::string>& etag, const CatalogOptions& options,
                  const fs::path& body_path, const fs::path& etag_path) {
    http::Options transport_options;
    transport_options.default_headers = {{"X-Kestrolane-Client", std::string(kl::kVersion)}};
    transport_options.limits.total = options.timeout;
    // One template, a few hundred KiB at most: a reply far past that is no
    // template.
    transport_options.max_body = std::size_t{16} << 20;
    if (options.deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*options.deadline -
                                                                                std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0))
            return {std::nullopt, false,
                    CatalogFetchError{Kind::network_failed, "no HTTP status: the catalogue fetch deadline has passed"}};
        transport_options.limits.total = std::min(options.timeout, left);
    }

    http::Request req;
    req.url = fmt::format("{}/{}/raw", options.catalog_url, api::percent_encode(species));
    // An empty tag vouches for nothing; the header is left out.
    if (etag && !etag->empty()) req.headers.push_back({"If-None-Match", *etag});

    http::Response res;
    try {
        res = http::Transport(std::move(transport_options)).send(req);
    } catch (const Error& e) {
        return {std::nullopt, false, CatalogFetchError{Kind::network_failed, "no HTTP status: " + full_chain(e)}};
    }

    if (res.status == 304) return {std::nullopt, true, std::nullopt};
    if (res.status != 200) {
        return {std::nullopt, false,
                CatalogFetchError{Kind::network_failed,
                                  fmt::format("HTTP {}: {}", res.status, trimmed(kl::utf8_lossy(res.body))),
                                  res.status == 404}};
    }

    std::string body = kl::utf8_lossy(res.body);
    std::optional<std::string> new_etag;
    if (auto tag = res.header("ETag")) {
        std::string t = trimmed(*tag);
        // A tag that could not be sent back as a header would only break
        // every later revalidation.
        if (http::is_valid_header_value(t)) new_etag = std::move(t);
    }
    // A complete 200 reply is the catalogue's current text for the species,
    // so it replaces the cache before it is parsed: serving the older copy
    // would hide that the catalogue now publishes a broken template. Parsed
    // or not, the stored body is what the next call revalidates; a body that
    // does not parse counts as no cache there.
    store_reply(options.cache_dir, body_path, etag_path, body, new_etag);
    try {
        return {playbook::v3::read_template_text(body), false, std::nullopt};
    } catch (const Error& e) {
        throw fetch_error(Kind::parse_failed, "yaml: " + e.message());
    }
}

}  // namespace

std::string catalog_url_from_environment() {
    std::string url(kDefaultCatalogUrl);
    const char* v = std::getenv("KESTROLANE_CATALOG_URL");
    // Set means used, also when empty: an operator who blanks the address
    // gets failing fetches served from the cache, never the default host.
    if (v && kl::is_valid_utf8(v)) url = v;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

CatalogOptions catalog_options(const roots::Roots& roots) {
    return {roots.cache, catalog_url_from_environment(), std::chrono::milliseconds(10'000), std::nullopt};
}

std::optional<TemplateV3> read_cached_template(const fs::path& path) {
    std::optional<std::string> text;
    try {
        text = kl::read_file_if_exists(path, template_text_max_bytes);
    } catch (const Error&) {
        return std::nullopt;  // unreadable counts as no cache
    }
    if (!text || !kl::is_valid_utf8(*text)) return std::nullopt;
    try {
        return playbook::v3::read_template_text(*text);
    } catch (const Error&) {
        return std::nullopt;  // a broken entry counts as no cache
    }
}

TemplateV3 fetch_catalog_template(const std::string& species, const std::optional<fs::path>& templates_dir,
                                  bool offline, const CatalogOptions& options) {
    check_species(species);

    if (templates_dir) {
        std::optional<TemplateV3> local;
        try {
            find_species_file(*templates_dir, species, [&](const fs::path& p) {
                local = read_cached_template(p);
                return local.has_value();
            });
        } catch (const Error&) {
            // An unreadable templates directory is passed over: the cache
            // and the catalogue can still serve.
        }
        if (local) return std::move(*local);
    }

    const fs::path body_path = options.cache_dir / (species + ".yaml");
    const fs::path etag_path = options.cache_dir / (species + ".etag");
    std::optional<TemplateV3> cached = read_cached_template(body_path);
    std::optional<std::string> etag;
    if (cached) {
        try {
            if (auto text = kl::read_file_if_exists(etag_path, etag_file_max_bytes)) etag = trimmed(*text);
        } catch (const Error&) {
            // Without a readable tag the request simply asks for the whole
            // template again.
        }
    }

    if (offline) {
        if (cached) return std::move(*cached);
        throw fetch_error(Kind::no_cache_and_offline,
                          fmt::format("offline mode and no cached template for `{}`", species));
    }

    Exchange got = exchange(species, etag, options, body_path, etag_path);
    if (got.fetched) return std::move(*got.fetched);
    if (got.not_modified) {
        if (cached) return std::move(*cached);
        throw fetch_error(Kind::no_cache_and_offline, fmt::format("304 received for `{}` but no cache present", species));
    }
    const CatalogFetchError& failure = *got.failed;
    if (cached) {
        kl::write_stderr(fmt::format("warn: template fetch failed ({}), serving cached copy\n", failure.display()));
        return std::move(*cached);
    }
    CatalogFetchError e{Kind::no_cache_and_offline, fmt::format("no cache for `{}`: {}", species, failure.display()),
                        failure.not_found};
    throw Error::with_payload(e.display(), e);
}

}  // namespace kl::templates
