/*
 * Compares a deployed container with its manifest, reports the differences and, with --fix,
 * repairs those that Docker can change in place. `run` handles one target and `run_all` loops over
 * the deployments; both go through `verify_deployment`, which finds the manifest, takes one
 * inspect of the container and turns it into a list of `ComplianceCheck` findings. Human output
 * streams out while the checks run, whereas the machine formats convert the finished findings with
 * `verify_check` and count them in `verify_data`. Repairs come after the checks and work from the
 * steps attached to the findings, so a check must set both the command text and its steps to be
 * repairable. The parsing helpers take plain text or a manifest instead of querying Docker
 * themselves.
 */
#include "cli/commands/verify.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "cli/deploy_records_hint.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/terminal_safe.hpp"
#include "core/text_lines.hpp"
#include "docker/common.hpp"
#include "docker/create_request.hpp"
#include "docker/runtime.hpp"
#include "manifest/deploy_lock.hpp"
#include "manifest/storage.hpp"
#include "output/style.hpp"
#include "records/record.hpp"
#include "core/json_text.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, Verify& r) {
    // Optional for the parser: the command itself says what is missing.
    b.field(r.target, positional("target").with_help("Container name, species, or manifest ID to verify"));
    b.field(r.all, option("all").with_help("Verify all managed deployments"));
    b.field(r.fix, option("fix").with_help("Automatically fix detected issues"));
    b.field(r.verbose, option("verbose").with_short('v').with_help("Show detailed information"));
}
KL_CLI_ARGS(Verify);

namespace verify {

// The record is named "ComplianceCheck" although it is built from `VerifyCheck`. The internal
// `ComplianceCheck` struct, which holds the repair steps, is not what gets serialized:
// `verify_check` reduces its repair to the `fixable` flag. `message` stays absent in the checks
// built by `verify_check` and `run_all`, so the key is omitted for them.
KL_DEFINE_RECORD(VerifyCheck, "ComplianceCheck",
    KL_FIELD("name", name),
    KL_FIELD("category", category).omit_if_absent(),
    KL_FIELD("status", status),
    KL_FIELD("expected", expected),
    KL_FIELD("actual", actual),
    KL_FIELD("fixable", fixable),
    KL_FIELD("message", message).omit_if_absent());
// `passed`, `failed` and `warnings` split `total` between them, while `fixable` overlaps: one
// failed check with a repair counts in both `failed` and `fixable`.
KL_DEFINE_RECORD(VerifySummary, "VerifySummary",
    KL_FIELD("total", total),
    KL_FIELD("passed", passed),
    KL_FIELD("failed", failed),
    KL_FIELD("warnings", warnings),
    KL_FIELD("fixable", fixable));
KL_DEFINE_RECORD(VerifyData, "VerifyData",
    KL_FIELD("target", target),
    KL_FIELD("compliant", compliant),
    KL_FIELD("checks", checks),
    KL_FIELD("summary", summary));

namespace {

using docker::InspectReading;
namespace style = kl::style;

// `verify_data` counts by comparing these exact strings, so a changed spelling here must be
// changed there too, or the check drops out of its counter.
std::string status_text(ComplianceStatus s) {
    switch (s) {
        case ComplianceStatus::pass: return "pass";
        case ComplianceStatus::warn: return "warn";
        case ComplianceStatus::fail: return "fail";
    }
    // Reached only for a value outside the enum, which then reads as a failure and not as a pass.
    return "fail";
}

std::string glyph(ComplianceStatus s) {
    switch (s) {
        case ComplianceStatus::pass: return style::green("✓");
        case ComplianceStatus::warn: return style::yellow("⚠");
        case ComplianceStatus::fail: return style::red("✗");
    }
    return "";
}

// A warning is an issue too: it shows its details without --verbose, is offered for repair and
// makes the deployment non-compliant.
bool is_issue(const ComplianceCheck& c) { return c.status != ComplianceStatus::pass; }

// The separator goes in once `out` holds text, so {"a", "b"} with ", " gives "a, b", an empty list
// gives an empty string, and an empty first item gets no separator after it.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& i : items) {
        if (!out.empty()) out += sep;
        out += i;
    }
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A check names what the manifest holds and what Docker answered: shown
// escaped.
std::string print_check(const ComplianceCheck& c, bool verbose) {
    std::string out = fmt::format("  {} [{}] {}\n", glyph(c.status), style::dimmed(c.category), terminal_safe(c.name));
    // A passing check takes one line unless verbose is on; an issue shows both values in either
    // case.
    if (is_issue(c) || verbose) {
        // Escaping comes before colouring: the colour sequences added by `style` must reach the
        // terminal as they are, while control characters inside the value must not.
        const std::string actual = terminal_safe(c.actual);
        out += fmt::format("      Expected: {}\n", style::cyan(terminal_safe(c.expected)));
        out += fmt::format("      Actual:   {}\n",
                           c.status == ComplianceStatus::pass ? style::green(actual) : style::yellow(actual));
    }
    return out;
}

// A key that is missing and a value that is not an integer give the same answer, none. A
// fractional number such as 1.5 is not rounded.
std::optional<std::int64_t> integer(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return std::nullopt;
}

// How a repair failed: Docker refused a step (what docker printed on its
// standard error, trimmed), or could not be asked (why).
struct FixFailure {
    // Picks the word shown to the operator: "Failed" when Docker refused the step, "Error" when it
    // could not be asked.
    bool refused = false;
    std::string text;
};

// A repair step as the operator would type it.
std::string step_command(const FixStep& step) {
    switch (step.kind) {
        case FixStep::Kind::start: return fmt::format("docker start {}", step.container);
        case FixStep::Kind::connect: return fmt::format("docker network connect {} {}", step.network, step.container);
        case FixStep::Kind::disconnect:
            return fmt::format("docker network disconnect {} {}", step.network, step.container);
    }
    return {};
}

// Runs one repair's steps in order, as the fix's command line runs them
// joined by "&&": the first refusal ends it. Each step Docker carried out is
// added to `done`.
std::optional<FixFailure> run_fix(docker::Runtime& docker, const std::vector<FixStep>& steps,
                                  std::vector<FixStep>& done) {
    try {
        for (const auto& step : steps) {
            switch (step.kind) {
                case FixStep::Kind::start: docker.start_container(step.container); break;
                case FixStep::Kind::connect: docker.connect_network(step.network, step.container, {}); break;
                case FixStep::Kind::disconnect:
                    // A refused disconnect comes back as a return value, while a refused start or
                    // connect arrives as an `Error` carrying a `StepRefusal`, handled in the catch
                    // below. Both end up as a `FixFailure` with `refused` set.
                    if (auto refusal = docker.disconnect_network(step.network, step.container))
                        return FixFailure{true, *refusal};
                    break;
            }
            // Reached only when the step went through. After a failure `done` still holds the
            // earlier steps, so later repairs of the same run skip them.
            done.push_back(step);
        }
    } catch (const Error& e) {
        // The payload tells the two failures apart: with a `StepRefusal` Docker answered and said
        // no; without one the error's own message explains why there was no answer.
        if (const auto* refusal = e.payload<docker::StepRefusal>()) return FixFailure{true, docker::trim(refusal->message)};
        return FixFailure{false, e.message()};
    }
    return std::nullopt;
}

}  // namespace

void define(argparse::Command& cmd) {
    define_args<Verify>(cmd);
    cmd.long_about = cmd.about +
                     "\n\nChecks if a deployed container matches its expected configuration: - Network membership "
                     "(should be in expected network, not in others) - Port exposure (matches template "
                     "specification) - Volume mounts (correct paths and names) - Image version (matches deployed "
                     "version)\n\nExamples: kestrolane verify mysql kestrolane verify mysql --fix     # auto-fix "
                     "issues kestrolane verify --all           # verify all deployments";
}

// With prefix "mysql" a check named "Status" becomes "mysql: Status", which keeps the checks of
// different containers apart in the combined --all payload. `fixable` follows from the presence of
// `fix`, not from the number of steps.
VerifyCheck verify_check(const ComplianceCheck& c, const std::string& prefix) {
    return VerifyCheck{prefix.empty() ? c.name : prefix + ": " + c.name, c.category, status_text(c.status),
                       c.expected, c.actual, c.fix.has_value(), std::nullopt};
}

VerifyData verify_data(std::string target, std::vector<VerifyCheck> checks) {
    VerifyData d;
    d.target = std::move(target);
    // One pass, one fail with a repair and one warn without give passed 1, failed 1, warnings 1,
    // fixable 1 and `compliant` false. An empty list leaves `compliant` at its default, true.
    for (const auto& c : checks) {
        if (c.status == "pass") ++d.summary.passed;
        if (c.status == "fail") ++d.summary.failed;
        if (c.status == "warn") ++d.summary.warnings;
        if (c.fixable) ++d.summary.fixable;
        if (c.status != "pass") d.compliant = false;
    }
    // Must be read before the move on the next line, which takes the elements out of `checks`.
    d.summary.total = static_cast<std::uint32_t>(checks.size());
    d.checks = std::move(checks);
    return d;
}

void push_unique(std::vector<std::string>& list, const std::string& name) {
    if (!name.empty() && !contains(list, name)) list.push_back(name);
}

std::vector<std::string> expected_networks(const manifest::LocalManifest& m,
                                           const std::function<bool(const std::string&)>& network_exists) {
    // The main network goes in first, ahead of whichever source supplies the rest, and
    // `push_unique` then keeps it from being listed twice.
    std::vector<std::string> out{m.connection.network};
    // A list under `container.networks` settles the answer: the joined networks and the "_HOST"
    // inputs are consulted only when it is empty, so `network_exists` is not called in this
    // branch.
    if (!m.container.networks.empty()) {
        for (const auto& n : m.container.networks) push_unique(out, n);
        return out;
    }
    for (const auto& n : m.networks.joined) push_unique(out, n);
    // A "<SERVICE>_HOST" input names the network of a service the instance
    // talks to, when such a network exists (std::map: ascending key order).
    for (const auto& [key, value] : m.inputs) {
        // The length test has to come first: for a key shorter than five characters `key.size() -
        // 5` would wrap around and `compare` would throw. For "DB_HOST" the comparison starts at
        // index 2 and matches.
        if (key.size() <= 4 || key.compare(key.size() - 5, 5, "_HOST") != 0) continue;
        const auto& v = value.untagged();
        if (!v.is_string()) continue;
        // The value may just as well be an ordinary host name or an address, so it counts as a
        // network only when `network_exists` confirms it. Without that question, an external
        // database host would be reported as a missing network.
        if (network_exists(v.as_string())) push_unique(out, v.as_string());
    }
    return out;
}

std::vector<std::string> manifest_env_keys(const manifest::LocalManifest& m) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : m.inputs) {
        // `std::all_of` is true for an empty range, so an empty key would pass the character test
        // below if it were not dropped here.
        if (key.empty()) continue;
        // "MYSQL_PORT" is kept, "mysql_port" and "db.host" are not: inputs outside this alphabet
        // are not looked for in the container's environment.
        if (!std::all_of(key.begin(), key.end(),
                         [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }))
            continue;
        const auto& v = value.untagged();
        // An input left null or blank is not expected in the container. A value such as 0 or false
        // is neither, so its key is kept.
        if (v.is_null() || (v.is_string() && v.as_string().empty())) continue;
        keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

NetworksAndHealthcheck parse_networks_and_healthcheck(std::string_view text) {
    NetworksAndHealthcheck out;
    auto tab = text.find('\t');
    std::string_view networks = text.substr(0, tab);
    // Without a tab the whole text is the networks part, and the health check reads as JSON null,
    // which the object test below turns into none. With a tab, `{"app":{}}<tab>null` gives the
    // network "app" and no health check.
    std::string_view health = tab == std::string_view::npos ? std::string_view("null") : text.substr(tab + 1);
    auto nets = kl::parse_json_or_discarded(networks);
    if (nets.is_object())
        for (const auto& [key, value] : nets.items()) out.networks.push_back(key);
    std::sort(out.networks.begin(), out.networks.end());
    auto hc = kl::parse_json_or_discarded(health);
    if (hc.is_object() && hc.contains("Test") && hc["Test"].is_array()) {
        ContainerHealthcheck h;
        for (const auto& t : hc["Test"])
            if (t.is_string()) h.test.push_back(t.get<std::string>());
        // A "Test" array that is empty or holds no strings counts as no health check, so
        // `healthcheck`, when present, has at least one element in `test`.
        if (!h.test.empty()) {
            // The numbers are kept as Docker gives them, the three durations in nanoseconds. One
            // that is missing stays absent instead of becoming zero.
            h.interval = integer(hc, "Interval");
            h.timeout = integer(hc, "Timeout");
            h.start_period = integer(hc, "StartPeriod");
            h.retries = integer(hc, "Retries");
            out.healthcheck = std::move(h);
        }
    }
    return out;
}

namespace {

// The reading `r` of the container `name`, or Docker's refusal to give it.
NetworksAndHealthcheck networks_and_healthcheck_of(const docker::Reading& r, const std::string& name) {
    // An unsuccessful reading is an answer from Docker, so its error text is passed on under the
    // command it belongs to. Parsing it instead would make it look like a container without
    // networks.
    if (!r.success) throw Error(fmt::format("docker inspect {}: {}", name, r.err));
    return parse_networks_and_healthcheck(r.out);
}

}  // namespace

// Asks Docker for a reading of its own. `verify_deployment` does not come through here, as it
// takes the same reading from the inspect it already holds.
NetworksAndHealthcheck inspect_networks_and_healthcheck(docker::Runtime& docker, const std::string& name) {
    return networks_and_healthcheck_of(docker.read_container(name, InspectReading::networks_and_healthcheck), name);
}

std::optional<InspectMount> parse_mount_line(std::string_view line) {
    const auto f = kl::split_fields(line, '|');
    if (f.size() < 4) return std::nullopt;
    // For "volume|data|/var/lib/x|/data" the source is "data"; for "bind||/srv/x|/data" it is
    // "/srv/x". Volumes are thus known by name and other mounts by their source path, the two
    // forms the volume check compares with.
    const std::string& source = f[0] == "volume" ? f[1] : f[2];
    if (source.empty()) return std::nullopt;
    return InspectMount{source, f[3]};
}

// In a Docker health check the first element is the kind of test, "CMD" or "CMD-SHELL", and the
// rest is the command. Dropping it lets {"CMD", "curl", "x"} and {"CMD-SHELL", "curl x"} compare
// as equal, both giving "curl x". Fewer than two elements give an empty string.
std::string join_args_after_first(const std::vector<std::string>& args) {
    if (args.size() < 2) return {};
    return joined(std::vector<std::string>(args.begin() + 1, args.end()), " ");
}

bool port_published(const std::string& expected, const std::vector<std::string>& lines) {
    auto colon = expected.find(':');
    if (colon == std::string::npos) return false;
    std::string host = expected.substr(0, colon), container = expected.substr(colon + 1);
    for (const auto& line : lines) {
        auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        std::string key = line.substr(0, arrow), address = line.substr(arrow + 4);
        std::string port = key.substr(0, key.find('/'));
        // The last colon is the one before the port: an IPv6 address such as "[::]:8080" has
        // others inside it.
        auto last = address.rfind(':');
        if (last == std::string::npos) continue;
        if (port == container && address.substr(last + 1) == host) return true;
    }
    return false;
}

namespace {

// The manifest of the instance whose id `target` is, read from that
// instance's own directory. None when no such directory holds a readable
// manifest of that very instance (a link in its place is never read): the
// search among every manifest decides then, and reports what it cannot read.
std::optional<manifest::LocalManifest> own_manifest(const std::filesystem::path& home, const std::string& target) {
    // The target comes from the command line and would become a directory name under the home, so
    // one that is not acceptable as a path component is left to the search, which just compares it
    // with names.
    if (!kl::is_safe_component(target)) return std::nullopt;
    try {
        auto m = manifest::load_manifest(home, target);
        // The directory's name alone proves nothing: the manifest read from it must carry the same
        // id, otherwise another instance's manifest would be verified under this target.
        if (m.instance.id == target) return m;
    } catch (const Error&) {
        // Left to the search.
    }
    return std::nullopt;
}

}  // namespace

ComplianceReport verify_deployment(const std::filesystem::path& home, docker::Runtime& docker,
                                   const std::string& target, const VerifyOptions& options,
                                   const std::function<void(std::string_view)>& text) {
    const bool human = options.format == output::OutputFormat::human;
    // The machine formats return their result as a payload, so human lines are dropped here and
    // the checks below can call `say` without looking at the format.
    auto say = [&](const std::string& s) {
        if (human) text(s);
    };
    // The deployment is found among the manifests alone: its container is
    // the only one looked at, below. An instance id is read from its own
    // directory alone, however many instances the home holds; any other
    // target is searched for among them all.
    std::optional<manifest::LocalManifest> own = own_manifest(home, target);
    std::string uid = target;
    if (!own) {
        const auto entries = manifest::list_manifests(home);
        // The first entry that matches in listing order wins, whether by id, container name or
        // instance name. When nothing matches, the run ends before a lock is taken or Docker is
        // asked.
        const auto found = std::find_if(entries.begin(), entries.end(), [&](const manifest::ManifestSummary& e) {
            return e.instance.id == target || e.container.name == target || e.instance.name == target;
        });
        if (found == entries.end()) throw Error(fmt::format("No manifest found for '{}'", terminal_safe(target)));
        uid = found->instance.id;
    }
    // Repairs change the container: they are judged and made while no other
    // run (an update, an upgrade, a deploy) changes it, from the manifest as
    // it stands under the lock.
    std::optional<manifest::DeployLock> lock;
    if (options.fix) lock = manifest::DeployLock::acquire_existing(home, uid);
    // Under the lock the manifest is read again even if `own_manifest` already loaded it, because
    // that copy dates from before the lock and another run may have changed it since. Without the
    // lock the early copy is moved out and `own` must not be used afterwards.
    const manifest::LocalManifest m = own && !lock ? std::move(*own) : manifest::load_manifest(home, uid);
    const std::string& name = m.container.name;
    // Every check reads the one inspect of the container taken here, under
    // the lock when there is one.
    const auto look = docker.look_at_container(name);

    ComplianceReport report{name, m.instance.id, {}};
    say(fmt::format("{} Container '{}' compliance check:\n", style::cyan("→"), style::green(terminal_safe(name))));
    std::string rule;
    for (int i = 0; i < 60; ++i) rule += "═";
    say(rule + "\n");
    // Prints before it stores, since the move empties `c`. Checks therefore appear in the order
    // they run, and the report keeps that order.
    auto add = [&](ComplianceCheck c) {
        say(print_check(c, options.verbose));
        report.checks.push_back(std::move(c));
    };

    // 1. State. Only a container Docker says it does not have is "not
    // found"; a Docker that could not be asked (down, or silent) ends the
    // run with its own words: the advice to recreate a container that may
    // well be running is never given on a guess.
    {
        const bool gone = look->state().presence == docker::Presence::absent;
        std::string actual = "not found";
        if (!gone) {
            auto r = look->reading(InspectReading::state_status);
            if (!r.success) throw Error(r.err.empty() ? fmt::format("docker inspect {} failed", name) : r.err);
            actual = r.out;
        }
        ComplianceCheck c{"Container", "Status", "running", actual, std::nullopt, {}, ComplianceStatus::pass};
        if (gone) {
            c.status = ComplianceStatus::fail;
        } else if (actual != "running") {
            // A container that exists but does not run is a warning and can be repaired by
            // starting it. The absent one above gets no repair, as there is nothing to start.
            c.status = ComplianceStatus::warn;
            c.fix = fmt::format("docker start {}", name);
            c.fix_steps = {FixStep{FixStep::Kind::start, "", name}};
        }
        add(c);
        if (gone) {
            say(fmt::format("\n{} Container does not exist. Run {} to recreate.\n", style::red("!"),
                            style::cyan(fmt::format("kestrolane update {}", terminal_safe(target)))));
            // The remaining checks need a container to read, so the report ends with this one
            // failed check, and the repair pass further down is not reached even with --fix.
            return report;
        }
    }
    // 2. Image.
    {
        auto r = look->reading(InspectReading::config_image);
        // The two references are compared as text: "mysql:8" against "mysql:8.0" is a warning even
        // if both name the same image. No repair is attached, because a container's image cannot
        // be changed in place, so --fix reports it as needing a recreation.
        add(ComplianceCheck{"Container", "Image", m.container.image, r.out, std::nullopt, {},
                            r.out == m.container.image ? ComplianceStatus::pass : ComplianceStatus::warn});
    }
    // 3 to 5. Networks.
    const auto attached = kl::split_whitespace(look->reading(InspectReading::network_names).out);
    const std::string& main = m.connection.network;
    {
        bool on_main = contains(attached, main);
        ComplianceCheck c{"Network", "Expected network", main, on_main ? main : "not connected", std::nullopt, {},
                          on_main ? ComplianceStatus::pass : ComplianceStatus::fail};
        if (!on_main) {
            c.fix = fmt::format("docker network connect {} {}", main, name);
            c.fix_steps = {FixStep{FixStep::Kind::connect, main, name}};
        }
        add(c);
    }
    for (const auto& net : attached) {
        if (net == main) continue;
        ComplianceCheck c{"Network", fmt::format("Extra network '{}'", net), "not connected", "connected",
                          std::nullopt, {}, ComplianceStatus::pass};
        // Docker's default "bridge" network is the one extra attachment treated as an issue. Other
        // extra networks are recorded as passes, which makes them visible in the report without
        // touching them.
        if (net == "bridge") {
            c.status = ComplianceStatus::warn;
            c.fix = fmt::format("docker network disconnect bridge {}", name);
            c.fix_steps = {FixStep{FixStep::Kind::disconnect, "bridge", name}};
        }
        add(c);
    }
    {
        // Unlike the readings from `look`, this can put new questions to Docker, one for each
        // "_HOST" input with a string value, and only when the manifest's container lists no
        // networks of its own.
        auto expected = expected_networks(m, [&](const std::string& n) { return docker.network_exists(n); });
        std::vector<std::string> missing;
        for (const auto& n : expected)
            if (!contains(attached, n)) missing.push_back(n);
        ComplianceCheck c{"Network", "All networks", "todas as redes do manifesto",
                          missing.empty() ? "ok" : "faltam: " + joined(missing, ", "), std::nullopt, {},
                          missing.empty() ? ComplianceStatus::pass : ComplianceStatus::fail};
        // The text and the steps are built side by side in the same order: the text is what the
        // operator sees, the steps are what runs. With "a" and "b" missing on container "app", the
        // text is "docker network connect a app && docker network connect b app".
        if (!missing.empty()) {
            std::vector<std::string> commands;
            for (const auto& n : missing) {
                commands.push_back(fmt::format("docker network connect {} {}", n, name));
                c.fix_steps.push_back(FixStep{FixStep::Kind::connect, n, name});
            }
            c.fix = joined(commands, " && ");
        }
        add(c);
    }
    // 6. Environment keys.
    {
        std::vector<std::string> have;
        try {
            // Cuts "KEY=value" at the first equals sign. The check is about the presence of keys,
            // so a differing value is not reported and no value gets into the output. A line
            // without the sign is kept whole.
            for (const auto& line : kl::split_lines(look->reading(InspectReading::env_lines).out))
                have.push_back(line.substr(0, line.find('=')));
        } catch (const Error&) {
            // Docker could not be asked: no key is known to be there.
        }
        auto keys = manifest_env_keys(m);
        std::vector<std::string> missing;
        for (const auto& k : keys)
            if (!contains(have, k)) missing.push_back(k);
        add(ComplianceCheck{"Environment", "Environment keys", fmt::format("{} variável(is) do manifesto", keys.size()),
                            missing.empty() ? "ok" : "faltam: " + joined(missing, ", "), std::nullopt, {},
                            missing.empty() ? ComplianceStatus::pass : ComplianceStatus::fail});
    }
    // 7. Health check, when the manifest declares one.
    if (m.container.healthcheck) {
        std::optional<ContainerHealthcheck> live;
        try {
            live = networks_and_healthcheck_of(look->reading(InspectReading::networks_and_healthcheck), name).healthcheck;
        } catch (const Error&) {
            // Counts as no health check on the container.
        }
        const auto& want = m.container.healthcheck->test;
        // The commands are compared without their leading kind, and intervals and retries take no
        // part. No live health check means no match, even when both joined texts would be empty.
        bool match = live && join_args_after_first(live->test) == join_args_after_first(want);
        add(ComplianceCheck{"Health", "Healthcheck", joined(want, " "), live ? joined(live->test, " ") : "sem healthcheck",
                            std::nullopt, {}, match ? ComplianceStatus::pass : ComplianceStatus::fail});
    }
    // 8. Ports.
    {
        auto r = look->reading(InspectReading::port_lines);
        std::vector<std::string> published = r.success ? kl::split_lines(r.out) : std::vector<std::string>{};
        std::vector<std::string> expected;
        for (const auto& p : m.container.ports) expected.push_back(fmt::format("{}:{}", p.host_port, p.container_port));
        // `std::all_of` over no ports would be true whatever is published, hence the separate
        // case: a manifest without ports expects nothing to be published. With ports declared,
        // each one must be found, and further published ports are not counted against the
        // container.
        bool ok = expected.empty() ? published.empty()
                                   : std::all_of(expected.begin(), expected.end(),
                                                 [&](const std::string& e) { return port_published(e, published); });
        add(ComplianceCheck{"Ports", "Port mapping", expected.empty() ? "none (internal only)" : joined(expected, ", "),
                            published.empty() ? "none" : joined(published, ", "), std::nullopt, {},
                            ok ? ComplianceStatus::pass : ComplianceStatus::warn});
    }
    // 9. Volumes: a mount is the volume's when its source is exactly the
    // volume's name (or its Docker name or host path) and its destination the
    // volume's path.
    {
        std::vector<InspectMount> mounts;
        for (const auto& line : kl::split_lines(look->reading(InspectReading::mount_lines).out))
            if (auto mount = parse_mount_line(line)) mounts.push_back(std::move(*mount));
        for (const auto& v : m.volumes) {
            bool mounted = std::any_of(mounts.begin(), mounts.end(), [&](const InspectMount& mt) {
                if (mt.destination != v.container_path) return false;
                // Any one of the three identifiers is enough, because a mount's source is a name
                // for a volume and a path otherwise. Fields left empty in the manifest are
                // skipped.
                for (const std::string* id : {&v.name, &v.docker_volume, &v.host_path})
                    if (!id->empty() && mt.source == *id) return true;
                return false;
            });
            add(ComplianceCheck{"Volumes", fmt::format("{} → {}", v.name, v.container_path), "mounted",
                                mounted ? "mounted" : "not mounted", std::nullopt, {},
                                mounted ? ComplianceStatus::pass : ComplianceStatus::fail});
        }
    }

    // These pointers refer to elements of `report.checks`, so nothing may be added to the report
    // from here on: growing the vector could leave them dangling.
    std::vector<const ComplianceCheck*> issues;
    for (const auto& c : report.checks)
        if (is_issue(c)) issues.push_back(&c);
    say("\n");
    if (issues.empty()) {
        say(fmt::format("{} All checks passed!\n", style::green("✓")));
    } else {
        say(fmt::format("{} {} issue(s) found:\n", style::yellow("!"), issues.size()));
        for (const auto* c : issues)
            say(fmt::format("  {} [{}] {}: expected '{}', got '{}'\n", glyph(c->status), c->category,
                            terminal_safe(c->name), style::cyan(terminal_safe(c->expected)),
                            style::yellow(terminal_safe(c->actual))));
    }
    if (options.fix && !issues.empty()) {
        say(fmt::format("\n{} Attempting to fix issues...\n", style::cyan("→")));
        // Two checks can name one repair (the main network is missing from
        // "Expected network" and from "All networks"): a step an earlier
        // repair of this run carried out is not run again, where Docker
        // would refuse it and, the steps being joined by "&&", the steps
        // after it would never run.
        std::vector<FixStep> done;
        for (const auto* c : issues) {
            // Issues without a repair, such as a wrong image, missing environment keys or an
            // unmounted volume, are named and passed over, and the loop goes on to the next.
            if (!c->fix) {
                say(fmt::format("  {} [{}] {} requires manual fix (recreate container)\n", style::yellow("!"),
                                c->category, terminal_safe(c->name)));
                continue;
            }
            // Suppose "main" and "db" are both missing. "Expected network" connects "main" first;
            // "All networks" then wants "main" and "db", and only "db" is left to run.
            std::vector<FixStep> left;
            for (const auto& step : c->fix_steps)
                if (std::find(done.begin(), done.end(), step) == done.end()) left.push_back(step);
            // Earlier repairs have already carried out all the steps of this one, so it is
            // reported as fixed without another call to Docker.
            if (left.empty()) {
                say(fmt::format("    {} Fixed: {}\n", style::green("✓"), terminal_safe(c->name)));
                continue;
            }
            std::string command = *c->fix;
            // The prepared text would name steps that are not going to run, so the line shown is
            // rebuilt from the remaining ones. If nothing was dropped, the text is used as it is.
            if (left.size() != c->fix_steps.size()) {
                command.clear();
                for (const auto& step : left) command += (command.empty() ? "" : " && ") + step_command(step);
            }
            say(fmt::format("  Running: {}\n", style::dimmed(terminal_safe(command))));
            // A failed repair is reported and the loop continues, so one refusal does not hold
            // back the repairs of other issues.
            if (auto failure = run_fix(docker, left, done))
                say(fmt::format("    {} {}: {}\n", style::red("✗"), failure->refused ? "Failed" : "Error",
                                terminal_safe_lines(failure->text)));
            else
                say(fmt::format("    {} Fixed: {}\n", style::green("✓"), terminal_safe(c->name)));
        }
    } else if (!issues.empty()) {
        say(fmt::format("\n  Run with {} to auto-fix fixable issues.\n", style::cyan("--fix")));
    }
    // The findings stay as they were before the repairs: nothing is read again, so an issue fixed
    // above still counts as an issue for the callers, and another run is needed to see the new
    // state.
    return report;
}

namespace {

Answer run_all(Context& ctx, const Verify& args) {
    const bool human = ctx.format == output::OutputFormat::human;
    auto text = [&](std::string_view s) { ctx.out.text(s); };
    auto entries = manifest::list_manifests_with_status(ctx.roots.home, *ctx.docker);
    if (entries.empty()) {
        // With no deployments the payload has no checks and is compliant. The function passed
        // along supplies the text for human readers.
        return Answer::payload("verify", records::to_yaml_value(verify_data("<all>", {})), [home = ctx.roots.home] {
            return style::yellow("No managed deployments found.") + "\n" + deploy_records_hint(home);
        });
    }
    if (human) text(style::cyan("Verifying all managed deployments...") + "\n\n");
    std::vector<VerifyCheck> checks;
    // Feeds the human verdict. The machine formats draw theirs from `checks`, which is why the
    // failure branch below has to record the trouble in both places.
    std::size_t issues = 0;
    for (const auto& e : entries) {
        const std::string& name = e.container.name;
        // The try block sits inside the loop so that one deployment that cannot be verified does
        // not keep the following ones from being checked.
        try {
            auto report = verify_deployment(ctx.roots.home, *ctx.docker, name,
                                            VerifyOptions{ctx.format, args.fix, args.verbose}, text);
            for (const auto& c : report.checks) {
                if (is_issue(c)) ++issues;
                checks.push_back(verify_check(c, report.container));
            }
        } catch (const Error& err) {
            // A deployment that could not be verified (Docker did not
            // answer for it) is no compliant one: the verdict counts it.
            ++issues;
            if (human) {
                text(fmt::format("{} {}: {}\n", style::red("✗"), terminal_safe(name), terminal_safe(err.message())));
            } else {
                // The deployment could not be verified: the combined verdict
                // must not read as compliant for it.
                checks.push_back(VerifyCheck{fmt::format("{}: verify", name), "Container", "fail", "verified",
                                             err.message(), false, std::nullopt});
            }
        }
        if (human) text("\n");
    }
    if (!human) return Answer::payload("verify", records::to_yaml_value(verify_data("<all>", std::move(checks))), nullptr);
    // Each deployment's lines showed as it was verified; the verdict closes them.
    const std::string records_hint = deploy_records_hint(ctx.roots.home);
    if (issues == 0) return Answer::text(style::bold_green("All deployments are compliant!") + "\n" + records_hint);
    std::string verdict = fmt::format("{} {} issue(s) found across all deployments.\n", style::yellow("!"), issues);
    // Suggested only when --fix was not given, as the repairs have otherwise been attempted
    // already.
    if (!args.fix) verdict += fmt::format("  Run with {} to auto-fix.\n", style::cyan("--fix"));
    return Answer::text(std::move(verdict) + records_hint);
}

}  // namespace

Answer run(Context& ctx, const Verify& args) {
    // --all takes precedence: a target given along with it is ignored.
    if (args.all) return run_all(ctx, args);
    if (!args.target) throw Error("Please specify a target or use --all");
    auto report = verify_deployment(ctx.roots.home, *ctx.docker, *args.target,
                                    VerifyOptions{ctx.format, args.fix, args.verbose},
                                    [&](std::string_view s) { ctx.out.text(s); });
    // The report was already written through the callback while the checks ran, so returning it
    // again would print it twice.
    if (ctx.format == output::OutputFormat::human) return Answer::shown();
    std::vector<VerifyCheck> checks;
    // No prefix is needed here, because the payload's target already names the single container.
    // It is the container's name even if the command was given an instance id.
    for (const auto& c : report.checks) checks.push_back(verify_check(c));
    return Answer::payload("verify", records::to_yaml_value(verify_data(report.container, std::move(checks))), nullptr);
}

}  // namespace verify
}  // namespace kl::cli
