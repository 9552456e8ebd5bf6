#include "manifest/timestamps.hpp"

#include <fmt/format.h>

#include <ctime>

namespace kl::manifest {

std::string rfc3339_utc(std::chrono::system_clock::time_point t, UtcSuffix suffix) {
    using namespace std::chrono;
    auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    long long secs = ns_total / 1000000000LL;
    long long ns = ns_total % 1000000000LL;
    if (ns < 0) {
        ns += 1000000000LL;
        secs -= 1;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (ns != 0) {
        if (ns % 1000000 == 0)
            out += fmt::format(".{:03}", ns / 1000000);
        else if (ns % 1000 == 0)
            out += fmt::format(".{:06}", ns / 1000);
        else
            out += fmt::format(".{:09}", ns);
    }
    out += suffix == UtcSuffix::z ? "Z" : "+00:00";
    return out;
}

std::string rfc3339_now(UtcSuffix suffix) { return rfc3339_utc(std::chrono::system_clock::now(), suffix); }

}  // namespace kl::manifest
