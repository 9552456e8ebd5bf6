/*
 * Writes straight to file descriptors and ends the process when stderr cannot be written. A failed
 * write_stderr goes to internal_fault, which tries stderr once more and exits regardless.
 */
#include "core/fault.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kl {

void internal_fault(std::string_view message) {
    // _Exit does not flush stdio, so buffered output would be lost.
    std::fflush(stdout);
    std::string text = fmt::format("internal fault: {}\n", message);
    (void)write_all(2, text);  // nowhere left to report a failure of this write
    std::_Exit(101);
}

std::string io_error_text(int errnum) { return fmt::format("{} (os error {})", std::strerror(errnum), errnum); }

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // No progress and no errno to report; looping again might never end.
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void write_stderr(std::string_view text) {
    std::fflush(stderr);
    if (int err = write_all(2, text)) internal_fault(fmt::format("failed printing to stderr: {}", io_error_text(err)));
}

}  // namespace kl
