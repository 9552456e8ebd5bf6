#pragma once
// A stand-in `docker` executable (and, on request, `ip`) for tests of the
// command-line form: the engine's socket is made unreachable so that the
// runtime speaks the command line, every run of the stand-in is recorded
// argument by argument, and a shell snippet chosen by the test decides what
// each run prints and how it exits.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace kl::test {

class ScriptedDocker {
public:
    // How the stand-in answers the runtime's exact resolution of a container
    // (`inspect --type container --format {{.Id}}<tab>{{.Name}} -- <ref>`,
    // asked before a call that reads or acts on one container): through the
    // behaviour and recorded like any run, or at once and unrecorded, as a
    // container whose id is the reference itself, so that the runs after it
    // name the container as the caller did.
    enum class Resolution { scripted, every_name_exists };

    // `behaviour` runs after the call is recorded, with the call's arguments
    // in "$@" and $STATE naming a directory the snippet may keep files in
    // (counters). Without one, every run exits 0 silently.
    explicit ScriptedDocker(const std::string& behaviour = "", Resolution resolution = Resolution::scripted);
    ~ScriptedDocker();

    // Puts an `ip` on PATH that prints `routes` for `ip -4 route show`.
    void with_ip_routes(const std::string& routes);

    // Every run so far, in order, each as its argument list.
    std::vector<std::vector<std::string>> calls() const;
    // The runs whose first arguments are `prefix`.
    std::vector<std::vector<std::string>> calls_starting(const std::vector<std::string>& prefix) const;

    const std::filesystem::path& state() const { return state_; }
    std::filesystem::path path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::filesystem::path state_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace kl::test
