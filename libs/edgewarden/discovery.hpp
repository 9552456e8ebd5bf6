#pragma once
// Finding the proxy's container and its dynamic directory through what the
// container engine answers (ContainerSource, which the program implements on
// its Docker runtime), and listing the directory's YAML files.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edgewarden-core/snapshot.hpp"
#include "edgewarden/host.hpp"

namespace kl::edgewarden {

struct ContainerSummary {
    std::string id;
    std::string names;  // comma-separated, as listed
    std::string image;
    std::map<std::string, std::string> labels;
};

struct ContainerMount {
    std::string source;
    std::string destination;
    std::string mode;
};

struct ContainerDetails {
    std::string name;
    std::string image;
    std::vector<ContainerMount> mounts;
    std::vector<std::string> networks;  // sorted
    std::map<std::string, std::string> labels;
};

struct TraefikInstance {
    ContainerDetails container;
    std::optional<std::filesystem::path> dynamic_dir;
    std::optional<std::filesystem::path> static_config_path;
    std::string api_url = "http://127.0.0.1:8080";
};

// How the engine answered one question: its output as the docker command
// line prints it, or its refusal with its error text.
struct EngineAnswer {
    bool success = false;
    std::string out;
    std::string err;
};

// The two questions discovery asks of the container engine, each within a
// time limit of the implementation's. Each throws kl::Error when the engine
// cannot be asked or does not answer in time.
class ContainerSource {
public:
    virtual ~ContainerSource() = default;
    // `docker ps --format {{json .}}`, with "--filter label=<label>" when a
    // label ("key=value") is given.
    virtual EngineAnswer list_running(const std::optional<std::string>& label) = 0;
    // `docker inspect <container>`, for the container named exactly
    // `container` (or with that full id) only.
    virtual EngineAnswer inspect(const std::string& container) = 0;
};

// Running containers, optionally those with the label "key=value".
std::vector<ContainerSummary> discover_containers(ContainerSource& source,
                                                  const std::optional<std::string>& label_filter = std::nullopt);
ContainerDetails inspect_container(ContainerSource& source, const std::string& container);
// What those two read from docker: the rows of `docker ps --format "{{json
// .}}"` (one per line; a line that is not JSON throws kl::Error naming it)
// and the first container of a `docker inspect` output (throws kl::Error
// when it is not a non-empty JSON array).
std::vector<ContainerSummary> read_container_rows(std::string_view listing);
ContainerDetails read_container_details(std::string_view output);
// The one running container labelled kl_instance=traefik, else the one named
// exactly "traefik", inspected by its name; none when it is missing,
// ambiguous or cannot be read.
std::optional<TraefikInstance> find_traefik_instance(ContainerSource& source);

// The regular files of `dir` whose extension is one of `extensions`, in
// path order, each with the SHA-256 of its text.
DynamicDirScan scan_dynamic_dir(const std::shared_ptr<const Fs>& fs, const std::filesystem::path& dir,
                                const std::vector<std::string>& extensions);

}  // namespace kl::edgewarden
