#pragma once
// The Engine API back-end: HTTP/1.1 over the engine's unix-domain socket.
// Every call opens its own connection; nothing outlives the call.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/waits.hpp"
#include "docker/create_request.hpp"
#include "docker/launch_config.hpp"
#include "docker/runtime.hpp"
#include "http/transport.hpp"

namespace kl::docker::api {

// The newest API version this client speaks. An older engine is spoken to in
// its own (lower) version, learned from its ping reply.
inline constexpr std::string_view kApiVersion = "1.47";

struct EngineSettings {
    std::string socket_path;
    // Limit from sending a request to receiving its status line and headers;
    // reading a body has no limit (a pull may stream for a long time). The
    // process's Waits::docker_answer (settings_from_env).
    std::chrono::milliseconds timeout{kl::Waits{}.docker_answer};
    std::chrono::milliseconds connect_timeout{CallLimits::connect};
};

// The socket from DOCKER_HOST when it is valid UTF-8 and begins with
// "unix://", else /var/run/docker.sock; the time limit of the process's
// waits (kl::process_waits).
EngineSettings settings_from_env();

struct Reply {
    long status = 0;
    std::string body;
};

// The payload of the error a request throws when the engine answered with
// a refusal ("Error response from daemon: <message>", as the docker program
// prints it): the status and the engine's own message.
struct EngineRefusal {
    long status = 0;
    std::string message;
};

// One connection to the engine. Requests return only on success (status 200
// to 299 or 304) and throw kl::Error otherwise: a refusal in the docker
// program's words, carrying an EngineRefusal; a request that runs out of
// time "Timeout error"; the transport's own text when the engine cannot be
// reached. Each request may carry its
// own time limits (`limits`); without them the engine's apply.
class Engine {
public:
    // Throws "Socket not found: {path}" when the socket path does not exist.
    static Engine open(const EngineSettings& settings);
    static Engine open() { return open(settings_from_env()); }
    Engine(Engine&&) noexcept;
    Engine& operator=(Engine&&) noexcept;
    ~Engine();

    // The API version used in request paths (negotiated on first use).
    const std::string& api_version(const http::Limits& limits = {});
    // Another connection to the same engine, speaking the version this one
    // has learned; requests on the two may run at once on two threads.
    Engine another() const;

    // `path` is below the version prefix, e.g. "/containers/json"; `query`
    // is already form-encoded (without "?"); `body` JSON text or empty.
    Reply get(const std::string& path, const std::string& query = {}, const http::Limits& limits = {});
    Reply post(const std::string& path, const std::string& query = {}, const std::string& body = {},
               const http::Limits& limits = {});
    Reply del(const std::string& path, const std::string& query = {}, const http::Limits& limits = {});
    // A request whose reply is returned whatever its status: a refusal is an
    // answer. Throws only when the engine cannot be reached or does not
    // answer in time.
    Reply send(const std::string& method, const std::string& path, const std::string& query = {},
               const std::string& body = {}, const http::Limits& limits = {});
    // A GET whose reply is returned whatever its status (a 404 is an answer).
    Reply get_status(const std::string& path, const http::Limits& limits = {});
    // A POST whose reply is a stream of JSON lines (the pull progress): each
    // complete line goes to `on_line` as it arrives and none is retained.
    void post_lines(const std::string& path, const std::string& query,
                    const std::vector<http::Header>& headers,
                    const std::function<void(std::string_view line)>& on_line, const http::Limits& limits = {});

    // GET /_ping without the version prefix: succeeds when the engine answers.
    void ping(const http::Limits& limits = {});

private:
    struct Impl;
    explicit Engine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Percent-encodes one path segment or query value (everything but
// unreserved characters), so that a name can never change the request path.
std::string escape(std::string_view value);
// "k=v&k2=v2" with keys and values escaped.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// The operations below open their own connection, or use the given one
// (whose API version is already known). Each request waits for its answer
// as long as the connection's settings say; a pull, an exec's output and a
// container's logs have their own CallLimits.

// Whether the engine answers its ping; never throws.
bool ping();
// The engine's version text ("unknown" when its reply carries none). Throws
// "Failed to connect to Docker" or "Failed to get Docker version".
std::string version();
std::string version(Engine& engine);
// Whether a container has exactly this name. Throws "Failed to connect to
// Docker" or "Failed to check container".
bool container_exists(const std::string& name);
bool container_exists(Engine& engine, const std::string& name);
// Stops (10 s grace, outcome ignored) and force-removes a container. Throws
// "Failed to connect to Docker" or "Failed to remove container" over the
// cause, and a refusal as the command line's removal reads it ("docker rm
// failed: <docker's standard error>"). The container is acted on as
// `target` (a full id the caller resolved, or the name itself); the event
// of its removal names it `name`, the container the removal was asked for.
void remove(const std::string& name);
void remove(Engine& engine, const std::string& target, const std::string& name);

// One inspect of the container: present with its state, absent (404), or
// unknown (any other failure). Throws only when the engine did not answer in
// time (an error carrying NoAnswer), so that the caller can stop asking.
ContainerState container_state(Engine& engine, const std::string& name);
// The running containers carrying `label`, each handed to `visit` (see
// Runtime::list_running_with_label). Throws "Failed to list containers" over
// the cause.
void list_running_with_label(Engine& engine, const std::string& label,
                             const std::function<void(const ListedContainer&)>& visit);
enum class ObjectKind { volume, image, network };
// One inspect of a volume, image or network, by the same rules.
Presence presence(Engine& engine, ObjectKind kind, const std::string& name);

// The launch steps and the deploy's operations (see Runtime and cli.hpp),
// their refusals in the command line's words (docker/refusal.hpp); one of
// create, start or connect carries a StepRefusal. A create whose image the
// engine does not hold pulls it first, as `docker create` does.
std::string create_container(Engine& engine, const ContainerCreate& request);
// The start and the connection act on the container's full id `id`; their
// texts name it `name`.
void start_container(Engine& engine, const std::string& id, const std::string& name);
// The same start of a container the caller named `asked_as`: docker's last
// line names it so, as `docker start <asked_as>` would.
void start_container(Engine& engine, const std::string& id, const std::string& name, const std::string& asked_as);
void connect_network(Engine& engine, const std::string& network, const std::string& id, const std::string& name,
                     const std::vector<std::string>& aliases);
// The same with the endpoint settings `endpoint` (JSON text) as its
// EndpointConfig.
void connect_endpoint(Engine& engine, const std::string& network, const std::string& id, const std::string& name,
                      const std::string& endpoint);
void force_remove(Engine& engine, const std::string& name);
std::optional<NetworkRefusal> create_network(Engine& engine, const std::string& name,
                                             const std::optional<std::string>& subnet);
std::optional<NetworkRefusal> create_network_with_driver(Engine& engine, const std::string& name,
                                                         const std::optional<std::string>& driver, bool attachable);
std::vector<std::string> network_ids(Engine& engine);
SubnetListing network_subnets(Engine& engine, const std::vector<std::string>& networks);
// One inspect of the container (see Runtime::container_owner). Throws
// "failed to inspect container `<name>`" over the cause when the engine cannot be
// reached, or "docker inspect failed (exit Some(1)): <docker's text>" when it
// refuses otherwise.
std::optional<ContainerOwner> container_owner(Engine& engine, const std::string& name);
// Nothing when done, else the refusal as docker prints it.
std::optional<std::string> rename_container(Engine& engine, const std::string& name, const std::string& new_name);
// The same rename of a container the caller named `asked_as`: docker's last
// line names it so, as `docker rename <asked_as> <new_name>` would.
std::optional<std::string> rename_container(Engine& engine, const std::string& id, const std::string& new_name,
                                            const std::string& asked_as);
std::optional<std::string> stop_container(Engine& engine, const std::string& name, std::chrono::seconds grace);
// GET /containers/<target>/json (see Runtime::inspect_summary): nothing on
// 404, "docker inspect <target>: <the engine's message>" for another refusal.
std::optional<ContainerSummary> inspect_summary(Engine& engine, const std::string& target);
// The same from the one inspect that resolves `target` exactly (see
// identity.hpp): nothing when no container is exactly it; a refusal or a
// document that cannot be read throws as above.
std::optional<ContainerSummary> inspect_summary_exactly(Engine& engine, const std::string& target);

// Host-wide readings (see Runtime). Each throws "Failed to list containers"
// or "Failed to list networks" over the cause when the engine cannot be
// asked or answers what cannot be read, and a listing it refuses as the
// command line's listing reads (cli_host_listings.hpp, ListingTexts); an
// inspect the engine refuses (the container went away) leaves that
// container out.
std::string inspect_all_containers(Engine& engine);
std::vector<PublishedPortsRow> published_ports(Engine& engine);
std::vector<std::string> network_names(Engine& engine);

// Runs `argv` in the running `container` (exec without a terminal), waits
// for it within `limit` (none: as long as it runs) and gives its exit code
// and both outputs; an exec Docker refuses (no command, no such or no
// running container) ends as `docker exec` ends then. Throws only when the
// engine cannot be asked.
ExecOutput exec_capture(Engine& engine, const std::string& container, const std::vector<std::string>& argv,
                        std::optional<std::chrono::milliseconds> limit,
                        const std::map<std::string, std::string>& env = {});

// The create body of a ContainerCreate: its texts read as the command line
// reads them. Throws kl::Error naming a port, tmpfs or health flag it cannot
// read; a health-check duration docker's flag parser cannot read, or a
// negative one, is docker's own refusal (StepRefusal, status 125).
std::string container_create_body(const ContainerCreate& request);
// The create body of a launch record, from its own fields: `Mounts` typed
// "bind" for a source beginning with "/" and "volume" otherwise (never
// `Binds`), each port bound on its address or on 0.0.0.0, `NetworkMode`
// only for a network mode, `Env` and the health check's `Test` in the
// record's order. Throws kl::Error for a health check duration the engine's
// nanoseconds cannot hold.
std::string launch_create_body(const ContainerLaunchConfig& config);
// A Go duration ("1m30s", "500ms", "-2h", "+0") in nanoseconds, read as
// Go's time.ParseDuration reads it; throws kl::Error in its words
// ("time: missing unit in duration \"30\"").
std::int64_t parse_go_duration(std::string_view text);

// Force-removes a container whose launch failed, with its anonymous
// volumes; throws kl::Error when the engine does not.
void remove_after_failed_launch(Engine& engine, const std::string& id);

// -- images and volumes of an upgrade (api_volumes.cpp) --
std::optional<std::string> pull(Engine& engine, const std::string& reference);
// The same pull for a launch: `warn` is told each error item of the
// progress stream as it arrives (detail::pull_line_warning), and a refused
// request; nothing of the stream is kept.
void pull_for_launch(Engine& engine, const std::string& reference,
                     const std::function<void(const std::string&)>& warn);
std::optional<std::string> create_volume(Engine& engine, const std::string& name);
// GET /volumes/NAME: its `Mountpoint` trimmed, or the empty text (a volume
// the engine does not have, any refusal); throws only when the engine does
// not answer in time.
std::string volume_mountpoint(Engine& engine, const std::string& name);
// Runtime::volume_sizes: GET /system/df.
std::optional<std::map<std::string, std::string>> volume_sizes(Engine& engine);
ExecOutput run_throwaway(Engine& engine, const std::string& image, const std::vector<std::string>& binds,
                         const std::vector<std::string>& command, std::chrono::milliseconds limit);

// Instance inspection (see Runtime::read_container and docker/inspection.hpp):
// the command line's text rendered from the inspect document or the listing.
Reading read_container(Engine& engine, const std::string& name, InspectReading what);
// Runtime::look_at_containers, in two steps so that the listing can be
// taken while the caller still reads what it will ask about. First the
// listing of every container (/containers/json?all=1): none when it cannot
// be read; throws only when the engine did not answer in time. Then the
// looks matched to `names` by exact name or full id: a name no container has
// reads absent; a running or never started container is looked at from its
// row, its other readings asked through `asker(name)`. The other looks are
// none, for the caller to take one by one: a name that cannot be asked
// about, a container the row cannot tell (stopped, paused, restarting: the
// health its row does not show), or every one without a listing.
struct EveryContainer;
std::shared_ptr<const EveryContainer> list_every_container(Engine& engine);
std::vector<std::shared_ptr<const ContainerLook>> look_at_containers(
    const std::shared_ptr<const EveryContainer>& listing, const std::vector<std::string>& names,
    const std::function<std::function<Reading(InspectReading)>(const std::string&)>& asker);
// The same looks read from the home's containers. `labelled`, when not
// null, is a listing of the containers labelled kl_managed=true begun ahead,
// which answers first. Those whose id the records hold (`ids`, beside
// `names`; empty where none) are looked for in one listing of those ids,
// each row matched by its name. One name left then has no look (its own
// inspect answers it); several are looked for in the labelled listing when
// neither it nor a listing of ids was taken, and those still left in one
// listing of every container. A listing that cannot be read leaves its
// names to their own inspects.
std::shared_ptr<const EveryContainer> list_labelled_containers(Engine& engine);
// Whether a container id as the records keep it can stand in a listing's id
// filter: at least the 12 digits docker shows, nothing the engine would read
// as a pattern.
bool is_listable_id(const std::string& id);
std::vector<std::shared_ptr<const ContainerLook>> look_at_home_containers(
    Engine& engine, const std::vector<std::string>& names, const std::vector<std::string>& ids,
    const std::shared_ptr<const EveryContainer>& labelled,
    const std::function<std::function<Reading(InspectReading)>(const std::string&)>& asker);
std::string list_containers(Engine& engine, ContainerListing listing);
// list_containers(ContainerListing::all)'s text, from a listing of every
// container already read.
std::string listed_containers_text(const EveryContainer& listing);
std::optional<std::string> disconnect_network(Engine& engine, const std::string& network,
                                              const std::string& container);
// The text of `what` rendered from one inspect document (JSON text); throws
// kl::Error when the text is not a JSON object.
std::string render_reading(std::string_view inspect_json, InspectReading what);

// -- interactive update (api_update.cpp) --
// Nothing when restarted, else the refusal as docker's standard error whole.
std::optional<std::string> restart_container(Engine& engine, const std::string& name);
// The same restart of a container the caller named `asked_as`: docker's
// words name it so, as `docker restart <asked_as>` would.
std::optional<std::string> restart_container(Engine& engine, const std::string& id, const std::string& asked_as);

}  // namespace kl::docker::api

namespace kl::docker::api {

// Removing instances and leftovers (see the Runtime methods of that name).
std::vector<ContainerRow> list_containers(Engine& engine, const std::optional<std::string>& label);
std::optional<std::uint64_t> network_container_count(Engine& engine, const std::string& name);
std::vector<std::string> volume_names(Engine& engine, bool dangling_only);
std::vector<std::string> volume_names_labelled(Engine& engine, const std::string& label);
std::optional<std::string> remove_container_forced(Engine& engine, const std::string& target);
std::optional<std::string> remove_network(Engine& engine, const std::string& name);
std::optional<std::string> remove_volume(Engine& engine, const std::string& name);

}  // namespace kl::docker::api

namespace kl::docker::api {

// The proxy's container (api_proxy.cpp; see the Runtime methods of the same
// names): the command line's text rendered from the engine's answers.
Runtime::ProxyAnswer running_names_and_images(Engine& engine);
Runtime::ProxyAnswer command_and_binds(Engine& engine, const std::string& container, bool with_binds);
Runtime::ProxyAnswer running_containers_json(Engine& engine, const std::optional<std::string>& label);
Runtime::ProxyAnswer container_document(Engine& engine, const std::string& container);
// The cascade's wait for a provider (see Runtime::health_and_status).
TakeoverRun health_and_status(Engine& engine, const std::string& container);

}  // namespace kl::docker::api
