#pragma once
// The short looks readiness and drift take at the live system: a container
// state sample and a command run inside a container (through the run's
// Docker runtime, each within its time limit), an HTTP status through the
// proxy on the loopback address and a database table count; the probe
// settings with their time limits, the readiness wait budget and the
// duration texts of healthchecks. A probe never fails loudly: Docker that
// cannot be asked, a non-zero exit or unreadable output is none.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::docker {
class Runtime;
struct ExecOutput;
}

namespace kl::playbook::v3 {
struct Healthcheck;
}

namespace kl::deploy {

struct ContainerStateSample {
    std::int64_t exit_code = 0;
    std::int64_t restart_count = 0;
    bool running = false;
    bool oom_killed = false;
    // State.Status is "restarting". Docker counts a container waiting out
    // its restart policy's back-off as running (State.Running stays true
    // while State.Restarting is set): a process that exits at once spends
    // nearly all its time there, and its restart count need not move within
    // the sample window once the back-off has grown past it.
    bool restarting = false;
};

struct ProbeSettings {
    std::optional<std::string> http_path;
    std::uint64_t ingress_wait_secs = 30;
    std::uint64_t cert_wait_secs = 60;
    std::uint64_t ready_wait_secs = 30;
    std::uint64_t health_wait_floor_secs = 60;

    static ProbeSettings defaults();
};

// How long a command run inside a container for a probe may take.
inline constexpr std::chrono::seconds kProbeExecLimit{20};

// One sample of the container's run, from one inspect of it; none when
// there is no such container or Docker cannot be asked.
std::optional<ContainerStateSample> sample_container_state(kl::docker::Runtime& docker, const std::string& container);

// `argv` run inside the running `container` within kProbeExecLimit, both
// outputs decoded (invalid UTF-8 replaced) and trimmed. Docker's refusal of
// the run (a stopped container, say) is a failed run carrying its message;
// none when Docker cannot be asked at all.
std::optional<kl::docker::ExecOutput> probe_exec(kl::docker::Runtime& docker, const std::string& container,
                                                 const std::vector<std::string>& argv);

// The HTTP status `curl` (from PATH) reads from 127.0.0.1:<port>, with `host`
// in the Host header and in the name resolution; certificate checks off, at
// most 5 seconds. None when curl cannot connect or answers no number.
std::optional<std::uint32_t> http_probe(const std::string& scheme, std::uint16_t port, const std::string& path,
                                        const std::string& host);

// The query a table count sends; the container's shell puts the name in
// place of $KL_DB.
inline constexpr std::string_view kTableCountQuery =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='$KL_DB'";

// The longest name a table count can hand on: the query holding it, and the
// KL_DB=<name> entry of the environment, are each one process argument, and
// the kernel takes at most 32 pages of 4 KiB for one, its final NUL
// included. A longer name than a server keeps (64 characters) is still asked
// about: the server answers for it, as for any name it does not hold.
inline constexpr std::size_t kMaxDatabaseNameBytes =
    32 * 4096 - 1 - (kTableCountQuery.size() - std::string_view("$KL_DB").size());

// The database name a table count asks about: `db` without its single
// quotes, so that it cannot close the SQL string it lands in. None for a name
// that cannot be handed on as it is: one holding a NUL or bytes that are not
// UTF-8, or one that without its quotes is longer than kMaxDatabaseNameBytes.
std::optional<std::string> countable_database_name(std::string_view db);

// The number of tables of database `db` in a MySQL-protocol server
// container, counted with the root password of the container's own
// environment. The name asked about is countable_database_name of `db`
// (none when there is none); it travels as an argument of the shell, never
// in the shell text.
std::optional<std::uint64_t> db_table_count(kl::docker::Runtime& docker, const std::string& container,
                                            const std::string& db);

// The count on the first line of the database client's output.
std::optional<std::uint64_t> read_table_count(std::string_view text);

// Seconds of a healthcheck duration ("30s", "5m", "1h", "45"); throws
// kl::Error naming the text when it does not read.
std::uint64_t parse_duration_secs(std::string_view text);

// How long readiness waits for a component with this healthcheck: 5 s, the
// start period and retries × interval, at least `floor_secs`, at most 600 s.
std::uint64_t readiness_wait_budget_secs(const kl::playbook::v3::Healthcheck* healthcheck, std::uint64_t floor_secs);

ProbeSettings readiness_probe_settings(const kl::playbook::v3::Healthcheck* healthcheck);

}  // namespace kl::deploy
