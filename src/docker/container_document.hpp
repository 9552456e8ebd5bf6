#pragma once
// One container as its inspect document tells it. The document is the one
// the exact resolution of a reference answered (GET /containers/<name>/json,
// or `docker inspect --type container -- <name>`: the same document), so a
// command that reads several facts of a container asks Docker once for all
// of them, on either back-end. Every fact is read from the JSON as Docker
// wrote it: a text may hold any character, line breaks included.

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docker/diagnosis.hpp"
#include "docker/runtime.hpp"

namespace kl::docker {

// A published container port ("5432/tcp") and its first host binding.
struct FirstBinding {
    std::string port;
    std::string host_ip;
    std::string host_port;
    bool operator==(const FirstBinding&) const = default;
};

class ContainerDocument {
public:
    // `doc` is an inspect document: an object with a text `Id` and a `State`
    // object (whole_document tells one).
    explicit ContainerDocument(const nlohmann::json& doc);
    ~ContainerDocument();

    // Whether `doc` is such a document.
    static bool whole_document(const nlohmann::json& doc);

    const std::string& id() const { return id_; }
    // Its own name, without Docker's leading "/".
    std::string name() const;
    // As container_state tells it.
    ContainerState state() const;
    // As inspect_summary tells it; throws "inspect ilegível: <document>"
    // when its restart count is no integer.
    ContainerSummary summary() const;
    // As diagnose_container tells it.
    ContainerDiagnosis diagnosis() const;
    // None when its `Mounts` is not a list.
    std::optional<std::vector<ContainerMount>> mounts() const;
    // Where the data of each of its mounts lies on the host (its Source, a
    // named volume's directory included) and its destination, in Docker's
    // order; the same mounts as mounts() reads.
    std::vector<std::pair<std::string, std::string>> host_paths() const;
    // None when its `Config` does not hold them as texts.
    std::optional<ContainerEnvironment> environment() const;
    // As container_owner tells it.
    ContainerOwner owner() const;
    // Config.Image, Image (the image's id), HostConfig.RestartPolicy.Name:
    // empty when the document has no such text.
    std::string image() const;
    std::string image_id() const;
    std::string restart_policy() const;
    // The networks it is attached to, by name, in ascending byte order.
    std::vector<std::string> network_names() const;
    // Each port with at least one host binding, in ascending byte order, and
    // its first binding.
    std::vector<FirstBinding> first_bindings() const;
    // Config.Cmd, each argument whole; empty when it has none.
    std::vector<std::string> command() const;
    // The document as Docker answered it.
    const nlohmann::json& json() const { return *doc_; }

private:
    std::shared_ptr<const nlohmann::json> doc_;
    std::string id_;
};

// The member `key` of `object`; null when it is no object or has none.
const nlohmann::json& member(const nlohmann::json& object, const char* key);

// An object's keys in the order a Go template ranges over a map (ascending
// bytes); none for what is no object.
std::vector<std::string> sorted_keys(const nlohmann::json& object);

// The summary an inspect document tells (inspect_summary's reading of it);
// throws "inspect ilegível: <text>" when `doc` is no object or its restart
// count is no integer, `text` being where it was read from.
ContainerSummary summary_from_document(const nlohmann::json& doc, std::string_view text);

}  // namespace kl::docker
