#include "cli/startup.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/fault.hpp"
#include "core/log.hpp"

namespace kl::startup {

namespace {

// A run of a command is short, and on a virtual machine much of it went to
// page faults: each first touch of a page traps to the hypervisor, measured
// at 30 µs a page and more, where mapping pages in one call costs under 2 µs
// each. `snapshot` over a thousand containers faulted some 2000 pages, half
// of them heap. So the allocator keeps the pages it has, and the first heap
// pages are mapped at once, before anything runs:
// - one heap for every thread: the thread that reads a listing while the
//   main one reads the manifests allocates from pages already mapped, not
//   from a fresh arena of its own;
// - blocks of up to 32 MiB come from the heap: a reply read into a string
//   grows by doubling, and each step above 128 KiB was a fresh mapping,
//   faulted page by page and unmapped again a moment later;
// - up to 8 MiB free at the top of the heap stays mapped rather than being
//   given back at the next free and faulted again;
// - 4 MiB are mapped up front, more than such a command uses, in one call
//   that costs about what a command that touches 40 heap pages (`--version`)
//   pays in faults anyway. A kernel without that call maps them as before.
void prepare_heap() {
#if defined(__GLIBC__)
    constexpr std::size_t kMapped = std::size_t{4} << 20;
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    // The block goes back to the top of the heap when freed, mapped.
    void* volatile block = std::malloc(kMapped);
    if (!block) return;
    const std::uintptr_t page = 4096;
    const auto start = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + kMapped) & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
    std::free(block);
#endif
}

}  // namespace

void prepare_process() {
    prepare_heap();
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) kl::internal_fault("cannot open /dev/null for a closed standard stream");
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
}

bool asks_for_capabilities(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--capabilities") return true;
    return false;
}

void install_logging(bool verbose) {
    try {
        kl::log::install({.verbose = verbose, .colour = kl::log::colour_from_environment(), .fd = 2});
    } catch (const kl::Error& e) {
        kl::internal_fault("failed to install logging: " + e.message());
    }
}

int report_error(const kl::Error& err) {
    kl::write_stderr(kl::format_error_report(err));
    return 1;
}

bool stdout_reader_gone() {
    // The write end of a pipe (or a socket) whose reader has gone polls as
    // an error.
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

int stdout_closed() {
    kl::write_stderr("Error: standard output was closed before everything was written\n");
    return 1;
}

int finish_stdout(int status) {
    std::string failure;
    if (std::fflush(stdout) != 0)
        failure = kl::io_error_text(errno);
    else if (std::ferror(stdout))
        failure = "an earlier write failed and its text was lost";
    if (failure.empty()) return status;
    if (stdout_reader_gone()) return stdout_closed();
    if (status == 0) kl::internal_fault("failed printing to stdout: " + failure);
    return status;
}

int finish_failure(const kl::Error& err) {
    // Whatever the command was doing when its reader went, the cause to show
    // is the closed output, never the write error it led to.
    if (stdout_reader_gone()) {
        std::fflush(stdout);
        return stdout_closed();
    }
    return finish_stdout(report_error(err));
}

}  // namespace kl::startup
