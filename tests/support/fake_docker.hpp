#pragma once
// An in-memory Docker runtime for tests of commands and pipelines: containers,
// volumes, images and networks held in maps, every call recorded, and
// failures injected per operation (an error, or "did not answer in time").
// The private engine stays for the contract tests of the real runtime.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "docker/cli_host_listings.hpp"
#include "docker/runtime.hpp"

namespace kl::test {

class FakeDocker final : public kl::docker::Runtime {
public:
    struct Container {
        std::string image{};
        std::string status = "running";  // as Docker names it
        std::string health{};              // empty without a health check
        std::int32_t exit_code = 0;
        std::uint32_t restart_count = 0;
        bool oom_killed = false;
        std::string logs{};
        std::string error_logs{};  // what it wrote on its standard error
        std::vector<std::string> networks{};
        std::map<std::string, std::string> labels{};
        std::vector<std::string> env{};  // "KEY=VALUE" entries
        std::string id{};  // the full id; one made from the name when empty
        std::vector<kl::docker::ContainerMount> mounts{};
        std::string restart_policy{};                // empty when it has none
        std::vector<std::uint16_t> published_ports{};  // host ports
        // The meant document a recreation made it from: its inspect tells
        // that Config, HostConfig and those networks, as Docker keeps them.
        std::optional<std::string> created_document{};
    };

    // How an injected failure shows.
    enum class Fault {
        error,      // the operation fails with an error ("injected failure of <op>")
        no_answer,  // Docker did not answer in time: probes read unknown, operations fail
    };

    FakeDocker& with_container(const std::string& name, Container container);
    FakeDocker& with_container(const std::string& name);  // running, image "busybox"
    FakeDocker& with_volume(const std::string& name);
    // A volume carrying these labels.
    FakeDocker& with_volume(const std::string& name, std::map<std::string, std::string> labels);
    FakeDocker& with_image(const std::string& reference);
    FakeDocker& with_network(const std::string& name, std::vector<std::string> subnets = {});
    // No engine at all: is_available() false, every operation fails,
    // probes answer unknown.
    FakeDocker& without_engine();
    FakeDocker& with_version(std::string version);
    FakeDocker& with_backend(kl::docker::Backend backend);
    // The host listings of the preflight (inspect_all_containers,
    // published_ports, network_names) and the pull read through `docker` as
    // the command line reads them, instead of from the model.
    FakeDocker& with_host_listings(kl::docker::cli::DockerRunner docker);

    // The next `times` calls of `operation` (a method name of the runtime,
    // e.g. "container_state", "create_container") fail as `fault`; every
    // later call when `times` is 0. An operation followed by a blank and its
    // argument as calls() shows it ("create_container web") fails only for
    // that argument.
    void fail(const std::string& operation, Fault fault, unsigned times = 0);

    // Changes that answer Docker's refusal with this text instead of their
    // own, by "<operation> <argument>" as calls() shows it, else by the
    // operation: remove_network, remove_container_forced and
    // create_network_with_driver look here.
    std::map<std::string, std::string> refusals;


    // Every call so far, as "<operation> <argument>" (the operation alone
    // when it takes none).
    const std::vector<std::string>& calls() const { return calls_; }
    // Runs at each call, as calls() records it, before any injected fault
    // and before it is answered: a test reads there what the code under test
    // had done by then, or journals the call among other things.
    std::function<void(const std::string& call)> on_call;
    std::size_t count(const std::string& operation) const;

    const std::map<std::string, Container>& containers() const { return containers_; }

    kl::docker::Backend backend() override;
    bool is_available() override;
    std::string version() override;
    // What `docker version` tells of the API docker speaks and its own; none
    // when it does not tell (also when the call fails as `error`). A
    // `no_answer` fault throws as the command line does when docker keeps
    // silent: Docker's time-out under "Failed to run docker version".
    std::optional<DockerApiVersions> api_versions;
    std::optional<DockerApiVersions> docker_api_versions() override;
    bool container_exists(const std::string& name) override;
    // The document a real inspect gives, made from the model: its id, name,
    // image, state (status, health, exit code, restart count, OOM kill),
    // restart policy, environment, labels, networks, mounts and the host
    // ports it publishes (each as "<port>/tcp" on 0.0.0.0); no command.
    std::shared_ptr<const kl::docker::ContainerDocument> inspect_container(const std::string& name) override;
    void remove(const std::string& name) override;
    kl::docker::ContainerDiagnosis diagnose_container(const std::string& name) override;
    std::string container_logs(const std::string& name, std::uint64_t lines) override;
    kl::docker::ContainerLogStreams container_log_streams(const std::string& name, std::uint64_t lines) override;
    bool network_exists(const std::string& name) override;
    std::string docker_inspect_format(const std::string& container, const std::string& format) override;
    std::string create_container(const kl::docker::ContainerCreate& request) override;
    void start_container(const std::string& name) override;
    void connect_network(const std::string& network, const std::string& container,
                         const std::vector<std::string>& aliases) override;
    void force_remove(const std::string& name) override;
    // Recorded as "remove_failed_launch <id>"; removes the container of that id.
    void remove_failed_launch(const std::string& id, const std::string& name) override;
    std::optional<kl::docker::NetworkRefusal> create_network(const std::string& name,
                                                             const std::optional<std::string>& subnet) override;
    // Recorded as "create_network_with_driver <name> [<driver>] [attachable]";
    // refused when the network exists.
    std::optional<kl::docker::NetworkRefusal> create_network_with_driver(const std::string& name,
                                                                         const std::optional<std::string>& driver,
                                                                         bool attachable) override;
    std::vector<std::string> network_ids() override;
    kl::docker::SubnetListing network_subnets(const std::vector<std::string>& networks) override;
    std::optional<std::string> container_image_id(const std::string& name) override;
    // Every image the fake knows has one id and an empty configuration.
    std::optional<ImageLook> image_look(const std::string& image) override;
    std::optional<kl::docker::ContainerOwner> container_owner(const std::string& name) override;
    std::optional<std::vector<kl::docker::ContainerMount>> container_mounts(const std::string& name) override;
    std::optional<kl::docker::ContainerEnvironment> container_environment(const std::string& name) override;
    // A rename or stop of a container that does not exist is refused, as
    // Docker refuses it; a stop leaves the container "exited".
    std::optional<std::string> rename_container(const std::string& name, const std::string& new_name) override;
    std::optional<std::string> stop_container(const std::string& name, std::chrono::seconds grace) override;
    // Finds the container by its name or its id.
    std::optional<kl::docker::ContainerSummary> inspect_summary(const std::string& target) override;
    kl::docker::ContainerState container_state(const std::string& name) override;
    // Journalled in look_hints(), apart from calls(): "first <id>" for
    // expect_looks_at_containers, and "look <name>=<id> ..." for each
    // look_at_containers, which then looks at each as look_at_container does.
    void expect_looks_at_containers(const std::string& first_id) override;
    std::vector<std::shared_ptr<const kl::docker::ContainerLook>> look_at_containers(
        const std::vector<std::string>& names, const std::vector<std::string>& ids) override;
    const std::vector<std::string>& look_hints() const { return look_hints_; }
    kl::docker::Presence volume_presence(const std::string& name) override;
    kl::docker::Presence image_presence(const std::string& reference) override;
    kl::docker::Presence network_presence(const std::string& name) override;
    void list_running_with_label(const std::string& label,
                                 const std::function<void(const kl::docker::ListedContainer&)>& visit) override;
    // From the model, unless with_host_listings handed a docker to read
    // them through; the inspect documents carry the name, state, restart
    // policy, labels and mounts of each container.
    std::string inspect_all_containers() override;
    std::vector<kl::docker::PublishedPortsRow> published_ports() override;
    std::vector<std::string> network_names() override;
    // Instance inspection: the readings rendered as the Engine API renders
    // them, from the container's status, health, image, labels, networks and
    // mounts (no environment, health check settings or ports); the listings
    // from the containers held.
    kl::docker::Reading read_container(const std::string& name, kl::docker::InspectReading what) override;
    std::string list_containers(kl::docker::ContainerListing listing) override;
    std::optional<std::string> disconnect_network(const std::string& network, const std::string& container) override;

    // -- images and volumes of an upgrade --
    // Containers created from now on take this state (status, exit code,
    // health, logs) at their first start, as a new container that crashes.
    FakeDocker& launching(Container state);
    // A pull of an image the fake does not hold, and an injected "error"
    // fault, are refused with Docker's words; a volume that exists is refused.
    std::optional<std::string> pull(const std::string& reference) override;
    std::optional<std::string> create_volume(const std::string& name) override;
    // Recorded as "volume_mountpoint <name>": "/var/lib/docker/volumes/
    // <name>/_data" for a volume the fake holds; empty for any other and
    // under an injected fault.
    std::string volume_mountpoint(const std::string& name) override;
    // The deploy's pull, recorded as "pull_image <reference>": refused as
    // pull() refuses (exit status 1 and Docker's words on stderr), read
    // through `docker` as well when host listings are given; a pulled image
    // is held afterwards.
    kl::ProcessResult pull_image(const std::string& reference) override;
    // Recorded as "build_image <tag>" (each request kept in `builds`): holds
    // the tag afterwards and exits 0; an injected "error" fault exits 1 with
    // "injected failure of build_image" on stderr, "no_answer" throws.
    kl::ProcessResult build_image(const kl::docker::ImageBuild& build) override;
    std::vector<kl::docker::ImageBuild> builds;
    // Recorded as "run_throwaway <image> <binds...>"; exits 0.
    kl::docker::ExecOutput run_throwaway(const std::string& image, const std::vector<std::string>& binds,
                                         const std::vector<std::string>& command,
                                         std::chrono::milliseconds limit) override;

    // Taking over customer containers: recorded, and answered as a docker
    // run that failed (the fake does not model them; the private engine
    // tests them).
    kl::docker::TakeoverRun takeover_inspect(const std::string& target) override;
    kl::docker::TakeoverRun takeover_inspect_format(const std::string& target, const std::string& format) override;
    kl::docker::TakeoverRun takeover_image_inspect(const std::string& reference) override;
    kl::docker::TakeoverRun takeover_update_restart(const std::string& container, const std::string& policy) override;
    kl::docker::TakeoverRun takeover_rename(const std::string& container, const std::string& new_name) override;
    kl::docker::TakeoverRun takeover_stop(const std::string& container, std::chrono::milliseconds limit) override;
    kl::docker::TakeoverRun takeover_start(const std::string& container) override;
    kl::docker::TakeoverRun takeover_remove(const std::string& container) override;

    // Removing instances and leftovers (undeploy, gc). Containers are listed
    // in name order; a volume is dangling when no container mounts it; a
    // removal of what is not there answers Docker's "No such ..." message;
    // an exec answers exit 0 with no output.
    std::vector<kl::docker::ContainerRow> list_containers(const std::optional<std::string>& label) override;
    std::optional<std::uint64_t> network_container_count(const std::string& name) override;
    std::vector<std::string> list_volume_names(bool dangling_only) override;
    // "key" or "key=value", in name order.
    std::vector<std::string> list_volume_names_labelled(const std::string& label) override;
    // `volume_size_report`; none when it is unset or a fault is injected.
    std::optional<std::map<std::string, std::string>> volume_sizes() override;
    std::optional<std::string> remove_container_forced(const std::string& target) override;
    std::optional<std::string> remove_network(const std::string& name) override;
    std::optional<std::string> remove_volume(const std::string& name) override;
    kl::docker::ExecOutput exec_in_container(const std::string& container, const std::vector<std::string>& argv,
                                             std::optional<std::chrono::milliseconds> limit) override;
    // Exact container identity and the instance listing: every container
    // whose labels hold `label` ("key" or "key=value"), any status.
    std::vector<kl::docker::ListedContainer> list_containers_labelled(const std::string& label) override;
    // -- interactive update --
    // A restart of a known container leaves it running; of an unknown one
    // it is refused.
    std::optional<std::string> restart_container(const std::string& name) override;
    // -- installing the engine --
    // Recorded as "install_engine <installer>"; exits `install_status`, and
    // an engine answers afterwards when `install_brings_engine`.
    std::optional<int> install_engine(const std::string& installer) override;
    std::optional<int> install_status = 0;
    bool install_brings_engine = true;
    // -- commands run inside a container --
    // What exec_in_container answers (exit 0 and no output when unset; it
    // may throw, as Docker that cannot be asked); every call's container and
    // argv are kept in `execs`, its limit in `exec_limits`.
    std::function<kl::docker::ExecOutput(const std::string& container, const std::vector<std::string>& argv)>
        exec_answer;
    std::vector<std::pair<std::string, std::vector<std::string>>> execs;
    // -- the disk-usage report: what volume_sizes answers --
    std::optional<std::map<std::string, std::string>> volume_size_report;
    std::vector<std::optional<std::chrono::milliseconds>> exec_limits;

private:
    kl::docker::TakeoverRun takeover(const std::string& operation, const std::string& argument);

    struct Injected {
        Fault fault;
        unsigned left;  // 0: every call
    };
    // Records the call; returns the fault to show, if one is injected.
    std::optional<Fault> enter(const std::string& operation, const std::string& argument = {});
    // Throws for operations that fail when injected or without an engine.
    void enter_or_throw(const std::string& operation, const std::string& argument = {});
    // The text `refusals` holds for this call, if any.
    std::optional<std::string> refusal_for(const std::string& operation, const std::string& argument) const;
    kl::docker::Presence presence_in(const std::set<std::string>& objects, const std::string& operation,
                                     const std::string& name);

    std::string id_of(const std::string& name) const;
    // The inspect document of the container held under `name`.
    nlohmann::json document_of(const std::string& name) const;

    bool engine_ = true;
    std::string version_ = "27.3.1";
    kl::docker::Backend backend_ = kl::docker::Backend::engine_api;
    kl::docker::cli::DockerRunner host_listings_;
    std::map<std::string, Container> containers_;
    std::set<std::string> volumes_, images_, networks_;
    std::map<std::string, std::map<std::string, std::string>> volume_labels_;
    std::map<std::string, std::vector<std::string>> subnets_;
    std::map<std::string, Injected> faults_;
    std::vector<std::string> calls_;
    std::vector<std::string> look_hints_;
    std::uint64_t creations_ = 0;
    std::optional<Container> launched_;
    std::set<std::string> unstarted_;  // created and never started yet

    // -- playbook assets --
public:
    // Containers created from now on are gone at their first start: the
    // launch succeeds and nothing is left.
    FakeDocker& launching_nothing();
    // The container's `logs` (nothing for an unknown container).
    std::string container_log_text(const std::string& name, std::uint64_t lines) override;

private:
    bool launch_vanishes_ = false;
    // The container a reference means, as the real runtime resolves it: its
    // exact name, else its full id.
    std::map<std::string, Container>::iterator find_exact(const std::string& reference);

public:
    // Operator commands: every exec and operation is recorded whole (and in
    // calls() as "exec_with_input <container>", "container_operation <op>
    // <container>"); each answers the next queued outcome, else a run that
    // exited 0 with no output. A descriptor in the request gets the
    // outcome's `out` written to it. Faults apply as to other operations.
    std::vector<kl::docker::Runtime::ExecRun> exec_runs;
    std::vector<kl::docker::Runtime::RunOutcome> queued_outcomes;
    // Called with the request's descriptor after the outcome's `out` went
    // to it: what else the command in the container does to that file.
    std::function<void(int fd)> on_stdout_fd;
    RunOutcome exec_with_input(const ExecRun& run) override;
    RunOutcome container_operation(const std::string& operation, const std::string& container,
                                   std::chrono::seconds limit) override;

    // A docker command line, recorded as "run_command_line <args joined by
    // blanks>" (its arguments and limit kept in `command_lines`): answered by
    // `command_answer`, else a run that exited 0 with no output. A fault
    // throws, as docker that cannot be started.
    kl::ProcessResult run_command_line(const std::vector<std::string>& args,
                                       std::optional<std::chrono::milliseconds> limit) override;
    std::function<kl::ProcessResult(const std::vector<std::string>& args)> command_answer;
    std::vector<std::pair<std::vector<std::string>, std::optional<std::chrono::milliseconds>>> command_lines;

private:
    RunOutcome next_outcome();

    // -- the proxy's container --
    // Rendered from the containers above as the command line prints them:
    // Cmd and Args are "null", the binds are the mounts of type "bind".
public:
    ProxyAnswer running_names_and_images() override;
    ProxyAnswer command_and_binds(const std::string& container, bool with_binds) override;
    ProxyAnswer running_containers_json(const std::optional<std::string>& label) override;
    ProxyAnswer inspect_document(const std::string& container) override;

    // -- the deploy's needs --
    // "<health or none>|<status>" of a known container, exit 1 otherwise.
    kl::docker::TakeoverRun health_and_status(const std::string& container) override;
    // Answered by `exec_answer` as exec_in_container is; each call's
    // container and argv go to `execs`, its environment to `exec_envs`.
    kl::docker::TakeoverRun exec_with_env(const std::string& container, const kl::docker::KeyValueList& env,
                                          const std::vector<std::string>& argv,
                                          std::chrono::milliseconds limit) override;
    std::vector<kl::docker::KeyValueList> exec_envs;
};

}  // namespace kl::test
