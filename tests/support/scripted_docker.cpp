/*
 * Puts a shell script in the place of the docker program and reads back what it was called with.
 * The constructor writes the scripts into a temp directory and points the environment at them, so
 * programs started afterwards pick them up. Each recorded call appends its arguments to one file,
 * which the query methods parse afresh every time. The directory also holds a state directory that
 * the scripted behaviour reaches as $STATE, for remembering things between calls.
 */
#include "support/scripted_docker.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "core/files.hpp"

namespace kl::test {

namespace fs = std::filesystem;

namespace {

// Each argument on a line of its own, "\x1e" ending the call.
constexpr char kEndOfCall[] = "\x1e";

}  // namespace

ScriptedDocker::ScriptedDocker(const std::string& behaviour, Resolution resolution) {
    state_ = dir_.path() / "state";
    fs::create_directories(state_);
    fs::create_directories(dir_.path() / "tmp");
    // The behaviour is sourced, so it sees the call's arguments as $1, $2 and so on, and its own
    // exit ends the call. One that runs through to its end succeeds.
    write_text(dir_.path() / "behaviour.sh", behaviour + "\nexit 0\n");
    // Answers a container inspect whose format starts with {{.Id}} by echoing the last argument:
    // for `web` it prints "web", a tab and "/web". This stands before the recording, so such
    // lookups do not appear in calls().
    const std::string resolved =
        resolution == Resolution::every_name_exists
            ? "if [ \"$1 $2 $3\" = 'inspect --type container' ]; then\n"
              "  case \"$5\" in '{{.Id}}'*) eval \"ref=\\${$#}\"; printf '%s\\t/%s\\n' \"$ref\" \"$ref\"; exit 0;; esac\n"
              "fi\n"
            : "";
    write_executable(dir_.path() / "docker",
                       "#!/bin/sh\n" + resolved +
                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + (dir_.path() / "calls").string() + "'\n"
                       "printf '" + std::string(kEndOfCall) + "\\n' >> '" + (dir_.path() / "calls").string() + "'\n"
                       "STATE='" + state_.string() + "'\n"
                       ". '" + (dir_.path() / "behaviour.sh").string() + "'\n");
    env_.push_back(std::make_unique<ScopedEnv>("KESTROLANE_DOCKER_BIN", (dir_.path() / "docker").string()));
    // Nothing here creates this socket, so a client that goes past the script finds no engine
    // there.
    env_.push_back(std::make_unique<ScopedEnv>("DOCKER_HOST", "unix://" + (dir_.path() / "no-engine.sock").string()));
    env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", (dir_.path() / "tmp").string()));
}

ScriptedDocker::~ScriptedDocker() = default;

// The fake `ip` knows just `-4 route show` and exits with 2 for other arguments. Its directory
// goes to the front of PATH, so other programs are still found behind it, while a plain `docker`
// now finds the script too.
void ScriptedDocker::with_ip_routes(const std::string& routes) {
    write_text(dir_.path() / "routes", routes);
    write_executable(dir_.path() / "ip",
                       "#!/bin/sh\n[ \"$*\" = '-4 route show' ] || exit 2\ncat '" + (dir_.path() / "routes").string() + "'\n");
    const char* old = std::getenv("PATH");
    env_.push_back(std::make_unique<ScopedEnv>("PATH", dir_.path().string() + ":" + (old ? old : "/usr/bin:/bin")));
}

std::vector<std::vector<std::string>> ScriptedDocker::calls() const {
    std::vector<std::vector<std::string>> out;
    // Before the first recorded call there is no file, which reads as no calls.
    const std::string text = kl::read_file_if_exists(dir_.path() / "calls").value_or("");
    std::vector<std::string> current;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // "ps\n-a\n\x1e\n" becomes one call {"ps", "-a"}. An empty argument is an empty line and
        // is kept; lines after the last end mark belong to an unfinished call and are left out.
        if (line == kEndOfCall) {
            out.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(std::move(line));
        }
    }
    return out;
}

std::vector<std::vector<std::string>> ScriptedDocker::calls_starting(const std::vector<std::string>& prefix) const {
    auto all = calls();
    std::vector<std::vector<std::string>> out;
    for (auto& c : all)
        if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin())) out.push_back(std::move(c));
    return out;
}

}  // namespace kl::test
