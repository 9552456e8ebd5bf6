/*
 * Turns the override text from the environment into a checked set of waits and words the notice
 * that names the shortened ones. One table of names and member pointers drives both the parse and
 * the notice, so a field left out of it can be neither shortened nor reported. The first bad piece
 * throws, so a caller gets a complete result or none. The two functions that read the variable
 * each parse it anew, so neither needs the other called first.
 */
#include "core/waits.hpp"

#include <fmt/core.h>

#include <atomic>
#include <charconv>
#include <optional>
#include <cstdlib>
#include <set>
#include <string>

#include "core/error.hpp"
#include "core/fault.hpp"
#include "core/log.hpp"
#include "core/test_waits_warning.hpp"
#include "core/text_lines.hpp"

namespace kl {

namespace {

using std::chrono::milliseconds;

constinit log::Logger waits_log{"kestrolane::core::waits"};

constexpr milliseconds kShortest{10};
// Far longer than every piece there is to say.
constexpr std::size_t kLongestText = 1024;

struct Named {
    std::string_view name;
    milliseconds Waits::*field;
};

constexpr Named kNamed[] = {
    {"replacement_start", &Waits::replacement_start},
    {"sample_window", &Waits::sample_window},
    {"health_poll", &Waits::health_poll},
    {"route_poll", &Waits::route_poll},
    {"cert_poll", &Waits::cert_poll},
    {"restart_settle", &Waits::restart_settle},
    {"restore_settle", &Waits::restore_settle},
    {"apply_health_poll", &Waits::apply_health_poll},
    {"docker_answer", &Waits::docker_answer},
    {"stop_margin", &Waits::stop_margin},
};

[[noreturn]] void refuse(std::string_view why) { throw Error(fmt::format("{}: {}", kTestWaitsVariable, why)); }

// "<digits>ms": the number of milliseconds; none for any other text.
std::optional<milliseconds> read_millis(std::string_view text) {
    // The size test must come first: under two bytes, `size() - 2` wraps and substr throws.
    // "300ms" leaves the digits "300".
    if (text.size() < 3 || text.substr(text.size() - 2) != "ms") return std::nullopt;
    const std::string_view digits = text.substr(0, text.size() - 2);
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars stops at the first non-digit, so "3x0ms" reads 3 and is caught by `end`; a number
    // beyond 32 bits is caught by `ec`.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return milliseconds(n);
}

}  // namespace

Waits shortened_waits(std::string_view text) {
    if (text.size() > kLongestText) refuse(fmt::format("longer than {} bytes", kLongestText));
    Waits waits;
    std::set<std::string_view> seen;
    for (const std::string_view piece : split_at(text, ',')) {
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) refuse(fmt::format("`{}` is not name=<n>ms", piece));
        const std::string_view name = piece.substr(0, eq);
        const Named* named = nullptr;
        for (const Named& n : kNamed)
            if (n.name == name) named = &n;
        if (!named) refuse(fmt::format("`{}` names no wait", name));
        if (!seen.insert(name).second) refuse(fmt::format("`{}` is given twice", name));
        const auto value = read_millis(piece.substr(eq + 1));
        if (!value) refuse(fmt::format("`{}` is not a number of milliseconds (<n>ms)", piece));
        // The upper bound is the field's own default, both ends included: sample_window takes 10ms
        // to 1500ms and refuses 9ms and 1501ms.
        const milliseconds whole = Waits{}.*(named->field);
        if (*value < kShortest || *value > whole)
            refuse(fmt::format("`{}` is outside {} ms to {} ms", piece, kShortest.count(), whole.count()));
        waits.*(named->field) = *value;
    }
    return waits;
}

Waits process_waits() {
    const char* text = std::getenv(kTestWaitsVariable);
    if (!text || !*text) return Waits{};
    Waits waits = shortened_waits(text);
    // Read whole and checked by now: only names and numbers.
    waits_log->debug("waits shortened by {}: {}", kTestWaitsVariable, text);
    return waits;
}

std::string test_waits_warning(const Waits& waits) {
    const Waits whole;
    std::string shortened;
    for (const Named& n : kNamed) {
        // A wait given at its full default is not listed, so "sample_window=1500ms" alone ends in
        // the "no wait" text.
        if (waits.*(n.field) >= whole.*(n.field)) continue;
        shortened += fmt::format("{}{} to {}ms (of {}ms)", shortened.empty() ? "" : ", ", n.name,
                                 (waits.*(n.field)).count(), (whole.*(n.field)).count());
    }
    if (shortened.empty()) return fmt::format("{} no wait\n", kTestWaitsWarning);
    return fmt::format("{} the waits {}: a run judges and looks again sooner than it should\n", kTestWaitsWarning,
                       shortened);
}

void announce_test_waits() {
    const char* text = std::getenv(kTestWaitsVariable);
    if (!text || !*text) return;
    // Parsed before the flag is touched, so bad text throws on every call and does not use up the
    // one notice.
    const Waits waits = shortened_waits(text);
    static std::atomic_flag said = ATOMIC_FLAG_INIT;
    if (!said.test_and_set()) write_stderr(test_waits_warning(waits));
}

}  // namespace kl
