#pragma once
// The order and forms in which the docker program shows what it lists, so
// that the Engine API back-end gives a listing as the command line prints
// it: names sorted as `docker volume ls`, `docker network ls` and `docker
// port` sort them, image references as `docker ps` shows them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::docker {

// Docker's order of names and lines: byte by byte, except that a run of
// digits is compared by its value (a shorter run with the same value, that
// is one with fewer leading zeros, first) and sorts before any other
// character; a text that is the start of another sorts first. So "v1" <
// "v1a" < "v01" < "v2" < "v10" < "v-x".
bool docker_less(std::string_view a, std::string_view b);
// `texts` in that order.
std::vector<std::string> in_docker_order(std::vector<std::string> texts);

// An image reference as docker shows it to people: a repository on Docker
// Hub without "docker.io/" (and without "library/" for an official image),
// "index.docker.io" read as Docker Hub; any other registry, tag and digest
// kept. A text that is no reference comes back unchanged.
std::string familiar_image_reference(std::string_view reference);
// The reference docker pulls for `reference`, in that form: ":latest"
// added to one that names neither a tag nor a digest.
std::string pulled_image_reference(std::string_view reference);

// Why docker refuses `reference` as the image of a `run` before it asks the
// engine, in its words: "invalid reference format", "invalid reference
// format: repository name (library/Bad) must be lowercase", a digest or a
// name it cannot take. Nothing for a reference docker reads: a name with
// an optional tag and digest, a full image id or a digest alone.
std::optional<std::string> reference_refusal(std::string_view reference);

// The image of a container as `docker ps` shows it, from the listing's
// `Image` (what the container was created from) and `ImageID`: the short
// id (12 hex digits) when the container was created from the image's id
// or a prefix of it; else the familiar reference with its tag but without
// a digest; "<no image>" for an empty one.
std::string listed_image(std::string_view image, std::string_view image_id);

// Capabilities as `docker run --cap-add` hands them to the engine: each in
// capitals with "CAP_" before it ("ALL" stays as it is), each once, sorted
// ("net_admin" and "SYS_TIME" give "CAP_NET_ADMIN", "CAP_SYS_TIME").
std::vector<std::string> docker_capabilities(const std::vector<std::string>& capabilities);
// A port's protocol as `docker run -p` reads it: in small letters, "tcp"
// when it is empty.
std::string docker_port_protocol(std::string_view protocol);

// A container or image id as docker shows it shortened: without its
// "sha256:" (any "<algorithm>:") and cut to 12 characters.
std::string short_id(std::string_view id);

}  // namespace kl::docker
