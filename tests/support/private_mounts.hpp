#pragma once
// Tests of code that works on fixed host paths (/opt/traefik,
// /etc/systemd/system, /usr/local/bin, ...) run in a private mount
// namespace: whatever they mount there is invisible outside, so the host's
// real directories are never touched.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "support/child.hpp"

namespace kl::test {

// Runs `fn` in a forked child (streams captured as run_in_child does) that
// first enters a mount namespace of its own with private propagation.
ChildResult run_with_private_mounts(const std::function<int()>& fn);

// Inside such a child: an empty tmpfs over `dir` (which must exist), with
// extra mount options such as "ro" or "size=64k". Throws on failure.
void mount_tmpfs(const std::string& dir, const std::string& options = "");
// Inside such a child: `dir` made writable without changing it underneath:
// an overlay whose layers live on a tmpfs mounted over `scratch` (an empty
// directory the caller owns and removes). Throws on failure.
void mount_overlay(const std::string& dir, const std::string& scratch);

// Runs the built binary as run_kestrolane does, in a private mount namespace
// with an empty tmpfs over each of `tmpfs_dirs`.
kl::ProcessResult run_kestrolane_with_tmpfs(const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& env,
                                            const std::vector<std::string>& tmpfs_dirs);

}  // namespace kl::test
