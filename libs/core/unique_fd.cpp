/*
 * Swaps descriptors, closing the old one unless both are the same.
 */
#include "core/unique_fd.hpp"

#include <unistd.h>

namespace kl {

void UniqueFd::reset(int fd) noexcept {
    const int held = std::exchange(fd_, fd);
    if (held >= 0 && held != fd) ::close(held);
}

}  // namespace kl
