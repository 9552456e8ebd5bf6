#include "core/time.hpp"

#include <date/date.h>
#include <fmt/core.h>

namespace kl::time {

namespace {

// Date and time of day up to whole seconds; returns the nanoseconds left.
std::string whole_seconds(Timestamp t, long long& nanos) {
    using namespace std::chrono;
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
    out += fmt::format(".{:06}Z", ns / 1'000);
    return out;
}

}  // namespace kl::time
