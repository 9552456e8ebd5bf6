#include "docker/docker.hpp"

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/error.hpp"
#include "docker/common.hpp"

namespace kl::docker {

std::string docker_bin() {
    const char* v = std::getenv("KESTROLANE_DOCKER_BIN");
    if (!v) return "docker";
    std::string value(v);
    if (decode_utf8(value) != value) return "docker";
    return value;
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
