/*
 * Makes sure that Docker answers, by running a local installer or else by asking the server about
 * one. ensure_docker_via_implant picks the path: return at once when Docker answers, run the file
 * in `bin` when stat finds it, otherwise query the server. The local path checks ownership before
 * it changes the mode and runs the file, then asks Docker again. The server path ends in an
 * exception whatever the reply, so a normal return means that Docker answered.
 */
#include "server_ops/implant.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "api/client.hpp"
#include "api/server_manifest.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "docker/runtime.hpp"
#include "output/style.hpp"
#include "playbook/render_context.hpp"

namespace kl::server_ops {

namespace st = kl::style;

namespace {

Error io_error(const std::string& what, const std::filesystem::path& path, int err) {
    return Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

// The implant runs as root: only a file that no one but root can have
// written may be run, so the file and its directory must belong to root and
// be writable by nobody else.
void check_trusted(const std::filesystem::path& path, const struct stat& file) {
    struct stat dir {};
    const auto parent = path.parent_path();
    if (::stat(parent.c_str(), &dir) != 0) throw io_error("Failed to read metadata of", parent, errno);
    for (const auto& [what, where, meta] : {std::tuple{"implant", path, file}, std::tuple{"directory", parent, dir}}) {
        // Either write bit is enough to refuse: mode 0755 passes, 0775 and 0757 do not. The
        // directory counts as well, because whoever can write to it could swap the file.
        if (meta.st_uid != 0 || (meta.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            throw Error(fmt::format("Refusing to run implant {}: the {} {} must be owned by root and not writable "
                                    "by group or others",
                                    path.string(), what, where.string()));
    }
}

void run_local_implant(docker::Runtime& docker, const std::filesystem::path& path,
                       const std::function<void(std::string_view)>& print) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) throw io_error("Failed to read metadata of", path, errno);
    check_trusted(path, file);
    // Done only after the ownership check, so a refused file keeps its mode.
    if (::chmod(path.c_str(), 0755) != 0) throw io_error("Failed to set permissions of", path, errno);

    print("Running implant to install Docker...\n");
    print(st::yellow("This may require sudo password.") + "\n");
    const std::optional<int> status =
        with_context("Failed to execute implant", [&] { return docker.install_engine(path.string()); });
    // An empty optional also compares unequal to 0, so a run without an exit code fails here too
    // and is reported as "None".
    if (status != 0) {
        const std::string code = status ? fmt::format("Some({})", *status) : "None";
        throw Error("Implant execution failed with code: " + code);
    }
    // Exit code 0 alone is not taken as success; Docker has to answer before the function returns.
    if (!docker.is_available())
        throw Error("Docker installation completed but Docker is still not available. You may need to log out and "
                    "back in, or restart your system.");
    print(fmt::format("{} Docker installed successfully\n", st::green("✓")));
}

void ask_server(const api::ApiClient& client, const std::function<void(std::string_view)>& print) {
    const std::string os = playbook::host_os(), arch = playbook::host_arch();
    print(fmt::format("Checking implant availability for {}/{}...\n", os, arch));
    const http::Response res = with_context("Failed to fetch implant info", [&] {
        return client.get(fmt::format("/api/v1/implant/{}/{}", api::percent_encode(os), api::percent_encode(arch)));
    });
    // The status is checked before parsing, so an error reply shows its own body instead of a
    // parse failure.
    if (!res.is_success()) throw Error(fmt::format("API error ({}): {}", res.status, res.body));
    const api::ImplantInfo implant =
        with_context("Failed to parse implant response", [&] { return api::read_implant_reply(res.body).payload; });
    if (!implant.available)
        throw Error(fmt::format("Implant not available for {}/{}. Please install Docker manually.", os, arch));
    // The name comes from the server's reply, so it passes through terminal_safe before it is
    // printed.
    print(fmt::format("Downloading implant: {}\n", terminal_safe(implant.filename)));
    throw Error(
        "Implant download not implemented in MVP. Please install Docker manually:\n"
        "\n"
        "For Ubuntu/Debian:\n"
        "curl -fsSL https://get.docker.com | sudo sh\n"
        "sudo usermod -aG docker $USER\n"
        "\n"
        "Then log out and back in.");
}

}  // namespace

std::string implant_file_name() {
    return fmt::format("kestrolane-implant-{}-{}", playbook::host_os(), playbook::host_arch());
}

void ensure_docker_via_implant(docker::Runtime& docker, const api::ApiClient& client,
                               const std::filesystem::path& home,
                               const std::function<void(std::string_view)>& print) {
    if (docker.is_available()) {
        print(fmt::format("{} Docker is already installed\n", st::green("✓")));
        return;
    }
    print(st::yellow("Docker not found. Attempting to install...") + "\n");
    const std::filesystem::path path = home / "bin" / implant_file_name();
    struct stat file {};
    // Any failure of stat leads to the server, not only a missing file; a file that is found but
    // refused or fails ends the run without asking the server.
    if (::stat(path.c_str(), &file) == 0) {
        run_local_implant(docker, path, print);
        return;
    }
    ask_server(client, print);
}

}  // namespace kl::server_ops
