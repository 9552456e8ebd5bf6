#pragma once
// Pieces of the Engine API back-end shared by its source files.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docker/runtime.hpp"

#include "http/transport.hpp"

namespace kl::docker::api {
struct Reply;
}

namespace kl::docker::api::detail {

// The text of an error reply: the `message` member of its JSON body, or the
// body itself when it is not such JSON.
std::string error_text(const std::string& body);
// Parses a reply; throws "Failed to deserialize JSON: ...".
nlohmann::json parse_json(const std::string& body);
// The rows of the listing of every container (`/containers/json`) with what
// a look reads of each: its Id, Names, State, Status, Labels, Ports, Mounts,
// and the names of its networks (NetworkSettings.Networks, each an empty
// object); none when it does not read as container summaries (objects whose
// names, when they have any, are texts). Throws kl::Error for a body that
// is not JSON or too large.
std::optional<nlohmann::json> listed_rows(const std::string& body);
// The `RestartPolicy` object of a policy text ("no" for one it cannot read).
nlohmann::ordered_json restart_policy(const std::string& policy);
// The mounts of an inspect document's "Mounts" list; none when `mounts` is
// not a list.
std::optional<std::vector<ContainerMount>> mounts_from_list(const nlohmann::json& mounts);
// The environment and labels of an inspect document's "Config"; none when
// `config` is not an object, or its `Env` (when not null) is not a list of
// texts or its `Labels` (when not null) not an object of texts.
std::optional<ContainerEnvironment> environment_from_config(const nlohmann::json& config);
// Appends an exec's output stream without a terminal to `out`: stream 2 to
// `err`, every other stream to `out`; a frame cut short keeps what arrived.
void demultiplex_exec_stream(const std::string& stream, ExecOutput& out);

// "1.41" -> {1, 41}; none when it is not two decimal numbers.
std::optional<std::pair<int, int>> parse_api_version(std::string_view v);
// The API version to speak with an engine whose reply carried `header` as
// its `Api-Version`: the engine's when it reads as older than ours, else ours.
std::string api_version_to_speak(std::string_view header);

// The error a line of a pull's progress stream reports: its `error` member
// when the line is a JSON object whose `error` is a text; none otherwise.
std::optional<std::string> pull_line_error(std::string_view line);
// What a launch warns of one line of that stream: "Docker stream error" for a
// progress message with an `error` member (its own text is not shown),
// "Failed to deserialize JSON: ..." with the decoder's description for a line
// that is no progress message; none for progress and for a blank line.
std::optional<std::string> pull_line_warning(std::string_view line);

// The labels of one item of a `/containers/json` reply as `docker ps`
// prints them: "k=v" pairs of its text labels, separated by ",".
std::string listed_label_text(const nlohmann::json& listed);
// Those labels as a listing of the command line reads them (parse_label_list):
// the same host gives the same answer on both back-ends.
std::map<std::string, std::string> listed_labels(const nlohmann::json& listed);

// The `Version` of a GET /version reply ("unknown" when it is absent or
// null). Throws "Failed to deserialize JSON: ..." when the reply is not the
// version object: not an object, or a known member (Platform, Components,
// Version, ApiVersion, MinAPIVersion, GitCommit, GoVersion, Os, Arch,
// KernelVersion, experimental, BuildTime) of the wrong type or given twice.
std::string version_in_reply(const std::string& body);
// Whether some entry of some summary's `Names` in a GET /containers/json
// reply filtered by the exact name, its leading "/" removed, is `name`
// exactly. Throws "Failed to deserialize JSON: ..." when the reply is not a
// list of objects whose `Names` (optional) is a list of texts, given once,
// and "listagem ilegível: ..." for a summary none of whose names is `name`.
bool names_in_listing(const std::string& body, const std::string& name);

// How container_rows reads labels: exactly as the engine holds them (what
// an inspect shows), or as a listing of `docker ps` shows them
// (listed_labels).
enum class RowLabels { exact, as_listed };
// The rows of a `/containers/json` reply, in its order: id, first name
// without its leading "/", state and the labels that are texts; a member
// that is missing or of another type reads as empty, an item that is not an
// object gives no row. Throws "Failed to deserialize JSON: ..." for a reply
// that is not a JSON list.
std::vector<ContainerRow> container_rows(const std::string& body, RowLabels labels = RowLabels::exact);
// The text of `key` in each item of a listing, in order: none for an item
// that is not an object, or whose member is missing or not a text (a member
// given twice counts as its later value). None at all for a reply that is
// not a JSON list; throws "Failed to deserialize JSON: ..." for one that is
// not JSON. Read as the parser meets it: no item is built.
std::optional<std::vector<std::optional<std::string>>> listed_member_texts(const std::string& body,
                                                                           std::string_view key);
// container_rows with a place for each item, none for an item that is not
// an object.
std::vector<std::optional<ContainerRow>> container_rows_of_each(const std::string& body, RowLabels labels);

// What a `/volumes/create` reply says: nothing when it created the volume
// (2xx), the engine's error text otherwise.
std::optional<std::string> volume_create_refusal(const Reply& reply);

// A byte count as Docker writes sizes: decimal units ("B", "kB", "MB", ...)
// and four significant digits, "12.35kB" for 12345.
std::string human_size(std::int64_t bytes);
// The measured volume sizes of a GET /system/df reply, by name, as
// human_size writes them: `Volumes[].Name` and `Volumes[].UsageData.Size`,
// a size of -1 (not measured) or missing leaving the volume out. Throws
// "Failed to deserialize JSON: ..." for a reply that is not JSON.
std::map<std::string, std::string> volume_sizes_in_reply(const std::string& body);

// The exit code in a `/containers/<id>/wait` reply: its integer
// `StatusCode`, -1 when it has none or an int cannot hold it. A status outside 2xx throws "Error
// response from daemon: <text>", a body that is not JSON "Failed to
// deserialize JSON: ...".
int wait_exit_code(const Reply& reply);

// The state of a container from its inspect reply (container_state); throws
// "Failed to deserialize JSON: ..." when it lacks `State`.
ContainerState state_from_inspect(const std::string& body);
// The same from the document already read.
ContainerState state_from_document(const nlohmann::json& doc);

// Time limits of a request, a question or a change alike: the engine
// connection's wait for the answer's head, no limit on its body.
http::Limits request_limits();

}  // namespace kl::docker::api::detail

namespace kl::docker::api {
class Engine;
// GET /containers/json?all=1, with `label` as its label filter, its labels
// read as `labels` says (list_containers reads them as listed).
std::vector<ContainerRow> list_containers(Engine& engine, const std::optional<std::string>& label,
                                         detail::RowLabels labels);
}  // namespace kl::docker::api
