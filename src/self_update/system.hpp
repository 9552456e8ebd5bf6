#pragma once
// What self-update's steps share of the system interface: file descriptors
// closed on every path and errno as a message.

#include <unistd.h>

#include "core/error.hpp"

namespace kl::self_update {

// The system's text for `err` ("No such file or directory").
kl::Error os_error(int err);

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace kl::self_update
