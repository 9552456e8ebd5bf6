/*
 * Wraps libcurl's URL handle in a move-only value. Parsing creates the handle, and reads, edits
 * and the final text all go through it, so a change made by `set` shows in later `part` and
 * `whole` calls. A moved-from Url holds no handle and may only be assigned to or destroyed.
 */
#include "http/url.hpp"

#include <curl/curl.h>

namespace kl::http {

namespace {

// Schemes the linked libcurl cannot fetch (ws on some builds) still parse.
constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME;

CURLUPart curl_part(UrlPart which) {
    switch (which) {
        case UrlPart::scheme: return CURLUPART_SCHEME;
        case UrlPart::user: return CURLUPART_USER;
        case UrlPart::password: return CURLUPART_PASSWORD;
        case UrlPart::host: return CURLUPART_HOST;
        case UrlPart::port: return CURLUPART_PORT;
        case UrlPart::path: return CURLUPART_PATH;
        case UrlPart::query: return CURLUPART_QUERY;
    }
    return CURLUPART_URL;
}

// libcurl allocates the text, so it is copied and then released with curl_free. A failed read and
// a missing part both come back as nothing.
std::optional<std::string> get(CURLU* u, CURLUPart which, unsigned flags) {
    char* value = nullptr;
    if (curl_url_get(u, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

}  // namespace

struct Url::Handle {
    CURLU* u = nullptr;
    ~Handle() {
        if (u) curl_url_cleanup(u);
    }
};

Url::Url(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
// Defaulted here, where Handle is complete, as unique_ptr needs in order to delete it.
Url::~Url() = default;

std::optional<Url> Url::parse(std::string_view text, std::string* error) {
    auto handle = std::make_unique<Handle>();
    handle->u = curl_url();
    if (!handle->u) {
        if (error) *error = "out of memory";
        return std::nullopt;
    }
    // The copy supplies the terminating null that a string_view may lack.
    const CURLUcode rc = curl_url_set(handle->u, CURLUPART_URL, std::string(text).c_str(), kFlags);
    if (rc != CURLUE_OK) {
        if (error) *error = curl_url_strerror(rc);
        return std::nullopt;
    }
    return Url(std::move(handle));
}

std::optional<std::string> Url::part(UrlPart which) const { return get(handle_->u, curl_part(which), 0); }

bool Url::set(UrlPart which, std::optional<std::string_view> value) {
    // `text` must outlive the call below; a null pointer, unlike an empty string, removes the
    // part.
    const std::string text = value ? std::string(*value) : std::string();
    return curl_url_set(handle_->u, curl_part(which), value ? text.c_str() : nullptr, kFlags) == CURLUE_OK;
}

std::string Url::whole() const { return get(handle_->u, CURLUPART_URL, kFlags).value_or(""); }

}  // namespace kl::http
