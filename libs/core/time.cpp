/*
 * Converts between nanosecond instants and RFC 3339 text. Both formatters take the date and time
 * up to the second from one helper and differ only in the fraction they add. The parser reads the
 * first 19 characters at fixed positions, then moves a cursor over the fraction and the offset,
 * and accepts the text only if the cursor ends exactly at its end.
 */
#include "core/time.hpp"

#include <date/date.h>
#include <fmt/core.h>

#include <limits>

namespace kl::time {

namespace {

// Date and time of day up to whole seconds; returns the nanoseconds left.
std::string whole_seconds(Timestamp t, long long& nanos) {
    using namespace std::chrono;
    // Rounds down, not toward zero, so the time of day is never negative: one nanosecond before
    // 1970 becomes 1969-12-31T23:59:59 with 999999999 left over.
    auto day = date::floor<date::days>(t);
    date::year_month_day ymd{day};
    date::hh_mm_ss<nanoseconds> tod{t - day};
    nanos = tod.subseconds().count();
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                       tod.minutes().count(), tod.seconds().count());
}

}  // namespace

Timestamp now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string rfc3339(Timestamp t) {
    long long ns = 0;
    std::string out = whole_seconds(t, ns);
    if (ns == 0) {
        // no fraction
    } else if (ns % 1'000'000 == 0) {
        out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
        out += fmt::format(".{:06}", ns / 1'000);
    } else {
        out += fmt::format(".{:09}", ns);
    }
    out += 'Z';
    return out;
}

std::string rfc3339_micros(Timestamp t) {
    long long ns = 0;
    std::string out = whole_seconds(t, ns);
    // Cuts the digits below a microsecond off instead of rounding, so the second never has to
    // carry: 999999999 gives ".999999".
    out += fmt::format(".{:06}Z", ns / 1'000);
    return out;
}

namespace {

// Reads exactly `count` ASCII digits, with no sign or blank allowed. A text too short is refused
// before any character is read; after a failure `out` may hold part of the number.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length test has to come before the single characters are indexed; from there on every
    // position up to 18 exists.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second))
        return std::nullopt;
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    // A leap second (:60) has no place on this clock.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    std::size_t pos = 19;
    long long nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        std::size_t start = ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        const std::size_t count = pos - start;
        if (count == 0 || count > 9) return std::nullopt;
        // Pads the fraction to nine digits, so ".5" becomes 500000000.
        for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < count ? text[start + i] - '0' : 0);
    }
    long long offset = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int oh = 0, om = 0;
        if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The offset is how far local time is ahead of UTC, so it is subtracted below: 10:00+02:00
        // is 08:00Z.
        offset = (text[pos] == '+' ? 1 : -1) * (oh * 3600LL + om * 60LL);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    const long long secs = date::sys_days{ymd}.time_since_epoch().count() * 86400LL + hour * 3600LL + minute * 60LL +
                           second - offset;
    // Stops a second short of the largest whole number of seconds, so that multiplying and then
    // adding up to 999999999 nanoseconds cannot overflow.
    constexpr long long limit = std::numeric_limits<long long>::max() / 1'000'000'000LL - 1;
    if (secs > limit || secs < -limit) return std::nullopt;
    return Timestamp{nanoseconds{secs * 1'000'000'000LL + nanos}};
}

}  // namespace kl::time
