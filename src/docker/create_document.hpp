#pragma once
// A container's whole create-time configuration, as its inspect document
// tells it: its `Config`, its `HostConfig`, and the endpoint settings of each
// network it is on (aliases, static addresses, links, driver options). A
// recreation makes the new container from this document, changing only what
// the change changes, and reads the new container back to compare the two
// by meaning: nothing is picked from a list of known settings, so a setting
// nobody thought of is carried (the Engine API sends it as it stands) or
// refused by name (the command line has no flag for it), never lost.
//
// What Docker chose for the container rather than the deployment is left
// out: a host name equal to the container's short id, or one in another
// container's or the host's UTS or network namespace; the address Docker
// assigned on a network (no IPAMConfig); the MAC address it derived; the
// aliases it adds (the short id, the host name); how the creating client
// attached to it (Attach*, and StdinOnce unless the standard input is open
// without a terminal), its terminal size (ConsoleSize) and the id file it
// wrote (ContainerIDFile).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kl::docker {

struct ContainerLaunchConfig;

// The create document of an inspect document, as JSON text:
// {"Config": {...}, "HostConfig": {...}, "Endpoints": {"<network>": {...}}}.
// Throws kl::Error naming the part that is not of the engine's form.
std::string create_document_of(const nlohmann::json& inspect);

// `document`, of a container made on the image whose `Config` is
// `image_config`, with an entry point emptied at create told apart from
// none: Docker gives a container made without one its image's, so none
// beside an image that has one was emptied, and stays so.
std::string with_emptied_entrypoint(const std::string& document, const nlohmann::json& image_config);

// The stop time-out (seconds) a create document gives; none for Docker's.
std::optional<std::int64_t> stop_timeout_of(const std::string& document);

// `document` with what the container took unchanged from the image whose
// `Config` is `image_config` left out: environment entries, labels, exposed
// ports and volumes equal to the image's own, and its user, working
// directory, entry point, command, health check, stop signal and shell when
// they are the image's. A recreation onto another image takes these from
// the new image.
std::string without_image_defaults(const std::string& document, const nlohmann::json& image_config);

// The document a recreation makes the new container from: the document of
// `config` (its `document`) with what the launch record changes written
// over it: image, environment, labels, restart policy, published ports,
// mounts and networks with their aliases; each only where the record says
// otherwise than the document (an unchanged restart policy keeps its retry
// count, unchanged ports every binding, an unchanged mount its options).
// Throws kl::Error when `config.document` is not such a document.
nlohmann::json meant_document(const ContainerLaunchConfig& config);

// The Engine API create body of a meant document: its `Config` members, its
// `HostConfig`, and the endpoint of the network it is created on.
std::string document_create_body(const nlohmann::json& meant);

// Each further network to connect the container to, with its endpoint
// settings as JSON text, in order.
std::vector<std::pair<std::string, std::string>> document_further_endpoints(const nlohmann::json& meant);

// The `docker create` arguments that give a meant document, its name and
// environment aside (the env-file on docker's standard input carries the
// environment): the flags, then the image and the command's arguments.
// Members the image whose `Config` is `image_config` gives already are left
// to it. Throws kl::Error naming the member (such as "HostConfig.XUnknown")
// that no flag can carry, before anything runs.
std::vector<std::string> document_create_args(const nlohmann::json& meant, const nlohmann::json* image_config);

// Throws naming Config.MacAddress when `meant` gives the container a MAC
// address that the docker program cannot hand the engine: a docker whose
// own API version (`own`) is 1.44 or later gives it per network, which it
// refuses to send under an older API (`spoken`, the one it speaks with the
// engine). Nothing when either version is unknown (docker says so itself).
void require_mac_address_carried(const nlohmann::json& meant, const std::string& spoken, const std::string& own);

// The arguments of `docker network connect` (before the network and the
// container) that give the endpoint settings `endpoint` (JSON text) on
// `network`; throws naming a member no flag carries.
std::vector<std::string> endpoint_connect_args(const std::string& network, const std::string& endpoint);

// Where the container made (its inspect document `made`) differs from the
// meant document: each member of `Config`, `HostConfig` or a network's
// endpoint added, lost or changed, by its path ("HostConfig.OomScoreAdj",
// "Endpoints.<network>.IPAMConfig"), compared by meaning; the environment
// and the labels by name ("environment variable `X`", "label `X`"), never by
// value. `image_config` is the `Config` of the image it was made from: what
// Docker adds to a create of it. Empty when it carries everything.
std::vector<std::string> document_differences(const nlohmann::json& meant, const nlohmann::json& made,
                                              const nlohmann::json* image_config);

}  // namespace kl::docker
