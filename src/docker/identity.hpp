#pragma once
// Resolving a container or network reference exactly. Docker reads a
// reference it does not know as a name as a prefix of some object's id: a
// name made only of hex digits ("db1", "cafe") would otherwise reach an
// unrelated container or network whose id begins with it. A reference is
// either a full id or a name; whatever Docker answers for it is checked
// against both before any question or change goes on, by the id found.

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/refusal.hpp"
#include "docker/runtime.hpp"

namespace kl::docker {

struct ResolvedObject {
    Presence presence = Presence::unknown;
    std::string id;       // the full id; only when present
    std::string failure;  // Docker's text when it could not tell; only when unknown
    // Docker ran and refused to tell (the daemon down behind the command
    // line, the engine refusing the inspect): how docker ended, for a run
    // on the container to end the same way. None when Docker could not be
    // asked at all, or answered what cannot be read.
    std::optional<CommandRefusal> refusal;
};
using ResolvedContainer = ResolvedObject;
// A network is resolved by the same rule: Docker reads a network name it
// does not know as a prefix of some network's id, so a hex name ("db",
// "cafe") would otherwise reach another tenant's network.
using ResolvedNetwork = ResolvedObject;

class ContainerDocument;

// What one inspect of a container reference found: how it resolved, and the
// document that inspect answered when it is the container the reference
// means exactly. A document without a text `Id` or a `State` object resolves
// unknown ("inspect ilegível: <text>").
struct InspectedContainer {
    ResolvedContainer resolution;
    std::shared_ptr<const ContainerDocument> document;  // only when present
};

// Whether `reference` has the form of a full container id: 64 lower-case
// hex digits.
bool is_full_id(std::string_view reference);

// Whether an inspected container (its `Id` and `Name`, the name with
// Docker's leading "/") is the one `reference` means: for a reference of a
// full id's form, the container of that id and no other (not one named
// so); else the container of that exact name. Never a prefix of the id.
bool is_exactly(std::string_view reference, std::string_view id, std::string_view name);

// Whether Docker's refusal text of an inspect says no container answers to
// the reference: none at all, or only several whose ids begin with it (a
// name is matched before any prefix, so no container has it as its name).
bool says_no_exact_container(std::string_view refusal);

// Whether an inspected network (its `Id` and `Name`) is the one `reference`
// means: the network of that full id, or of that exact name. Docker answers a
// network's full id before a name, and a name before an id prefix, so a
// network it answered by a name equal to the reference is named so; one it
// answered by a prefix of its id is another.
bool is_exact_network(std::string_view reference, std::string_view id, std::string_view name);

// Whether Docker's refusal text of a network inspect says no network answers
// to the reference exactly: none at all, or only several whose ids begin
// with it.
bool says_no_exact_network(std::string_view refusal);

// What an inspect document says of `reference`: present with its `Id` only
// when is_exactly holds for its `Id` and `Name`; absent for a container that
// answers to the reference only by an id prefix; unknown, "inspect ilegível:
// <text>" (`text` being where the document was read from), for a document
// without a text `Id`.
ResolvedContainer resolution_from_document(std::string_view reference, const nlohmann::json& doc,
                                           std::string_view text);

namespace api {
class Engine;
struct Reply;
// GET /containers/<reference>/json, checked.
ResolvedContainer resolve_container(Engine& engine, const std::string& reference);
// The same inspect, its document kept. Throws only when the engine did not
// answer in time.
InspectedContainer inspect_container(Engine& engine, const std::string& reference);
// What that inspect reply says of `reference`: present with the document's
// `Id` only when is_exactly holds for its `Id` and `Name`; absent for a 404,
// a refusal that says_no_exact_container or a container that answers to the
// reference only by an id prefix; unknown, with the engine's text, for any
// other refusal or a document without a text `Id`.
ResolvedContainer resolution_from_inspect(std::string_view reference, const Reply& reply);
// GET /networks/<reference>, checked. Throws only when the engine did not
// answer in time.
ResolvedNetwork resolve_network(Engine& engine, const std::string& reference);
// What that inspect reply says of `reference`: present with the document's
// `Id` only when is_exact_network holds for its `Id` and `Name`; absent for
// a 404, a refusal that says_no_exact_network or a network that answers to
// the reference only by an id prefix; unknown, with the engine's text, for
// any other refusal or a document without a text `Id`.
ResolvedNetwork network_resolution_from_inspect(std::string_view reference, const Reply& reply);
}  // namespace api

namespace cli {
// `docker inspect --type container` of the reference, checked.
ResolvedContainer resolve_container(const std::string& reference);
// `docker inspect --type container -- <reference>`, the whole document,
// checked as resolve_container checks its answer. Throws only when docker
// did not finish in time.
InspectedContainer inspect_container(const std::string& reference);
// `docker network inspect --format {{.Id}}<tab>{{.Name}} -- <reference>`,
// checked as the Engine API's is.
ResolvedNetwork resolve_network(const std::string& reference);
}  // namespace cli

namespace api {
// Runtime::list_containers_labelled through the Engine API.
std::vector<ListedContainer> list_containers_labelled(Engine& engine, const std::string& label);
// The containers of that listing's `/containers/json` reply: the rows of
// detail::container_rows that have an id, in order. Throws as it does.
std::vector<ListedContainer> parse_labelled_listing(const std::string& body);
}  // namespace api

namespace cli {
// Runtime::list_containers_labelled on the command line: the ids from
// `docker ps -a`, then one inspect of them all for names and labels.
std::vector<ListedContainer> list_containers_labelled(const std::string& label);
// The lines "<id>\t<name>\t<labels as JSON>" of that inspect; a line that
// does not read so is passed over.
std::vector<ListedContainer> parse_labelled_lines(std::string_view output);
}  // namespace cli

}  // namespace kl::docker
