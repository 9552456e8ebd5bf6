#include "cli/startup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/context.hpp"
#include "core/fault.hpp"
#include "core/log.hpp"

namespace kl::startup {

// The allocator keeps its own settings. A single heap for every thread made
// the threads of `drift --all` queue on its lock, and pages mapped before
// anything ran cost each short command more than the page faults they
// spared it; larger mapping and trimming thresholds showed no gain beside a
// build without them either (bench/home_reads.cpp times both).
void prepare_process() {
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
    else if (const int lost = kl::cli::first_stdout_write_error(); lost != 0)
        failure = kl::io_error_text(lost);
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
