// What reading a long reply costs: a container listing, a network listing
// and a server reply of 80,000, 160,000 and 320,000 rows, served by small
// local stand-ins (an engine on a unix socket, a server on 127.0.0.1, a
// docker program that prints prepared output), and the memory `list
// templates` holds for a reply of 16 MiB - 1 bytes, the most a server reply
// may hold. No engine is needed.
//
// Rows come in two shapes: empty objects (a listing of 320,000 of them is
// under 1 MiB) and rows with an id, names and labels.
// - Readers in this process, through the runtime of both back-ends (the
//   Engine API and the docker command line): every container's rows
//   (list_containers), the rows the looks read (the listing of every
//   container: each row's place, id and names, one row read again for the
//   look), every network's name and id; and the
//   server's page of templates read from its text. Each figure is the
//   fastest of the rounds, taken on the measured cores.
// - Runs of the built program pinned to the measured cores: `list` over one
//   instance beside the listing, `list templates` of a page of the rows.
// Budget: 320,000 empty rows read in under 1 s, and rows of either shape in
// at most 2.2x the time when they double (160,000 to 320,000), for the
// container listing, the network listing and the server reply; `list templates` of each reply of
// 16 MiB - 1 bytes that fails to read or lists nothing under 200 MB
// resident. Valid replies that large are shown beside, without a budget:
// what they hold is what they list.
//
// A previous build's kestrolane (KL_PREVIOUS) is run beside this one's, one
// round a size (its listing takes minutes at 320,000 rows).
// Cores: KL_BENCH_CORES for what is measured (default 4,5),
// KL_BENCH_SERVER_CORES for the stand-ins (default 0-3). The load average is
// printed beside each figure; the exit status is 1 when a budget is exceeded.
// KL_BENCH_CLOCK=cpu times the readers in this process by the processor time
// of the thread that reads (the wall clock otherwise), which other work on a
// busy machine inflates less; KL_BENCH_ONLY=<text> measures only the figures
// whose name holds that text (for a profile of one reader).
//
//   build/bin/bench_listings [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/catalog.hpp"
#include "core/error.hpp"
#include "docker/inspection.hpp"
#include "docker/runtime.hpp"

#include "program_path.hpp"
#include "spawn_cost.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Body = std::shared_ptr<const std::string>;

constexpr std::size_t kSizes[] = {80'000, 160'000, 320'000};
constexpr std::size_t kReplyBound = (std::size_t{16} << 20) - 1;

std::string current_load() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

cpu_set_t cores(const char* variable, const char* fallback) {
    const char* text = std::getenv(variable);
    std::string list = text && *text ? text : fallback;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t at = 0;
    while (at < list.size()) {
        std::size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string part = list.substr(at, end - at);
        const auto dash = part.find('-');
        const int first = std::stoi(part.substr(0, dash));
        const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
        for (int c = first; c <= last; ++c) CPU_SET(c, &set);
        at = end + 1;
    }
    return set;
}

std::string core_list(const char* variable, const char* fallback) {
    const char* text = std::getenv(variable);
    return text && *text ? text : fallback;
}

// A stand-in that answers HTTP/1.1 requests, one connection per thread,
// kept alive, with what `answer` gives for the request target.
class Stand {
public:
    using Answer = std::function<std::pair<int, Body>(const std::string& target)>;
    Stand(int listener, Answer answer, cpu_set_t where)
        : listener_(listener), answer_(std::move(answer)), where_(where) {
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~Stand() {
        stop_ = true;
        acceptor_.join();
        ::close(listener_);
        std::lock_guard lock(mu_);
        for (auto& t : connections_) t.join();
    }

    static int unix_listener(const fs::path& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
            throw std::runtime_error("cannot listen on " + path.string());
        return fd;
    }
    static int tcp_listener(unsigned short& port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port = ntohs(addr.sin_port);
        return fd;
    }

private:
    void accept_loop() {
        pthread_setaffinity_np(pthread_self(), sizeof where_, &where_);
        while (!stop_) {
            pollfd pending{listener_, POLLIN, 0};
            if (::poll(&pending, 1, 100) <= 0) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard lock(mu_);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        pthread_setaffinity_np(pthread_self(), sizeof where_, &where_);
        std::string in;
        char buf[65536];
        while (!stop_) {
            const auto head_end = in.find("\r\n\r\n");
            if (head_end == std::string::npos) {
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, 100) <= 0) continue;
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            std::size_t body = 0;
            for (const char* name : {"Content-Length: ", "content-length: "})
                if (auto at = in.find(name); at != std::string::npos && at < head_end)
                    body = std::stoul(in.substr(at + std::strlen(name)));
            while (in.size() < head_end + 4 + body) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            const std::string line = in.substr(0, in.find("\r\n"));
            in.erase(0, std::min(in.size(), head_end + 4 + body));
            const auto first = line.find(' ');
            const std::string target = line.substr(first + 1, line.rfind(' ') - first - 1);
            const auto [status, reply] = answer_(target);
            const std::string head = "HTTP/1.1 " + std::to_string(status) +
                                     " X\r\nContent-Type: application/json\r\nApi-Version: 1.47\r\nContent-Length: " +
                                     std::to_string(reply->size()) + "\r\n\r\n";
            if (!send_all(fd, head) || !send_all(fd, *reply)) break;
        }
        ::close(fd);
    }
    static bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    int listener_;
    Answer answer_;
    cpu_set_t where_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

std::string hex_id(std::size_t i) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064zx", i);
    return buf;
}

std::string json_list(std::size_t rows, const std::function<std::string(std::size_t)>& row,
                      const std::string& head = "[", const std::string& tail = "]") {
    std::string out = head;
    for (std::size_t i = 0; i < rows; ++i) {
        if (i) out += ',';
        out += row(i);
    }
    return out + tail;
}

// What a look reads of a row; 320,000 of them stay within the 64 MiB an
// engine reply may hold.
std::string container_row(std::size_t i) {
    return R"({"Id":")" + hex_id(i) + R"(","Names":["/c)" + std::to_string(i) +
           R"("],"State":"running","Status":"Up 1 hour","Labels":{"kl_managed":"true","kl_uid":"u)" +
           std::to_string(i) + R"("}})";
}
std::string network_row(std::size_t i) {
    return R"({"Name":"n)" + std::to_string(i) + R"(","Id":")" + hex_id(i) + R"(","Driver":"bridge","Scope":"local"})";
}
std::string template_row(std::size_t i) {
    return R"({"id":")" + std::to_string(i) + R"(","name":"n","species":"s)" + std::to_string(i) +
           R"(","version":"1","image":"i"})";
}
const std::string kPageHead = R"({"pagination":{"page":1,"limit":20,"total":1},"templates":[)";

// The current replies of the engine stand-in.
struct EngineReplies {
    std::mutex mu;
    Body containers = std::make_shared<const std::string>("[]");
    Body networks = std::make_shared<const std::string>("[]");
    std::pair<int, Body> answer(const std::string& target) {
        static const Body ok = std::make_shared<const std::string>("OK");
        static const Body version =
            std::make_shared<const std::string>(R"({"Version":"27.0.0","ApiVersion":"1.47","MinAPIVersion":"1.24"})");
        static const Body none = std::make_shared<const std::string>(R"({"message":"no such object"})");
        const std::string path = target.substr(0, target.find('?'));
        std::lock_guard lock(mu);
        if (path.ends_with("/_ping")) return {200, ok};
        if (path.ends_with("/version")) return {200, version};
        if (path.ends_with("/containers/json")) return {200, containers};
        if (path.ends_with("/networks")) return {200, networks};
        return {404, none};
    }
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Whether a figure is measured in this run (KL_BENCH_ONLY).
bool wanted(std::string_view what) {
    const char* only = std::getenv("KL_BENCH_ONLY");
    return !only || !*only || what.find(only) != std::string_view::npos;
}

bool timed_by_thread_cpu() {
    const char* clock = std::getenv("KL_BENCH_CLOCK");
    return clock && std::string_view(clock) == "cpu";
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The fastest of `rounds` runs of `work`, in seconds of the wall clock or of
// this thread's processor time (KL_BENCH_CLOCK).
double fastest(int rounds, const std::function<void()>& work) {
    static const bool by_cpu = timed_by_thread_cpu();
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        const double cpu_start = by_cpu ? thread_cpu_seconds() : 0;
        try {
            work();
        } catch (const kl::Error& e) {
            // A reader that fails has no figure: say why.
            std::string chain;
            for (const auto& m : e.chain()) chain += (chain.empty() ? "" : " | ") + m;
            std::fprintf(stderr, "failed: %s\n", chain.c_str());
            return -1;
        }
        best = std::min(best, by_cpu ? thread_cpu_seconds() - cpu_start : seconds_since(start));
    }
    return best;
}

struct Growth {
    std::string what;
    std::vector<double> seconds;  // one per size
    std::vector<std::string> loads;
    bool budgeted = true;
};

// Rows of nothing (320,000 of them under 1 MiB) are read in under 1 s;
// rows of either shape in at most 2.2 times the time when they double.
bool report(const Growth& g, bool under_a_second) {
    std::printf("%-58s", g.what.c_str());
    for (std::size_t i = 0; i < g.seconds.size(); ++i)
        std::printf(" %8.3f s (load %s)", g.seconds[i], g.loads[i].c_str());
    const double ratio = g.seconds[2] / std::max(g.seconds[1], 1e-9);
    const bool ok = !g.budgeted || ((!under_a_second || g.seconds[2] < 1.0) && ratio <= 2.2);
    std::printf("  x%.2f %s\n", ratio, g.budgeted ? (ok ? "ok" : "OVER") : "");
    return ok;
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A reply of exactly `size` bytes: `head`, `unit` as often as it fits, `tail`,
// then white space.
std::string filled(std::size_t size, const std::string& head, const std::string& unit, const std::string& tail) {
    std::string text = head;
    text.reserve(size);
    while (text.size() + unit.size() + tail.size() <= size) text += unit;
    if (text.back() == ',') text.pop_back();
    text += tail;
    text.append(size - text.size(), ' ');
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const cpu_set_t measured = cores("KL_BENCH_CORES", "4,5");
    const cpu_set_t serving = cores("KL_BENCH_SERVER_CORES", "0-3");
    const std::string taskset_cores = core_list("KL_BENCH_CORES", "4,5");
    const char* previous_env = std::getenv("KL_PREVIOUS");
    std::vector<std::pair<std::string, std::string>> programs = {{"this build", kl::bench::program()}};
    if (previous_env && *previous_env) programs.emplace_back("previous", previous_env);

    char dir_template[] = "/tmp/kl-bench-listings.XXXXXX";
    if (!::mkdtemp(dir_template)) return 2;
    const fs::path dir = dir_template;
    const fs::path home = dir / "home";
    fs::create_directories(home / "manifests" / "web1");
    write_file(home / "manifests" / "web1" / "manifest.yaml",
               "schema_version: '1.0'\ninstance:\n  id: web1\n  name: redis\n  created_at: 2024-04-30T09:00:00+00:00\n"
               "  updated_at: 2024-04-30T09:00:00+00:00\ntemplate:\n  id: tpl_redis\n  version: '1.0'\ninputs: {}\n"
               "connection:\n  host: c1\n  port: 6379\n  network: appnet\ncontainer:\n  id: abc\n  name: c1\n"
               "  image: redis:7\n  ports: []\n  labels: {}\n  restart_policy: unless-stopped\nnetworks:\n"
               "  created: []\n  joined: []\nvolumes: []\nstate:\n  status: running\n  health: 'null'\n"
               "  last_check: 2024-04-30T09:00:00+00:00\nadopted: false\ncontainer_created_at: null\n");

    EngineReplies engine;
    const fs::path socket = dir / "engine.sock";
    Stand engine_stand(Stand::unix_listener(socket), [&](const std::string& t) { return engine.answer(t); }, serving);
    std::mutex page_mu;
    Body page = std::make_shared<const std::string>("{}");
    unsigned short port = 0;
    Stand server_stand(Stand::tcp_listener(port),
                       [&](const std::string&) {
                           std::lock_guard lock(page_mu);
                           return std::pair<int, Body>{200, page};
                       },
                       serving);
    write_file(home / "config.yaml", "api_url: http://127.0.0.1:" + std::to_string(port) + "/\napi_key: key-1\n");

    // The docker program of the command-line back-end: prepared output.
    const fs::path docker = dir / "docker";
    write_file(docker, "#!/bin/sh\ncase \"$*\" in\n"
                       "  version*) echo 27.0.0 ;;\n"
                       "  \"ps \"*\"{{json .}}\"*) cat '" + (dir / "ps.jsonl").string() + "' ;;\n"
                       "  \"network ls -q\"*) cat '" + (dir / "network.ids").string() + "' ;;\n"
                       "  \"network ls\"*) cat '" + (dir / "network.names").string() + "' ;;\n"
                       "  *) exit 1 ;;\nesac\n");
    fs::permissions(docker, fs::perms::owner_all);

    ::setenv("KESTROLANE_HOME", home.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    const std::string docker_host = "unix://" + socket.string();
    auto engine_runtime = [&] {
        ::setenv("DOCKER_HOST", docker_host.c_str(), 1);
        ::unsetenv("KESTROLANE_DOCKER_BIN");
        return kl::docker::open_runtime();
    };
    auto command_line_runtime = [&] {
        ::setenv("KESTROLANE_DOCKER_BIN", docker.c_str(), 1);
        return kl::docker::open_runtime();
    };

    std::printf("bench_listings: %d rounds, measured on cores %s, stand-ins on %s; rows:", rounds,
                taskset_cores.c_str(), core_list("KL_BENCH_SERVER_CORES", "0-3").c_str());
    for (std::size_t n : kSizes) std::printf(" %zu", n);
    std::printf(" (time of each, load beside it, then 320,000 / 160,000)\n\n");
    ::sched_setaffinity(0, sizeof measured, &measured);

    bool ok = true;
    for (const bool named : {false, true}) {
        const char* shape = named ? "rows with ids, names, labels" : "empty rows";
        std::map<std::string, Growth> table;
        auto note = [&](const std::string& what, double s, bool budgeted = true) {
            Growth& g = table[what];
            g.what = what;
            g.budgeted = budgeted;
            g.seconds.push_back(s);
            g.loads.push_back(current_load());
        };
        std::vector<std::string> order;
        for (std::size_t n : kSizes) {
            {
                std::lock_guard lock(engine.mu);
                engine.containers = std::make_shared<const std::string>(
                    json_list(n, [&](std::size_t i) { return named ? container_row(i) : std::string("{}"); }));
                engine.networks = std::make_shared<const std::string>(
                    json_list(n, [&](std::size_t i) { return named ? network_row(i) : std::string("{}"); }));
            }
            {
                std::string ps, names, ids;
                for (std::size_t i = 0; i < n; ++i) {
                    ps += named ? R"({"ID":")" + hex_id(i) + R"(","Names":"c)" + std::to_string(i) +
                                      R"(","State":"running","Labels":"kl_managed=true,kl_uid=u)" + std::to_string(i) + "\"}\n"
                                : "{}\n";
                    names += named ? "n" + std::to_string(i) + "\n" : "\n";
                    ids += named ? hex_id(i) + "\n" : "\n";
                }
                write_file(dir / "ps.jsonl", ps);
                write_file(dir / "network.names", names);
                write_file(dir / "network.ids", ids);
            }
            const std::string templates =
                json_list(n, [&](std::size_t i) { return named ? template_row(i) : std::string("{}"); }, kPageHead, "]}");

            auto measure = [&](const std::string& what, const std::function<void()>& work) {
                if (wanted(what)) note(what, fastest(rounds, work));
            };
            auto api = engine_runtime();
            measure("containers, Engine API: list_containers", [&] { api->list_containers(std::nullopt); });
            measure("containers, Engine API: the looks' listing", [&] {
                auto fresh = engine_runtime();
                fresh->expect_every_container_listed();
                fresh->look_at_containers({"c1"});
            });
            measure("networks, Engine API: network_names", [&] { api->network_names(); });
            measure("networks, Engine API: network_ids", [&] { api->network_ids(); });
            auto cli = command_line_runtime();
            measure("containers, command line: list_containers", [&] { cli->list_containers(std::nullopt); });
            measure("networks, command line: network_names", [&] { cli->network_names(); });
            measure("networks, command line: network_ids", [&] { cli->network_ids(); });
            measure("server reply: templates page read from its text", [&] {
                try {
                    kl::api::read_templates_page(templates);
                } catch (const std::exception&) {
                    // Empty rows lack the fields of a template: read up to
                    // the first, as the command reads them.
                }
            });
            // The programs run the Engine API back-end.
            ::unsetenv("KESTROLANE_DOCKER_BIN");
            for (const auto& [label, program] : programs) {
                // The previous build reads a listing in time that grows with
                // the square of its rows: one round of it.
                const int runs = label == "previous" ? 1 : rounds;
                const std::string list_what = "containers: `list` (" + label + ")";
                if (wanted(list_what)) {
                    const std::vector<std::string> list = {"taskset", "-c", taskset_cores, program, "list"};
                    const std::map<std::string, std::string> env = {{"DOCKER_HOST", docker_host}};
                    double best = 1e9;
                    for (int r = 0; r < runs; ++r) best = std::min(best, kl::bench::run_once(list, env).wall_ms / 1e3);
                    note(list_what, best);
                }
                const std::string templates_what = "server reply: `list templates` (" + label + ")";
                if (templates.size() <= kReplyBound && wanted(templates_what)) {
                    {
                        std::lock_guard lock(page_mu);
                        page = std::make_shared<const std::string>(templates);
                    }
                    double best = 1e9;
                    for (int r = 0; r < runs; ++r)
                        best = std::min(best, kl::bench::run_once({"taskset", "-c", taskset_cores, program, "list",
                                                                   "templates"}).wall_ms / 1e3);
                    note(templates_what, best, false);
                }
            }
        }
        std::printf("%s\n", shape);
        for (auto& [what, g] : table) {
            if (g.seconds.empty()) continue;
            if (g.seconds.size() != std::size(kSizes)) {
                std::printf("%-58s (past the 16 MiB a reply may hold at 320,000 rows)\n", what.c_str());
                continue;
            }
            ok = report(g, !named) && ok;
        }
        std::printf("\n");
    }

    // `list templates` of replies of 16 MiB - 1 bytes: peak resident set.
    struct Reply {
        const char* what;
        std::string text;
        bool budgeted;
    };
    const std::vector<Reply> replies = {
        {"templates of empty objects (fails at the first)", filled(kReplyBound, R"({"pagination":{},"templates":[)", "{},", "]}"), true},
        {"a member not read, of empty lists", filled(kReplyBound, R"({"pagination":{},"templates":[],"more":[)", "[],", "]}"), true},
        {"a member not read, of zeros", filled(kReplyBound, R"({"pagination":{},"templates":[],"more":[)", "0,", "]}"), true},
        {"valid, templates of empty texts", filled(kReplyBound, R"({"pagination":{},"templates":[)",
                                                   R"({"id":"","name":"","species":"","version":"","image":""},)", "]}"), false},
        {"valid, templates of about 250 bytes",
         filled(kReplyBound, R"({"pagination":{},"templates":[)",
                R"({"id":"tpl_0123456789","name":"Some database","species":"somedatabase","version":"1.2.3",)"
                R"("latest_version":"1.2.4","image":"registry.example.org/team/somedatabase:1.2.4",)"
                R"("family":{"id":"f1","name":"database"},"kingdom":{"id":"k1","name":"assets"},"sector":"data",)"
                R"("description":"A relational database"},)", "]}"), false},
    };
    const std::string resident_what = "`list templates` of a reply of " + std::to_string(kReplyBound) + " bytes: peak resident set";
    if (wanted(resident_what)) std::printf("%s\n", resident_what.c_str());
    for (const Reply& r : replies) {
        if (!wanted(resident_what)) break;
        {
            std::lock_guard lock(page_mu);
            page = std::make_shared<const std::string>(r.text);
        }
        for (const auto& [label, program] : programs)
            for (const char* format : {"human", "json"}) {
                const long kib = kl::bench::peak_resident_kib({"taskset", "-c", taskset_cores, program, "-o", format,
                                                               "list", "templates"});
                const bool within = !r.budgeted || (kib > 0 && kib * 1024L < 200'000'000L);
                ok = within && ok;
                std::printf("  %-48s %-10s %-5s %8.1f MB (load %s) %s\n", r.what, label.c_str(), format,
                            kib * 1024.0 / 1e6, current_load().c_str(), r.budgeted ? (within ? "ok" : "OVER") : "");
            }
    }

    std::error_code ec;
    fs::remove_all(dir, ec);
    return ok ? 0 : 1;
}
