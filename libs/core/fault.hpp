#pragma once
// Unrecoverable internal faults: the process cannot go on (stderr cannot be
// written, logging cannot be installed). Exit status 101.

#include <string>
#include <string_view>

namespace kl {

// Writes "internal fault: <message>" to stderr (best effort) and ends the
// process with status 101 without running destructors.
[[noreturn]] void internal_fault(std::string_view message);

// The platform's text of an I/O error: "Broken pipe (os error 32)".
std::string io_error_text(int errnum);

// Writes all of `bytes` to `fd`, retrying on EINTR and short writes. Returns
// 0, or the errno of the failure.
int write_all(int fd, std::string_view bytes);

// Writes to stderr; a failure is an internal fault ("failed printing to
// stderr: ...").
void write_stderr(std::string_view text);

}  // namespace kl
