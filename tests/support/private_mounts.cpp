/*
 * Gives code under test a mount table of its own in two ways: a forked child that unshares its
 * namespace and then calls a function, or the built program started through unshare(1) and a shell
 * that mounts first. The tmpfs and overlay helpers act on whatever namespace the caller is in, so
 * they belong inside the callback of the first way. There a failed mount throws with the errno
 * text; in the second way it breaks the shell's && chain and the program never starts.
 */
#include "support/private_mounts.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/support.hpp"

namespace kl::test {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

ChildResult run_with_private_mounts(const std::function<int()>& fn) {
    return run_in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
        // Without this, mounts below a shared mount would reach the host.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making / private");
        return fn();
    });
}

void mount_tmpfs(const std::string& dir, const std::string& options) {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.empty() ? nullptr : options.c_str()) != 0)
        fail("mounting tmpfs on " + dir);
}

void mount_overlay(const std::string& dir, const std::string& scratch) {
    const std::string& base = scratch;
    // An overlay needs its upper and work directories on one filesystem. The tmpfs has to be
    // mounted before they are created, or it would hide them.
    mount_tmpfs(base);
    std::filesystem::create_directories(base + "/upper");
    std::filesystem::create_directories(base + "/work");
    const std::string options = "lowerdir=" + dir + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
    // The lower layer is `dir` as it was before the overlay covers it: reads fall through to it,
    // writes land in upper.
    if (::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0) fail("mounting an overlay on " + dir);
}

kl::ProcessResult run_kestrolane_with_tmpfs(const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& env,
                                            const std::vector<std::string>& tmpfs_dirs) {
    // unshare(1) makes the new namespace's propagation private by default.
    std::string script;
    // Two directories give `mount ... "$KL_TMPFS_0" && mount ... "$KL_TMPFS_1" && exec ...`. The
    // paths travel in the environment, so spaces or quotes in them are not parsed as shell text.
    for (std::size_t i = 0; i < tmpfs_dirs.size(); ++i) script += "mount -t tmpfs tmpfs \"$KL_TMPFS_" + std::to_string(i) + "\" && ";
    script += "exec \"$0\" \"$@\"";
    kl::ProcessSpec spec;
    // The first word after the script becomes the shell's $0, here the binary, and `args` become
    // "$@", so exec passes them on unsplit.
    spec.argv = {"unshare", "--mount", "sh", "-c", script, kestrolane_binary()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = env;
    // Set after `env` is assigned, which would otherwise wipe these names.
    for (std::size_t i = 0; i < tmpfs_dirs.size(); ++i) spec.env["KL_TMPFS_" + std::to_string(i)] = tmpfs_dirs[i];
    if (!spec.env.count("NO_COLOR")) spec.env["NO_COLOR"] = "1";
    spec.timeout = std::chrono::seconds(120);
    // The program's own output, whole: some tests print past any bound.
    spec.max_output_bytes.reset();
    kl::ProcessResult r = kl::run_process(spec);
    r.err = without_test_waits_warning(std::move(r.err));
    return r;
}

}  // namespace kl::test
