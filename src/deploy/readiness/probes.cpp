/*
 * Runs docker and curl on behalf of the readiness code and turns their answers into optional
 * values, catching kl::Error where a look at the system can throw it. A table count goes through
 * three steps: the name is filtered, a shell line runs inside the container through the same exec
 * helper other probes can use, and the first output line is read as a number. The wait budget is
 * separate arithmetic over healthcheck texts, saturating so that huge values end at the cap
 * instead of wrapping. Nothing is kept between calls.
 */
#include "deploy/readiness/probes.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/text_lines.hpp"
#include "core/utf8.hpp"
#include "docker/container_document.hpp"
#include "docker/runtime.hpp"
#include "playbook/v3/health.hpp"

namespace kl::deploy {

namespace {

constexpr std::uint64_t kMaxWait = 600;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The test subtracts from the maximum instead of adding first, because an unsigned sum would
// already have wrapped by the time it could be compared.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kMax / a) return kMax;
    return a * b;
}

// The strict parser throws on text it cannot read; here such text counts as zero seconds, like an
// absent one, so a bad duration shortens the budget but does not stop the readiness wait.
std::uint64_t duration_or_zero(const std::optional<std::string>& text) {
    if (!text) return 0;
    try {
        return parse_duration_secs(*text);
    } catch (const kl::Error&) {
        return 0;
    }
}

}  // namespace

ProbeSettings ProbeSettings::defaults() { return ProbeSettings{}; }

std::optional<ContainerStateSample> sample_container_state(kl::docker::Runtime& docker, const std::string& container) {
    try {
        const auto document = docker.inspect_container(container);
        if (!document) return std::nullopt;
        const auto summary = document->summary();
        // The values are positional and must follow the field order of ContainerStateSample; two
        // swapped bools would still compile.
        return ContainerStateSample{summary.exit_code, summary.restart_count, summary.running, summary.oom_killed,
                                    document->state().status == "restarting"};
    } catch (const kl::Error&) {
        return std::nullopt;  // a probe never fails: no sample
    }
}

std::optional<kl::docker::ExecOutput> probe_exec(kl::docker::Runtime& docker, const std::string& container,
                                                 const std::vector<std::string>& argv) {
    kl::docker::ExecOutput run;
    try {
        run = docker.exec_in_container(container, argv, kProbeExecLimit);
    } catch (const kl::Error&) {
        // Docker could not be asked (a refusal is the run's own end).
        return std::nullopt;
    }
    run.out = trimmed_output(run.out);
    run.err = trimmed_output(run.err);
    return run;
}

std::optional<std::uint32_t> http_probe(const std::string& scheme, std::uint16_t port, const std::string& path,
                                        const std::string& host) {
    kl::ProcessSpec spec;
    spec.argv = {"curl",
                 "-s",
                 "-o",
                 "/dev/null",
                 "-w",
                 "%{http_code}",
                 "--max-time",
                 "5",
                 "-k",
                 "-H",
                 fmt::format("Host: {}", host),
                 "--resolve",
                 fmt::format("{}:{}:127.0.0.1", host, port),
                 fmt::format("{}://127.0.0.1:{}{}", scheme, port, path)};
    kl::ProcessResult r;
    try {
        // Without curl's fail option an HTTP error status still exits with zero, so a 404 or 502
        // comes back as a number and the caller judges it. A failed connection or a timeout exits
        // non-zero and gives none.
        r = kl::run_process(spec);
    } catch (const kl::Error&) {
        return std::nullopt;
    }
    if (!r.success()) return std::nullopt;
    const auto code = kl::unsigned_decimal(trimmed_output(r.out));
    if (!code || *code > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*code);
}

std::optional<std::string> countable_database_name(std::string_view db) {
    // A NUL ends an argument, bytes that are not UTF-8 would reach the
    // container altered, and a query longer than the kernel takes as one
    // argument would fail to start the client.
    if (db.find('\0') != std::string_view::npos || !kl::is_valid_utf8(db)) return std::nullopt;
    std::string name;
    name.reserve(std::min(db.size(), kMaxDatabaseNameBytes + 1));
    for (const char c : db) {
        // Quotes are skipped before the length test, so they do not count towards the limit; a
        // name of exactly kMaxDatabaseNameBytes other bytes passes, and one more gives none.
        if (c == '\'') continue;
        if (name.size() == kMaxDatabaseNameBytes) return std::nullopt;
        name.push_back(c);
    }
    return name;
}

std::optional<std::uint64_t> db_table_count(kl::docker::Runtime& docker, const std::string& container,
                                            const std::string& db) {
    const auto name = countable_database_name(db);
    if (!name) return std::nullopt;
    // The name travels as the shell's first argument and is exported as
    // KL_DB, which the container's shell expands once inside the double
    // quotes: what it holds ("$", ";", a backquote) stays text, never shell.
    const std::string_view query = kTableCountQuery;
    // Each client runs only if the one before it failed, so the exit code is that of the last one
    // tried. The password variables are expanded by the container's shell, not here, and -N -B
    // leave the bare number without header or table borders.
    const std::string line = fmt::format(
        "export KL_DB=\"$1\";"
        " MYSQL_PWD=\"$MARIADB_ROOT_PASSWORD\" mariadb --connect-timeout=5 -uroot -N -B -e \"{0}\" 2>/dev/null"
        " || MYSQL_PWD=\"$MYSQL_ROOT_PASSWORD\" mysql --connect-timeout=5 -uroot -N -B -e \"{0}\" 2>/dev/null"
        " || MYSQL_PWD=\"$MYSQL_ROOT_PASSWORD\" mariadb --connect-timeout=5 -uroot -N -B -e \"{0}\" 2>/dev/null",
        query);
    // The second "sh" fills $0, which makes the name $1.
    auto out = probe_exec(docker, container, {"sh", "-c", line, "sh", *name});
    if (!out || out->exit_code != 0) return std::nullopt;
    return read_table_count(out->out);
}

std::optional<std::uint64_t> read_table_count(std::string_view text) {
    std::string_view first = text.substr(0, text.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    first = kl::trim_unicode_whitespace(first);
    return kl::unsigned_decimal(first);
}

// Only one trailing letter is taken as the unit: "5m" gives 300, "45" gives 45 and blank text
// gives 0. The number is checked before the unit, and units are case-sensitive, so "5M" throws.
std::uint64_t parse_duration_secs(std::string_view text) {
    const std::string_view trimmed = kl::trim_unicode_whitespace(text);
    if (trimmed.empty()) return 0;
    std::string_view number = trimmed;
    char unit = 0;
    const char last = trimmed.back();
    if ((last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z')) {
        unit = last;
        number.remove_suffix(1);
    }
    auto value = kl::unsigned_decimal(number);
    if (!value) throw kl::Error(fmt::format("invalid duration `{}` (expected `30s`, `5m`, `1h`)", text));
    switch (unit) {
        case 0:
        case 's':
            return *value;
        case 'm':
            return saturating_mul(*value, 60);
        case 'h':
            return saturating_mul(*value, 3600);
        default:
            throw kl::Error(fmt::format("unsupported duration unit `{}` in `{}`", unit, text));
    }
}

std::uint64_t readiness_wait_budget_secs(const kl::playbook::v3::Healthcheck* healthcheck, std::uint64_t floor_secs) {
    if (!healthcheck) return std::min(floor_secs, kMaxWait);
    const std::uint64_t retries = healthcheck->retries.value_or(3);
    const std::uint64_t base = saturating_add(5, duration_or_zero(healthcheck->start_period));
    const std::uint64_t probing = saturating_mul(retries, duration_or_zero(healthcheck->interval));
    // The cap is applied last and so wins over the floor too. With start period 30s, interval 10s
    // and no retries given, 5 + 30 + 3 × 10 makes 65; an interval of 5m would make 905 and is cut
    // to 600.
    return std::min(std::max(saturating_add(base, probing), floor_secs), kMaxWait);
}

ProbeSettings readiness_probe_settings(const kl::playbook::v3::Healthcheck* healthcheck) {
    ProbeSettings s = ProbeSettings::defaults();
    s.ready_wait_secs = readiness_wait_budget_secs(healthcheck, ProbeSettings{}.ready_wait_secs);
    if (healthcheck && healthcheck->mode == kl::playbook::v3::HealthMode::external_http && healthcheck->path) {
        const std::string_view path = kl::trim_unicode_whitespace(*healthcheck->path);
        // A bare "/" or a path without a leading slash leaves http_path unset.
        if (path.size() > 1 && path.front() == '/') s.http_path = std::string(path);
    }
    return s;
}

}  // namespace kl::deploy
