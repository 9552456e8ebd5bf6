/*
 * Plays a Docker engine in memory for tests: maps and sets of containers, volumes, images and
 * networks answer the calls that would otherwise reach Docker. The chained set-up methods fill
 * that state, while injected faults and scripted refusals decide what goes wrong. An operation
 * normally passes through enter or enter_or_throw first, which log the call and may stop it before
 * the state is read or changed. Creating, starting, renaming and removing work on the same
 * container map that the inspections and listings read, so a later look shows what an earlier step
 * did. Some operations change no state: they record their arguments and give back an answer the
 * test prepared.
 */
#include "support/fake_docker.hpp"

#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "docker/api.hpp"
#include "docker/common.hpp"
#include "docker/container_document.hpp"

namespace kl::test {

using kl::docker::Presence;

// Replaces a container already held under this name. One added this way is not marked as
// unstarted, so start_container sets it to "running" and does not apply the state given to
// launching.
FakeDocker& FakeDocker::with_container(const std::string& name, Container container) {
    containers_[name] = std::move(container);
    return *this;
}

FakeDocker& FakeDocker::with_container(const std::string& name) {
    Container c;
    c.image = "busybox";
    return with_container(name, std::move(c));
}

FakeDocker& FakeDocker::with_volume(const std::string& name) {
    volumes_.insert(name);
    return *this;
}

// The labels live in a map beside the set of names. A volume without an entry there still exists
// for volume_presence, but list_volume_names_labelled passes over it.
FakeDocker& FakeDocker::with_volume(const std::string& name, std::map<std::string, std::string> labels) {
    volumes_.insert(name);
    volume_labels_[name] = std::move(labels);
    return *this;
}

FakeDocker& FakeDocker::with_image(const std::string& reference) {
    images_.insert(reference);
    return *this;
}

// The name goes into the set and the subnets into a map beside it. network_subnets needs both
// entries before it counts a network as answered.
FakeDocker& FakeDocker::with_network(const std::string& name, std::vector<std::string> subnets) {
    networks_.insert(name);
    subnets_[name] = std::move(subnets);
    return *this;
}

// From here on, enter reports no_answer for a call that has no injected fault of its own. The
// backend changes too, so a test that wants another one must call with_backend after this.
FakeDocker& FakeDocker::without_engine() {
    engine_ = false;
    backend_ = kl::docker::Backend::command_line;
    return *this;
}

FakeDocker& FakeDocker::with_version(std::string version) {
    version_ = std::move(version);
    return *this;
}

FakeDocker& FakeDocker::with_backend(kl::docker::Backend backend) {
    backend_ = backend;
    return *this;
}

// With a runner set, the host-wide listings and both pulls go through it and not through the maps.
// These calls are still logged first, and an injected fault still stops them before the runner is
// used.
FakeDocker& FakeDocker::with_host_listings(kl::docker::cli::DockerRunner docker) {
    host_listings_ = std::move(docker);
    return *this;
}

// The key is either a bare operation or an operation with its exact argument, such as "remove" or
// "remove web". A count of 0 means the fault never runs out, because enter counts down only from
// values above zero. A second call with the same key replaces the first.
void FakeDocker::fail(const std::string& operation, Fault fault, unsigned times) {
    faults_[operation] = Injected{fault, times};
}

// Counts calls by bare operation or by operation and leading arguments. The space after the name
// keeps similar names apart: "remove" counts "remove web" but not "remove_volume data".
std::size_t FakeDocker::count(const std::string& operation) const {
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
        return c == operation || c.rfind(operation + " ", 0) == 0;
    }));
}

// Logs the call and decides whether it may go on. The order matters: the call is logged before a
// fault is looked up, so failed attempts are counted too, and the on_call hook runs before the
// look-up, so a fault the hook adds already applies to this call.
std::optional<FakeDocker::Fault> FakeDocker::enter(const std::string& operation, const std::string& argument) {
    const std::string call = argument.empty() ? operation : operation + " " + argument;
    calls_.push_back(call);
    if (on_call) on_call(call);
    // The key with the argument is tried first, so a fault set for "remove web" wins over one set
    // for "remove" in general.
    auto it = faults_.find(call);
    if (it == faults_.end()) it = faults_.find(operation);
    if (it != faults_.end()) {
        // Copied out first because the erase below invalidates the iterator. With a count of 2,
        // the first call lowers it to 1, the second lowers it to 0 and drops the entry, and the
        // third goes through.
        Fault fault = it->second.fault;
        if (it->second.left > 0 && --it->second.left == 0) faults_.erase(it);
        return fault;
    }
    // Reached only without an injected fault, so a fault set by the test keeps its own kind even
    // while the engine is down.
    if (!engine_) return Fault::no_answer;
    return std::nullopt;
}

// The throwing form of enter, for operations whose failure is an exception. Callers run it before
// they touch any state, so a throw leaves containers, networks and volumes as they were.
void FakeDocker::enter_or_throw(const std::string& operation, const std::string& argument) {
    auto fault = enter(operation, argument);
    if (!fault) return;
    // A silent engine counts as a timeout only while the engine is up. Once it is down, the
    // connection error below is thrown whatever kind of fault was injected.
    if (*fault == Fault::no_answer && engine_)
        throw kl::Error(fmt::format("Docker did not answer {} in time", operation));
    if (!engine_) throw kl::Error("Cannot connect to the Docker daemon");
    throw kl::Error(fmt::format("injected failure of {}", operation));
}

// Looks up a scripted refusal, which is an answer from Docker handed back as text, whereas a fault
// is a call that failed. As in enter, the key with the argument comes before the bare operation,
// but a refusal is not used up by being read.
std::optional<std::string> FakeDocker::refusal_for(const std::string& operation, const std::string& argument) const {
    auto it = refusals.find(operation + " " + argument);
    if (it == refusals.end()) it = refusals.find(operation);
    if (it == refusals.end()) return std::nullopt;
    return it->second;
}

// A fault gives unknown and not absent, so callers can tell an object that is not there from a
// question that got no answer.
Presence FakeDocker::presence_in(const std::set<std::string>& objects, const std::string& operation,
                                 const std::string& name) {
    auto fault = enter(operation, name);
    if (fault) return Presence::unknown;
    return objects.count(name) ? Presence::present : Presence::absent;
}

kl::docker::Backend FakeDocker::backend() { return backend_; }

// Turns a fault of either kind into false and does not throw, unlike version below.
bool FakeDocker::is_available() {
    auto fault = enter("is_available");
    return !fault;
}

std::string FakeDocker::version() {
    enter_or_throw("version");
    return version_;
}

std::optional<FakeDocker::DockerApiVersions> FakeDocker::docker_api_versions() {
    // The two kinds of fault differ here: no answer is thrown with a NoAnswer payload that callers
    // can recognise, while another fault comes back as an empty result. An engine that is down
    // counts as no answer and therefore throws.
    if (const auto fault = enter("docker_api_versions")) {
        if (*fault == Fault::no_answer)
            throw kl::Error::with_payload("Timeout error", kl::docker::NoAnswer{}).context("Failed to run docker version");
        return std::nullopt;
    }
    return api_versions;
}

// Looks under names only, so a container's id is reported as not existing. inspect_container
// accepts both.
bool FakeDocker::container_exists(const std::string& name) {
    enter_or_throw("container_exists", name);
    return containers_.count(name) > 0;
}

// A null pointer means there is no such container, while a fault throws. The document is built
// anew on each call from the state at that moment, and from the stored name even when the caller
// passed an id.
std::shared_ptr<const kl::docker::ContainerDocument> FakeDocker::inspect_container(const std::string& name) {
    enter_or_throw("inspect_container", name);
    auto it = find_exact(name);
    if (it == containers_.end()) return nullptr;
    return std::make_shared<const kl::docker::ContainerDocument>(document_of(it->first));
}

// Builds the inspect document from the stored fields. The name must be a key of the map, because
// at() throws for an unknown one; inspect_container therefore looks the container up first.
nlohmann::json FakeDocker::document_of(const std::string& name) const {
    const Container& c = containers_.at(name);
    nlohmann::json state = {{"Status", c.status},
                            // As Docker: a container waiting to be restarted reads as running.
                            {"Running", c.status == "running" || c.status == "paused" || c.status == "restarting"},
                            {"Restarting", c.status == "restarting"},
                            {"OOMKilled", c.oom_killed},
                            {"ExitCode", c.exit_code},
                            {"Error", ""},
                            {"StartedAt", "2024-05-01T10:00:00Z"},
                            {"FinishedAt", "0001-01-01T00:00:00Z"}};
    // The Health key is left out for a container without a health check, so readers have to cope
    // with its absence and not with an empty status.
    if (!c.health.empty()) state["Health"] = {{"Status", c.health}};
    // A volume is named by its Name; a bind or tmpfs by its Source.
    nlohmann::json mounts = nlohmann::json::array();
    for (const auto& m : c.mounts) {
        // A type other than bind or tmpfs is treated as a named volume. A volume "data" gets the
        // Name "data" and the Source "/var/lib/docker/volumes/data/_data"; a bind of "/srv" gets
        // an empty Name and the Source "/srv".
        const bool named = m.type != "bind" && m.type != "tmpfs";
        mounts.push_back({{"Type", m.type},
                          {"Name", named ? m.source : ""},
                          {"Source", named ? "/var/lib/docker/volumes/" + m.source + "/_data" : m.source},
                          {"Destination", m.destination},
                          {"Mode", m.writable ? "" : "ro"},
                          {"RW", m.writable}});
    }
    nlohmann::json networks = nlohmann::json::object();
    for (const auto& n : c.networks) networks[n] = nlohmann::json::object();
    nlohmann::json ports = nlohmann::json::object();
    // The same number serves as container port and host port: 8080 becomes the key "8080/tcp" with
    // a list of one binding whose HostPort is the string "8080".
    for (const auto port : c.published_ports)
        ports[fmt::format("{}/tcp", port)] = {{{"HostIp", "0.0.0.0"}, {"HostPort", std::to_string(port)}}};
    // A container made by create_container with a document shows the Config, HostConfig and
    // endpoints of that request, so a test can check what was asked for. The document must be
    // valid JSON and hold all three keys, since reading a missing key of a const json object is
    // undefined.
    if (c.created_document) {
        const auto meant = nlohmann::json::parse(*c.created_document);
        nlohmann::json made_networks = nlohmann::json::object();
        for (const auto& [network, endpoint] : meant["Endpoints"].items()) made_networks[network] = endpoint;
        return {{"Id", id_of(name)},
                {"Name", "/" + name},
                {"Image", "sha256:" + std::string(64, '1')},
                {"RestartCount", c.restart_count},
                {"State", std::move(state)},
                {"Config", meant["Config"]},
                {"HostConfig", meant["HostConfig"]},
                {"Mounts", std::move(mounts)},
                {"NetworkSettings", {{"Networks", std::move(made_networks)}, {"Ports", std::move(ports)}}}};
    }
    return {{"Id", id_of(name)},
            {"Name", "/" + name},
            {"Image", "sha256:" + std::string(64, '1')},
            {"RestartCount", c.restart_count},
            {"State", std::move(state)},
            {"Config", {{"Image", c.image}, {"Env", c.env}, {"Labels", c.labels}, {"Cmd", nullptr}}},
            {"HostConfig", {{"RestartPolicy", {{"Name", c.restart_policy}}}}},
            {"Mounts", std::move(mounts)},
            {"NetworkSettings", {{"Networks", std::move(networks)}, {"Ports", std::move(ports)}}}};
}

// Takes a name, not an id, and throws when the container is missing. force_remove is the quiet
// counterpart, and remove_container_forced returns the message as text.
void FakeDocker::remove(const std::string& name) {
    enter_or_throw("remove", name);
    if (!containers_.erase(name))
        throw kl::Error(fmt::format("Error response from daemon: No such container: {}", name))
            .context("Failed to remove container");
}

// Writes the fields as one line split by bars and hands it to the shared parser, so the order of
// the placeholders must match what parse_diagnosis reads. An exited container without a health
// check, with exit code 1 and 3 restarts, starts as "exited||1|3|".
kl::docker::ContainerDiagnosis FakeDocker::diagnose_container(const std::string& name) {
    enter_or_throw("diagnose_container", name);
    auto it = containers_.find(name);
    if (it == containers_.end()) throw kl::Error(fmt::format("Container '{}' not found", name));
    const Container& c = it->second;
    // The same reading as a real inspect's output.
    return kl::docker::parse_diagnosis(fmt::format("{}|{}|{}|{}||2024-05-01T10:00:00Z|0001-01-01T00:00:00Z",
                                                   c.status, c.health, c.exit_code, c.restart_count));
}

// A missing container does not throw; Docker's message comes back as if it were the log. Otherwise
// the stored texts are returned whole, standard output before error output with a line break
// between them, or a fixed sentence when both are empty.
std::string FakeDocker::container_logs(const std::string& name, std::uint64_t lines) {
    enter_or_throw("container_logs", name);
    auto it = containers_.find(name);
    if (it == containers_.end()) return fmt::format("Error response from daemon: No such container: {}\n", name);
    const std::string& out = it->second.logs;
    const std::string& err = it->second.error_logs;
    if (!out.empty() && !err.empty()) return out + "\n" + err;
    if (!out.empty()) return out;
    if (!err.empty()) return err;
    return "No logs available";
}

// Keeps the two streams apart where container_logs joins them. For a missing container the message
// is placed in the error stream and the output stream stays empty.
kl::docker::ContainerLogStreams FakeDocker::container_log_streams(const std::string& name, std::uint64_t) {
    enter_or_throw("container_log_streams", name);
    auto it = containers_.find(name);
    if (it == containers_.end()) return {"", fmt::format("Error response from daemon: No such container: {}\n", name)};
    return {it->second.logs, it->second.error_logs};
}

// Unknown reads as false here, so a fault looks like a missing network. The call is logged as
// network_presence, and that is the name to use with fail and count.
bool FakeDocker::network_exists(const std::string& name) { return network_presence(name) == Presence::present; }

// Answers two templates. An unsupported template, a fault and a missing container all give the
// same empty string, so callers cannot tell them apart.
std::string FakeDocker::docker_inspect_format(const std::string& container, const std::string& format) {
    if (enter("docker_inspect_format", container)) return {};
    auto it = containers_.find(container);
    if (it == containers_.end()) return {};
    if (format == "{{.State.Status}}") return it->second.status;
    if (format == "{{.Config.Image}}") return it->second.image;
    return {};
}

// Registers a container without running it: the state prepared by launching is the base, the
// request is laid over it, and the status stays "created" until start_container. The id is
// returned, and later look-ups through find_exact accept it like the name.
std::string FakeDocker::create_container(const kl::docker::ContainerCreate& request) {
    enter_or_throw("create_container", request.name);
    // A taken name is refused before anything is built, so the existing container stays untouched.
    // The payload carries the engine's own text for callers that look at the refusal and not at
    // the message.
    if (containers_.count(request.name))
        throw kl::Error::with_payload(
            fmt::format("docker create failed (exit Some(1)): Error response from daemon: Conflict. The container "
                        "name \"/{}\" is already in use",
                        request.name),
            kl::docker::StepRefusal{
                0, fmt::format("Error response from daemon: Conflict. The container name \"/{}\" is already in use\n",
                               request.name)});
    // A launch from now on makes what launching() described, once started.
    Container c = launched_.value_or(Container{});
    // Image, status and labels replace what launching described, while environment, networks and
    // mounts are added to it. The described status is held back here and applied at the first
    // start.
    c.image = request.image;
    c.status = "created";
    c.labels = request.labels;
    for (const auto& [key, value] : request.env) c.env.push_back(key + "=" + value);
    // Each creation its own id, also under a name used before.
    c.id = fmt::format("{:016x}{:048x}", std::hash<std::string>{}(request.name), ++creations_);
    // An explicit network mode wins. Otherwise only the first requested network is joined at
    // creation, and further ones are added through connect_network.
    if (request.network_mode) c.networks.push_back(*request.network_mode);
    else if (!request.networks.empty()) c.networks.push_back(request.networks.front());
    c.restart_policy = request.restart_policy.value_or("");
    c.created_document = request.document;
    // "source:target[:mode]": a source that is a path is a bind mount, any
    // other a named volume.
    for (const auto& volume : request.volumes) {
        // For "data:/srv:ro" the colons stand at 4 and 9, so the source is "data", the destination
        // has length 9 - 4 - 1 = 4 and is "/srv", and the rest is "ro".
        const std::size_t colon = volume.find(':');
        // An entry without a colon names no source and adds no mount.
        if (colon == std::string::npos) continue;
        const std::size_t mode = volume.find(':', colon + 1);
        kl::docker::ContainerMount m;
        m.source = volume.substr(0, colon);
        m.type = m.source.starts_with("/") ? "bind" : "volume";
        m.destination = volume.substr(colon + 1, mode == std::string::npos ? std::string::npos : mode - colon - 1);
        // The mount is writable unless the part after the second colon contains "ro", so "z,ro"
        // makes it read-only just as "ro" does.
        m.writable = mode == std::string::npos || volume.substr(mode + 1).find("ro") == std::string::npos;
        c.mounts.push_back(std::move(m));
    }
    containers_[request.name] = std::move(c);
    // Marks the container so that start_container can tell its first start from a later one.
    // Containers added through with_container lack this mark.
    unstarted_.insert(request.name);
    return id_of(request.name);
}

// The first start of a created container brings in what launching or launching_nothing prepared; a
// later start simply sets it running.
void FakeDocker::start_container(const std::string& name) {
    enter_or_throw("start_container", name);
    auto it = find_exact(name);
    if (it == containers_.end())
        throw kl::Error::with_payload(
            fmt::format("docker start `{0}` failed (exit Some(1)): Error response from daemon: No such container: "
                        "{0}\nError: failed to start containers: {0}",
                        name),
            kl::docker::StepRefusal{0, fmt::format("Error response from daemon: No such container: {0}\nError: failed "
                                                   "to start containers: {0}\n",
                                                   name)});
    // Erases by the stored name and not by the parameter, which may be an id. The erase also
    // clears the mark, so this is true once per creation.
    const bool first_start = unstarted_.erase(it->first) > 0;
    // The start succeeds, yet the container is gone afterwards, so the caller's next look finds
    // nothing. The return is needed because the iterator is no longer valid.
    if (first_start && launch_vanishes_) {
        containers_.erase(it);
        return;
    }
    // A container described as "exited" reads so after its first start, which lets a test model a
    // launch that dies at once. Started again, it reads "running".
    it->second.status = first_start && launched_ ? launched_->status : "running";
}

void FakeDocker::connect_network(const std::string& network, const std::string& container,
                                 const std::vector<std::string>& aliases) {
    // The aliases are kept in the call log only. A connection of "web" to "app" with the alias
    // "db" is logged as "connect_network app web db", and a fault for that exact call needs the
    // same text.
    std::string argument = network + " " + container;
    for (const auto& a : aliases) argument += " " + a;
    enter_or_throw("connect_network", argument);
    auto it = containers_.find(container);
    if (it == containers_.end() || !networks_.count(network))
        throw kl::Error::with_payload(
            fmt::format("docker network connect `{}` on `{}` failed (exit Some(1)): Error response from daemon: "
                        "network {} not found",
                        network, container, network),
            kl::docker::StepRefusal{0, fmt::format("Error response from daemon: network {} not found\n", network)});
    it->second.networks.push_back(network);
}

// Removes by id and not by name, so a different container that has since taken the name is left
// alone. Faults and unknown ids are ignored, which suits a clean-up step.
void FakeDocker::remove_failed_launch(const std::string& id, const std::string&) {
    if (enter("remove_failed_launch", id)) return;
    for (auto it = containers_.begin(); it != containers_.end(); ++it)
        if (id_of(it->first) == id) {
            containers_.erase(it);
            return;
        }
}

// Missing containers and faults are both passed over in silence, but the attempt is in the call
// log either way. Accepts a name or a full id.
void FakeDocker::force_remove(const std::string& name) {
    if (enter("force_remove", name)) return;
    if (auto it = find_exact(name); it != containers_.end()) containers_.erase(it);
}

std::optional<kl::docker::NetworkRefusal> FakeDocker::create_network(const std::string& name,
                                                                     const std::optional<std::string>& subnet) {
    enter_or_throw("create_network", subnet ? name + " " + *subnet : name);
    if (networks_.count(name))
        return kl::docker::NetworkRefusal{
            "exit Some(1)", fmt::format("Error response from daemon: network with name {} already exists", name)};
    networks_.insert(name);
    // Without a requested subnet the same default range is recorded each time, so two such
    // networks report the same subnet.
    subnets_[name] = {subnet.value_or("172.30.0.0/16")};
    return std::nullopt;
}

std::optional<kl::docker::NetworkRefusal> FakeDocker::create_network_with_driver(
    const std::string& name, const std::optional<std::string>& driver, bool attachable) {
    std::string argument = name;
    if (driver) argument += " " + *driver;
    if (attachable) argument += " attachable";
    enter_or_throw("create_network_with_driver", argument);
    // The scripted refusal is checked before the name, so a test can make a free name fail with a
    // text of its choice. Its key includes the options, as in "create_network_with_driver app
    // overlay attachable".
    if (auto text = refusal_for("create_network_with_driver", argument))
        return kl::docker::NetworkRefusal{"exit Some(1)", *text};
    if (networks_.count(name))
        return kl::docker::NetworkRefusal{
            "exit Some(1)", fmt::format("Error response from daemon: network with name {} already exists", name)};
    networks_.insert(name);
    subnets_[name] = {"172.30.0.0/16"};
    return std::nullopt;
}

// The names serve as ids here, so the result can be passed straight to network_subnets. A fault
// looks like a host without networks.
std::vector<std::string> FakeDocker::network_ids() {
    if (enter("network_ids")) return {};
    return {networks_.begin(), networks_.end()};
}

kl::docker::SubnetListing FakeDocker::network_subnets(const std::vector<std::string>& networks) {
    std::string argument;
    for (const auto& n : networks) argument += (argument.empty() ? "" : " ") + n;
    kl::docker::SubnetListing listing;
    if (enter("network_subnets", argument)) return listing;
    // Asking about no networks does not count as a complete answer. The loop can only lower this
    // flag, never raise it again.
    listing.complete = !networks.empty();
    for (const auto& n : networks) {
        auto it = subnets_.find(n);
        if (!networks_.count(n) || it == subnets_.end()) {
            listing.complete = false;
            continue;
        }
        listing.subnets.insert(listing.subnets.end(), it->second.begin(), it->second.end());
    }
    return listing;
}

// Gives the same image id for any reference without consulting the known images. Only a fault
// makes the answer empty.
std::optional<kl::docker::Runtime::ImageLook> FakeDocker::image_look(const std::string& image) {
    if (enter("image_look", image)) return std::nullopt;
    return ImageLook{"sha256:" + std::string(64, '1'), "{}"};
}

std::optional<std::string> FakeDocker::container_image_id(const std::string& name) {
    if (enter("container_image_id", name)) return std::nullopt;
    auto it = containers_.find(name);
    if (it == containers_.end()) return std::nullopt;
    // This id differs from the one image_look returns, so comparing the two shows a container
    // whose image is not the current one.
    return "sha256:" + std::string(64, 'a');
}

// An empty result means the container does not exist, while a fault throws, so the two cannot be
// confused. Only the status "running" counts as running here; a paused container does not.
std::optional<kl::docker::ContainerOwner> FakeDocker::container_owner(const std::string& name) {
    enter_or_throw("container_owner", name);
    auto it = find_exact(name);
    if (it == containers_.end()) return std::nullopt;
    kl::docker::ContainerOwner owner;
    owner.id = id_of(it->first);
    owner.running = it->second.status == "running";
    auto uid = it->second.labels.find("qvr.labels/uid");
    // An empty label value is treated like a missing label, so uid is set only when there is text
    // in it.
    if (uid != it->second.labels.end() && !uid->second.empty()) owner.uid = uid->second;
    return owner;
}

// An empty optional covers both a fault and a missing container. A container that exists without
// mounts gives an empty list instead.
std::optional<std::vector<kl::docker::ContainerMount>> FakeDocker::container_mounts(const std::string& name) {
    if (enter("container_mounts", name)) return std::nullopt;
    auto it = containers_.find(name);
    if (it == containers_.end()) return std::nullopt;
    return it->second.mounts;
}

std::optional<kl::docker::ContainerEnvironment> FakeDocker::container_environment(const std::string& name) {
    if (enter("container_environment", name)) return std::nullopt;
    auto it = find_exact(name);
    if (it == containers_.end()) return std::nullopt;
    return kl::docker::ContainerEnvironment{it->second.env, it->second.labels};
}

// Docker's refusals come back as text and success as an empty optional. Both names are part of the
// logged call, old before new.
std::optional<std::string> FakeDocker::rename_container(const std::string& name, const std::string& new_name) {
    enter_or_throw("rename_container", name + " " + new_name);
    auto it = find_exact(name);
    if (it == containers_.end())
        return fmt::format("Error response from daemon: No such container: {0}\nError: failed to rename container "
                           "named {0}",
                           name);
    // Also refuses a rename to the container's present name, because that name is still in the map
    // at this point.
    if (containers_.count(new_name))
        return fmt::format("Error response from daemon: Error when allocating new name: Conflict. The container name "
                           "\"/{}\" is already in use\nError: failed to rename container named {}",
                           new_name, name);
    // The entry is emptied here but erased only after the id is settled, since a container without
    // a stored id gets one worked out from its old name, and id_of needs that name in the map.
    Container moved = std::move(it->second);
    // The id stays with the container, not with its name.
    if (moved.id.empty()) moved.id = id_of(it->first);
    containers_.erase(it);
    containers_[new_name] = std::move(moved);
    return std::nullopt;
}

// The container stays in the map as "exited", and its exit code is left as it was. A missing
// container gives a text, not an exception.
std::optional<std::string> FakeDocker::stop_container(const std::string& name, std::chrono::seconds) {
    enter_or_throw("stop_container", name);
    auto it = find_exact(name);
    if (it == containers_.end()) return fmt::format("Error response from daemon: No such container: {}", name);
    it->second.status = "exited";
    return std::nullopt;
}

// Hints go into a list of their own and not into the call log, so count does not see them and a
// test can check the order of hints and looks.
void FakeDocker::expect_looks_at_containers(const std::string& first_id) {
    look_hints_.push_back("first " + first_id);
}

std::vector<std::shared_ptr<const kl::docker::ContainerLook>> FakeDocker::look_at_containers(
    const std::vector<std::string>& names, const std::vector<std::string>& ids) {
    std::string hint = "look";
    // The list of ids may be shorter than the list of names. For names web and db with the single
    // id abc, the hint reads "look web=abc db=".
    for (std::size_t i = 0; i < names.size(); ++i) hint += " " + names[i] + "=" + (i < ids.size() ? ids[i] : "");
    look_hints_.push_back(std::move(hint));
    // The look itself is left to the base class; this override only records how it was asked.
    return Runtime::look_at_containers(names, ids);
}

// A fault returns a default state and a missing container the dedicated absent one, so callers can
// keep the two cases apart. The look-up is by name only.
kl::docker::ContainerState FakeDocker::container_state(const std::string& name) {
    if (enter("container_state", name)) return {};
    auto it = containers_.find(name);
    if (it == containers_.end()) return kl::docker::absent_container();
    const Container& c = it->second;
    kl::docker::ContainerState state;
    state.presence = Presence::present;
    state.status = c.status;
    state.health = c.health;
    state.id = id_of(name);
    // A paused container counts as running, but a restarting one does not, which differs from
    // inspect_summary and document_of.
    state.running = c.status == "running" || c.status == "paused";
    return state;
}

// Accepts a name or a full id. No match gives an empty result, and a fault throws.
std::optional<kl::docker::ContainerSummary> FakeDocker::inspect_summary(const std::string& target) {
    enter_or_throw("inspect_summary", target);
    for (const auto& [name, c] : containers_) {
        if (name != target && id_of(name) != target) continue;
        kl::docker::ContainerSummary s;
        s.id = id_of(name);
        // As Docker: a container waiting to be restarted reads as running.
        s.running = c.status == "running" || c.status == "paused" || c.status == "restarting";
        s.exit_code = c.exit_code;
        s.restart_count = c.restart_count;
        s.oom_killed = c.oom_killed;
        s.image = c.image;
        s.labels = c.labels;
        return s;
    }
    return std::nullopt;
}

// A stored id wins, as for containers made by create_container or renamed. Otherwise 16 hex digits
// of the name's hash are followed by 48 zeros. The hash depends on the standard library, so tests
// should ask for an id and not spell it out. The name must be in the map, because at() throws
// otherwise.
std::string FakeDocker::id_of(const std::string& name) const {
    const Container& c = containers_.at(name);
    if (!c.id.empty()) return c.id;
    // 64 hex digits that differ between names.
    return fmt::format("{:016x}", std::hash<std::string>{}(name)) + std::string(48, '0');
}

// Calls visit while walking the container map, so the callback must not remove the container it is
// being shown, or the loop's iterator becomes invalid.
void FakeDocker::list_running_with_label(const std::string& label,
                                         const std::function<void(const kl::docker::ListedContainer&)>& visit) {
    enter_or_throw("list_running_with_label", label);
    for (const auto& [name, c] : containers_) {
        if (c.status != "running") continue;
        // Docker's own label filter: "key" or "key=value", the value exactly.
        const auto eq = label.find('=');
        // For "app=web" the sign stands at 3, so the key is "app" and the value "web". Without a
        // sign, substr takes the whole label as the key and the value is not compared.
        const auto it = c.labels.find(label.substr(0, eq));
        if (it == c.labels.end() || (eq != std::string::npos && it->second != label.substr(eq + 1))) continue;
        kl::docker::ListedContainer listed;
        // Gives the short id of 12 digits, as docker ps prints it. find_exact compares full ids
        // and does not match this one.
        listed.id = id_of(name).substr(0, 12);
        listed.name = name;
        listed.labels = c.labels;
        for (const auto& [key, value] : c.labels)
            listed.label_text += (listed.label_text.empty() ? "" : ",") + key + "=" + value;
        visit(listed);
    }
}

Presence FakeDocker::volume_presence(const std::string& name) { return presence_in(volumes_, "volume_presence", name); }

Presence FakeDocker::image_presence(const std::string& reference) {
    return presence_in(images_, "image_presence", reference);
}

Presence FakeDocker::network_presence(const std::string& name) {
    return presence_in(networks_, "network_presence", name);
}

std::string FakeDocker::inspect_all_containers() {
    enter_or_throw("inspect_all_containers");
    // With a runner set, the stored containers play no part in the answer.
    if (host_listings_) return kl::docker::cli::inspect_all_containers(host_listings_);
    nlohmann::json documents = nlohmann::json::array();
    for (const auto& [name, c] : containers_) {
        nlohmann::json mounts = nlohmann::json::array();
        for (const auto& m : c.mounts) {
            nlohmann::json mount = {{"Type", m.type}, {"Destination", m.destination}, {"RW", m.writable}};
            // A bind or tmpfs carries only Source and another mount only Name. document_of writes
            // both keys.
            mount[m.type == "bind" || m.type == "tmpfs" ? "Source" : "Name"] = m.source;
            mounts.push_back(std::move(mount));
        }
        documents.push_back({{"Id", id_of(name)},
                             {"Name", "/" + name},
                             {"State", {{"Status", c.status}, {"Running", c.status == "running" || c.status == "paused"}}},
                             {"HostConfig", {{"RestartPolicy", {{"Name", c.restart_policy}}}}},
                             {"Config", {{"Image", c.image}, {"Labels", c.labels}}},
                             {"Mounts", std::move(mounts)}});
    }
    return documents.dump();
}

// Gives a row for each container, whatever its status and also when it publishes no port.
std::vector<kl::docker::PublishedPortsRow> FakeDocker::published_ports() {
    enter_or_throw("published_ports");
    if (host_listings_) return kl::docker::cli::published_ports(host_listings_);
    std::vector<kl::docker::PublishedPortsRow> rows;
    for (const auto& [name, c] : containers_) {
        kl::docker::PublishedPortsRow row{name, c.published_ports};
        // Sorting has to come first because unique drops only neighbouring duplicates: 443, 80,
        // 443 becomes 80, 443, 443 and then 80, 443.
        std::sort(row.ports.begin(), row.ports.end());
        row.ports.erase(std::unique(row.ports.begin(), row.ports.end()), row.ports.end());
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> FakeDocker::network_names() {
    enter_or_throw("network_names");
    if (host_listings_) return kl::docker::cli::network_names(host_listings_);
    return std::vector<std::string>(networks_.begin(), networks_.end());
}


// -- images and volumes of an upgrade --
FakeDocker& FakeDocker::launching(Container state) {
    // Stays in force for each later create_container, not just the next one. The status in it
    // shows only after the first start.
    launched_ = std::move(state);
    return *this;
}

// Docker's refusals come back as text, while an engine that is down or silent throws. The runner
// is used only when no fault came up, and an engine that is down counts as a fault here.
std::optional<std::string> FakeDocker::pull(const std::string& reference) {
    auto fault = enter("pull", reference);
    if (host_listings_ && !fault) return kl::docker::cli::pull(host_listings_, reference);
    if (!engine_) throw kl::Error("Cannot connect to the Docker daemon");
    if (fault && *fault == Fault::no_answer) throw kl::Error("Docker did not answer pull in time");
    if (fault) return fmt::format("Error response from daemon: pull access denied for {}", reference);
    // The known images act as the registry: a pull succeeds only for a reference added beforehand
    // or by a build.
    if (!images_.count(reference)) return fmt::format("Error response from daemon: manifest for {} not found", reference);
    return std::nullopt;
}

// The same decisions as pull, but refusals are reported as a process result with exit code 1 and a
// message on the error output.
kl::ProcessResult FakeDocker::pull_image(const std::string& reference) {
    auto fault = enter("pull_image", reference);
    kl::ProcessResult r;
    if (host_listings_ && !fault) {
        r = host_listings_({"pull", reference});
        // After a successful pull by the runner the reference is known here too, so image_presence
        // reports it as present.
        if (r.success()) images_.insert(reference);
        return r;
    }
    if (!engine_) throw kl::Error("Cannot connect to the Docker daemon");
    if (fault && *fault == Fault::no_answer) throw kl::Error("Docker did not answer pull_image in time");
    // The result starts as a failure, and only the branch for a known image sets it back to 0.
    r.exit_code = 1;
    if (fault) {
        r.err = fmt::format("Error response from daemon: pull access denied for {}\n", reference);
    } else if (!images_.count(reference)) {
        r.err = fmt::format("Error response from daemon: manifest for {} not found\n", reference);
    } else {
        r.exit_code = 0;
    }
    return r;
}

kl::ProcessResult FakeDocker::build_image(const kl::docker::ImageBuild& build) {
    auto fault = enter("build_image", build.tag);
    // Recorded before the fault is acted on, so a test can examine the request of a failed build
    // as well.
    builds.push_back(build);
    kl::ProcessResult r;
    if (fault && (*fault == Fault::no_answer || !engine_)) throw kl::Error("Docker did not answer build_image in time");
    if (fault) {
        r.exit_code = 1;
        r.err = "injected failure of build_image\n";
        return r;
    }
    // The tag becomes a known image, which image_presence and a later pull then find.
    images_.insert(build.tag);
    r.exit_code = 0;
    return r;
}

std::optional<std::string> FakeDocker::create_volume(const std::string& name) {
    enter_or_throw("create_volume", name);
    // The insert doubles as the check: its second value is false when the name was already there,
    // and the set is then unchanged.
    if (!volumes_.insert(name).second) return fmt::format("volume {} already exists", name);
    return std::nullopt;
}

// Gives a path of the same form as document_of, but nothing is created on disk. A fault and an
// unknown volume both give an empty string.
std::string FakeDocker::volume_mountpoint(const std::string& name) {
    if (enter("volume_mountpoint", name) || !volumes_.count(name)) return {};
    return "/var/lib/docker/volumes/" + name + "/_data";
}

// Runs nothing and reports success with no output. Image and binds form the logged argument, so a
// fault can be set for one particular combination of them.
kl::docker::ExecOutput FakeDocker::run_throwaway(const std::string& image, const std::vector<std::string>& binds,
                                                 const std::vector<std::string>&, std::chrono::milliseconds) {
    std::string argument = image;
    for (const auto& b : binds) argument += " " + b;
    enter_or_throw("run_throwaway", argument);
    kl::docker::ExecOutput out;
    out.exit_code = 0;
    return out;
}

// Shared by the takeover calls below, each of which passes its own name for logging and faults.
// Past the fault check the answer is always exit code 1 with an explanation, so no takeover step
// succeeds against this fake.
kl::docker::TakeoverRun FakeDocker::takeover(const std::string& operation, const std::string& argument) {
    enter_or_throw(operation, argument);
    return {1, "", "the fake does not model " + operation};
}

kl::docker::TakeoverRun FakeDocker::takeover_inspect(const std::string& target) {
    return takeover("takeover_inspect", target);
}
kl::docker::TakeoverRun FakeDocker::takeover_inspect_format(const std::string& target, const std::string&) {
    return takeover("takeover_inspect_format", target);
}
kl::docker::TakeoverRun FakeDocker::takeover_image_inspect(const std::string& reference) {
    return takeover("takeover_image_inspect", reference);
}
kl::docker::TakeoverRun FakeDocker::takeover_update_restart(const std::string& container, const std::string&) {
    return takeover("takeover_update_restart", container);
}
kl::docker::TakeoverRun FakeDocker::takeover_rename(const std::string& container, const std::string&) {
    return takeover("takeover_rename", container);
}
kl::docker::TakeoverRun FakeDocker::takeover_stop(const std::string& container, std::chrono::milliseconds) {
    return takeover("takeover_stop", container);
}
kl::docker::TakeoverRun FakeDocker::takeover_start(const std::string& container) {
    return takeover("takeover_start", container);
}
kl::docker::TakeoverRun FakeDocker::takeover_remove(const std::string& container) {
    return takeover("takeover_remove", container);
}

// Builds a reduced inspect document and lets api::render_reading pick out the requested part, so
// the format of each reading is not repeated here. A missing container is an answer with Docker's
// message, not an exception.
kl::docker::Reading FakeDocker::read_container(const std::string& name, kl::docker::InspectReading what) {
    enter_or_throw("read_container", name);
    auto it = containers_.find(name);
    if (it == containers_.end()) return kl::docker::Reading{false, {}, "Error: No such object: " + name};
    const Container& c = it->second;
    nlohmann::json doc;
    doc["State"]["Status"] = c.status;
    if (!c.health.empty()) doc["State"]["Health"]["Status"] = c.health;
    doc["Config"]["Image"] = c.image;
    doc["Config"]["Labels"] = c.labels;
    // Set explicitly so that a container without networks shows an empty object; an untouched
    // entry would be null. The mounts below get an empty array for the same reason.
    doc["NetworkSettings"]["Networks"] = nlohmann::json::object();
    for (const auto& n : c.networks) doc["NetworkSettings"]["Networks"][n] = nlohmann::json::object();
    doc["Mounts"] = nlohmann::json::array();
    for (const auto& m : c.mounts)
        doc["Mounts"].push_back({{"Type", m.type},
                                 {"Name", m.type == "volume" ? m.source : ""},
                                 {"Source", m.source},
                                 {"Destination", m.destination},
                                 {"RW", m.writable}});
    return kl::docker::Reading{true, kl::docker::api::render_reading(doc.dump(), what), {}};
}

// Prints tab-separated lines, six columns for managed containers and four for the full listing. It
// shares its operation name with the overload that takes a label, so a fault or count for
// "list_containers" covers both.
std::string FakeDocker::list_containers(kl::docker::ContainerListing listing) {
    enter_or_throw("list_containers");
    std::string out;
    for (const auto& [name, c] : containers_) {
        // Through a reference of its own: clang before 16 cannot capture a
        // structured binding, and the fuzz build compiles this file with it.
        const auto& labels = c.labels;
        // A missing label becomes an empty string, so the number of columns stays the same on each
        // line.
        auto label = [&](const char* key) {
            auto l = labels.find(key);
            return l == labels.end() ? std::string() : l->second;
        };
        if (listing == kl::docker::ContainerListing::managed) {
            if (label("kl_managed") != "true") continue;
            // Docker's status text: "Up 5 minutes (healthy)" for a running
            // container with a health check.
            std::string status_text = c.status == "running" ? "Up 5 minutes" : "Exited (0) 5 minutes ago";
            if (c.status == "running" && !c.health.empty()) status_text += " (" + c.health + ")";
            out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", name, label("kl_kingdom"), label("kl_type"), c.status,
                               c.image, status_text);
        } else {
            out += fmt::format("{}\t{}\t{}\t{}\n", name, c.status, c.image, label("kl_managed"));
        }
    }
    return out;
}

// Includes stopped containers and gives full ids, unlike list_running_with_label. The filter
// follows the same rule: a bare key accepts any value, and "key=value" needs the exact one.
std::vector<kl::docker::ListedContainer> FakeDocker::list_containers_labelled(const std::string& label) {
    enter_or_throw("list_containers_labelled", label);
    const auto eq = label.find('=');
    const std::string key = label.substr(0, eq);
    std::vector<kl::docker::ListedContainer> out;
    for (const auto& [name, c] : containers_) {
        const auto it = c.labels.find(key);
        if (it == c.labels.end() || (eq != std::string::npos && it->second != label.substr(eq + 1))) continue;
        out.push_back({id_of(name), name, c.labels});
    }
    return out;
}

// A missing container and a container not on the network give different texts, and neither changes
// anything.
std::optional<std::string> FakeDocker::disconnect_network(const std::string& network, const std::string& container) {
    enter_or_throw("disconnect_network", network + " " + container);
    auto it = containers_.find(container);
    if (it == containers_.end()) return "Error response from daemon: No such container: " + container;
    auto& nets = it->second.networks;
    auto n = std::find(nets.begin(), nets.end(), network);
    if (n == nets.end()) return fmt::format("Error response from daemon: container {} is not connected to network {}", container, network);
    nets.erase(n);
    return std::nullopt;
}

// Removing instances and leftovers (undeploy, gc).
std::vector<kl::docker::ContainerRow> FakeDocker::list_containers(const std::optional<std::string>& label) {
    // Without a label the argument is empty and the call is logged as the bare operation, just as
    // the other overload logs it.
    enter_or_throw("list_containers", label.value_or(""));
    std::vector<kl::docker::ContainerRow> rows;
    for (const auto& [name, c] : containers_) {
        if (label) {
            const auto eq = label->find('=');
            auto it = c.labels.find(label->substr(0, eq));
            if (it == c.labels.end() || (eq != std::string::npos && it->second != label->substr(eq + 1))) continue;
        }
        std::string text;
        for (const auto& [key, value] : c.labels) text += (text.empty() ? "" : ",") + key + "=" + value;
        rows.push_back(kl::docker::ContainerRow{id_of(name), name, c.status, c.labels, text});
    }
    return rows;
}


// Counts containers of any status that list the network. A known network nobody uses gives 0; an
// unknown one or a fault gives an empty result.
std::optional<std::uint64_t> FakeDocker::network_container_count(const std::string& name) {
    if (enter("network_container_count", name) || !networks_.count(name)) return std::nullopt;
    return static_cast<std::uint64_t>(std::count_if(containers_.begin(), containers_.end(), [&](const auto& c) {
        return std::find(c.second.networks.begin(), c.second.networks.end(), name) != c.second.networks.end();
    }));
}

// With volumes a and b and a container that mounts a, the dangling listing holds only b. Stopped
// containers keep their volumes from counting as dangling.
std::vector<std::string> FakeDocker::list_volume_names(bool dangling_only) {
    enter_or_throw("list_volume_names");
    std::vector<std::string> names;
    for (const auto& v : volumes_) {
        const bool mounted = std::any_of(containers_.begin(), containers_.end(), [&](const auto& c) {
            return std::any_of(c.second.mounts.begin(), c.second.mounts.end(),
                               [&](const kl::docker::ContainerMount& m) { return m.source == v; });
        });
        if (!dangling_only || !mounted) names.push_back(v);
    }
    return names;
}

// Hands back the report the test stored; it is not worked out from the known volumes.
std::optional<std::map<std::string, std::string>> FakeDocker::volume_sizes() {
    if (enter("volume_sizes")) return std::nullopt;
    return volume_size_report;
}

// Filters by the labels given to with_volume. A volume added without labels, or made by
// create_volume under a new name, has no entry and is left out.
std::vector<std::string> FakeDocker::list_volume_names_labelled(const std::string& label) {
    enter_or_throw("list_volume_names_labelled", label);
    const auto eq = label.find('=');
    const std::string key = label.substr(0, eq);
    std::vector<std::string> names;
    for (const auto& v : volumes_) {
        auto labels = volume_labels_.find(v);
        if (labels == volume_labels_.end()) continue;
        auto it = labels->second.find(key);
        if (it != labels->second.end() && (eq == std::string::npos || it->second == label.substr(eq + 1)))
            names.push_back(v);
    }
    return names;
}

// A scripted refusal leaves the container in place, as a removal that Docker denied would. The
// target may be a name or a full id.
std::optional<std::string> FakeDocker::remove_container_forced(const std::string& target) {
    enter_or_throw("remove_container_forced", target);
    if (auto text = refusal_for("remove_container_forced", target)) return text;
    for (auto it = containers_.begin(); it != containers_.end(); ++it)
        if (it->first == target || id_of(it->first) == target) {
            containers_.erase(it);
            return std::nullopt;
        }
    return fmt::format("Error response from daemon: No such container: {}", target);
}

// Containers still on the network do not stop its removal here. A test that needs Docker's
// objection puts the text into refusals.
std::optional<std::string> FakeDocker::remove_network(const std::string& name) {
    enter_or_throw("remove_network", name);
    if (auto text = refusal_for("remove_network", name)) return text;
    if (networks_.erase(name)) return std::nullopt;
    return fmt::format("Error response from daemon: network {} not found", name);
}

std::optional<std::string> FakeDocker::remove_volume(const std::string& name) {
    enter_or_throw("remove_volume", name);
    if (volumes_.erase(name)) return std::nullopt;
    return fmt::format("Error response from daemon: get {}: no such volume", name);
}

// Runs nothing and does not check that the container exists. Calls stopped by a fault appear in
// the call log but not in execs. The limits line up with execs by index only as long as
// exec_with_env, which adds to execs alone, is not used in the same test.
kl::docker::ExecOutput FakeDocker::exec_in_container(const std::string& container, const std::vector<std::string>& argv,
                                                     std::optional<std::chrono::milliseconds> limit) {
    enter_or_throw("exec_in_container", container);
    execs.emplace_back(container, argv);
    exec_limits.push_back(limit);
    if (exec_answer) return exec_answer(container, argv);
    return kl::docker::ExecOutput{0, {}, {}};
}

// -- playbook assets --
std::string FakeDocker::container_log_text(const std::string& name, std::uint64_t) {
    enter_or_throw("container_log_text", name);
    auto it = containers_.find(name);
    return it == containers_.end() ? std::string() : it->second.logs;
}

// Applies to each later first start and is not reset. It takes precedence over the state given to
// launching.
FakeDocker& FakeDocker::launching_nothing() {
    launch_vanishes_ = true;
    return *this;
}

// Tries the name first and then compares full ids, so a name wins over an equal id. Callers must
// compare the result with end() before using it.
std::map<std::string, FakeDocker::Container>::iterator FakeDocker::find_exact(const std::string& reference) {
    auto it = containers_.find(reference);
    if (it != containers_.end()) return it;
    for (it = containers_.begin(); it != containers_.end(); ++it)
        if (id_of(it->first) == reference) return it;
    return containers_.end();
}

// -- installing the engine --
std::optional<int> FakeDocker::install_engine(const std::string& installer) {
    enter_or_throw("install_engine", installer);
    if (install_brings_engine) engine_ = true;
    return install_status;
}

// -- interactive update --
std::optional<std::string> FakeDocker::restart_container(const std::string& name) {
    enter_or_throw("restart_container", name);
    auto it = containers_.find(name);
    if (it == containers_.end()) return fmt::format("Error response from daemon: No such container: {}", name);
    // Any earlier status becomes "running", and the stored restart count stays as it was.
    it->second.status = "running";
    return std::nullopt;
}

// Takes prepared outcomes from the front, one per call, and reports success once the queue is
// empty. exec_with_input and container_operation share the queue, so a test must fill it in the
// order of both kinds of call.
kl::docker::Runtime::RunOutcome FakeDocker::next_outcome() {
    if (queued_outcomes.empty()) {
        RunOutcome ok;
        ok.exit_code = 0;
        return ok;
    }
    RunOutcome o = queued_outcomes.front();
    queued_outcomes.erase(queued_outcomes.begin());
    return o;
}

kl::docker::Runtime::RunOutcome FakeDocker::exec_with_input(const ExecRun& run) {
    enter_or_throw("exec_with_input", run.container);
    exec_runs.push_back(run);
    RunOutcome o = next_outcome();
    // With a descriptor given, the output goes there and not into the returned outcome. The
    // descriptor stays open and still belongs to the caller.
    if (run.stdout_fd) {
        std::string_view rest = o.out;
        while (!rest.empty()) {
            // A write may take fewer bytes than offered, for instance on a pipe. If 6 of 10 bytes
            // are written, the view moves on and the next round offers the remaining 4. An error
            // or a zero ends the loop.
            const auto n = ::write(*run.stdout_fd, rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // Cleared only after the loop, because rest is a view into this string.
        o.out.clear();
        if (on_stdout_fd) on_stdout_fd(*run.stdout_fd);
    }
    return o;
}

kl::docker::Runtime::RunOutcome FakeDocker::container_operation(const std::string& operation,
                                                                const std::string& container, std::chrono::seconds) {
    // The operation comes first in the argument, so a fault for one action on one container has a
    // key like "container_operation stop web". The stored container keeps its status; only the
    // prepared outcome is returned.
    enter_or_throw("container_operation", operation + " " + container);
    return next_outcome();
}

// Starts no process. The arguments are logged as one joined text for faults and counts, and kept
// separately as a list with their limit. Without a prepared answer the result is a success with no
// output.
kl::ProcessResult FakeDocker::run_command_line(const std::vector<std::string>& args,
                                               std::optional<std::chrono::milliseconds> limit) {
    enter_or_throw("run_command_line", kl::docker::joined_args(args));
    command_lines.emplace_back(args, limit);
    if (command_answer) return command_answer(args);
    kl::ProcessResult r;
    r.exit_code = 0;
    return r;
}

// -- the proxy's container --

namespace {

// Tells whether a container passes an optional label filter; no filter lets each one through. The
// first equals sign splits the text, so "tier=a=b" asks for the key "tier" with the value "a=b".
bool carries(const FakeDocker::Container& c, const std::optional<std::string>& label) {
    if (!label) return true;
    const auto eq = label->find('=');
    const auto it = c.labels.find(label->substr(0, eq));
    return it != c.labels.end() && (eq == std::string::npos || it->second == label->substr(eq + 1));
}

// Joins labels in key order, since the map is sorted: b=2 and a=1 give "a=1,b=2".
std::string label_text(const std::map<std::string, std::string>& labels) {
    std::string out;
    for (const auto& [key, value] : labels) out += (out.empty() ? "" : ",") + key + "=" + value;
    return out;
}

kl::docker::Runtime::ProxyAnswer no_such_object(const std::string& container) {
    return {false, {}, fmt::format("Error: No such object: {}\n", container)};
}

}  // namespace

kl::docker::Runtime::ProxyAnswer FakeDocker::running_names_and_images() {
    enter_or_throw("running_names_and_images");
    std::string out;
    for (const auto& [name, c] : containers_)
        if (c.status == "running") out += name + "\t" + c.image + "\n";
    return {true, out, {}};
}

// The first two columns are always null. With binds wanted, a third holds a JSON list, so a
// read-only bind of /srv at /data ends the line with ["/srv:/data:ro"]. Without any bind the
// column reads null; named volumes are not listed.
kl::docker::Runtime::ProxyAnswer FakeDocker::command_and_binds(const std::string& container, bool with_binds) {
    enter_or_throw("command_and_binds", container);
    auto it = find_exact(container);
    if (it == containers_.end()) return no_such_object(container);
    std::string line = "null\tnull";
    if (with_binds) {
        nlohmann::json binds = nlohmann::json::array();
        for (const auto& m : it->second.mounts)
            if (m.type == "bind") binds.push_back(m.source + ":" + m.destination + (m.writable ? "" : ":ro"));
        line += "\t" + (binds.empty() ? std::string("null") : binds.dump());
    }
    return {true, line + "\n", {}};
}

kl::docker::Runtime::ProxyAnswer FakeDocker::running_containers_json(const std::optional<std::string>& label) {
    enter_or_throw("running_containers_json", label.value_or(""));
    std::string out;
    for (const auto& [name, c] : containers_) {
        if (c.status != "running" || !carries(c, label)) continue;
        // Writes one JSON object per line and not an array, so readers must split the output by
        // lines. The labels are one flat string here, unlike the object in an inspect document.
        out += nlohmann::json{{"ID", id_of(name).substr(0, 12)}, {"Names", name}, {"Image", c.image},
                              {"Labels", label_text(c.labels)}}
                   .dump() +
               "\n";
    }
    return {true, out, {}};
}

kl::docker::Runtime::ProxyAnswer FakeDocker::inspect_document(const std::string& container) {
    enter_or_throw("inspect_document", container);
    auto it = find_exact(container);
    if (it == containers_.end()) {
        // The listing shows the short id.
        it = std::find_if(containers_.begin(), containers_.end(), [&](const auto& entry) {
            // Matches the start of an id. The check for an empty reference is needed because an
            // empty text is a prefix of each id and would pick the first container.
            return !container.empty() && id_of(entry.first).rfind(container, 0) == 0;
        });
        if (it == containers_.end()) return no_such_object(container);
    }
    const Container& c = it->second;
    nlohmann::json mounts = nlohmann::json::array();
    for (const auto& m : c.mounts)
        mounts.push_back({{"Type", m.type}, {"Source", m.source}, {"Destination", m.destination},
                          {"Mode", m.writable ? "" : "ro"}, {"RW", m.writable}});
    nlohmann::json networks = nlohmann::json::object();
    for (const auto& n : c.networks) networks[n] = nlohmann::json::object();
    const nlohmann::json doc = {{"Id", id_of(it->first)},
                                {"Name", "/" + it->first},
                                {"Config", {{"Image", c.image}, {"Labels", c.labels}}},
                                {"Mounts", mounts},
                                {"NetworkSettings", {{"Networks", networks}}}};
    // docker inspect prints an array even for a single object, so the document is wrapped in one.
    return {true, nlohmann::json::array({doc}).dump() + "\n", {}};
}

// -- the deploy's needs --

kl::docker::TakeoverRun FakeDocker::health_and_status(const std::string& container) {
    enter_or_throw("health_and_status", container);
    auto it = find_exact(container);
    if (it == containers_.end()) return {1, {}, fmt::format("Error: No such object: {}\n", container)};
    const Container& c = it->second;
    // Gives status texts such as "healthy|running", or "none|exited" for a container without a
    // health check, so the first field is not left empty.
    return {0, (c.health.empty() ? "none" : c.health) + "|" + c.status + "\n", {}};
}

// Records the command in the same list as exec_in_container and the environment in a list of its
// own. The prepared answer sees the container and the command but not the environment, which a
// test has to check through exec_envs.
kl::docker::TakeoverRun FakeDocker::exec_with_env(const std::string& container,
                                                  const kl::docker::KeyValueList& env,
                                                  const std::vector<std::string>& argv, std::chrono::milliseconds) {
    enter_or_throw("exec_with_env", container);
    execs.emplace_back(container, argv);
    exec_envs.push_back(env);
    kl::docker::ExecOutput run;
    run.exit_code = 0;
    if (exec_answer) run = exec_answer(container, argv);
    return {run.exit_code, run.out, run.err};
}

}  // namespace kl::test

