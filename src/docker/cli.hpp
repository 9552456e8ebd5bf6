#pragma once
// The command-line back-end: the same operations as the Engine API back-end,
// each through one or more runs of the docker executable (`docker_bin`).

#include <chrono>
#include <functional>
#include <map>
#include <string_view>
#include <string>
#include <vector>

#include <filesystem>
#include <optional>
#include <utility>

#include "core/process.hpp"
#include "docker/api.hpp"
#include "docker/create_request.hpp"
#include "docker/launch_config.hpp"
#include "docker/runtime.hpp"

namespace kl::docker::cli {

// Runs the docker executable with `args`: stdin closed (or fed `input`),
// both streams captured, `env` added to (or replacing in) the environment
// it inherits. Throws kl::Error when it cannot be started, and "Timeout
// error" carrying NoAnswer when it does not finish within `limit` (it is
// then killed); with no limit it runs until it ends.
kl::ProcessResult run_docker(const std::vector<std::string>& args, std::optional<std::chrono::milliseconds> limit,
                             std::optional<std::string> input = std::nullopt,
                             const std::map<std::string, std::string>& env = {});

// run_process for a run of the docker executable whose outputs are
// captured: each output holds at most what an Engine API reply may
// (http::kHeldBodyBound). Past it docker is killed and the run ends with
// "the output of docker <subcommand> is larger than the 64 MiB it may hold;
// it was cut there", carrying http::Failure::too_large as a reply past its
// bound does on the Engine API.
kl::ProcessResult run_captured(kl::ProcessSpec spec);

// How a docker run ended, as messages show it: "exit Some(<code>)", or
// "exit None" when a signal ended it.
std::string exit_text(const kl::ProcessResult& result);

// Whether `docker create` may be handed the variable `name` by name ("-e
// NAME", the value in docker's own environment): a name of ASCII letters,
// digits and "_" not beginning with a digit, which a shell standing in
// front of docker (a wrapper named by KESTROLANE_DOCKER_BIN) passes on, and
// none that docker may read itself (in any letter case): its client, the
// dynamic loader, the runtime it is built on or such a shell. DOCKER_HOST,
// PATH, HOME, LD_PRELOAD and the proxies are among those: handed over by
// name, an instance's value would steer docker there (another engine,
// another search path, a library loaded into it).
bool passed_by_name(std::string_view name);
// How a container's environment reaches `docker create`, never on its
// argument list and never in a file: each variable is a line of an env-file
// on docker's stdin (`stdin_text`, named by "--env-file /dev/stdin"), which
// a killed run leaves nowhere, in `env`'s order; docker keeps the file's
// order and puts its lines first. Only a value no line holds (a line break,
// or 64 KiB with its name) goes by name, when passed_by_name allows it: named
// by "-e NAME", docker takes its value from its own environment (`by_name`),
// any length and any character an environment carries. Such variables come
// after all the lines and in an order docker chooses (two names swap from one
// run to the next), so `env`'s order is kept unless that is needed. Throws
// kl::Error naming the variable, never its value, for what
// check_environment refuses and for a line env_file_text cannot carry.
struct EnvironmentHandover {
    std::map<std::string, std::string> by_name;
    std::optional<std::string> stdin_text;
};
EnvironmentHandover environment_handover(const KeyValueList& env);
// The arguments of `docker create` for `request`: its environment's names
// (request_environment) as environment_handover hands them over, no value
// among them.
std::vector<std::string> create_args(const ContainerCreate& request);
// The launch steps below that run out of their time limit throw the step's
// failure over "Timeout error" ("docker create failed", "docker start
// `<name>` failed", "docker network connect `<network>` on `<name>` failed",
// "docker network create `<name>` failed"), carrying NoAnswer; the Engine
// API's throw the same.
// Creates the container and returns the id docker printed. Throws
// "failed to invoke docker — is the daemon running?" over the start error,
// "docker create failed (exit Some(<code>)): <its error output>" (carrying
// a StepRefusal, as the refusals of the start and the connection do) or
// "docker create succeeded but returned an empty container id".
std::string create_container(const ContainerCreate& request);
// `docker start <id>`, the container's full id; the texts name it `name`.
// Throws "failed to invoke docker for `start <name>`" over the start error,
// or "docker start `<name>` failed (exit Some(<code>)): <error output>".
void start_container(const std::string& id, const std::string& name);
// The same start of a container the caller named `asked_as`: docker's last
// line names it so, as `docker start <asked_as>` would.
void start_container(const std::string& id, const std::string& name, const std::string& asked_as);
// `docker network connect [--alias a]... <network> <id>`; the texts name the
// container `name`. Throws "failed to invoke docker for `network connect
// <network>` on `<name>`" or "docker network connect `<network>` on `<name>`
// failed (exit Some(<code>)): <error output>".
void connect_network(const std::string& network, const std::string& id, const std::string& name,
                     const std::vector<std::string>& aliases);
// The same with the endpoint settings `endpoint` (JSON text), each as its
// flag of `docker network connect`.
void connect_endpoint(const std::string& network, const std::string& id, const std::string& name,
                      const std::string& endpoint);
// `docker rm -f <name>`; its outcome is ignored.
void force_remove(const std::string& name);
// `docker network create [--subnet <subnet>] <name>`: nothing when created,
// Docker's refusal otherwise. Throws "failed to invoke docker for `network
// create <name>`" when docker cannot be started.
std::optional<NetworkRefusal> create_network(const std::string& name, const std::optional<std::string>& subnet);
// `docker network create [--driver <driver>] [--attachable] <name>`, within
// CallLimits::change; answers and throws as create_network does.
std::optional<NetworkRefusal> create_network_with_driver(const std::string& name,
                                                         const std::optional<std::string>& driver, bool attachable);
// `docker network ls -q`: the ids; none when docker cannot be started.
std::vector<std::string> network_ids();
// One `docker network inspect -f <template>` over all `networks`: the subnet
// tokens printed, whatever the exit status; complete when it exited 0.
SubnetListing network_subnets(const std::vector<std::string>& networks);

// `docker inspect -f <owner template> <name>`: the id, the running flag and
// the `qvr.labels/uid` label, split at "|"; none for no such container or fewer than two
// parts. Throws when docker cannot be started or refuses otherwise (with Docker's message).
std::optional<ContainerOwner> container_owner(const std::string& name);
// The Go template of the owner check.
inline constexpr std::string_view kOwnerTemplate =
    "{{.Id}}|{{.State.Running}}|{{index .Config.Labels \"qvr.labels/uid\"}}";
// The owner check's output read: see container_owner.
std::optional<ContainerOwner> parse_owner_line(std::string_view output);
// `docker rename <name> <new_name>`, `docker stop -t <grace> <name>` and
// (the interactive update's) `docker restart <name>`: nothing when docker
// exited 0, else its error output, trimmed (the restart's whole, as docker
// wrote it). Throw only when docker cannot be started.
std::optional<std::string> rename_container(const std::string& name, const std::string& new_name);
// The same rename of a container the caller named `asked_as`: docker's last
// line names it so, as `docker rename <asked_as> <new_name>` would.
std::optional<std::string> rename_container(const std::string& id, const std::string& new_name,
                                            const std::string& asked_as);
std::optional<std::string> stop_container(const std::string& name, std::chrono::seconds grace);
std::optional<std::string> restart_container(const std::string& name);
// The same restart of a container the caller named `asked_as`: docker's
// words name it so, as `docker restart <asked_as>` would.
std::optional<std::string> restart_container(const std::string& id, const std::string& asked_as);

// `docker pull <reference>`. Throws only when docker cannot be started.
kl::ProcessResult pull_image(const std::string& reference);

// The arguments of an image build.
std::vector<std::string> build_args(const ImageBuild& build);
// Runs the build. Throws only when docker cannot be started.
kl::ProcessResult build_image(const ImageBuild& build);

// `docker <args>` with both outputs captured and stdin closed (or fed
// `input`), `env` added to its environment; a run that passes `limit` is
// killed and returned with timed_out set. Throws only when docker cannot be
// started.
kl::ProcessResult run_command_line(const std::vector<std::string>& args,
                                   std::optional<std::chrono::milliseconds> limit,
                                   std::optional<std::string> input = std::nullopt,
                                   const std::map<std::string, std::string>& env = {});

// The env-file content, one "KEY=VALUE" line per pair. Throws kl::Error
// naming the key (never the value) for a pair the format cannot carry: a
// line break or NUL in it, or a line of 64 KiB or more, which docker cannot
// read.
std::string env_file_text(const KeyValueList& env);
// Why `key`=`value` cannot be a line of that file, in env_file_text's
// words; none when it can.
std::optional<std::string> env_file_line_refusal(const std::string& key, const std::string& value);
// The "--health-*" / "--no-healthcheck" arguments of a health check.
std::vector<std::string> health_args(const LaunchHealthcheck& health);
// "-p" value: [bind:]host:container[/protocol].
std::string port_text(const PortMapping& port);
// `args` quoted for a POSIX shell where needed, joined by spaces.
std::string shell_join(const std::vector<std::string>& args);

// `docker rm -f -v -- <id>` of a container whose launch failed; throws
// kl::Error with docker's text when it fails.
void remove_after_failed_launch(const std::string& id);
// The engine's version, asked of the daemon ("docker version").
std::string version();
// The API version docker speaks with the engine (after negotiating) and
// its own, from `docker version`; none when it does not tell both.
std::optional<std::pair<std::string, std::string>> api_versions();
// The client's version: `docker --version`'s output before its first ",",
// without "Docker version ", trimmed ("Docker version 27.3.1, build
// ce12230" gives "27.3.1").
std::string client_version();
// The same reading of such an output.
std::string client_version_in(std::string_view output);
bool container_exists(const std::string& name);
// Stops and force-removes the container `target` (a full id the caller
// resolved, or the name itself); the event of its removal names it `name`.
void remove(const std::string& name);
void remove(const std::string& target, const std::string& name);

// One `docker inspect` / `docker volume|image|network inspect`: present,
// absent when docker says there is no such object, unknown otherwise. Throws
// only when docker did not finish in time (an error carrying NoAnswer).
ContainerState container_state(const std::string& name);
// `docker ps --filter label=<label> --format {{json .}}`, each line handed to
// `visit` (see Runtime::list_running_with_label).
void list_running_with_label(const std::string& label, const std::function<void(const ListedContainer&)>& visit);
Presence presence(api::ObjectKind kind, const std::string& name);

// `docker inspect --format <format> <container>`, its output trimmed; the
// exit status is not examined (an unknown container gives the empty text).
std::string inspect_format(const std::string& container, const std::string& format);
// The arguments of the summary inspect: exactly "inspect", "-f", the
// template of the seven fields, and the target.
std::vector<std::string> summary_inspect_args(const std::string& target);
// One run of those arguments (see Runtime::inspect_summary). "Not found" is
// read from the error output only: "no such object" or "no such container"
// in any letter case.
std::optional<ContainerSummary> inspect_summary(const std::string& target);
// The summary's one inspect that also resolves `target` exactly: "inspect",
// "--type", "container", "--format", the container's name, a tab and the
// template of the seven fields, "--" and the target.
std::vector<std::string> exact_summary_inspect_args(const std::string& target);
// One run of those arguments: nothing when no container has `target` as its
// full id or its exact name (one whose id merely begins with it included);
// the rest as inspect_summary, the texts naming these arguments.
std::optional<ContainerSummary> inspect_summary_exactly(const std::string& target);
// The trimmed output of that run: seven fields split at "|", the labels JSON
// being the whole rest ("{}" when absent). The exit code reads -1 when it is
// not a number; throws "inspect ilegível: <output>" when a field of the
// second to sixth is missing or the restart count is not a number.
ContainerSummary parse_summary_line(std::string_view output);
// The last `lines` lines of a container's logs: its output, then its error
// output; Docker's own message when it has none ("No logs available" when
// both are empty).
std::string container_logs(const std::string& name, std::uint64_t lines);
ContainerLogStreams container_log_streams(const std::string& name, std::uint64_t lines);

// -- images and volumes of an upgrade (cli_volumes.cpp) --
// docker pull -- REFERENCE within CallLimits::pull; nothing on success, else
// its error output.
std::optional<std::string> pull(const std::string& reference);
// The same pull, docker's error output untrimmed (its timed-out text when
// it said nothing).
std::optional<std::string> pull_whole_error(const std::string& reference);
// The same pull for a launch: nothing on success, else its error output as
// docker wrote it, untrimmed.
std::optional<std::string> pull_for_launch(const std::string& reference);
// docker volume create NAME
std::optional<std::string> create_volume(const std::string& name);
// docker volume inspect --format {{.Mountpoint}} -- NAME: its output trimmed,
// whatever its exit status; throws only when docker cannot be started or
// does not finish in time.
std::string volume_mountpoint(const std::string& name);
// Runtime::volume_sizes: `docker system df -v --format <kVolumeSizesFormat>`.
std::optional<std::map<std::string, std::string>> volume_sizes();
// One line per volume of the report: its name, a tab and its size as
// docker writes it ("N/A" when not measured).
inline constexpr std::string_view kVolumeSizesFormat = "{{range .Volumes}}{{.Name}}{{\"\\t\"}}{{.Size}}{{println}}{{end}}";
// The sizes of such a report by name; "N/A" and lines without a tab give
// nothing.
std::map<std::string, std::string> parse_volume_sizes(std::string_view report);
// docker run --rm -v BIND... IMAGE COMMAND...
ExecOutput run_throwaway(const std::string& image, const std::vector<std::string>& binds,
                         const std::vector<std::string>& command, std::chrono::milliseconds limit);

// Instance inspection (see Runtime::read_container and docker/inspection.hpp).
Reading read_container(const std::string& name, InspectReading what);
// Runtime::look_at_containers: one `docker inspect --type container --` of
// every name that may be asked about (a few hundred to a run), each document
// matched to the name it is of exactly. The others are none, for the caller
// to look at one by one (a name docker did not find among them: missing, or
// only an id's prefix). Throws only when docker did not answer in time.
std::vector<std::shared_ptr<const ContainerLook>> look_at_containers(const std::vector<std::string>& names);
std::string list_containers(ContainerListing listing);
std::optional<std::string> disconnect_network(const std::string& network, const std::string& container);

}  // namespace kl::docker::cli

namespace kl::docker::cli {

// Removing instances and leftovers (see the Runtime methods of that name).
//
// A decimal count with an optional leading "+", surrounding blanks allowed.
std::optional<std::uint64_t> parse_count(std::string_view text);
// `ps -a --format {{json .}}`, with `--filter label=<label>` when one is
// given: one object a row, so a label value holding a line break stays in
// its row; lines without an object holding ID and Names are skipped. With
// `--no-trunc`: a row's id is the full id, the only one a removal may be
// handed.
std::vector<ContainerRow> list_containers(const std::optional<std::string>& label);
// `network inspect -f {{len .Containers}} <name>`.
std::optional<std::uint64_t> network_container_count(const std::string& name);
std::vector<std::string> volume_names(bool dangling_only);
// `volume ls --filter label=<label> --format {{.Name}}`.
std::vector<std::string> volume_names_labelled(const std::string& label);
std::optional<std::string> remove_container_forced(const std::string& target);
std::optional<std::string> remove_network(const std::string& name);
std::optional<std::string> remove_volume(const std::string& name);
// `docker exec <container> <argv...>`; throws only when docker cannot start
// or does not finish within `limit` (none: no limit).
ExecOutput exec_in_container(const std::string& container, const std::vector<std::string>& argv,
                             std::optional<std::chrono::milliseconds> limit);

// --- playbook assets ---
// `docker logs --tail <lines> -- <name>`: standard output then standard
// error, joined as they are; the exit status is not looked at.
std::string container_log_text(const std::string& name, std::uint64_t lines);

// -- installing the engine (cli_install.cpp) --
// `sudo <installer> install docker` with the terminal inherited, bounded by
// CallLimits::install; its exit status, none after a signal or the limit.
std::optional<int> install_engine(const std::string& installer);

}  // namespace kl::docker::cli
