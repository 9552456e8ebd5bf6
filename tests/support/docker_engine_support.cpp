/*
 * Gives integration tests their own hands on the Docker engine: running docker, reading and
 * writing volume files, waiting for states and removing what a test made. Most helpers go through
 * docker_cmd(), which first tries to answer within this process and otherwise starts the docker
 * program. EngineLitter hands out unique names and records them, and its destructor removes
 * whatever was created under them.
 */
#include "support/docker_engine_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/files.hpp"
#include "support/engine_setup.hpp"
#include "support/support.hpp"

namespace kl::test {

kl::ProcessResult docker_cmd(const std::vector<std::string>& args) {
    if (auto answered = engine::answered_in_process(args)) return *std::move(answered);
    return docker_program(args);
}

kl::ProcessResult docker_program(const std::vector<std::string>& args) {
    kl::ProcessSpec spec;
    spec.argv = {"docker"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.timeout = std::chrono::seconds(60);
    return kl::run_process(spec);
}

// Tries the PATH directories in order, then /usr/bin. The version is compared as numbers: 1.9 is
// below 1.44, while 1.44 and 2.0 pass. A program whose output does not parse is passed over.
std::optional<std::string> docker_of_api_1_44() {
    std::vector<std::filesystem::path> dirs;
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(path, dir, ':');) dirs.emplace_back(dir);
    dirs.emplace_back("/usr/bin");
    for (const auto& dir : dirs) {
        const auto docker = dir / "docker";
        if (::access(docker.c_str(), X_OK) != 0) continue;
        kl::ProcessSpec spec;
        spec.argv = {docker.string(), "version", "--format", "{{.Client.DefaultAPIVersion}}"};
        spec.timeout = std::chrono::seconds(30);
        const auto r = kl::run_process(spec);
        std::istringstream version(r.out);
        int major = 0, minor = 0;
        char dot = 0;
        if (version >> major >> dot >> minor && dot == '.' && (major > 1 || (major == 1 && minor >= 44)))
            return docker.string();
    }
    return std::nullopt;
}

void wrap_another_docker(const std::filesystem::path& wrapper, const std::string& was, const std::string& docker) {
    std::string text = kl::read_file(wrapper);
    // The search goes on behind the inserted text. With "docker" replaced by "/opt/docker" it
    // would otherwise find its own insertion again and never end.
    for (auto at = text.find(was); at != std::string::npos; at = text.find(was, at + docker.size()))
        text.replace(at, was.size(), docker);
    write_text(wrapper, text);
}

// The exit status is dropped, so a caller that must tell a failure from an empty answer needs
// docker_cmd() itself.
std::string docker_inspect(const std::string& object, const std::string& format) {
    std::string out = docker_cmd({"inspect", "--format", format, object}).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

namespace {

// Where the engine keeps `volume`'s files; none when it has no such volume.
std::optional<std::filesystem::path> volume_directory(const std::string& volume) {
    auto r = docker_cmd({"volume", "inspect", "--format", "{{.Mountpoint}}", volume});
    std::string path = r.out;
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    if (!r.success() || path.empty()) return std::nullopt;
    return std::filesystem::path(path);
}

// The part of `relative` below a volume's directory: never above it.
std::filesystem::path inside(const std::filesystem::path& dir, const std::string& relative) {
    // Normalising first lets "a/../b" through as "b", while "a/../../b" becomes "../b" and is
    // refused.
    const std::filesystem::path rel = std::filesystem::path(relative).lexically_normal();
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..")
        throw std::invalid_argument("a path inside a volume: " + relative);
    return dir / rel;
}

}  // namespace

void write_into_volume(const std::string& volume, const std::string& relative, const std::string& text) {
    auto dir = volume_directory(volume);
    // A volume that is missing is created and then looked up again, since only the engine knows
    // its directory.
    if (!dir) {
        auto made = docker_cmd({"volume", "create", "--", volume});
        if (!made.success()) throw std::runtime_error("docker volume create " + volume + " failed: " + made.err);
        dir = volume_directory(volume);
    }
    if (!dir) throw std::runtime_error("the engine names no directory for the volume " + volume);
    const auto file = inside(*dir, relative);
    write_text(file, text);
    // Set explicitly so that the mode does not depend on the umask of the test process.
    std::filesystem::permissions(file, std::filesystem::perms(0644));
}

std::string read_from_volume(const std::string& volume, const std::string& relative) {
    const auto dir = volume_directory(volume);
    if (!dir) return "";
    // A path that leads out of the volume still throws; only a missing file reads as "".
    return kl::read_file_if_exists(inside(*dir, relative)).value_or("");
}

bool wait_until_it_catches_sigterm(const std::string& name, std::chrono::seconds deadline) {
    return wait_until(
        [&] {
            const std::string pid = docker_inspect(name, "{{.State.Pid}}");
            // The engine reports pid 0 for a container that is not running, so the probe tries
            // again later.
            if (pid.empty() || pid == "0") return false;
            std::ifstream status("/proc/" + pid + "/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("SigCgt:", 0) != 0) continue;
                // The mask is hexadecimal, and signal n has bit n-1. SIGTERM is 15: a mask of 4002
                // shifted right by 14 leaves 1, so it is caught.
                const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
                return (caught >> (SIGTERM - 1) & 1) != 0;
            }
            return false;
        },
        deadline);
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address asks for port 0, for which the kernel picks an unused port; getsockname
    // then tells which. The socket is closed before returning, so the port is not reserved and
    // should be used soon.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Any HTTP/1.x reply with a complete header counts as an answer, whatever its status code. An
// empty body therefore looks the same as no answer.
std::string http_get(int port, const std::string& path, std::chrono::seconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Bounds each read to two seconds, so that a server which accepts but stays silent cannot
        // hold the attempt forever.
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            // With HTTP/1.0 the server closes the connection after its reply, which ends the read
            // loop below.
            std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
            ::write(fd, req.data(), req.size());
            std::string reply;
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
            ::close(fd);
            auto body = reply.find("\r\n\r\n");
            // The body starts after the four characters of the blank line: "HTTP/1.0 200
            // OK\r\n\r\nhi" gives "hi".
            if (reply.rfind("HTTP/1.", 0) == 0 && body != std::string::npos) return reply.substr(body + 4);
        } else {
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return "";
}

void make_idle_image(EngineLitter& litter, const std::string& image) {
    // Made by scripts/test-dockerd where it starts the engine.
    const std::string engine_idle = "kl-test/idle:1";
    // Joined by line breaks to match the format below, which prints one argument per line and
    // whose final break docker_inspect() strips. If the commands differ, or the tag fails, the
    // image is committed instead.
    std::string command;
    for (const auto& arg : kIdleCommand) command += (command.empty() ? "" : "\n") + arg;
    if (docker_inspect(engine_idle, "{{range .Config.Cmd}}{{println .}}{{end}}") == command &&
        docker_cmd({"tag", engine_idle, image}).success())
        return;
    // The seed container is only created, never started: a commit needs no running process.
    const std::string seed = litter.container("idleseed");
    const auto made = docker_cmd({"create", "--name", seed, test_image()});
    if (!made.success()) throw std::runtime_error("docker create " + seed + " failed: " + made.err);
    const auto committed = docker_cmd({"commit", "--change", kIdleCmdChange, seed, image});
    if (!committed.success()) throw std::runtime_error("docker commit " + image + " failed: " + committed.err);
}

bool wait_until(const std::function<bool()>& probe, std::chrono::seconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (probe()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // A last probe after the deadline catches a change that came during the final sleep.
    return probe();
}

// Containers go before networks and volumes, because the engine refuses to remove those while a
// container uses them. Results are ignored, so one failed removal does not keep the others from
// being tried.
EngineLitter::~EngineLitter() {
    for (const auto& uid : instances_) {
        const std::string label = "label=qvr.labels/uid=" + uid;
        for (const auto& kind : {std::vector<std::string>{"container", "ls", "-aq"},
                                                    {"network", "ls", "-q"}, {"volume", "ls", "-q"}}) {
            auto listing = kind;
            listing.insert(listing.end(), {"--filter", label});
            std::istringstream ids(docker_cmd(listing).out);
            std::vector<std::string> remove = {kind[0], "rm", "-f"};
            // Networks are removed without -f, and containers with -v so that their anonymous
            // volumes go too.
            if (kind[0] == "network") remove.pop_back();
            if (kind[0] == "container") remove.push_back("-v");
            // The length of the bare command: 4 for containers, 2 for networks, 3 for volumes. If
            // no id was added the command is not run, as docker rejects a removal that names
            // nothing.
            const std::size_t head = remove.size();
            for (std::string id; ids >> id;) remove.push_back(id);
            if (remove.size() > head) docker_cmd(remove);
        }
    }
    for (const auto& c : containers_) docker_cmd({"rm", "-f", "-v", "--", c});
    for (const auto& n : networks_) docker_cmd({"network", "rm", "--", n});
    for (const auto& v : volumes_) docker_cmd({"volume", "rm", "-f", "--", v});
    for (const auto& i : images_) docker_cmd({"rmi", "-f", "--", i});
}

std::string EngineLitter::network_name(const std::string& stem) {
    networks_.push_back(unique_name(stem));
    return networks_.back();
}

std::string EngineLitter::instance(const std::string& stem) {
    instances_.push_back(unique_name(stem));
    return instances_.back();
}

std::string EngineLitter::image(const std::string& stem) {
    images_.push_back(unique_name(stem) + ":1");
    return images_.back();
}

std::string EngineLitter::container(const std::string& stem) {
    containers_.push_back(unique_name(stem));
    return containers_.back();
}

std::string EngineLitter::network(const std::string& stem) {
    // Recorded before the engine is asked, so that the name is cleaned up even when the creation
    // reports a failure.
    networks_.push_back(unique_name(stem));
    auto r = docker_cmd({"network", "create", "--", networks_.back()});
    if (!r.success()) throw std::runtime_error("docker network create failed: " + r.err);
    return networks_.back();
}

std::string EngineLitter::volume(const std::string& stem) {
    volumes_.push_back(unique_name(stem));
    return volumes_.back();
}

// The name is recorded in `litter` before the run, since docker can leave a container behind when
// its start fails. `log` goes into the shell command unquoted and must be a plain path.
// `run_options` come before the image, because docker takes what follows it as the command.
std::string run_with_mariadb(EngineLitter& litter, const std::string& stem, const std::filesystem::path& script,
                             const std::string& log, const std::vector<std::string>& run_options) {
    const std::string name = litter.container(stem);
    std::vector<std::string> args{"run", "-d", "--name", name, "-v", script.string() + ":/bin/mariadb:ro"};
    args.insert(args.end(), run_options.begin(), run_options.end());
    args.insert(args.end(), {test_image(), "sh", "-c", "touch " + log + "; exec sleep 3600"});
    const auto run = docker_cmd(args);
    if (!run.success()) throw std::runtime_error("docker run of " + name + " failed: " + run.err);
    return name;
}

std::string on_network(std::string template_text, const std::string& network) {
    // The leading line break makes the key match only at the start of a line, so an indented
    // `runtime:` is not taken for the section. It also means that the section cannot be the very
    // first line.
    const std::string section = "\nruntime:\n";
    const auto at = template_text.find(section);
    if (at == std::string::npos) throw std::invalid_argument("the template has no `runtime:` section");
    template_text.insert(at + section.size(), "  network: {name: " + network + "}\n");
    return template_text;
}

// The text ends inside the `runtime:` section, so `runtime_extra` simply continues it. The shell
// waits on a background sleep because it runs a trap only after a foreground command has ended,
// whereas a signal interrupts `wait` at once.
std::string idle_worker_template_body(const std::string& network, const std::string& runtime_extra) {
    return "image: " + test_image() +
           "\n"
           "needs:\n"
           "  queue: {class: queue, options: [redis], optional: true}\n"
           "runtime:\n"
           // Ends the moment it is stopped: a `sleep 1` loop made each stop
           // wait for the sleep under way.
           "  command: [sh, -c, 'trap \"exit 0\" TERM; sleep 3600 & wait']\n"
           "  restart_policy: \"no\"\n"
           "  network: {name: " + network + "}\n" + runtime_extra;
}

}  // namespace kl::test
