/*
 * Answers docker command lines by sending requests to the engine's socket from inside the test
 * process, and words exit status, output and errors as the docker program does.
 * answered_in_process strips a host option and a group word, opens a Session and calls dispatched,
 * which picks a handler; the handler reads its options, sends requests through the Session and
 * builds a ProcessResult. A form not answered here throws NotHere, which becomes an empty
 * optional. That is harmless only while the engine is unchanged, so options are read before the
 * first request and Session notes the first successful non-GET one. After that, a silent engine
 * throws Lost, which becomes a failed result.
 */
#include "support/engine_setup.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "support/engine_client.hpp"
#include "support/inspect_format.hpp"

namespace kl::test::engine {

namespace {

using Json = nlohmann::ordered_json;
using Args = std::vector<std::string>;
using std::chrono::steady_clock;

// What the docker program would be started with: a test that puts a
// docker of its own on PATH (a stand-in, a wrapper) gets that program.
const std::string path_at_start = [] {
    // getenv gives null when PATH is unset, and a std::string may not be built from null, so an
    // unset PATH counts as an empty one. answered_in_process makes the same substitution before it
    // compares the two.
    const char* p = std::getenv("PATH");
    return std::string(p ? p : "");
}();

// Left to the docker program (not a form answered here).
struct NotHere {};
// The engine stopped answering after this process had changed something.
struct Lost {
    // Chooses the final exit code in answered_in_process: -1 with the result's timed_out set when
    // true, a plain 1 when the connection failed in another way.
    bool timed_out;
};

std::string daemon_says(const Answer& a) { return "Error response from daemon: " + a.message() + "\n"; }

// A name, id or image reference in a request's path: the docker program
// sends them with their '/' and ':' as they stand.
std::string in_path(const std::string& s) { return percent_escaped(s, "-._~/:@"); }

// "key=value" (or a bare key, its value empty) into `labels`.
void add_label(Json& labels, const std::string& spec) {
    // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c". With no '=' the
    // substr length is npos and the whole text becomes the key. A key given twice keeps its place
    // and takes the later value.
    const auto eq = spec.find('=');
    labels[spec.substr(0, eq)] = eq == std::string::npos ? "" : spec.substr(eq + 1);
}

kl::ProcessResult result(int code, std::string out = "", std::string err = "") {
    kl::ProcessResult r;
    r.exit_code = code;
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
}

// Splits "--flag=value" into flag and value, so that options are read alike
// in either spelling.
Args spelled_apart(const Args& args) {
    // "--label=a=b" becomes "--label" and "a=b", since the cut is at the first '='. Short options
    // such as "-l" pass through unsplit.
    Args out;
    bool operands = false;
    for (const auto& a : args) {
        if (!operands && a.rfind("--", 0) == 0 && a.size() > 2 && a.find('=') != std::string::npos) {
            out.push_back(a.substr(0, a.find('=')));
            out.push_back(a.substr(a.find('=') + 1));
        } else {
            out.push_back(a);
        }
        // The flag is set after "--" itself has been copied, so callers still see the marker and
        // whatever follows it is copied unsplit.
        if (a == "--") operands = true;
    }
    return out;
}

// One docker command's conversation with the engine. The 60 seconds run from construction and are
// shared by every request of the command, so a slow first request leaves less for the next.
// Handlers may throw NotHere only while changed_ is false; afterwards the docker program would
// repeat work already done.
class Session {
public:
    explicit Session(std::string socket) : socket_(std::move(socket)), deadline_(steady_clock::now() + std::chrono::seconds(60)) {}

    // One request. Before anything changed, an engine out of reach (or
    // answering with no status) leaves the whole form to the docker program.
    Answer ask(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - steady_clock::now());
        // With the budget spent no request is sent, and the command counts as timed out even if
        // nothing has changed yet.
        if (left.count() <= 0) throw Lost{true};
        Answer a = call(socket_, method, path, body ? std::optional<std::string>(body->dump()) : std::nullopt, left);
        if (!a.reached || a.status == 0) {
            // Before a change the command can still be handed over whole. After one, a second run
            // could trip over its own leftovers, for example a container name already taken, so
            // the command is reported as lost.
            if (!changed_) throw NotHere{};
            throw Lost{a.timed_out};
        }
        // Reached when a status did arrive but the answer was cut off by the time limit. Its body
        // may be incomplete, so it is not passed on.
        if (a.timed_out) throw Lost{true};
        // A refused request leaves the flag alone, which is what lets a handler look at a refusal
        // and still throw NotHere. Setting it is one-way for the life of the Session.
        if (method != "GET" && a.ok()) changed_ = true;
        return a;
    }
    bool changed() const { return changed_; }
    // A request that cannot have changed anything when refused: the docker
    // program is asked instead unless the engine said `expected`.
    Answer ask_or_leave(const std::string& method, const std::string& path, const std::optional<Json>& body,
                        std::initializer_list<long> expected) {
        // Tagging passes {404}, so an unknown source image is reported here and other refusals are
        // handed over. The listings pass an empty list, so any refusal is handed over. Once
        // something has changed, the refused answer is returned to the caller instead.
        Answer a = ask(method, path, body);
        if (!a.ok() && std::find(expected.begin(), expected.end(), a.status) == expected.end() && !changed_) throw NotHere{};
        return a;
    }

private:
    std::string socket_;
    steady_clock::time_point deadline_;
    bool changed_ = false;
};

// ---- containers: create and run ----

// The creation body the docker program sends, with every field it sets.
const char* const kCreateBody = R"({"Hostname":"","Domainname":"","User":"","AttachStdin":false,"AttachStdout":true,
"AttachStderr":true,"Tty":false,"OpenStdin":false,"StdinOnce":false,"Env":null,"Cmd":null,"Image":"","Volumes":{},
"WorkingDir":"","Entrypoint":null,"OnBuild":null,"Labels":{},"HostConfig":{"Binds":null,"ContainerIDFile":"",
"LogConfig":{"Type":"","Config":{}},"NetworkMode":"default","PortBindings":{},"RestartPolicy":{"Name":"no",
"MaximumRetryCount":0},"AutoRemove":false,"VolumeDriver":"","VolumesFrom":null,"ConsoleSize":[0,0],"CapAdd":null,
"CapDrop":null,"CgroupnsMode":"","Dns":[],"DnsOptions":[],"DnsSearch":[],"ExtraHosts":null,"GroupAdd":null,
"IpcMode":"","Cgroup":"","Links":null,"OomScoreAdj":0,"PidMode":"","Privileged":false,"PublishAllPorts":false,
"ReadonlyRootfs":false,"SecurityOpt":null,"UTSMode":"","UsernsMode":"","ShmSize":0,"Isolation":"","CpuShares":0,
"Memory":0,"NanoCpus":0,"CgroupParent":"","BlkioWeight":0,"BlkioWeightDevice":[],"BlkioDeviceReadBps":[],
"BlkioDeviceWriteBps":[],"BlkioDeviceReadIOps":[],"BlkioDeviceWriteIOps":[],"CpuPeriod":0,"CpuQuota":0,
"CpuRealtimePeriod":0,"CpuRealtimeRuntime":0,"CpusetCpus":"","CpusetMems":"","Devices":[],"DeviceCgroupRules":null,
"DeviceRequests":null,"MemoryReservation":0,"MemorySwap":0,"MemorySwappiness":-1,"OomKillDisable":false,
"PidsLimit":0,"Ulimits":[],"CpuCount":0,"CpuPercent":0,"IOMaximumIOps":0,"IOMaximumBandwidth":0,"MaskedPaths":null,
"ReadonlyPaths":null},"NetworkingConfig":{"EndpointsConfig":{}}})";

// Placed under "default" in the endpoints when no network option is given; see the end of
// creation_of.
const char* const kDefaultEndpoint = R"({"IPAMConfig":null,"Links":null,"Aliases":null,"MacAddress":"","DriverOpts":null,
"GwPriority":0,"NetworkID":"","EndpointID":"","Gateway":"","IPAddress":"","IPPrefixLen":0,"IPv6Gateway":"",
"GlobalIPv6Address":"","GlobalIPv6PrefixLen":0,"DNSNames":null})";

// What creation_of makes of the arguments. The body goes to the engine as it is, the name travels
// in the query string instead, and detach and remove stay false for a plain create because their
// options are accepted for run alone.
struct Creation {
    std::string name;
    bool detach = false, remove = false;
    Json body;
};

// "[ip:][host-port:]container-port[/protocol]" as a port key and its binding.
void publish(Json& body, const std::string& spec) {
    // A bracketed IPv6 address would be broken up by the split at ':', and a '-' marks a range of
    // ports that would need several keys, so both are left to the docker program.
    if (spec.find('[') != std::string::npos || spec.find('-') != std::string::npos) throw NotHere{};
    std::string port = spec, proto = "tcp";
    // "53/udp" becomes port "53" and protocol "udp"; without a slash the protocol stays "tcp".
    if (const auto slash = port.find('/'); slash != std::string::npos) {
        proto = port.substr(slash + 1);
        port = port.substr(0, slash);
    }
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        const auto colon = port.find(':', at);
        parts.push_back(port.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    // The container port is the last part and must be all digits. Emptiness is tested separately
    // because all_of is true for an empty range.
    if (parts.size() > 3 || parts.back().empty() ||
        !std::all_of(parts.back().begin(), parts.back().end(), [](unsigned char c) { return std::isdigit(c); }))
        throw NotHere{};
    const std::string key = parts.back() + "/" + proto;
    const std::string ip = parts.size() == 3 ? parts[0] : "";
    const std::string host_port = parts.size() >= 2 ? parts[parts.size() - 2] : "";
    body["ExposedPorts"][key] = Json::object();
    // push_back turns the fresh null entry into an array, and publishing the same container port
    // again adds a second binding beside the first.
    body["HostConfig"]["PortBindings"][key].push_back({{"HostIp", ip}, {"HostPort", host_port}});
}

// A Go duration ("1s", "1m30s", "500ms") in nanoseconds, as the engine
// takes a health check's times.
long long nanoseconds(const std::string& text) {
    // Each number is multiplied by its unit and the products are added: "1m30s" gives 60000000000
    // + 30000000000 = 90000000000.
    static const std::map<std::string, long long> units = {
        {"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000LL}, {"m", 60000000000LL}, {"h", 3600000000000LL}};
    long long total = 0;
    std::size_t at = 0;
    if (text.empty() || text == "0") return 0;
    while (at < text.size()) {
        std::size_t digits = at;
        while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
        std::size_t unit_end = digits;
        while (unit_end < text.size() && std::isalpha(static_cast<unsigned char>(text[unit_end]))) ++unit_end;
        const auto unit = units.find(text.substr(digits, unit_end - digits));
        // Covers a unit without a number, a number without a unit and an unknown unit. "30" fails
        // because its unit is empty, and "1.5s" fails because the digits stop at the '.', which
        // also leaves the unit empty.
        if (digits == at || unit == units.end()) throw NotHere{};
        total += std::stoll(text.substr(at, digits - at)) * unit->second;
        at = unit_end;
    }
    return total;
}

// Starts from the full default body and overwrites what the options name, going from left to
// right. The first argument that is not an option is the image, and what follows it is the
// command. An option not listed here, or one lacking its value, throws NotHere; no request has
// been sent at that point.
Creation creation_of(const Args& raw, bool run) {
    const Args args = spelled_apart(raw);
    Creation c;
    c.body = Json::parse(kCreateBody);
    Json& host = c.body["HostConfig"];
    std::optional<std::string> network;
    Json health = Json::object();  // the docker program leaves out what is not given
    std::size_t i = 0;
    // Takes the argument after the current option and moves i onto it, so that the loop's own ++i
    // then steps to the next option. The reference points into args, which lives until the
    // function returns.
    const auto value = [&]() -> const std::string& {
        if (i + 1 >= args.size()) throw NotHere{};
        return args[++i];
    };
    // A lone "-" has size 1 and therefore ends the options, as does any argument that does not
    // begin with '-'.
    for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
        const std::string& o = args[i];
        if (o == "--") {
            // The break skips the loop's ++i, so the marker has to be stepped over here or it
            // would be taken for the image.
            ++i;
            break;
        }
        if (run && (o == "-d" || o == "--detach")) {
            c.detach = true;
        } else if (run && o == "--rm") {
            c.remove = true;
        } else if (o == "--name") {
            c.name = value();
        } else if (o == "--network" || o == "--net") {
            network = value();
        } else if (o == "-v" || o == "--volume") {
            const std::string& spec = value();
            // The docker program resolves such paths against its working directory or the home
            // directory before the engine sees them, which is not done here.
            if (spec[0] == '.' || spec[0] == '~') throw NotHere{};
            if (spec.find(':') != std::string::npos) {
                // A named volume or a host path mounted: a bind of the host's config.
                if (host["Binds"].is_null()) host["Binds"] = Json::array();
                host["Binds"].push_back(spec);
            } else {
                // No colon means no source: "/cache" asks for an anonymous volume at that path,
                // while "data:/cache" above becomes a bind.
                c.body["Volumes"][spec] = Json::object();
            }
        } else if (o == "-e" || o == "--env") {
            const std::string& spec = value();
            // A bare name tells the docker program to copy the variable from its own environment,
            // so that form is left to it.
            if (spec.find('=') == std::string::npos) throw NotHere{};
            if (c.body["Env"].is_null()) c.body["Env"] = Json::array();
            c.body["Env"].push_back(spec);
        } else if (o == "-l" || o == "--label") {
            add_label(c.body["Labels"], value());
        } else if (o == "-p" || o == "--publish") {
            publish(c.body, value());
        } else if (o == "--restart") {
            const std::string& policy = value();
            const auto colon = policy.find(':');
            // "on-failure:3" sets the name to "on-failure" and the count to 3. "always" has no
            // colon, so substr takes the whole text and the count stays at the 0 of the default
            // body.
            host["RestartPolicy"]["Name"] = policy.substr(0, colon);
            if (colon != std::string::npos) host["RestartPolicy"]["MaximumRetryCount"] = std::stoi(policy.substr(colon + 1));
        } else if (o == "--stop-timeout") {
            const std::string& seconds = value();
            // Digits only, so a negative timeout goes to the docker program. The test for
            // emptiness is needed because all_of accepts an empty range.
            if (seconds.empty() || !std::all_of(seconds.begin(), seconds.end(), [](unsigned char ch) { return std::isdigit(ch); }))
                throw NotHere{};
            c.body["StopTimeout"] = std::stoi(seconds);
        } else if (o == "--hostname" || o == "-h") {
            c.body["Hostname"] = value();
        } else if (o == "--tmpfs") {
            const std::string& spec = value();
            const auto colon = spec.find(':');
            // "/run:size=64m" maps "/run" to "size=64m"; a path alone maps to an empty option
            // string.
            host["Tmpfs"][spec.substr(0, colon)] = colon == std::string::npos ? "" : spec.substr(colon + 1);
        } else if (o == "--health-cmd") {
            // CMD-SHELL makes the engine run the single string through the container's shell, so
            // the command is passed on without being split into words.
            health["Test"] = Json::array({"CMD-SHELL", value()});
        } else if (o == "--health-interval" || o == "--health-timeout" || o == "--health-start-period") {
            const std::string field = o == "--health-interval" ? "Interval" : o == "--health-timeout" ? "Timeout" : "StartPeriod";
            // A duration of zero, such as "0s", is not sent at all, just as if the option had been
            // left out. The same holds for zero retries below.
            if (const long long ns = nanoseconds(value())) health[field] = ns;
        } else if (o == "--health-retries") {
            const std::string& retries = value();
            if (retries.empty() || !std::all_of(retries.begin(), retries.end(), [](unsigned char ch) { return std::isdigit(ch); }))
                throw NotHere{};
            if (const int n = std::stoi(retries)) health["Retries"] = n;
        } else if (o == "--link") {
            if (host["Links"].is_null()) host["Links"] = Json::array();
            host["Links"].push_back(value());
        } else {
            throw NotHere{};
        }
    }
    // Options alone, with no image after them, are a usage error that the docker program words
    // itself.
    if (i >= args.size()) throw NotHere{};
    c.body["Image"] = args[i++];
    // With nothing after the image, Cmd keeps the null of the default body and the image's own
    // command applies.
    if (i < args.size()) c.body["Cmd"] = Json(Args(args.begin() + static_cast<std::ptrdiff_t>(i), args.end()));
    if (!health.empty()) {
        // Times or retries with no command are the docker program's to refuse.
        if (!health.contains("Test")) throw NotHere{};
        c.body["Healthcheck"] = health;
    }
    // A named network goes into NetworkMode and the endpoints stay empty; without one, NetworkMode
    // keeps "default" and the matching endpoint entry is filled in.
    if (network) {
        c.body["HostConfig"]["NetworkMode"] = *network;
    } else {
        c.body["NetworkingConfig"]["EndpointsConfig"]["default"] = Json::parse(kDefaultEndpoint);
    }
    // Nobody reads the output of a detached container, so both streams are switched off; the
    // default body has them on.
    if (c.detach) c.body["AttachStdout"] = c.body["AttachStderr"] = false;
    // create_or_run removes a --rm container itself after waiting for it, and a detached run
    // returns without waiting, so the combination is handed over before anything is created.
    if (c.detach && c.remove) throw NotHere{};
    return c;
}

// The docker program's exit status for a container that would not start.
int start_refusal_status(const std::string& message) {
    // These are the shell's customary codes: 127 for a command not found, 126 for one found but
    // not runnable. The first test wins, so a message that matches both groups gives 127. Any
    // other refusal gives 125, docker's code for a failure of its own.
    if (message.find("executable file not found") != std::string::npos ||
        message.find("no such file or directory") != std::string::npos)
        return 127;
    if (message.find("permission denied") != std::string::npos || message.find("is a directory") != std::string::npos)
        return 126;
    return 125;
}

// Used when run is refused, whether at creation, at the start or while waiting and reading logs. A
// plain create prints the shorter daemon_says line instead.
std::string run_refusal(const std::string& message) {
    return "docker: Error response from daemon: " + message + "\n\nRun 'docker run --help' for more information\n";
}

// A create ends with the new id on standard output. A run goes on to start the container and,
// unless detached, waits for it, reads its logs, removes it if asked and returns the container's
// own exit status. Once the creation has succeeded the Session counts as changed, so from then on
// nothing here may throw NotHere.
kl::ProcessResult create_or_run(Session& s, const Args& args, bool run) {
    const Creation c = creation_of(args, run);
    const std::string path = "/containers/create" + (c.name.empty() ? "" : query({{"name", c.name}}));
    Answer made = s.ask("POST", path, c.body);
    // An image the engine lacks is pulled first by the docker program.
    if (made.status == 404 && made.message().find("No such image") != std::string::npos) throw NotHere{};
    if (!made.ok()) return run ? result(125, "", run_refusal(made.message())) : result(1, "", daemon_says(made));
    const Json answer = Json::parse(made.body);
    const std::string id = answer.value("Id", "");
    // Collected for standard error, so that standard output holds the bare id or the container's
    // own output and a test can read it directly.
    std::string warnings;
    if (answer.contains("Warnings") && answer["Warnings"].is_array())
        for (const auto& w : answer["Warnings"]) warnings += "WARNING: " + w.get<std::string>() + "\n";
    if (!run) return result(0, id + "\n", warnings);
    // Does nothing without --rm. Its answer is ignored, so a failed removal does not alter the
    // result; "v" takes the container's anonymous volumes along.
    const auto removed = [&] {
        if (c.remove) s.ask("DELETE", "/containers/" + id + query({{"force", "1"}, {"v", "1"}}));
    };
    const Answer started = s.ask("POST", "/containers/" + id + "/start");
    if (!started.ok()) {
        // A container that was created but would not start still exists, so --rm has to remove it
        // on this path too.
        removed();
        return result(start_refusal_status(started.message()), "", warnings + run_refusal(started.message()));
    }
    if (c.detach) return result(0, id + "\n", warnings);
    // The order matters. The logs request does not follow the output, so it is sent once the
    // container has ended and its output is complete; the removal comes last because it takes the
    // logs with it.
    const Answer waited = s.ask("POST", "/containers/" + id + "/wait");
    const Answer logs = s.ask("GET", "/containers/" + id + "/logs" + query({{"stderr", "1"}, {"stdout", "1"}}));
    removed();
    // Checked after the removal, so that a failure to wait or to read the logs does not leave a
    // --rm container behind. If both failed, the message of the wait is shown.
    if (!waited.ok() || !logs.ok()) return result(125, "", run_refusal(waited.ok() ? logs.message() : waited.message()));
    auto [out, err] = demultiplexed(logs.body);
    // 125 stands in when the answer carries no StatusCode. Creation warnings come before whatever
    // the container wrote to its error stream.
    return result(Json::parse(waited.body).value("StatusCode", 125), out, warnings + err);
}

// ---- containers: the rest ----

// Options of rm, start, stop and their kind; the names after them.
struct Named {
    // Keyed by the spelling that was given, with an empty value for a plain flag. Spellings are
    // not merged, so callers look up each one, and a repeated option keeps its last value.
    std::map<std::string, std::string> options;
    Args names;
};

// Reads options up to "--" or the first argument that is not one, then takes the rest as names. An
// unknown option, a value that is not there or an empty list of names throws NotHere. Joined short
// flags are not taken apart: "-fv" is accepted only where the caller lists it.
Named named(const Args& raw, const std::map<std::string, bool>& known /* option -> takes a value */) {
    const Args args = spelled_apart(raw);
    Named n;
    std::size_t i = 0;
    for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
        if (args[i] == "--") {
            ++i;
            break;
        }
        const auto k = known.find(args[i]);
        if (k == known.end()) throw NotHere{};
        if (k->second) {
            if (i + 1 >= args.size()) throw NotHere{};
            n.options[args[i]] = args[i + 1];
            ++i;
        } else {
            n.options[args[i]] = "";
        }
    }
    n.names.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    if (n.names.empty()) throw NotHere{};
    return n;
}

// Removes each named object at `where` + its name: the name printed on
// success (or what `printed` makes of the engine's answer), a refusal in
// the engine's words, and the exit status 1 unless the object was not there
// and `passes_missing` (as `docker rm -f` and `docker rmi -f` pass over it).
kl::ProcessResult remove_each(Session& s, const std::string& where, const Args& names, const std::string& q,
                              bool passes_missing, const std::function<std::string(const Answer&)>& printed = nullptr) {
    // A refusal does not end the loop: the names after it are still tried, their output is kept,
    // and one counted refusal is enough to make the exit status 1.
    kl::ProcessResult r = result(0);
    for (const auto& name : names) {
        const Answer a = s.ask("DELETE", where + in_path(name) + q);
        if (a.ok()) {
            r.out += printed ? printed(a) : name + "\n";
        } else {
            r.err += daemon_says(a);
            if (!(passes_missing && a.status == 404)) r.exit_code = 1;
        }
    }
    return r;
}

// "-fv" and "-vf" each switch on both force and volumes. Force also makes remove_each pass over a
// container that is not there: the refusal is still printed, but the exit status stays 0.
kl::ProcessResult remove_containers(Session& s, const Args& args) {
    Named n = named(args, {{"-f", false}, {"--force", false}, {"-v", false}, {"--volumes", false}, {"-fv", false}, {"-vf", false}});
    const bool force = n.options.count("-f") || n.options.count("--force") || n.options.count("-fv") || n.options.count("-vf");
    const bool volumes = n.options.count("-v") || n.options.count("--volumes") || n.options.count("-fv") || n.options.count("-vf");
    std::vector<std::pair<std::string, std::string>> q;
    if (force) q.emplace_back("force", "1");
    if (volumes) q.emplace_back("v", "1");
    return remove_each(s, "/containers/", n.names, query(q), force);
}

// start, stop, kill, restart, pause, unpause: the name of each on success.
kl::ProcessResult container_action(Session& s, const std::string& action, const Args& args) {
    std::map<std::string, bool> known;
    // For the other actions the table stays empty, so any option at all, such as a signal for
    // kill, goes to the docker program.
    if (action == "stop" || action == "restart") known = {{"-t", true}, {"--time", true}, {"--timeout", true}};
    Named n = named(args, known);
    std::string q;
    // Should several spellings be given, the one latest in this list sets the timeout, whatever
    // their order on the command line.
    for (const char* t : {"-t", "--time", "--timeout"})
        if (n.options.count(t)) q = query({{"t", n.options[t]}});
    kl::ProcessResult r = result(0);
    Args failed;
    for (const auto& name : n.names) {
        const Answer a = s.ask("POST", "/containers/" + in_path(name) + "/" + action + q);
        // The engine answers 304 when the container is already in the wanted state, for example
        // started twice; that counts as success and the name is printed.
        if (a.ok() || a.status == 304) {
            r.out += name + "\n";
        } else {
            r.err += daemon_says(a);
            failed.push_back(name);
            r.exit_code = 1;
        }
    }
    // start alone adds a closing line naming those that failed, after the separate refusals: with
    // "a" and "b" failed the list reads "a, b".
    if (action == "start" && !failed.empty()) {
        std::string list;
        for (const auto& f : failed) list += (list.empty() ? "" : ", ") + f;
        r.err += "Error: failed to start containers: " + list + "\n";
    }
    return r;
}

// Takes exactly an old and a new name. Indexing an empty name is allowed, since a std::string
// yields a null character at its end, which is not '-'.
kl::ProcessResult rename_container(Session& s, const Args& args) {
    if (args.size() != 2 || args[0][0] == '-' || args[1][0] == '-') throw NotHere{};
    const Answer a = s.ask("POST", "/containers/" + in_path(args[0]) + "/rename" + query({{"name", args[1]}}));
    if (a.ok()) return result(0);
    return result(1, "", daemon_says(a) + "Error: failed to rename container named " + args[0] + "\n");
}

// Takes three requests: register the command, run it, then ask how it ended. Options ahead of the
// container are left to the docker program; everything after the container belongs to the command,
// dashes included.
kl::ProcessResult exec_in(Session& s, const Args& args) {
    if (args.size() < 2 || args[0][0] == '-') throw NotHere{};
    const Json body = {{"User", ""},          {"Privileged", false},  {"Tty", false},   {"AttachStdin", false},
                       {"AttachStderr", true}, {"AttachStdout", true}, {"Detach", false}, {"DetachKeys", ""},
                       {"Env", nullptr},       {"WorkingDir", ""},     {"Cmd", Args(args.begin() + 1, args.end())}};
    const Answer made = s.ask("POST", "/containers/" + in_path(args[0]) + "/exec", body);
    if (!made.ok()) return result(1, "", daemon_says(made));
    const std::string id = Json::parse(made.body).value("Id", "");
    // Not detached, so the answer's body carries the command's output, with both streams
    // interleaved until demultiplexed separates them.
    const Answer ran = s.ask("POST", "/exec/" + id + "/start", Json{{"Detach", false}, {"Tty", false}});
    if (!ran.ok()) return result(1, "", daemon_says(ran));
    // The output stream does not hold the exit status; it has to be read from the exec object once
    // the command has run.
    const Answer ended = s.ask("GET", "/exec/" + id + "/json");
    if (!ended.ok()) return result(1, "", daemon_says(ended));
    auto [out, err] = demultiplexed(ran.body);
    const Json state = Json::parse(ended.body);
    // An ExitCode that is not an integer, such as null, is reported as 1 so that it cannot pass
    // for success.
    return result(state["ExitCode"].is_number_integer() ? state["ExitCode"].get<int>() : 1, out, err);
}

// ---- images ----

// "name[:tag]" as the engine's repo and tag ("latest" when none).
std::pair<std::string, std::string> repo_and_tag(const std::string& ref) {
    // A digest, a capital letter or white space leaves the reference to the docker program, which
    // has its own rules for accepting or refusing it.
    if (ref.find('@') != std::string::npos ||
        std::any_of(ref.begin(), ref.end(), [](unsigned char c) { return std::isupper(c) || std::isspace(c); }))
        throw NotHere{};
    const auto colon = ref.rfind(':');
    const auto slash = ref.rfind('/');
    // A colon starts a tag only when it comes after the last slash. "localhost:5000/app" has its
    // colon before the slash, so that is a port and the tag is "latest"; "localhost:5000/app:1"
    // gives repo "localhost:5000/app" and tag "1".
    if (colon != std::string::npos && (slash == std::string::npos || colon > slash))
        return {ref.substr(0, colon), ref.substr(colon + 1)};
    return {ref, "latest"};
}

// Prints nothing on success. The source reference goes into the path whole; only the new name is
// taken apart, since the engine wants its repo and tag as separate parameters.
kl::ProcessResult tag_image(Session& s, const Args& args) {
    if (args.size() != 2 || args[0][0] == '-' || args[1][0] == '-') throw NotHere{};
    const auto [repo, tag] = repo_and_tag(args[1]);
    const Answer a = s.ask_or_leave("POST", "/images/" + in_path(args[0]) + "/tag" + query({{"repo", repo}, {"tag", tag}}),
                                    std::nullopt, {404});
    return a.ok() ? result(0) : result(1, "", daemon_says(a));
}

kl::ProcessResult commit_container(Session& s, const Args& raw) {
    const Args args = spelled_apart(raw);
    Args changes, operands;
    // Options may stand before, between or after the operands here, unlike in named, where the
    // first operand ends them.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--change" || args[i] == "-c") {
            if (i + 1 >= args.size()) throw NotHere{};
            changes.push_back(args[++i]);
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            throw NotHere{};
        } else {
            operands.push_back(args[i]);
        }
    }
    if (operands.empty() || operands.size() > 2) throw NotHere{};
    std::string repo, tag;
    // With the container alone, repo and tag stay empty and the new image gets no name.
    if (operands.size() == 2) std::tie(repo, tag) = repo_and_tag(operands[1]);
    // A list of pairs and not a map, because "changes" appears once for each --change, in the
    // order given.
    std::vector<std::pair<std::string, std::string>> q = {{"author", ""}};
    for (const auto& c : changes) q.emplace_back("changes", c);
    q.insert(q.end(), {{"comment", ""}, {"container", operands[0]}, {"repo", repo}, {"tag", tag}});
    const Answer a = s.ask("POST", "/commit" + query(q));
    if (!a.ok()) return result(1, "", daemon_says(a));
    return result(0, Json::parse(a.body).value("Id", "") + "\n");
}

kl::ProcessResult remove_images(Session& s, const Args& args) {
    Named n = named(args, {{"-f", false}, {"--force", false}});
    const bool force = n.options.count("-f") || n.options.count("--force");
    // One removal can untag and delete several things, so the lines come from the engine's answer
    // and not from the name. Under force an image that is not there does not make the command
    // fail.
    return remove_each(s, "/images/", n.names, force ? query({{"force", "1"}}) : "", force, [](const Answer& a) {
        std::string out;
        for (const auto& item : Json::parse(a.body)) {
            if (item.contains("Untagged")) out += "Untagged: " + item["Untagged"].get<std::string>() + "\n";
            if (item.contains("Deleted")) out += "Deleted: " + item["Deleted"].get<std::string>() + "\n";
        }
        return out;
    });
}

// ---- networks and volumes ----

kl::ProcessResult create_network(Session& s, const Args& args) {
    Named n = named(args, {{"--internal", false}, {"--label", true}});
    // A single name is required; several are left to the docker program.
    if (n.names.size() != 1) throw NotHere{};
    Json labels = Json::object();
    if (n.options.count("--label")) {
        // One label at most here: the docker program keeps every one given.
        add_label(labels, n.options["--label"]);
    }
    if (std::count(args.begin(), args.end(), "--label") > 1) throw NotHere{};
    // Apart from the name, the labels and --internal the body is fixed. A --driver or --subnet
    // never gets this far, because named above refuses options it is not told of.
    const Json body = {{"Driver", "bridge"}, {"Scope", ""}, {"IPAM", {{"Driver", "default"}, {"Options", Json::object()}, {"Config", Json::array()}}},
                       {"Internal", n.options.count("--internal") > 0}, {"Attachable", false}, {"Ingress", false},
                       {"ConfigOnly", false}, {"ConfigFrom", nullptr}, {"Options", Json::object()}, {"Labels", labels},
                       {"Name", n.names[0]}, {"CheckDuplicate", true}};
    const Answer a = s.ask("POST", "/networks/create", body);
    if (!a.ok()) return result(1, "", daemon_says(a));
    return result(0, Json::parse(a.body).value("Id", "") + "\n");
}

// Accepts no options. The extra line appears once however many networks were refused, and comes
// after all the refusals.
kl::ProcessResult remove_networks(Session& s, const Args& args) {
    kl::ProcessResult r = remove_each(s, "/networks/", named(args, {}).names, "", false);
    if (r.exit_code) r.err += "exit status 1\n";
    return r;
}

// Accepts any number of labels, before or after the name. A call without a name, which would make
// an anonymous volume, is left to the docker program.
kl::ProcessResult create_volume(Session& s, const Args& raw) {
    const Args args = spelled_apart(raw);
    Json labels = Json::object();
    Args operands;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--label" || args[i] == "-l") {
            if (i + 1 >= args.size()) throw NotHere{};
            add_label(labels, args[++i]);
        } else if (args[i] == "--") {
            operands.insert(operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            throw NotHere{};
        } else {
            operands.push_back(args[i]);
        }
    }
    if (operands.size() != 1) throw NotHere{};
    Json body = {{"Driver", "local"}};
    // Labels is left out of the body altogether when none were given, whereas create_network sends
    // an empty object.
    if (!labels.empty()) body["Labels"] = labels;
    body["Name"] = operands[0];
    const Answer a = s.ask("POST", "/volumes/create", body);
    if (!a.ok()) return result(1, "", daemon_says(a));
    return result(0, Json::parse(a.body).value("Name", "") + "\n");
}

// Force is passed on to the engine, but a volume the engine reports as not found still makes the
// exit status 1, unlike for containers and images.
kl::ProcessResult remove_volumes(Session& s, const Args& args) {
    Named n = named(args, {{"-f", false}, {"--force", false}});
    const bool force = n.options.count("-f") || n.options.count("--force");
    return remove_each(s, "/volumes/", n.names, force ? query({{"force", "1"}}) : "", false);
}

// ---- inspect ----

// Where each kind of object is read, in the order an inspect of no given
// kind tries them (the swarm's kinds aside: the private engine has none).
const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>>& kinds() {
    static const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> all = {
        {"container", [](const std::string& n) { return "/containers/" + in_path(n) + "/json"; }},
        {"image", [](const std::string& n) { return "/images/" + in_path(n) + "/json"; }},
        {"network", [](const std::string& n) { return "/networks/" + in_path(n); }},
        {"plugin", [](const std::string& n) { return "/plugins/" + in_path(n) + "/json"; }},
        {"volume", [](const std::string& n) { return "/volumes/" + in_path(n); }},
    };
    return all;
}

// With an empty kind, each name is looked up as one kind of object after another until the engine
// knows it; otherwise just the given kind is asked. These are all GET requests, so the Session
// stays unchanged and NotHere may be thrown even after several answers.
kl::ProcessResult inspect(Session& s, const std::string& kind, const Args& raw) {
    Named n = named(raw, {{"-f", true}, {"--format", true}});
    std::optional<std::string> format;
    // "--format" is looked at last and so wins if both spellings are given.
    for (const char* f : {"-f", "--format"})
        if (n.options.count(f)) format = n.options[f];
    if (format && n.names.size() != 1) throw NotHere{};
    std::vector<std::string> documents;
    kl::ProcessResult r = result(0);
    for (const auto& name : n.names) {
        std::optional<Answer> found;
        std::optional<Answer> missing;
        for (const auto& [k, where] : kinds()) {
            if (!kind.empty() && k != kind) continue;
            Answer a = s.ask("GET", where(name));
            if (a.ok()) {
                found = std::move(a);
                break;
            }
            // 404 means "not one of these" and lets the search go on. Any other refusal says
            // nothing about whether the object exists, so the docker program is asked.
            if (a.status != 404) throw NotHere{};
            missing = std::move(a);
        }
        if (found) {
            // The text is kept as the engine sent it, without being parsed and written out again.
            // Trailing white space is cut so that the documents can be joined with bare commas.
            std::string body = found->body;
            while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
            documents.push_back(std::move(body));
        } else {
            // missing is set whenever found is not, provided kind is empty or one of those in
            // kinds(), as it is for the callers in dispatched. A new kind there needs an entry in
            // that table, or this would read an empty optional.
            r.err += kind.empty() ? "Error: No such object: " + name + "\n" : daemon_says(*missing);
            r.exit_code = 1;
        }
    }
    if (format) {
        // A template with nothing to apply it to still prints an empty line; the error text and
        // exit status 1 were set in the loop above.
        if (documents.empty()) {
            r.out = "\n";
            return r;
        }
        const auto rendered = render_format(*format, Json::parse(documents[0]));
        // An empty result means the template uses something render_format does not handle, so the
        // docker program renders it.
        if (!rendered) throw NotHere{};
        r.out = *rendered + "\n";
        return r;
    }
    std::string list = "[";
    // Two documents A and B become "[A,B]", which is then indented as a whole. Names that were not
    // found are simply absent from the list.
    for (std::size_t i = 0; i < documents.size(); ++i) list += (i ? "," : "") + documents[i];
    r.out = (documents.empty() ? "[]" : indented(list + "]")) + "\n";
    return r;
}

// ---- listings ----

// --filter key=value options as the engine's filters parameter.
std::string filters_of(const std::multimap<std::string, std::string>& given) {
    if (given.empty()) return "";
    Json filters = Json::object();
    for (const auto& [_, spec] : given) {
        const auto eq = spec.find('=');
        if (eq == std::string::npos) throw NotHere{};
        // "label=a=b" becomes {"label":{"a=b":true}}. Values under the same key gather in one
        // object, so two label filters are both sent.
        filters[spec.substr(0, eq)][spec.substr(eq + 1)] = true;
    }
    return filters.dump();
}

struct Listing {
    bool all = false, quiet = false, no_trunc = false;
    std::string format;
    // Keyed by the option's spelling, so that repeated filters are all kept; filters_of uses the
    // values alone.
    std::multimap<std::string, std::string> filters;
};

// Here "-f" means filter, while for inspect it means format. An option that needs a value but
// comes last matches no branch and ends in NotHere, as does any operand.
Listing listing_of(const Args& raw) {
    const Args args = spelled_apart(raw);
    Listing l;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& o = args[i];
        if (o == "-a" || o == "--all") {
            l.all = true;
        } else if (o == "-q" || o == "--quiet") {
            l.quiet = true;
        } else if (o == "-aq" || o == "-qa") {
            l.all = l.quiet = true;
        } else if (o == "--no-trunc") {
            l.no_trunc = true;
        } else if ((o == "--filter" || o == "-f") && i + 1 < args.size()) {
            l.filters.emplace(o, args[++i]);
        } else if (o == "--format" && i + 1 < args.size()) {
            l.format = args[++i];
        } else {
            throw NotHere{};
        }
    }
    return l;
}

kl::ProcessResult list_containers(Session& s, const Args& args) {
    const Listing l = listing_of(args);
    // The plain listing is a table with ages and column widths, which is left to the docker
    // program. Answered here are the quiet form and the templates for id and names.
    if (!l.quiet && l.format != "{{.ID}}" && l.format != "{{.Names}}") throw NotHere{};
    if (l.quiet && !l.format.empty()) throw NotHere{};
    std::vector<std::pair<std::string, std::string>> q;
    if (l.all) q.emplace_back("all", "1");
    if (const auto f = filters_of(l.filters); !f.empty()) q.emplace_back("filters", f);
    // The empty list of expected statuses hands any refusal over, so the body parsed below comes
    // from a successful answer.
    const Answer a = s.ask_or_leave("GET", "/containers/json" + query(q), std::nullopt, {});
    kl::ProcessResult r = result(0);
    for (const auto& c : Json::parse(a.body)) {
        if (l.format == "{{.Names}}") {
            Args names;
            for (const auto& name : c["Names"]) {
                std::string plain = name.get<std::string>();
                // The engine puts a '/' before each name, which the docker program does not show.
                if (!plain.empty() && plain[0] == '/') plain.erase(0, 1);
                names.push_back(plain);
            }
            // A '/' still left in a name marks an alias made by a link, such as "web/db".
            // Untruncated output shows the container's own name alone; otherwise all of them are
            // joined with commas.
            if (l.no_trunc) {
                const auto own = std::find_if(names.begin(), names.end(), [](const std::string& nm) { return nm.find('/') == std::string::npos; });
                if (own != names.end()) names = {*own};
            }
            std::string joined;
            for (const auto& nm : names) joined += (joined.empty() ? "" : ",") + nm;
            r.out += joined + "\n";
        } else {
            const std::string id = c["Id"].get<std::string>();
            // The short form of an id is its first 12 characters.
            r.out += (l.no_trunc ? id : id.substr(0, 12)) + "\n";
        }
    }
    return r;
}

// Go's natural order of names, in which the docker program lists volumes
// and networks: runs of digits compare as numbers.
bool natural_less(const std::string& a, const std::string& b) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = digit(a[i]), db = digit(b[j]);
        // At the first place where just one side has a digit, the digit sorts first.
        if (da != db) return da;
        if (!da) {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i, ++j;
            continue;
        }
        while (i < a.size() && a[i] == '0') ++i;
        while (j < b.size() && b[j] == '0') ++j;
        // Leading zeros are behind i and j now, so what follows is the number itself. It is
        // compared as text and not converted, so a run of any length is handled without overflow.
        const std::size_t nz_a = i, nz_b = j;
        while (i < a.size() && digit(a[i])) ++i;
        while (j < b.size() && digit(b[j])) ++j;
        // Without leading zeros the longer run is the larger number: "vol9" comes before "vol10",
        // as 1 digit is fewer than 2. Runs of equal length can then be compared as text.
        if (i - nz_a != j - nz_b) return i - nz_a < j - nz_b;
        if (const auto na = a.substr(nz_a, i - nz_a), nb = b.substr(nz_b, j - nz_b); na != nb) return na < nb;
        // The numbers are equal, so the one with fewer leading zeros goes first: "a1" before
        // "a01". Had they differed in an earlier run this function would have returned there, so
        // comparing positions compares the zeros of this run.
        if (nz_a != nz_b) return nz_a < nz_b;
    }
    // One name ran out with everything equal so far, so the shorter goes first; identical names
    // give false, as a sort's ordering requires.
    return a.size() < b.size();
}

// volume ls and network ls: sorted by name as the docker program sorts them.
kl::ProcessResult list_named(Session& s, const std::string& kind, const Args& args) {
    const Listing l = listing_of(args);
    if (l.all) throw NotHere{};
    const bool volumes = kind == "volume";
    const std::string shown = volumes ? "{{.Name}}" : "{{.ID}}";
    // Accepts the quiet flag alone, or the one template that prints the same column, with or
    // without the quiet flag. Everything else, the table included, is left to the docker program.
    if (!(l.quiet && l.format.empty()) && l.format != shown) throw NotHere{};
    if (l.no_trunc && volumes) throw NotHere{};
    std::string q;
    if (const auto f = filters_of(l.filters); !f.empty()) q = query({{"filters", f}});
    const Answer a = s.ask_or_leave("GET", (volumes ? "/volumes" : "/networks") + q, std::nullopt, {});
    Json items = Json::parse(a.body);
    // Volumes come wrapped in an object whose "Volumes" may be null when there are none, which is
    // read as an empty list. Networks come as a bare array.
    if (volumes) items = items["Volumes"].is_array() ? items["Volumes"] : Json::array();
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& item : items) {
        const std::string name = item["Name"].get<std::string>();
        const std::string id = volumes ? name : item["Id"].get<std::string>();
        // Each row pairs the name to sort by with the value to print. For volumes both are the
        // name, which is not shortened; network ids are cut to 12 characters unless --no-trunc was
        // given.
        rows.emplace_back(name, volumes || l.no_trunc ? id : id.substr(0, 12));
    }
    // Networks may share a name, and the stable sort then keeps them in the engine's order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return natural_less(x.first, y.first); });
    kl::ProcessResult r = result(0);
    for (const auto& [_, shown_value] : rows) r.out += shown_value + "\n";
    return r;
}

// Chooses the handler from the group word, empty for the short forms, and the verb. A pair with no
// handler falls through to the NotHere at the end, before any request has been made.
kl::ProcessResult dispatched(Session& s, const std::string& group, const std::string& verb, const Args& rest) {
    if (group.empty() || group == "container") {
        // "remove" and "ls" count only behind the word "container"; on their own they are left to
        // the docker program.
        if (verb == "rm" || (group == "container" && verb == "remove")) return remove_containers(s, rest);
        if (verb == "create") return create_or_run(s, rest, false);
        if (verb == "run") return create_or_run(s, rest, true);
        if (verb == "start" || verb == "stop" || verb == "kill" || verb == "restart" || verb == "pause" || verb == "unpause")
            return container_action(s, verb, rest);
        if (verb == "rename") return rename_container(s, rest);
        if (verb == "exec") return exec_in(s, rest);
        if (verb == "commit") return commit_container(s, rest);
        // The group doubles as the kind: empty for a plain "inspect", which tries every kind, and
        // "container" for the long form, which asks for containers alone.
        if (verb == "inspect") return inspect(s, group, rest);
        if (verb == "ps" || (group == "container" && verb == "ls")) return list_containers(s, rest);
    }
    if ((group.empty() && verb == "tag") || (group == "image" && verb == "tag")) return tag_image(s, rest);
    if ((group.empty() && verb == "rmi") || (group == "image" && (verb == "rm" || verb == "remove"))) return remove_images(s, rest);
    if (group == "image" && verb == "inspect") return inspect(s, "image", rest);
    if (group == "network") {
        if (verb == "create") return create_network(s, rest);
        if (verb == "rm" || verb == "remove") return remove_networks(s, rest);
        if (verb == "inspect") return inspect(s, "network", rest);
        if (verb == "ls" || verb == "list") return list_named(s, "network", rest);
    }
    if (group == "volume") {
        if (verb == "create") return create_volume(s, rest);
        if (verb == "rm" || verb == "remove") return remove_volumes(s, rest);
        if (verb == "inspect") return inspect(s, "volume", rest);
        if (verb == "ls" || verb == "list") return list_named(s, "volume", rest);
    }
    throw NotHere{};
}

}  // namespace

// The entry point. An empty optional means the command was not carried out and the docker program
// has to run it; a result, even a failed one, is final and the command must not be run again.
std::optional<kl::ProcessResult> answered_in_process(const std::vector<std::string>& given) {
    // Looked up once per process and kept. Without a docker program nothing is answered here
    // either, so a machine lacking it behaves the same for every form.
    static const bool docker_installed = kl::program_exists("docker");
    const char* path = std::getenv("PATH");
    if (!docker_installed || path_at_start != (path ? path : "")) return std::nullopt;
    Args args = given;
    std::string host;
    // Only a host given first and as a separate word is taken off. Written "--host=..." it is
    // taken for the verb, which no handler matches, so the docker program gets the command.
    if (args.size() >= 2 && (args[0] == "-H" || args[0] == "--host")) {
        host = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return std::nullopt;
    // An empty host stands for no host option. Where no socket results, the command goes to the
    // docker program.
    const auto socket = socket_for(host);
    if (!socket) return std::nullopt;
    std::string group;
    if (args[0] == "container" || args[0] == "image" || args[0] == "network" || args[0] == "volume") {
        group = args[0];
        args.erase(args.begin());
        if (args.empty()) return std::nullopt;
    }
    const std::string verb = args[0];
    const Args rest(args.begin() + 1, args.end());
    // Made anew for each command, so the time limit and the note of changes start fresh. It stands
    // outside the try block because the last handler below still asks it whether anything changed.
    Session session(*socket);
    try {
        return dispatched(session, group, verb, rest);
    } catch (const NotHere&) {
        return std::nullopt;
    } catch (const Lost& lost) {
        kl::ProcessResult r = result(lost.timed_out ? -1 : 1, "", "error during connect: the engine stopped answering\n");
        // Callers that look at timed_out and not at the exit code see the same outcome as for a
        // program that ran too long.
        r.timed_out = lost.timed_out;
        return r;
    } catch (const nlohmann::json::exception& e) {
        // An answer of a shape this harness does not know: before a change,
        // the docker program reads it; after one, the step has failed.
        if (!session.changed()) return std::nullopt;
        return result(1, "", std::string("unexpected answer from the engine: ") + e.what() + "\n");
    }
}

}  // namespace kl::test::engine
