#pragma once
// The Docker runtime port: every question the program asks Docker and every
// change it makes there goes through this interface. The real runtime
// (open_runtime) chooses its back-end once, at its first call: the docker
// command line for the whole run when the operator set KESTROLANE_DOCKER_BIN
// (the program they name is honoured even where a socket answers); else it
// pings the engine and speaks the Engine API over the unix socket when the
// engine answered, the docker command line when it did not. Tests put an
// in-memory fake in its place.
//
// Every call is bounded by a time limit that fits its job (CallLimits). A
// question that Docker did not answer in time reads as "could not ask"
// (Presence::unknown, or an error), never as "no such object". Once one
// back-end has let a call time out, later calls of the same runtime do not
// wait for it again: an engine that accepts connections and never answers
// costs one time limit per command, not one per call. A pull is the
// exception: its time is a registry's as much as Docker's, so one that runs
// out of it fails alone.
//
// How a call fails. Three things go wrong: Docker cannot be asked (docker
// cannot be started, the engine is down, refuses the connection or does not
// answer within the call's limit), Docker refuses (it answered with an
// error), or the object is missing (Docker says there is no such container,
// network, volume or image). Each method says which of five kinds it is,
// and every kind meets the three alike:
// - probe: never throws. A missing object reads "absent" (Presence::absent,
//   false, none: as the method says); the two other failures read "could not
//   tell" (Presence::unknown, none, the empty text), never "absent".
// - question: returns Docker's answer, and throws kl::Error when Docker
//   cannot be asked or refuses. A missing object is an answer where the
//   method names one for it (none, false, a reading without success), else a
//   kl::Error as well.
// - change: nothing when Docker made the change, else Docker's refusal (the
//   docker program's trimmed text; a container no one has reads "Error
//   response from daemon: No such container: <name>"); throws kl::Error only
//   when Docker cannot be asked.
// - launch step (create, start, connect, the launch, remove): throws
//   kl::Error for every failure, refusal and missing object included, with
//   Docker's text: the caller can only stop there and undo what it did.
// - run (a command inside a container, or a docker command line operators
//   read in our messages): returns how it ended, exit code and outputs;
//   Docker's refusal is such an end, as the docker program ends then (the
//   daemon down behind the command line included); throws kl::Error only
//   when it cannot be started or Docker cannot be asked.
//
// A refusal reads the same on both back-ends: the Engine API words the
// engine's refusals as the docker program prints them ("Error response from
// daemon: ...", the lines a command adds, its exit status; see
// docker/refusal.hpp).

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "docker/create_request.hpp"
#include "docker/diagnosis.hpp"
#include "docker/inspection.hpp"
#include "docker/labels.hpp"
#include "docker/launch_config.hpp"

namespace kl {
struct ProcessResult;
}

namespace kl::docker {

class ContainerDocument;

enum class Backend { engine_api, command_line };

// The answer to "is it there?": present, Docker says it is not, or Docker
// could not be asked (not installed, engine down or not answering in time,
// permission denied).
enum class Presence { present, absent, unknown };

struct ContainerState {
    Presence presence = Presence::unknown;
    std::string status;  // State.Status; only when present
    std::string health;  // State.Health.Status; empty without a health check
    std::string id;      // the full container id; only when present
    bool running = false;  // State.Running (true for a paused container too)
};

inline ContainerState absent_container() {
    ContainerState s;
    s.presence = Presence::absent;
    return s;
}

// One look at a container, taken once by a command that shows several things
// of it (status, snapshot, the listings): its state as container_state gives
// it and the readings of read_container. The real runtime takes it with the
// one inspect that resolves the name exactly (GET /containers/<name>/json, or
// `docker inspect --type container -- <name>`: the same document) and
// renders every reading from that document, so such a command asks Docker
// once per container. The readings are those the Engine API back-end renders
// (the JSON one is the document's own JSON, as it is there). When Docker
// could not be asked, each reading asks again through read_container, which
// reports why.
class ContainerLook {
public:
    explicit ContainerLook(ContainerState state) : state_(std::move(state)) {}
    virtual ~ContainerLook() = default;
    const ContainerState& state() const { return state_; }
    // A reading as read_container answers it; throws kl::Error only when
    // Docker cannot be asked.
    virtual Reading reading(InspectReading what) const = 0;

private:
    ContainerState state_;
};

// A running container as a listing by label shows it.
struct ListedContainer {
    std::string id;    // the short id (12 hex digits), as `docker ps` shows it
    std::string name;  // its first name; empty when the listing gives none
    Labels labels;  // keys and values trimmed
    // The labels as `docker ps` prints them, untrimmed: "key=value" pieces
    // joined by ",".
    std::string label_text{};
};

// The payload of the error a listing raises for a line of `docker ps` that
// is not JSON; the message reads "line <line>: <parser message>".
struct ListingLineError {
    std::size_t line = 0;
};

// The payload of the error a listing raises when docker ran and exited
// unsuccessfully (or the engine refused it): what docker wrote on standard
// error, trimmed.
struct ListingRefused {
    std::string error_output;
};

// One mount of a container as Docker reports it.
struct ContainerMount {
    std::string type;         // "bind", "volume", "tmpfs", ...
    std::string source;       // the host path of a bind or tmpfs, the volume's name otherwise
    std::string destination;  // inside the container
    bool writable = true;     // Docker's RW; a mount that does not say counts as writable
    bool operator==(const ContainerMount&) const = default;
};

// A container's environment and labels as Docker holds them, each value
// whole (a value may hold any character, line breaks included).
struct ContainerEnvironment {
    std::vector<std::string> env;  // "KEY=VALUE" entries, in Docker's order
    std::map<std::string, std::string> labels;
    bool operator==(const ContainerEnvironment&) const = default;
};

// A container's logs, its output and its error output apart.
struct ContainerLogStreams {
    std::string out;
    std::string err;
    bool operator==(const ContainerLogStreams&) const = default;
};

// Who holds a container name.
struct ContainerOwner {
    std::string id;
    bool running = false;
    // Its `qvr.labels/uid` label; none when missing or empty.
    std::optional<std::string> uid;
    bool operator==(const ContainerOwner&) const = default;
};

// A container of the host's listing and the host ports it publishes
// (ascending, each once).
struct PublishedPortsRow {
    std::string name;
    std::vector<std::uint16_t> ports;
    bool operator==(const PublishedPortsRow&) const = default;
};

// What one inspect tells of a container's run, for comparing it with what a
// deploy recorded.
struct ContainerSummary {
    std::string id;  // the full id
    bool running = false;
    std::int64_t exit_code = -1;  // -1 when Docker's text is not a number
    std::int64_t restart_count = 0;
    bool oom_killed = false;
    std::string image;  // as Docker reports it; may be empty
    // Empty when the container has none, or when they do not read as a JSON
    // object of texts.
    std::map<std::string, std::string> labels;
    bool operator==(const ContainerSummary&) const = default;
};

// One answer of Runtime::inspect_summaries.
struct SummaryAnswer {
    std::optional<ContainerSummary> summary;
    std::exception_ptr failure;  // a kl::Error, or null
};

// What a command run inside a container gave: its exit code (-1 when it
// has none) and both outputs.
struct ExecOutput {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// The time limits of the real runtime, by kind of call.
struct CallLimits {
    // Connecting to the engine's socket.
    static constexpr std::chrono::seconds connect{5};
    // The one ping that chooses the back-end.
    static constexpr std::chrono::seconds ping{3};
    // A docker run of a question: version, inspect, listings, existence.
    // (An Engine API request, a question or a change, waits for its answer's
    // head for kl::Waits::docker_answer and reads its body without a limit.)
    static constexpr std::chrono::seconds query{10};
    // A docker run of a change: create, start, stop (its own 10 s grace
    // included), remove, network connections.
    static constexpr std::chrono::seconds change{60};
    // A pull: until its progress stream starts, and as a whole.
    static constexpr std::chrono::seconds pull_start{120};
    static constexpr std::chrono::minutes pull{30};
    // An image build on the host.
    static constexpr std::chrono::minutes build{60};
    // Reading a container's logs.
    static constexpr std::chrono::seconds logs{30};
    // Installing the engine on the host (the implant), password prompt
    // included.
    static constexpr std::chrono::minutes install{30};
};

// How one docker run of the takeover steps ended: its exit code (-1 when a
// signal ended it) and both outputs as captured.
struct TakeoverRun {
    int exit_code = -1;
    std::string out;
    std::string err;
    bool success() const { return exit_code == 0; }
};

// One container of a full listing, running or not.
struct ContainerRow {
    std::string id;  // the full id
    std::string name;
    std::string state;  // "running", "exited", "created", ...
    Labels labels;
    // The labels as `docker ps` prints them, untrimmed: "key=value" pieces
    // joined by "," (list_containers fills it on both back-ends).
    std::string label_text{};
    bool operator==(const ContainerRow&) const = default;
};

// One image build on the host: `docker build -t <tag> -f <dockerfile>
// [--target <target>] [--build-arg k=v]... <context>`.
struct ImageBuild {
    std::string tag;         // the image reference to tag
    std::string dockerfile;  // its path (the context directory joined with the file)
    std::optional<std::string> target;
    std::vector<std::pair<std::string, std::string>> args;  // "--build-arg k=v", in order
    std::string context;                                    // the context directory
};

class Runtime {
public:
    virtual ~Runtime() = default;

    // The back-end the runtime chose (pinging the engine on first use).
    virtual Backend backend() = 0;

    // Probe: whether Docker is there to use: an engine that answers, or a
    // docker client that answers `docker --version` (the engine down or
    // not). Never throws.
    virtual bool is_available() = 0;
    // Question: the engine's version text; when no engine answers, the
    // client's, from `docker --version` ("Failed to run docker --version"
    // when it cannot be started, "docker --version failed" when it exits
    // unsuccessfully).
    virtual std::string version() = 0;
    // Question: whether a container named exactly `name` exists, running or
    // not (false when it does not).
    virtual bool container_exists(const std::string& name) = 0;
    // Question: the inspect document of the container named exactly `name`
    // (or of its full id), from the one inspect that resolves it (GET
    // /containers/<name>/json, or `docker inspect --type container --
    // <name>`: the same document), for a caller that reads several facts of
    // one container; null when no container answers to it exactly. Throws
    // kl::Error when Docker cannot be asked or refuses, or answers what is no
    // inspect document.
    virtual std::shared_ptr<const ContainerDocument> inspect_container(const std::string& name) = 0;
    // Launch step: the one way a container is made and started, whatever
    // the back-end and the caller. Creates it from `request` (on its first
    // network), connects it to each further network of `request.networks`
    // (not in host mode) with that network's aliases, then starts it; both
    // name it by its name, resolved exactly to the full id they act on.
    // When a connection or the start fails, the container just created is
    // removed again by its id, never by its name. Returns the id. Its
    // failures read as `texts` says; a whole launch whose start Docker
    // refused names a further network that does not exist as the one it
    // could not connect to.
    std::string launch(const ContainerCreate& request, LaunchTexts texts = LaunchTexts::steps);
    // Launch step: pulls the image (a failure is only logged, "Image pull
    // warning: ..."), then launches create_request(config) with the texts
    // of a whole launch. Returns the container's name.
    std::string launch(const ContainerLaunchConfig& config);
    // Launch step: as launch(config), but from the image Docker holds under
    // `config.image`: it is pulled only when Docker does not hold it (a
    // recreation must not move a deployment to whatever its tag names in
    // the registry today). Returns the container's id. Its failures read as
    // `texts` says (a whole launch, logged, unless told otherwise).
    std::string launch_held_image(const ContainerLaunchConfig& config, LaunchTexts texts = LaunchTexts::whole);
    // Throws kl::Error naming the variable, never its value, when this
    // runtime's back-end cannot hand `env` to a container: what
    // check_environment refuses, and on the command line what
    // cli::environment_handover refuses. The creations ask it before they
    // send anything; a recreation asks it before it stops or moves the
    // container it replaces, so that such a refusal changes nothing.
    void check_launch_environment(const std::map<std::string, std::string>& env);
    // The same for a launch record's pairs, a name given twice at each of
    // its places, as the launch hands them over.
    void check_launch_environment(const KeyValueList& env);
    // Throws what a launch of `config` refuses before Docker is asked
    // anything (a port published on what is no IP address, a health check
    // Docker has no flag for, values the command line's env-file cannot
    // carry, durations the engine's request cannot hold), so that a caller
    // can learn it before it changes what runs; nothing otherwise. On the
    // command line it also makes the client configuration the next create
    // is handed (cli::prepare_configuration_for_creation), and throws what
    // keeps it from being made.
    void check_launch(const ContainerLaunchConfig& config);
    // The same for a create request, its environment aside (that is
    // check_launch_environment's): its names, a port published on what is
    // no IP address, on the engine what its request cannot hold.
    void check_create(const ContainerCreate& request);
    // Launch step: stops (10 s grace, outcome ignored) and removes one
    // container.
    virtual void remove(const std::string& name) = 0;
    // Question: the state of one container with a line of advice; a missing
    // container throws "Container '<name>' not found".
    virtual ContainerDiagnosis diagnose_container(const std::string& name) = 0;
    // Run: the last `lines` lines of a container's logs as docker prints
    // them (see docker.hpp).
    virtual std::string container_logs(const std::string& name, std::uint64_t lines) = 0;
    // Run: the same lines kept apart, as `docker logs` prints them on its
    // standard output and its standard error (invalid UTF-8 replaced); a
    // container Docker does not know gives Docker's message as the error.
    virtual ContainerLogStreams container_log_streams(const std::string& name, std::uint64_t lines) = 0;
    // Probe: whether the network exists. Never throws. Like every call that
    // reads or removes one network (network_presence, remove_network), it
    // resolves the name exactly first: the network of that exact name or
    // full id, never one whose id merely begins with it (Docker reads a
    // network name it does not know as an id prefix).
    virtual bool network_exists(const std::string& name) = 0;
    // Probe: `docker inspect --format <format> <container>`, trimmed; the
    // empty text when Docker does not answer. Never throws.
    virtual std::string docker_inspect_format(const std::string& container, const std::string& format) = 0;

    // The launch's steps, one Docker operation each. On the command line
    // their arguments are the ones the dry-run text shows (see cli.hpp for
    // their messages); the Engine API answers the same when it is up.
    //
    // Launch steps: creates (does not start) a container and returns its id;
    // starts it; connects it to a further network with these aliases. The
    // start and the connection act on the full id the container's exact name
    // (or id) resolves to, and their texts name it as the caller did.
    virtual std::string create_container(const ContainerCreate& request) = 0;
    virtual void start_container(const std::string& name) = 0;
    virtual void connect_network(const std::string& network, const std::string& container,
                                 const std::vector<std::string>& aliases) = 0;
    // The same two steps on the container a launch has just created, by the
    // full id its create answered (that answer names it exactly: nothing is
    // resolved again), their texts naming it `name`. These defaults ask
    // start_container and connect_network for `name`.
    virtual void start_created(const std::string& id, const std::string& name);
    virtual void connect_created(const std::string& network, const std::string& id, const std::string& name,
                                 const std::vector<std::string>& aliases);
    // The connection of a recreated container to a further network with the
    // endpoint settings (JSON text: aliases, static addresses, links) the
    // container it replaces had there. This default hands on only its
    // aliases (connect_created).
    virtual void connect_created_endpoint(const std::string& network, const std::string& id, const std::string& name,
                                          const std::string& endpoint);
    // Probe: removes a container, running or not; the outcome is ignored.
    virtual void force_remove(const std::string& name) = 0;
    // Probe: removes the container a failed launch created, by its id, with
    // its anonymous volumes; a failure is only logged, naming `name`.
    virtual void remove_failed_launch(const std::string& id, const std::string& name) = 0;
    // Change: nothing when the network was created, else Docker's refusal.
    virtual std::optional<NetworkRefusal> create_network(const std::string& name,
                                                         const std::optional<std::string>& subnet) = 0;
    // Change: creates the network a template's hook declares, with its
    // driver (Docker's default when none) and attachable by standalone
    // containers when asked; on the command line `docker network create
    // [--driver <driver>] [--attachable] <name>`. Nothing when created, else
    // Docker's refusal.
    virtual std::optional<NetworkRefusal> create_network_with_driver(const std::string& name,
                                                                     const std::optional<std::string>& driver,
                                                                     bool attachable) = 0;
    // Probe: the ids of every network; none when Docker cannot be asked.
    virtual std::vector<std::string> network_ids() = 0;
    // Probe: the subnets of these networks (names or ids).
    virtual SubnetListing network_subnets(const std::vector<std::string>& networks) = 0;
    // Probe: the id of the image a container was created from; none when
    // unknown.
    virtual std::optional<std::string> container_image_id(const std::string& name) = 0;
    // Probe: the `Config` of the image `image` (an id or a reference) as
    // JSON text, what its containers take unless told otherwise; none when
    // Docker does not tell it (no such image, or a runtime that cannot ask).
    virtual std::optional<std::string> image_config(const std::string& image) {
        auto look = image_look(image);
        if (!look) return std::nullopt;
        return std::move(look->config);
    }
    // Probe: the same with the image's id (what a tag names now), from one
    // reading of the image.
    struct ImageLook {
        std::string id;
        std::string config;
    };
    virtual std::optional<ImageLook> image_look(const std::string& image) {
        (void)image;
        return std::nullopt;
    }

    // Probe, command line only: the API versions the docker program speaks
    // with the engine (the one it chose) and its own; none when docker
    // cannot tell them, or on the Engine API. Asked only of a creation that
    // needs them (a MAC address to hand over), once per run.
    struct DockerApiVersions {
        std::string spoken;
        std::string own;
    };
    virtual std::optional<DockerApiVersions> docker_api_versions() { return std::nullopt; }

    // The replacement's steps. Question: the owner of a container name; none
    // when Docker has no such container (or answers what cannot be read).
    virtual std::optional<ContainerOwner> container_owner(const std::string& name) = 0;
    // Probe: a container's mounts; none when they cannot be read.
    virtual std::optional<std::vector<ContainerMount>> container_mounts(const std::string& name) = 0;
    // Probe: a container's environment and labels, read from its inspect
    // document as JSON on both back-ends; none when they cannot be read.
    virtual std::optional<ContainerEnvironment> container_environment(const std::string& name) = 0;
    // Question: the environment the image `reference` gives every container
    // made from it (Docker adds what a create does not name), read from its
    // `Config`; none when Docker does not tell.
    std::optional<std::vector<std::string>> image_environment(const std::string& reference);
    // Changes.
    virtual std::optional<std::string> rename_container(const std::string& name, const std::string& new_name) = 0;
    // Docker waits `grace` for a clean exit before it kills the container.
    virtual std::optional<std::string> stop_container(const std::string& name, std::chrono::seconds grace) = 0;
    // Question: one inspect of a container by id or name; nothing when
    // Docker says there is no such container. Its kl::Error texts:
    // "docker inspect <target>: <Docker's text>" for a refusal, on the
    // command line "executando docker inspect -f <template> <target>" over
    // the start error (the four arguments of the inspect it stands for) and
    // "inspect ilegível: <output>" for output that cannot be read.
    virtual std::optional<ContainerSummary> inspect_summary(const std::string& target) = 0;
    // Question: inspect_summary of each of `targets`, answered in their
    // order: each answer is the summary (none for a missing container) or
    // the kl::Error inspect_summary throws for it. The answers are those of
    // asking one after another, a call that runs out of time included: every
    // target after it answers as asked of a silent engine. Over the Engine
    // API a few inspects are in flight at once, each on its own connection
    // and with its own time limit. This default asks inspect_summary for each.
    virtual std::vector<SummaryAnswer> inspect_summaries(const std::vector<std::string>& targets);

    // Probes.
    virtual ContainerState container_state(const std::string& name) = 0;
    virtual Presence volume_presence(const std::string& name) = 0;
    virtual Presence image_presence(const std::string& reference) = 0;
    virtual Presence network_presence(const std::string& name) = 0;

    // Question: hands each running container that carries the label `label`
    // ("key", any value, or "key=value", that value exactly as the engine
    // holds it) to `visit`, in Docker's listing order; an exception `visit`
    // throws ends the listing. Its labels read as `docker ps` prints them,
    // on both back-ends (parse_label_list: trimmed, a value cut at a comma). Its kl::Error texts:
    // the command line "spawn failed: <cause>" when docker cannot be started,
    // its error output when it fails, a ListingLineError for a line that
    // is not JSON, and on both back-ends "Failed to list containers" over
    // "Timeout error" (NoAnswer) when the engine does not answer in time.
    virtual void list_running_with_label(const std::string& label,
                                         const std::function<void(const ListedContainer&)>& visit) = 0;

    // Host-wide readings of the deploy's preflight and datadir guard
    // (questions). On the command line they run `docker ps -a`, `docker
    // inspect` and `docker network ls` with the texts of the preflight's
    // findings (cli_host_listings.hpp).
    //
    // Every container, running or not, as one JSON array of inspect
    // documents (what `docker inspect` of all of them prints); through the
    // Engine API a running container, or one that mounts nothing for
    // writing, carries only its id, name, state, labels and mounts: its
    // restart policy tells nothing about who writes to a mount. A container
    // that goes away between the listing and its inspect is left out.
    virtual std::string inspect_all_containers() = 0;
    // Every container, running or not, with the host ports it publishes.
    virtual std::vector<PublishedPortsRow> published_ports() = 0;
    // The names of every network (the preflight's and the gc's listing), in
    // the order `docker network ls` prints them (docker_less,
    // docker/forms.hpp) on both back-ends.
    virtual std::vector<std::string> network_names() = 0;

    // -- images and volumes of an upgrade (the pull also the preflight's) --
    // Changes: pulls `reference` within CallLimits::pull (nothing when Docker
    // pulled it, else its error text; on the command line `docker pull --
    // <reference>`); creates the named volume.
    virtual std::optional<std::string> pull(const std::string& reference) = 0;
    // The same pull, its error text as the docker program wrote it: on the
    // command line untrimmed, for a caller that shows Docker's error output
    // whole.
    virtual std::optional<std::string> pull_whole_error(const std::string& reference) { return pull(reference); }
    // The launch's pull of `reference`, within CallLimits::pull: `warn` is
    // told each thing that went wrong, as it happens, and the launch goes on
    // after it. Through the Engine API every error item of the progress
    // stream ("Docker stream error" for a message with an `error` member,
    // "Failed to deserialize JSON: ..." for a line that is no progress
    // message) and a refused request; on the command line `docker pull --
    // <reference>`'s error output, untrimmed, when it fails. Throws as
    // pull() does when Docker cannot be asked.
    virtual void pull_for_launch(const std::string& reference,
                                 const std::function<void(const std::string&)>& warn);
    virtual std::optional<std::string> create_volume(const std::string& name) = 0;
    // Probe: where the named volume's data lies on the host, as `docker
    // volume inspect --format {{.Mountpoint}} <name>` prints it, trimmed; the
    // empty text for a volume Docker does not have or when it cannot tell.
    virtual std::string volume_mountpoint(const std::string& name) = 0;
    // Run: the deploy's pull of `reference` within CallLimits::pull (on the
    // command line `docker pull <reference>`): how it ended, its exit status
    // or signal and its error output as the deploy's warning quotes them.
    // Through the Engine API a pull the engine refuses ends with exit status
    // 1 (the command line's own status for a refused pull) and the engine's
    // error text as its error output. Throws kl::Error only when Docker
    // cannot be asked.
    virtual kl::ProcessResult pull_image(const std::string& reference) = 0;
    // Run: the image build within CallLimits::build, how it ended and both
    // outputs. Always the docker executable (docker_bin), whatever back-end
    // the runtime chose: the engine's build endpoint takes the context as a
    // tar stream, which the command line assembles itself. Throws kl::Error
    // only when docker cannot be started or does not finish in time.
    virtual kl::ProcessResult build_image(const ImageBuild& build) = 0;
    // Run: `command` in a throw-away container of `image` with `binds`
    // ("source:target[:ro]"), waited for at most `limit` and removed; its
    // exit code and outputs. An image Docker does not hold is pulled first.
    // Docker refusing the run (an image it cannot pull, a start it refuses)
    // gives the exit status and standard error `docker run` gives then;
    // it throws only when Docker cannot be asked.
    virtual ExecOutput run_throwaway(const std::string& image, const std::vector<std::string>& binds,
                                     const std::vector<std::string>& command, std::chrono::milliseconds limit) = 0;

    // Taking over customer containers (adopt, replace). Always the docker
    // executable (docker_bin: KESTROLANE_DOCKER_BIN, else docker), whatever
    // back-end the runtime chose: operators read these argv in our messages
    // and may name the executable that stands for Docker on their host. Runs:
    // each gives the run as it ended and throws kl::Error only when docker
    // cannot be started or does not finish within its limit.
    //
    // `docker inspect <container>`: only the container named exactly `target` (or its full id).
    virtual TakeoverRun takeover_inspect(const std::string& target) = 0;
    // `docker inspect --format <format> <target>`.
    virtual TakeoverRun takeover_inspect_format(const std::string& target, const std::string& format) = 0;
    // `docker image inspect <reference>`.
    virtual TakeoverRun takeover_image_inspect(const std::string& reference) = 0;
    // `docker update --restart=<policy> <container>`.
    virtual TakeoverRun takeover_update_restart(const std::string& container, const std::string& policy) = 0;
    // `docker rename <container> <new_name>`.
    virtual TakeoverRun takeover_rename(const std::string& container, const std::string& new_name) = 0;
    // `docker stop <container>`, with Docker's own grace period (the
    // container's stop time-out), waited for at most `limit`: the caller
    // knows how long that grace period is.
    virtual TakeoverRun takeover_stop(const std::string& container, std::chrono::milliseconds limit) = 0;
    // `docker start <container>`.
    virtual TakeoverRun takeover_start(const std::string& container) = 0;
    // `docker rm -f <container>`.
    virtual TakeoverRun takeover_remove(const std::string& container) = 0;

    // Instance inspection (status, verify, snapshot, recovery): see
    // docker/inspection.hpp. Runs: each gives the reading as Docker answered
    // it (a container Docker does not know is a reading without success) and
    // throws kl::Error only when Docker cannot be asked.
    virtual Reading read_container(const std::string& name, InspectReading what) = 0;
    // The listing's output (one line per container); throws like the readings.
    virtual std::string list_containers(ContainerListing listing) = 0;
    // Probe: one look at the container named exactly `name` (or its full
    // id; see ContainerLook); never null, never throws. A container no one
    // has reads absent, and its readings are read_container's for it. This
    // default answers with container_state and, reading by reading,
    // read_container.
    virtual std::shared_ptr<const ContainerLook> look_at_container(const std::string& name);
    // Probe: a look at each container of `names`, in their order, as
    // look_at_container gives it; never null, never throws. `ids`, beside
    // `names` (empty where none, or altogether), are the ids the records
    // last knew the containers by: only a guide to where to look, a
    // container still being matched by its name. The real runtime takes
    // them, through the Engine API, from one listing of the ids known, and
    // the others from one inspect when there is one, else from the listing
    // of the containers labelled kl_managed=true (when no id was known) and
    // then one listing of every container (which alone serves after
    // expect_every_container_listed); on the command line from one inspect
    // of them all. Each is matched by exact name or full id, and looked at
    // once more only when its row cannot tell what its look shows (through
    // the Engine API: a stopped, paused or restarting container, whose
    // health its row does not show). This default asks look_at_container
    // for each.
    virtual std::vector<std::shared_ptr<const ContainerLook>> look_at_containers(
        const std::vector<std::string>& names, const std::vector<std::string>& ids = {});
    // Probe: begins the listing the next look_at_containers reads, so that
    // the engine answers it while the caller still reads what it will ask
    // about (through the Engine API, on a connection of its own); never
    // throws. `first_id` is the id the first record read holds of its
    // container (empty when none): when it holds one, the listing of the
    // ids is taken once they are all read, and nothing is begun but the
    // listing of every container after expect_every_container_listed. A
    // look_at_containers without it takes its own. This default does
    // nothing.
    virtual void expect_looks_at_containers(const std::string& first_id = {}) { (void)first_id; }
    // Probe: the command will list every container as well
    // (list_containers(ContainerListing::all)) after its looks: through the
    // Engine API the one listing of them all serves both. Call it before
    // the looks. This default does nothing.
    virtual void expect_every_container_listed() {}
    // Change: `docker network disconnect <network> <container>`.
    virtual std::optional<std::string> disconnect_network(const std::string& network,
                                                          const std::string& container) = 0;

    // Removing instances and leftovers (undeploy, gc).
    //
    // Questions: every container, running or not, in Docker's listing order;
    // with `label` ("key=value") only those that carry that label with that
    // value. Labels read as `docker ps` prints them, on both back-ends
    // (parse_label_list: trimmed, a value cut at a comma). Their kl::Error texts: on the command line
    // "docker <arguments> falhou: <error output>", or "docker <arguments>"
    // over the start failure.
    virtual std::vector<ContainerRow> list_containers(const std::optional<std::string>& label) = 0;
    // Probe: how many containers are attached to the network; none when
    // Docker cannot tell.
    virtual std::optional<std::uint64_t> network_container_count(const std::string& name) = 0;
    // Question: the names of every volume, or only the dangling ones, in the
    // order `docker volume ls` prints them (docker_less, docker/forms.hpp)
    // on both back-ends.
    virtual std::vector<std::string> list_volume_names(bool dangling_only) = 0;
    // Question: the names of the volumes carrying the label `label` ("key" or
    // "key=value"), as Docker's own label filter matches it, in that order.
    virtual std::vector<std::string> list_volume_names_labelled(const std::string& label) = 0;
    // Probe: the size of every volume Docker's disk-usage report measured,
    // by its whole name, in Docker's own words ("12.35kB": decimal units,
    // four significant digits); a volume whose size Docker does not know is
    // left out. One report for all of them (Engine API GET /system/df, or
    // `docker system df -v`). None when Docker cannot be asked or does not
    // answer in time; never throws, and a report that takes too long leaves
    // the back-end to be asked again (measuring is slow, not the engine).
    virtual std::optional<std::map<std::string, std::string>> volume_sizes() = 0;
    // Changes: `rm -f`, `network rm` and `volume rm` ("No such container:
    // ...", "... no such volume" among their refusals). The network is
    // removed by the full id its exact name resolves to; a name no network
    // has is refused as Docker refuses it ("Error response from daemon:
    // network <name> not found").
    virtual std::optional<std::string> remove_container_forced(const std::string& target) = 0;
    virtual std::optional<std::string> remove_network(const std::string& name) = 0;
    virtual std::optional<std::string> remove_volume(const std::string& name) = 0;
    // Run: `argv` in the running `container` within `limit`, both outputs
    // captured. No limit lets the command run as long as its work takes (a
    // template's lifecycle hook: a migration may take hours). Docker
    // refusing the exec (no command, no such or no running container) ends
    // it as `docker exec` ends then, exit status 1 and docker's text.
    virtual ExecOutput exec_in_container(const std::string& container, const std::vector<std::string>& argv,
                                         std::optional<std::chrono::milliseconds> limit) = 0;

    // --- playbook assets: the log behind a failure report ---
    // Run: the last `lines` lines of the container's log as `docker logs`
    // prints them, its standard output directly followed by its standard
    // error, whatever its exit status.
    virtual std::string container_log_text(const std::string& name, std::uint64_t lines) = 0;
    // Exact container identity and the instance listing. Every call of
    // this interface that reads or acts on one container (the launch steps
    // start_container and connect_network among them) resolves its argument
    // exactly first (its full id or its exact name, never a prefix of some
    // other container's id: Docker reads a name it does not know as one) on
    // the back-end that will act, and acts on the full id found. A
    // name no container has reads as that call's missing container: absent,
    // none, "Error: No such object: <name>" or "Error response from daemon:
    // No such container: <name>" (with the line a command adds) as each call
    // says Docker answers it; when Docker cannot tell, the call throws its
    // text (a probe answers unknown, a run ends as a docker that refused).
    //
    // Question: every container, running or not, carrying the label `label`
    // ("key" or "key=value"): its full id, its name and every label read as a
    // map (a value may hold any character).
    virtual std::vector<ListedContainer> list_containers_labelled(const std::string& label) = 0;

    // -- interactive update --
    // Change: restarts the container. Unlike the other changes, a refusal
    // is docker's standard error whole, as the docker program wrote it
    // (its line break kept): the operator's restart quotes it untrimmed.
    // (Volumes are removed with remove_volume above.)
    virtual std::optional<std::string> restart_container(const std::string& name) = 0;

    // -- installing the engine --
    // Run: `sudo <installer> install docker` on this terminal (sudo may ask
    // for a password there; the installer's output goes straight to the
    // operator), bounded by CallLimits::install. Its exit status; none when
    // a signal or the time limit ended it. Throws kl::Error when it cannot be
    // started. Afterwards the runtime chooses its back-end afresh, so the
    // engine just installed is the one asked next.
    virtual std::optional<int> install_engine(const std::string& installer) = 0;

    // Operator commands of a template (runs): one `docker exec` fed with
    // standard input, and the container operations restart, stop and start,
    // each under the deadline the command declares. They always run the
    // docker executable: the exec streams its input while it runs, which the
    // captured Engine API exec above does not carry, and both report what
    // docker itself printed.
    struct ExecRun {
        std::string container;
        std::vector<std::string> argv;
        // Present: "-i" and these bytes on the command's stdin, written while
        // it runs (an input it does not read is no error). Absent: no "-i".
        std::optional<std::string> input;
        std::optional<std::string> user;         // "-u"
        std::optional<std::string> working_dir;  // "-w"
        std::chrono::seconds limit{60};
        // When set, docker's stdout goes to this open descriptor instead of
        // being captured.
        std::optional<int> stdout_fd;
    };
    struct RunOutcome {
        std::string out;
        std::string err;
        std::optional<int> exit_code;  // none after a signal or the deadline
        bool timed_out = false;        // the deadline passed: docker was killed
    };
    // `docker exec [-i] [-u user] [-w dir] <container> <argv...>`. Throws
    // kl::Error when docker cannot be started.
    virtual RunOutcome exec_with_input(const ExecRun& run) = 0;
    // `docker <operation> <container>`; the caller checks the operation.
    // Throws kl::Error when docker cannot be started.
    virtual RunOutcome container_operation(const std::string& operation, const std::string& container,
                                           std::chrono::seconds limit) = 0;

    // Run: `docker <args>`, a docker command line the caller composed (the
    // action family: a template declares its actions as docker arguments,
    // and operators read these lines in our logs). Always the docker
    // executable (docker_bin: KESTROLANE_DOCKER_BIN, else docker from PATH),
    // whatever back-end the runtime chose; stdin closed, both outputs
    // captured. With a limit docker is killed when it passes (timed_out set,
    // no error). Throws kl::Error (with the system error) only when docker
    // cannot be started.
    virtual kl::ProcessResult run_command_line(const std::vector<std::string>& args,
                                               std::optional<std::chrono::milliseconds> limit) = 0;

    // -- the proxy's container: the Traefik lookup and the proxy doctor --
    // Each question answers the text the docker command line prints for it
    // (the Engine API renders the same text from its own answer), within
    // CallLimits::query. Docker's refusal is an answer without success
    // carrying its error text; each throws kl::Error only when Docker cannot
    // be asked or does not answer in time.
    struct ProxyAnswer {
        bool success = false;
        std::string out;
        std::string err;
    };
    // `docker ps --format "{{.Names}}\t{{.Image}}"`: one line per running
    // container, its own name (the names links give it left out) and its
    // image.
    virtual ProxyAnswer running_names_and_images() = 0;
    // `docker inspect --format "{{json .Config.Cmd}}\t{{json .Args}}" <container>`,
    // with "\t{{json .HostConfig.Binds}}" added when `with_binds`.
    virtual ProxyAnswer command_and_binds(const std::string& container, bool with_binds) = 0;
    // `docker ps --format {{json .}}`, with "--filter label=<label>" when a
    // label ("key=value") is given: one JSON object per running container
    // holding at least ID (its first 12 characters), Names (its own name; the
    // names links give it left out), Image and Labels ("k=v,k2=v2").
    virtual ProxyAnswer running_containers_json(const std::optional<std::string>& label) = 0;
    // `docker inspect <container>`: a JSON array holding its inspect document;
    // only the container named exactly `container` (or its full id).
    virtual ProxyAnswer inspect_document(const std::string& container) = 0;

    // -- the deploy's needs: waiting for a cascaded provider --
    // `docker inspect --format "{{if .State.Health}}{{.State.Health.Status}}{{else}}none{{end}}|{{.State.Status}}"
    // <container>` within CallLimits::query: how it ended (the Engine API
    // answers exit 0 with that text, or exit 1 with "Error: No such object:
    // <container>" for a container it does not know). Throws kl::Error when
    // Docker cannot be asked or does not answer in time.
    virtual TakeoverRun health_and_status(const std::string& container) = 0;
    // -- the deploy's needs: a consumer's login check --
    // Runs `argv` in the running `container` with `env` set in its
    // environment only (on the command line `docker exec -e <name>...
    // <container> <argv...>`, the values in docker's own environment, never
    // among its arguments), within `limit`: how it ended, exit -1 when the
    // limit ended it; a refused exec ends as `docker exec` ends then. Throws
    // kl::Error when Docker cannot be asked or does not answer in time.
    virtual TakeoverRun exec_with_env(const std::string& container, const KeyValueList& env,
                                      const std::vector<std::string>& argv, std::chrono::milliseconds limit) = 0;
};

// The real runtime over the engine named by DOCKER_HOST and the docker
// executable (KESTROLANE_DOCKER_BIN, else docker); KESTROLANE_DOCKER_BIN set
// means the command line for every call. Opening it does nothing: the
// choice (and ping) happens at its first call, so a command that never asks
// Docker never waits for it.
std::unique_ptr<Runtime> open_runtime();

}  // namespace kl::docker
