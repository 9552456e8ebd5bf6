/*
 * Reads the settings of an existing container out of its inspect document, so that a recreated
 * container can be given the same ones. carried_settings_from fills a CarriedSettings, which then
 * goes out in one of two forms: arguments for the docker program, or members of an Engine API
 * create body. differing_settings compares the settings meant with those the new container got,
 * and network_attachments_from reads the networks and aliases separately. A value of the wrong
 * form mostly throws instead of being dropped, because a setting lost silently would change the
 * container. A setting added to the struct needs its place in the reader, both writers and the
 * comparison.
 */
#include "docker/carried_settings.hpp"

#include <fmt/format.h>

#include <functional>
#include <type_traits>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "docker/container_document.hpp"

namespace kl::docker {

using ordered_json = nlohmann::ordered_json;

namespace {

using json = nlohmann::json;

// Marked as never returning, so the readers below can call it as a guard and go on to read the
// value without another branch. `field` is the dotted path shown to the user.
[[noreturn]] void unreadable(const char* field) {
    throw Error(fmt::format("cannot read {} of the container's inspect document", field));
}

// Null reads as empty, and the readers rely on member() giving null for an absent key. So "absent"
// and "empty" are one here; callers that must tell them apart test for null first.
std::string text(const json& v, const char* field) {
    if (v.is_null()) return {};
    if (!v.is_string()) unreadable(field);
    return v.get<std::string>();
}

// Zero stands for "not set". A number written with a fraction or an exponent is held as floating
// point and is refused, not rounded.
std::int64_t number(const json& v, const char* field) {
    if (v.is_null()) return 0;
    if (!v.is_number_integer()) unreadable(field);
    return v.get<std::int64_t>();
}

// Keeps the order given. A null element becomes an empty text, as text() reads it, and is not
// skipped.
std::vector<std::string> texts(const json& v, const char* field) {
    std::vector<std::string> out;
    if (v.is_null()) return out;
    if (!v.is_array()) unreadable(field);
    for (const auto& e : v) out.push_back(text(e, field));
    return out;
}

// The result is sorted by key, so the flags written from it come in the same order on each run,
// whatever order the document had.
std::map<std::string, std::string> text_map(const json& v, const char* field) {
    std::map<std::string, std::string> out;
    if (v.is_null()) return out;
    if (!v.is_object()) unreadable(field);
    for (const auto& [k, e] : v.items()) out[k] = text(e, field);
    return out;
}

// Nothing means the container has no health check, which differs from one with empty fields. The
// times are whole nanoseconds: 30 seconds is 30000000000.
std::optional<CarriedHealthcheck> healthcheck_of(const json& v) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_object()) unreadable("Config.Healthcheck");
    CarriedHealthcheck h;
    h.test = texts(member(v, "Test"), "Config.Healthcheck.Test");
    h.interval = number(member(v, "Interval"), "Config.Healthcheck.Interval");
    h.timeout = number(member(v, "Timeout"), "Config.Healthcheck.Timeout");
    h.start_period = number(member(v, "StartPeriod"), "Config.Healthcheck.StartPeriod");
    h.start_interval = number(member(v, "StartInterval"), "Config.Healthcheck.StartInterval");
    h.retries = number(member(v, "Retries"), "Config.Healthcheck.Retries");
    return h;
}

// A list the engine writes as null when it is empty.
std::optional<std::vector<std::string>> list_of(const json& v, const char* field) {
    // Null gives nothing, while [] gives a present, empty list. Without an image configuration
    // that difference decides whether the container has a list of its own.
    if (v.is_null()) return std::nullopt;
    return texts(v, field);
}

// The image defaults of a container: with the image's own configuration,
// only those the container changed (an absent text and an empty one alike);
// without it, those it has.
ImageDefaults image_defaults_of(const json& config, const json* image) {
    ImageDefaults d;
    // Records which of the two meanings the fields below have: differences from the image, or
    // simply what the container has.
    d.told_apart = image != nullptr;
    const auto kept_text = [&](const char* key, const char* field) -> std::optional<std::string> {
        std::string value = text(member(config, key), field);
        // With an image "app" and a container whose user is empty, the values differ and the empty
        // text is kept, so the recreation can clear the image's user. Without the image an empty
        // text says nothing and is dropped.
        if (image ? value == text(member(*image, key), field) : value.empty()) return std::nullopt;
        return value;
    };
    d.user = kept_text("User", "Config.User");
    d.working_dir = kept_text("WorkingDir", "Config.WorkingDir");
    d.stop_signal = kept_text("StopSignal", "Config.StopSignal");
    auto healthcheck = healthcheck_of(member(config, "Healthcheck"));
    if (image ? healthcheck != healthcheck_of(member(*image, "Healthcheck")) : healthcheck.has_value())
        d.healthcheck = std::move(healthcheck);
    // An entry point of its own takes no command from the image: the
    // command goes with it.
    const auto entrypoint = list_of(member(config, "Entrypoint"), "Config.Entrypoint");
    const auto command = list_of(member(config, "Cmd"), "Config.Cmd");
    const auto none = std::vector<std::string>{};
    // Dereferences `image`, so it may be called only where `image` was tested, as both conditions
    // below do.
    const auto image_list = [&](const char* key, const char* field) {
        return list_of(member(*image, key), field).value_or(none);
    };
    // Against an image, null and [] are treated alike through value_or, so the two spellings of
    // "none" do not count as a change.
    const bool own_entrypoint = image ? entrypoint.value_or(none) != image_list("Entrypoint", "Config.Entrypoint")
                                      : entrypoint.has_value();
    const bool own_command =
        image ? command.value_or(none) != image_list("Cmd", "Config.Cmd") : command.has_value();
    // Take an image with entry point ["/init"] and command ["serve"], and a container with
    // ["/run"] and ["serve"]. Both lists are recorded although the command equals the image's,
    // since it would otherwise be lost with the new entry point. If just the command differs, the
    // entry point stays unset and keeps following the image.
    if (own_entrypoint) {
        d.entrypoint = entrypoint.value_or(none);
        d.command = command.value_or(none);
    } else if (own_command) {
        d.command = command.value_or(none);
    }
    return d;
}

// Turns billionths of a CPU into the decimal text --cpus takes, in whole-number arithmetic so that
// nothing is rounded: 1500000000 gives "1.5" and 2000000000 gives "2".
std::string decimal_cpus(std::int64_t nano) {
    std::string whole = std::to_string(nano / 1'000'000'000);
    // The padding to nine digits holds the place value: 50000000 becomes "050000000" and then
    // "0.05". Unpadded it would read "0.5".
    std::string frac = fmt::format("{:09}", nano % 1'000'000'000);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? whole : whole + "." + frac;
}

// Flag and value are separate arguments, so a value with spaces stays in one piece.
void push(std::vector<std::string>& a, std::string flag, std::string value) {
    a.push_back(std::move(flag));
    a.push_back(std::move(value));
}

}  // namespace

// `image_config` may be null when the image's configuration is not known; the image defaults then
// hold what the container has. Throws on the first unreadable field, so no half-read settings
// reach the caller.
CarriedSettings carried_settings_from(const json& document, const json* image_config) {
    const json& config = member(document, "Config");
    const json& host = member(document, "HostConfig");
    // Absent is nothing set; present in another form is unreadable.
    if (!config.is_null() && !config.is_object()) unreadable("Config");
    if (!host.is_null() && !host.is_object()) unreadable("HostConfig");
    CarriedSettings s;
    s.image_defaults = image_defaults_of(config, image_config);
    // Optional, unlike the amounts below, because a timeout of zero is a real choice and must not
    // read as "not set".
    if (const auto& t = member(config, "StopTimeout"); !t.is_null()) s.stop_timeout = number(t, "Config.StopTimeout");
    // Compared with true rather than read: null, false or a value of another type all give false
    // here and do not throw.
    s.read_only = member(host, "ReadonlyRootfs") == true;
    s.privileged = member(host, "Privileged") == true;
    // Three states: true, false and not set. Not set leaves the choice to the engine's own
    // default, which an explicit false overrides.
    if (const auto& init = member(host, "Init"); init.is_boolean()) s.init = init.get<bool>();
    s.cap_add = texts(member(host, "CapAdd"), "HostConfig.CapAdd");
    s.cap_drop = texts(member(host, "CapDrop"), "HostConfig.CapDrop");
    s.security_opt = texts(member(host, "SecurityOpt"), "HostConfig.SecurityOpt");
    s.group_add = texts(member(host, "GroupAdd"), "HostConfig.GroupAdd");
    // From here on zero means that no limit was set. Negative amounts are kept as they are, and
    // both writers pass them on because they test for "not zero".
    s.memory = number(member(host, "Memory"), "HostConfig.Memory");
    s.memory_reservation = number(member(host, "MemoryReservation"), "HostConfig.MemoryReservation");
    s.memory_swap = number(member(host, "MemorySwap"), "HostConfig.MemorySwap");
    s.nano_cpus = number(member(host, "NanoCpus"), "HostConfig.NanoCpus");
    s.cpu_shares = number(member(host, "CpuShares"), "HostConfig.CpuShares");
    s.cpu_period = number(member(host, "CpuPeriod"), "HostConfig.CpuPeriod");
    s.cpu_quota = number(member(host, "CpuQuota"), "HostConfig.CpuQuota");
    s.cpuset_cpus = text(member(host, "CpusetCpus"), "HostConfig.CpusetCpus");
    s.cpuset_mems = text(member(host, "CpusetMems"), "HostConfig.CpusetMems");
    s.pids_limit = number(member(host, "PidsLimit"), "HostConfig.PidsLimit");
    s.shm_size = number(member(host, "ShmSize"), "HostConfig.ShmSize");
    // An entry without one of its members is still taken, with an empty name or a zero limit.
    if (const auto& u = member(host, "Ulimits"); !u.is_null()) {
        if (!u.is_array()) unreadable("HostConfig.Ulimits");
        for (const auto& e : u)
            s.ulimits.push_back({text(member(e, "Name"), "HostConfig.Ulimits"), number(member(e, "Soft"), "HostConfig.Ulimits"),
                                 number(member(e, "Hard"), "HostConfig.Ulimits")});
    }
    if (const auto& d = member(host, "Devices"); !d.is_null()) {
        if (!d.is_array()) unreadable("HostConfig.Devices");
        for (const auto& e : d)
            s.devices.push_back({text(member(e, "PathOnHost"), "HostConfig.Devices"),
                                 text(member(e, "PathInContainer"), "HostConfig.Devices"),
                                 text(member(e, "CgroupPermissions"), "HostConfig.Devices")});
    }
    s.tmpfs = text_map(member(host, "Tmpfs"), "HostConfig.Tmpfs");
    s.extra_hosts = texts(member(host, "ExtraHosts"), "HostConfig.ExtraHosts");
    s.dns = texts(member(host, "Dns"), "HostConfig.Dns");
    s.dns_search = texts(member(host, "DnsSearch"), "HostConfig.DnsSearch");
    s.dns_options = texts(member(host, "DnsOptions"), "HostConfig.DnsOptions");
    // This may be null when there is no log configuration; the two reads below then give an empty
    // driver and no options.
    const auto& log = member(host, "LogConfig");
    s.log_driver = text(member(log, "Type"), "HostConfig.LogConfig.Type");
    s.log_options = text_map(member(log, "Config"), "HostConfig.LogConfig.Config");
    s.sysctls = text_map(member(host, "Sysctls"), "HostConfig.Sysctls");
    return s;
}

// Lists each network the container is on, in the order sorted_keys gives. A network whose aliases
// are all dropped is still listed, because the attachment itself has to be carried.
std::vector<NetworkAttachment> network_attachments_from(const json& document) {
    std::vector<NetworkAttachment> out;
    const json& networks = member(member(document, "NetworkSettings"), "Networks");
    // The engine lists the container's short id among the aliases it gives
    // it on some versions: it names the old container, not a choice made.
    const std::string short_id = text(member(document, "Id"), "Id").substr(0, 12);
    for (const auto& name : sorted_keys(networks)) {
        NetworkAttachment a{name, {}};
        // The constant subscript needs a key that exists; `name` comes from this same object, so
        // it does. With an Id beginning "0123456789ab", an alias "0123456789ab" is left out and
        // "db" stays.
        for (auto& alias : texts(member(networks[name], "Aliases"), "NetworkSettings.Networks.Aliases"))
            if (alias != short_id) a.aliases.push_back(std::move(alias));
        out.push_back(std::move(a));
    }
    return out;
}

// Returns the readable names of the settings that differ, in the table's order; an empty list
// means the two agree. The arguments are not interchangeable: an image default missing from
// `meant` is ignored, one missing from `made` is read as empty.
std::vector<std::string> differing_settings(const CarriedSettings& meant, const CarriedSettings& made) {
    using Same = std::function<bool(const CarriedSettings&, const CarriedSettings&)>;
    // The fields have different types, so each comparison is wrapped in one common function type
    // to fit in a single table.
    const auto field = [](auto field_ptr) -> Same {
        return [field_ptr](const CarriedSettings& a, const CarriedSettings& b) { return a.*field_ptr == b.*field_ptr; };
    };
    // An image default the recreation left to the image is not compared;
    // one it gives is compared with what the new container has, nothing
    // read as empty (an empty entry point is none at all).
    const auto image_field = [](auto field_ptr) -> Same {
        return [field_ptr](const CarriedSettings& a, const CarriedSettings& b) {
            const auto& meant_value = a.image_defaults.*field_ptr;
            using Value = typename std::decay_t<decltype(meant_value)>::value_type;
            // The first test also guards the dereference. A meant entry point of {} against none
            // made compares {} with {} and counts as the same; a meant user "app" against none
            // compares "app" with "" and is reported.
            return !meant_value || *meant_value == (b.image_defaults.*field_ptr).value_or(Value{});
        };
    };
    // A field without a row here is never compared, so its loss in a recreation would go
    // unreported.
    const std::pair<const char*, Same> table[] = {
        {"user", image_field(&ImageDefaults::user)},
        {"working directory", image_field(&ImageDefaults::working_dir)},
        {"entry point", image_field(&ImageDefaults::entrypoint)},
        {"command", image_field(&ImageDefaults::command)},
        {"health check", image_field(&ImageDefaults::healthcheck)},
        {"stop signal", image_field(&ImageDefaults::stop_signal)},
        {"stop timeout", field(&CarriedSettings::stop_timeout)},
        {"read-only root", field(&CarriedSettings::read_only)},
        {"privileged", field(&CarriedSettings::privileged)},
        {"init", field(&CarriedSettings::init)},
        {"added capabilities", field(&CarriedSettings::cap_add)},
        {"dropped capabilities", field(&CarriedSettings::cap_drop)},
        {"security options", field(&CarriedSettings::security_opt)},
        {"added groups", field(&CarriedSettings::group_add)},
        {"memory limit", field(&CarriedSettings::memory)},
        {"memory reservation", field(&CarriedSettings::memory_reservation)},
        {"memory and swap limit", field(&CarriedSettings::memory_swap)},
        {"CPU limit", field(&CarriedSettings::nano_cpus)},
        {"CPU shares", field(&CarriedSettings::cpu_shares)},
        {"CPU period", field(&CarriedSettings::cpu_period)},
        {"CPU quota", field(&CarriedSettings::cpu_quota)},
        {"CPU set", field(&CarriedSettings::cpuset_cpus)},
        {"memory nodes", field(&CarriedSettings::cpuset_mems)},
        {"process limit", field(&CarriedSettings::pids_limit)},
        {"shared memory size", field(&CarriedSettings::shm_size)},
        {"ulimits", field(&CarriedSettings::ulimits)},
        {"devices", field(&CarriedSettings::devices)},
        {"tmpfs mounts", field(&CarriedSettings::tmpfs)},
        {"extra hosts", field(&CarriedSettings::extra_hosts)},
        {"DNS servers", field(&CarriedSettings::dns)},
        {"DNS search domains", field(&CarriedSettings::dns_search)},
        {"DNS options", field(&CarriedSettings::dns_options)},
        {"log driver", field(&CarriedSettings::log_driver)},
        {"log options", field(&CarriedSettings::log_options)},
        {"sysctls", field(&CarriedSettings::sysctls)},
    };
    std::vector<std::string> out;
    for (const auto& [name, same] : table)
        if (!same(meant, made)) out.emplace_back(name);
    return out;
}

// Builds the arguments, or throws when the command line has no exact form for a setting. The
// command in the image defaults gets no argument here: docker takes it after the image name and
// not as a flag, so it has to be placed separately.
std::vector<std::string> carried_settings_flags(const CarriedSettings& s) {
    std::vector<std::string> a;
    const auto cannot = [](std::string_view what) {
        return Error(fmt::format("the docker command line cannot carry the container's {} as it is", what));
    };
    const ImageDefaults& d = s.image_defaults;
    if (d.user) push(a, "--user", *d.user);
    if (d.working_dir) push(a, "--workdir", *d.working_dir);
    if (d.entrypoint) {
        // Its one flag takes one element: more would reach the command.
        if (d.entrypoint->size() > 1) throw cannot("entry point of several elements");
        // An empty entry point is sent as an empty value, which tells docker to clear the image's
        // own.
        push(a, "--entrypoint", d.entrypoint->empty() ? std::string() : d.entrypoint->front());
    }
    if (d.healthcheck) {
        const auto& h = *d.healthcheck;
        // A test of just "NONE" switches the image's check off, so the times have no meaning and
        // are not written.
        if (h.test.size() == 1 && h.test[0] == "NONE") {
            a.push_back("--no-healthcheck");
        } else {
            // --health-cmd is run through a shell, so only the CMD-SHELL form survives it
            // unchanged; ["CMD", "a", "b"] is refused. An empty test writes no command and lets
            // the times alone be given.
            if (h.test.size() == 2 && h.test[0] == "CMD-SHELL") push(a, "--health-cmd", h.test[1]);
            else if (!h.test.empty()) throw cannot("health check in exec form");
            // Zero means the time was not set. The unit is written out, so 30000000000 becomes
            // "30000000000ns" and no precision is lost.
            const auto duration = [&](const char* flag, std::int64_t ns) {
                if (ns != 0) push(a, flag, fmt::format("{}ns", ns));
            };
            duration("--health-interval", h.interval);
            duration("--health-timeout", h.timeout);
            duration("--health-start-period", h.start_period);
            duration("--health-start-interval", h.start_interval);
            if (h.retries != 0) push(a, "--health-retries", std::to_string(h.retries));
        }
    }
    if (d.stop_signal) push(a, "--stop-signal", *d.stop_signal);
    if (s.stop_timeout) push(a, "--stop-timeout", std::to_string(*s.stop_timeout));
    if (s.read_only) a.push_back("--read-only");
    if (s.privileged) a.push_back("--privileged");
    // The false form is written out too, since leaving the flag off would let the engine's default
    // decide.
    if (s.init) a.push_back(*s.init ? "--init" : "--init=false");
    for (const auto& c : s.cap_add) push(a, "--cap-add", c);
    for (const auto& c : s.cap_drop) push(a, "--cap-drop", c);
    for (const auto& o : s.security_opt) {
        // The docker program reads a seccomp profile from the file named:
        // the profile the engine keeps is its content.
        if (o.rfind("seccomp=", 0) == 0 && o != "seccomp=unconfined") throw cannot("seccomp profile");
        // "seccomp=unconfined" gets here because it is a keyword, not the content of a profile.
        push(a, "--security-opt", o);
    }
    for (const auto& g : s.group_add) push(a, "--group-add", g);
    const auto amount = [&](const char* flag, std::int64_t value) {
        if (value != 0) push(a, flag, std::to_string(value));
    };
    amount("--memory", s.memory);
    amount("--memory-reservation", s.memory_reservation);
    amount("--memory-swap", s.memory_swap);
    if (s.nano_cpus != 0) push(a, "--cpus", decimal_cpus(s.nano_cpus));
    amount("--cpu-shares", s.cpu_shares);
    amount("--cpu-period", s.cpu_period);
    amount("--cpu-quota", s.cpu_quota);
    if (!s.cpuset_cpus.empty()) push(a, "--cpuset-cpus", s.cpuset_cpus);
    if (!s.cpuset_mems.empty()) push(a, "--cpuset-mems", s.cpuset_mems);
    amount("--pids-limit", s.pids_limit);
    amount("--shm-size", s.shm_size);
    // For example "nofile=1024:4096", the soft limit before the hard one.
    for (const auto& u : s.ulimits) push(a, "--ulimit", fmt::format("{}={}:{}", u.name, u.soft, u.hard));
    for (const auto& dv : s.devices)
        push(a, "--device", fmt::format("{}:{}:{}", dv.host_path, dv.container_path, dv.permissions));
    // A path without options goes alone, since a trailing colon would announce options that are
    // not there: "/run" against "/run:size=64m".
    for (const auto& [path, options] : s.tmpfs) push(a, "--tmpfs", options.empty() ? path : path + ":" + options);
    for (const auto& h : s.extra_hosts) push(a, "--add-host", h);
    for (const auto& v : s.dns) push(a, "--dns", v);
    for (const auto& v : s.dns_search) push(a, "--dns-search", v);
    for (const auto& v : s.dns_options) push(a, "--dns-option", v);
    if (!s.log_driver.empty()) push(a, "--log-driver", s.log_driver);
    for (const auto& [k, v] : s.log_options) push(a, "--log-opt", k + "=" + v);
    for (const auto& [k, v] : s.sysctls) push(a, "--sysctl", k + "=" + v);
    return a;
}

// Writes the settings into a create body the caller has begun. Keys for unset values are not
// touched, while a set value replaces what the body held under that key. Unlike the flags, this
// form can carry an entry point of several elements, an exec-form health check and a seccomp
// profile, so it refuses none of them.
void add_carried_settings(ordered_json& body, const CarriedSettings& s) {
    const ImageDefaults& d = s.image_defaults;
    if (d.user) body["User"] = *d.user;
    if (d.working_dir) body["WorkingDir"] = *d.working_dir;
    // As the command line sends an empty entry point: one empty element.
    if (d.entrypoint) body["Entrypoint"] = d.entrypoint->empty() ? std::vector<std::string>{""} : *d.entrypoint;
    // An empty list is written too: it records that the container's own entry point runs without
    // arguments.
    if (d.command) body["Cmd"] = *d.command;
    if (d.healthcheck) {
        const auto& h = *d.healthcheck;
        ordered_json hc = ordered_json::object();
        // Left out when empty, so the image's test remains in force. The times are written even at
        // zero, which the engine reads as "inherit".
        if (!h.test.empty()) hc["Test"] = h.test;
        hc["Interval"] = h.interval;
        hc["Timeout"] = h.timeout;
        hc["StartPeriod"] = h.start_period;
        hc["StartInterval"] = h.start_interval;
        hc["Retries"] = h.retries;
        body["Healthcheck"] = hc;
    }
    if (d.stop_signal) body["StopSignal"] = *d.stop_signal;
    if (s.stop_timeout) body["StopTimeout"] = *s.stop_timeout;
    // A HostConfig the caller already filled, with binds for instance, is kept and added to.
    if (!body.contains("HostConfig")) body["HostConfig"] = ordered_json::object();
    // An ordered_json object keeps its members in a vector, so adding another key to `body` after
    // this line could move them and leave `host` dangling. That is why the top-level keys are
    // written first.
    ordered_json& host = body["HostConfig"];
    if (s.read_only) host["ReadonlyRootfs"] = true;
    if (s.privileged) host["Privileged"] = true;
    if (s.init) host["Init"] = *s.init;
    if (!s.cap_add.empty()) host["CapAdd"] = s.cap_add;
    if (!s.cap_drop.empty()) host["CapDrop"] = s.cap_drop;
    if (!s.security_opt.empty()) host["SecurityOpt"] = s.security_opt;
    if (!s.group_add.empty()) host["GroupAdd"] = s.group_add;
    // A zero is not written, so an amount already in the caller's HostConfig stays.
    const auto amount = [&](const char* key, std::int64_t value) {
        if (value != 0) host[key] = value;
    };
    amount("Memory", s.memory);
    amount("MemoryReservation", s.memory_reservation);
    amount("MemorySwap", s.memory_swap);
    amount("NanoCpus", s.nano_cpus);
    amount("CpuShares", s.cpu_shares);
    amount("CpuPeriod", s.cpu_period);
    amount("CpuQuota", s.cpu_quota);
    if (!s.cpuset_cpus.empty()) host["CpusetCpus"] = s.cpuset_cpus;
    if (!s.cpuset_mems.empty()) host["CpusetMems"] = s.cpuset_mems;
    amount("PidsLimit", s.pids_limit);
    amount("ShmSize", s.shm_size);
    if (!s.ulimits.empty()) {
        ordered_json list = ordered_json::array();
        // The braces hold pairs that each start with a text, which the JSON library turns into one
        // object per limit.
        for (const auto& u : s.ulimits) list.push_back({{"Name", u.name}, {"Soft", u.soft}, {"Hard", u.hard}});
        host["Ulimits"] = list;
    }
    if (!s.devices.empty()) {
        ordered_json list = ordered_json::array();
        for (const auto& dv : s.devices)
            list.push_back({{"PathOnHost", dv.host_path},
                            {"PathInContainer", dv.container_path},
                            {"CgroupPermissions", dv.permissions}});
        host["Devices"] = list;
    }
    if (!s.tmpfs.empty()) host["Tmpfs"] = s.tmpfs;
    if (!s.extra_hosts.empty()) host["ExtraHosts"] = s.extra_hosts;
    if (!s.dns.empty()) host["Dns"] = s.dns;
    if (!s.dns_search.empty()) host["DnsSearch"] = s.dns_search;
    if (!s.dns_options.empty()) host["DnsOptions"] = s.dns_options;
    // The options are written only together with a driver, and the pair replaces any LogConfig
    // already there. With no options, Config is an empty object.
    if (!s.log_driver.empty()) host["LogConfig"] = {{"Type", s.log_driver}, {"Config", s.log_options}};
    if (!s.sysctls.empty()) host["Sysctls"] = s.sysctls;
}

}  // namespace kl::docker
