/*
 * Turns the one line docker inspect prints for kDiagnosisTemplate into a ContainerDiagnosis.
 * parse_diagnosis splits the text, mends the split where the error text held a separator, converts
 * the fields and passes the record to advised, which chooses the advice from the facts already
 * filled in. No state is kept between calls, and a number that can't be read becomes an absent or
 * zero value rather than an error.
 */
#include "docker/diagnosis.hpp"

#include <fmt/core.h>

#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "docker/common.hpp"

namespace kl::docker {

namespace {

// from_chars takes no leading plus, so one is stripped first: "+7" gives 7 and "-1" gives -1,
// while "+-1", "7x" and 2147483648 give none.
std::optional<std::int32_t> read_exit_code(std::string_view s) {
    bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
    std::int32_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Unlike an exit code, a count that is missing, signed negative or too large reads as 0.
std::uint32_t read_restart_count(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return 0;
    std::uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
    return v;
}

// Sets is_problem only to true, so it must still be false in the record passed in.
void advise(ContainerDiagnosis& d) {
    const auto& s = d.status;
    if (s == "running") {
        // An absent health equals no string, so a container without a health check falls through
        // to the last branch.
        if (d.health == "unhealthy") {
            d.advice = "Check health check output and logs";
            d.is_problem = true;
        } else if (d.health == "starting") {
            d.advice = "Container is starting";  // the health check has not passed yet
        } else if (d.health) {
            d.advice = "Container is healthy";
        } else {
            d.advice = "Container is running";
        }
    } else if (s == "exited") {
        // An unreadable exit code counts as a normal exit.
        if (d.exit_code && *d.exit_code != 0) {
            d.advice = fmt::format("Container exited with error code {}. Check logs.", *d.exit_code);
            d.is_problem = true;
        } else {
            d.advice = "Container exited normally";
        }
    } else if (s == "restarting") {
        if (d.restart_count >= 4) {
            d.advice = fmt::format("Container is in restart loop ({} restarts). Check logs and configuration.",
                                   d.restart_count);
            d.is_problem = true;
        } else {
            d.advice = "Container is restarting";
        }
    } else if (s == "paused") {
        d.advice = "Container is paused. Unpause to resume.";
    } else if (s == "dead") {
        d.advice = "Container is dead. Remove and recreate.";
        d.is_problem = true;
    } else if (s == "created") {
        d.advice = "Container created but not started.";
    } else {
        d.advice = "Unknown state";
    }
}

}  // namespace

ContainerDiagnosis parse_diagnosis(std::string_view inspect_output) {
    std::string text = trim(inspect_output);
    std::vector<std::string> f;
    std::size_t pos = 0;
    while (true) {
        auto bar = text.find('|', pos);
        f.push_back(text.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
        if (bar == std::string::npos) break;
        pos = bar + 1;
    }
    // Docker's error text may itself hold "|": the fields after it are
    // counted from the end.
    if (f.size() > 7) {
        // With nine pieces, 4 to 6 are rejoined by "|" as the error, and 7 and 8 are the two
        // times.
        std::string error = f[4];
        for (std::size_t i = 5; i + 2 < f.size(); ++i) error += "|" + f[i];
        std::vector<std::string> g(f.begin(), f.begin() + 4);
        g.push_back(error);
        g.push_back(f[f.size() - 2]);
        g.push_back(f.back());
        f = std::move(g);
    }
    // Pads short output with empty fields, so the indexing below stays in range.
    f.resize(7);

    ContainerDiagnosis d;
    d.status = f[0];
    if (!f[1].empty() && f[1] != "<no value>") d.health = f[1];
    d.exit_code = read_exit_code(f[2]);
    d.restart_count = read_restart_count(f[3]);
    if (!f[4].empty()) d.error = f[4];
    d.started_at = f[5];
    // Go prints its zero time as year 1, which here means the container never finished.
    if (!f[6].empty() && f[6].rfind("0001-01-01", 0) != 0) d.finished_at = f[6];
    return advised(std::move(d));
}

ContainerDiagnosis advised(ContainerDiagnosis facts) {
    advise(facts);
    return facts;
}

}  // namespace kl::docker
