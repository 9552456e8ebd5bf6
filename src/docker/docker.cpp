#include "docker/docker.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/error.hpp"
#include "docker/api.hpp"
#include "docker/cli.hpp"
#include "docker/common.hpp"

namespace kl::docker {

bool is_available() {
    if (api::ping()) return true;
    try {
        // The daemon must answer: the client alone answers "docker --version"
        // with the engine down.
        return cli::run_docker({"version", "--format", "{{.Server.Version}}"}).success();
    } catch (const Error&) {
        return false;  // docker cannot be started: not available
    }
}

std::string version() {
    try {
        return api::version();
    } catch (const Error&) {
        // The Engine API is not reachable this way (a TCP DOCKER_HOST, an old
        // socket path); the command line may still reach the engine.
    }
    return cli::version();
}

bool container_exists(const std::string& name) {
    require_name(name, "container name");
    try {
        return api::container_exists(name);
    } catch (const Error&) {
        // Fall back to the command line, which reports its own failure.
    }
    return cli::container_exists(name);
}

std::string create_and_start(ContainerLaunchConfig config) {
    if (api::ping()) return api::create_and_start(std::move(config));
    return cli::create_and_start(std::move(config));
}

void remove(const std::string& name) {
    if (api::ping()) return api::remove(name);
    cli::remove(name);
}

std::string docker_bin() {
    const char* v = std::getenv("KESTROLANE_DOCKER_BIN");
    if (!v) return "docker";
    std::string value(v);
    if (decode_utf8(value) != value) return "docker";
    return value;
}

bool network_exists(const std::string& name) {
    if (name.empty() || name.front() == '-') return false;
    try {
        return cli::run_docker({"network", "inspect", "--", name}).success();
    } catch (const Error&) {
        return false;
    }
}

std::string docker_inspect_format(const std::string& container, const std::string& format) {
    if (container.empty() || container.front() == '-') return {};
    try {
        return trim(decode_utf8(cli::run_docker({"inspect", "--format", format, "--", container}).out));
    } catch (const Error&) {
        return {};
    }
}

ContainerDiagnosis diagnose_container(const std::string& name) {
    require_name(name, "container name");
    auto r = cli::run_docker({"inspect", "--format", std::string(kDiagnosisTemplate), "--", name});
    if (!r.success()) {
        std::string err = decode_utf8(r.err);
        if (err.find("No such") != std::string::npos) throw Error(fmt::format("Container '{}' not found", name));
        throw Error(fmt::format("Failed to inspect container '{}': {}", name, err));
    }
    return parse_diagnosis(decode_utf8(r.out));
}

std::string container_logs(const std::string& name, std::uint64_t lines) {
    require_name(name, "container name");
    auto r = cli::run_docker({"logs", "--tail", std::to_string(lines), "--", name});
    std::string out = decode_utf8(r.out), err = decode_utf8(r.err);
    if (!out.empty() && !err.empty()) return out + "\n" + err;
    if (!out.empty()) return out;
    if (!err.empty()) return err;
    return "No logs available";
}

void write_password_to_exec_stdin(std::string password, int fd) {
    // A child that has already exited must give an error here, not a
    // SIGPIPE that ends the whole program: block it in this thread and
    // consume a pending one before unblocking.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

    // One buffer for the line, so that the write is one piece and no
    // reallocation leaves a copy of the password behind unwiped.
    std::string line(password.size() + 1, '\n');
    std::memcpy(line.data(), password.data(), password.size());
    OPENSSL_cleanse(password.data(), password.size());
    int write_errno = 0;
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            write_errno = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    OPENSSL_cleanse(line.data(), line.size());

    if (write_errno == EPIPE) {
        struct timespec zero {};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    if (write_errno)
        throw Error(std::strerror(write_errno)).context("falha ao escrever a senha no stdin do docker exec");
}

}  // namespace kl::docker
