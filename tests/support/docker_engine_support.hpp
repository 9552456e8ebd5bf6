#pragma once
// Shared by the Docker layer's integration tests: the test's own direct docker
// runs (set-up and clean-up, never the code under test), free ports, a plain
// HTTP GET on 127.0.0.1, and capture of the layer's log events.

#include "support/log_capture.hpp"
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace kl::test {

// The docker program's answer to `args` (the harness's own set-up and
// clean-up): the forms engine_setup.hpp knows are carried out in this
// process over the engine's socket, every other one runs docker.
kl::ProcessResult docker_cmd(const std::vector<std::string>& args);

// Runs the docker program itself with `args`: where a test's point is what
// docker prints or does (its own words, set beside the program's).
kl::ProcessResult docker_program(const std::vector<std::string>& args);

// A docker program whose own API is 1.44 or later (it gives a MAC address
// per network, and sends none to an older engine) on PATH or in /usr/bin;
// none when the host has none.
std::optional<std::string> docker_of_api_1_44();
// The wrapper script `wrapper` running `docker` wherever it ran `was`.
void wrap_another_docker(const std::filesystem::path& wrapper, const std::string& was, const std::string& docker);

// `docker inspect --format <format> <object>`'s output without its final
// line break and blanks (the harness's own reading of what a test made).
std::string docker_inspect(const std::string& object, const std::string& format);

// A file of a named volume, written or read from this host in the private
// engine's data directory (the suite runs as root beside its engine): a
// container run only to put a file into a volume or to print one costs the
// engine a whole start, stop and removal.
// Writes `text` to `relative` in `volume`, creating the volume when it is
// missing, as a shell run as root in a container leaves it: owned by root,
// mode 0644. Throws when the engine has no place for it.
void write_into_volume(const std::string& volume, const std::string& relative, const std::string& text);
// The file `relative` of `volume`; "" when the volume or the file is not
// there, as `cat` in a container prints nothing then.
std::string read_from_volume(const std::string& volume, const std::string& relative);

// Waits until the first process of the running container `name` has its
// own handler for SIGTERM (an idle shell has run its `trap`): a stop sent
// sooner is ignored by a container's first process, so Docker kills it once
// the stop time-out has passed and it ends with 137 rather than as its
// trap says. False when it has none by `deadline`.
bool wait_until_it_catches_sigterm(const std::string& name, std::chrono::seconds deadline = std::chrono::seconds(60));

// An unused TCP port on 127.0.0.1.
int free_port();
// GET `path` from 127.0.0.1:`port`; retries until `deadline` while nothing
// answers. Returns the body, or "" when nothing answered.
std::string http_get(int port, const std::string& path, std::chrono::seconds deadline = std::chrono::seconds(10));

// The test image idling until it is stopped, and then ending at once: a
// `sleep` run as the container's first process ignores SIGTERM, so every
// stop of it waits out the whole grace the stop allows (ten seconds where
// the program stops a container). As `docker run` arguments, and as the
// `--change` of a `docker commit` that makes it an image's own command.
inline const std::vector<std::string> kIdleCommand = {"sh", "-c", "trap 'exit 0' TERM; sleep 3600 & wait"};
inline const std::string kIdleCmdChange = R"(CMD ["sh", "-c", "trap 'exit 0' TERM; sleep 3600 & wait"])";

// Polls `probe` until it is true or `deadline` passes. The default is
// generous: an engine event that comes in a second on a quiet machine can
// take a minute on a busy one, and only a failing wait runs to the end.
bool wait_until(const std::function<bool()>& probe, std::chrono::seconds deadline = std::chrono::seconds(180));

// Everything a test creates in the engine, removed when the object goes,
// whatever the test's outcome.
class EngineLitter {
public:
    ~EngineLitter();
    std::string container(const std::string& stem);
    std::string network(const std::string& stem);  // created
    std::string volume(const std::string& stem);   // named only; the engine creates it on use
    // Named only: the code under test creates them.
    std::string network_name(const std::string& stem);
    std::string image(const std::string& stem);  // "<unique stem>:1"
    // A unique instance uid: every container, network and volume labelled
    // `qvr.labels/uid=<uid>` is removed (its "<uid>__old" copy included).
    std::string instance(const std::string& stem);
    // The same removal for a uid the test chose itself.
    void also_instance(const std::string& uid) { instances_.push_back(uid); }
    // Removes this network too (a name the code under test made up).
    void also_network(const std::string& name) { networks_.push_back(name); }
    // Removes this container too (e.g. the "<name>__old" copy of one).
    void also_container(const std::string& name) { containers_.push_back(name); }

private:
    std::vector<std::string> instances_, containers_, networks_, volumes_, images_;
};

// Gives the tag `image` (one of the test's own, such as EngineLitter::image
// names, removed with it) to the test image with kIdleCommand as its own
// command. Where the engine was started holds that image already
// (scripts/test-dockerd makes it), a new tag of it costs the engine next to
// nothing; elsewhere a container of the test image is committed (and
// removed with `litter`). Throws with docker's words when docker refuses.
void make_idle_image(EngineLitter& litter, const std::string& image);

// A database provider's stand-in: a container of the test image, named from
// `stem` and removed with `litter`, whose `mariadb` is `script` (mounted
// read-only from the host, so it must outlive the container) and which idles
// until removed. `log` is made empty in it first, for the script to append
// to; `run_options` go to `docker run` before the image. Returns its name;
// throws with docker's words when docker refuses, ending the calling test.
std::string run_with_mariadb(EngineLitter& litter, const std::string& stem, const std::filesystem::path& script,
                             const std::string& log, const std::vector<std::string>& run_options = {});

// The part of a worker template after its identity that an applying deploy
// can finish on the private engine: the test image idling until it is
// stopped, on `network`, never restarted, with the optional queue need that
// stands for a worker's backing store. `runtime_extra` holds more lines of
// the runtime section, indented by two spaces.
std::string idle_worker_template_body(const std::string& network, const std::string& runtime_extra = "");

// `template_text` with its containers put on `network` (a line added at the
// top of its `runtime:` section), so that a test can remove the network
// without pulling it from under another test deploying the same template.
std::string on_network(std::string template_text, const std::string& network);

// Routes the Docker layer's two log targets into one text for the object's
// lifetime.
class DockerLogCapture : public LogCapture {
public:
    DockerLogCapture() : LogCapture({"kestrolane::docker::api", "kestrolane::docker::cli"}) {}
};

}  // namespace kl::test
