#pragma once
// A URL taken apart and put together again by libcurl's parser, for every
// place that reads or rewrites an address: one parser, so that all of them
// agree on what a host, a port or a user is.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kl::http {

enum class UrlPart { scheme, user, password, host, port, path, query };

class Url {
public:
    // `text` as a URL of any scheme (ws, ftp, ... as well as http), or
    // nothing; `error`, when given, then receives the parser's reason.
    static std::optional<Url> parse(std::string_view text, std::string* error = nullptr);

    Url(Url&&) noexcept;
    Url& operator=(Url&&) noexcept;
    ~Url();

    // One part as the parser holds it (scheme and host lower-cased, no
    // brackets taken off an IPv6 host); nothing when the URL has none.
    std::optional<std::string> part(UrlPart which) const;
    // Replaces one part, or removes it when `value` is nothing; false when
    // the parser refuses the value.
    bool set(UrlPart which, std::optional<std::string_view> value);
    // The whole URL as the parser writes it; "" if it cannot.
    std::string whole() const;

private:
    struct Handle;
    explicit Url(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

}  // namespace kl::http
