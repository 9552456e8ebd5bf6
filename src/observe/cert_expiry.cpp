/*
 * Maps domains in an ACME store to the latest expiry among their certificates. index_acme_expiries
 * walks the JSON; for an entry, entry_expiry undoes the outer Base64, pem_cert_to_der the PEM
 * layer, and cert_validity_from_der scans the resulting bytes for two dates. These steps return an
 * empty optional on input they cannot read, which drops that entry and leaves the others in place.
 * Nothing here verifies a signature or compares with the current time.
 */
#include "observe/cert_expiry.hpp"

#include <date/date.h>
#include <nlohmann/json.hpp>

#include <vector>

#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "core/json_text.hpp"

namespace kl::observe {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

constexpr unsigned char kUtcTime = 0x17;
constexpr unsigned char kGeneralizedTime = 0x18;

// Checks nothing itself: the caller must pass a range inside s that holds ASCII digits. For
// "0731", pos 2 and n 2 it computes 3 * 10 + 1 = 31.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// "YYYYMMDDHHMMSS" as a calendar time, or nothing when a field is out of
// range (month 13, 31 April, hour 24, ...).
std::optional<std::chrono::sys_seconds> civil_time(int year, std::string_view rest) {
    using namespace std::chrono;
    const int month = digits(rest, 0, 2), day = digits(rest, 2, 2);
    const int hour = digits(rest, 4, 2), minute = digits(rest, 6, 2), second = digits(rest, 8, 2);
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    // ok() knows month lengths and leap years, so 0229 passes for 2024 and fails for 2023.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // A leap second (":60") reads as the last second of its minute: the time
    // is only ever compared, at a resolution of seconds.
    return sys_seconds{date::sys_days{ymd}.time_since_epoch()} + hours{hour} + minutes{minute} +
           seconds{std::min(second, 59)};
}

// The time of a candidate value (the bytes after tag and length), or nothing.
std::optional<std::chrono::sys_seconds> validity_time(unsigned char tag, std::string_view value) {
    // back() needs a non-empty value; the scan passes 13 or 15 bytes.
    if (value.back() != 'Z') return std::nullopt;
    // Every byte before the Z must be a digit, which digits() relies on below.
    for (std::size_t i = 0; i + 1 < value.size(); ++i)
        if (value[i] < '0' || value[i] > '9') return std::nullopt;
    if (tag == kUtcTime) {
        // 49 becomes 2049 and 50 becomes 1950.
        const int yy = digits(value, 0, 2);
        return civil_time(yy < 50 ? 2000 + yy : 1900 + yy, value.substr(2));
    }
    return civil_time(digits(value, 0, 4), value.substr(4));
}

}  // namespace

std::optional<std::string> pem_cert_to_der(std::string_view text) {
    const std::size_t begin = text.find(kBegin);
    if (begin == std::string_view::npos) return std::nullopt;
    const std::size_t body = begin + kBegin.size();
    const std::size_t end = text.find(kEnd, body);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view inner = text.substr(body, end - body);
    std::string compact;
    compact.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size();) {
        const Utf8Char c = decode_utf8_char(inner, i);
        // Bytes that are not valid UTF-8 are kept, so the Base64 decoder sees them instead of a
        // silently shortened body.
        if (!c.valid || !is_unicode_whitespace(c.code_point)) compact.append(inner.substr(i, c.length));
        i += c.length;
    }
    return base64_decode(compact);
}

std::optional<std::chrono::sys_seconds> cert_validity_from_der(std::string_view der) {
    std::vector<std::chrono::sys_seconds> found;
    std::size_t pos = 0;
    // pos cannot pass the end: it moves by one with two bytes left, or by a length checked first,
    // so the subtraction does not wrap.
    while (found.size() < 2 && der.size() - pos >= 2) {
        const auto tag = static_cast<unsigned char>(der[pos]);
        const auto len = static_cast<unsigned char>(der[pos + 1]);
        // Tag and length bytes are looked for at any offset, without following the DER nesting.
        // X.509 puts notBefore and notAfter side by side, ahead of the public key and extensions,
        // so the first two hits are normally those.
        const bool candidate = (tag == kUtcTime && len == 13) || (tag == kGeneralizedTime && len == 15);
        if (candidate && der.size() - pos - 2 >= len) {
            if (auto t = validity_time(tag, der.substr(pos + 2, len))) {
                found.push_back(*t);
                pos += 2 + len;
                continue;
            }
        }
        // A chance match in other data, such as a serial number, costs one byte; skipping its
        // supposed length could jump over a real date.
        ++pos;
    }
    if (found.size() < 2) return std::nullopt;
    return found[1];
}

namespace {

std::optional<std::chrono::sys_seconds> entry_expiry(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto it = entry.find("certificate");
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    const auto pem = base64_decode(trim_unicode_whitespace(it->get_ref<const std::string&>()));
    if (!pem) return std::nullopt;
    // In a chain the first block is read and the rest ignored.
    const auto der = pem_cert_to_der(utf8_lossy(*pem));
    if (!der) return std::nullopt;
    return cert_validity_from_der(*der);
}

std::vector<std::string> entry_domains(const nlohmann::json& entry) {
    std::vector<std::string> domains;
    static const nlohmann::json::json_pointer main_ptr("/domain/main"), sans_ptr("/domain/sans");
    if (entry.contains(main_ptr) && entry.at(main_ptr).is_string()) domains.push_back(entry.at(main_ptr));
    if (entry.contains(sans_ptr) && entry.at(sans_ptr).is_array())
        for (const auto& san : entry.at(sans_ptr))
            if (san.is_string()) domains.push_back(san);
    return domains;
}

}  // namespace

std::optional<AcmeExpiryIndex> index_acme_expiries(std::string_view store_text) {
    const auto store = kl::parse_json_or_discarded(store_text);
    if (store.is_discarded()) return std::nullopt;
    AcmeExpiryIndex index;
    if (!store.is_object()) return index;
    for (const auto& [resolver, value] : store.items()) {
        if (!value.is_object()) continue;
        const auto certificates = value.find("Certificates");
        if (certificates == value.end() || !certificates->is_array()) continue;
        for (const auto& entry : *certificates) {
            const auto expiry = entry_expiry(entry);
            if (!expiry) continue;
            for (const auto& domain : entry_domains(entry)) {
                // emplace leaves an existing key alone, so a later date is put in by hand: March
                // then June, or June then March, both end as June.
                auto [at, inserted] = index.emplace(domain, *expiry);
                if (!inserted && at->second < *expiry) at->second = *expiry;
            }
        }
    }
    return index;
}

}  // namespace kl::observe
