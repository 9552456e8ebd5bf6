#pragma once
// Libraries the program under test can be started with (LD_PRELOAD).

#include <string>

namespace kl::test {

// tests/preload/unreadable_pipe.cc: a read from a pipe that brings the bytes
// "KL-UNREADABLE" fails with EIO.
std::string unreadable_pipe_library();

}  // namespace kl::test
