/*
 * Reads and changes file attributes by running lsattr and chattr as child processes and judging
 * their result and output.
 */
#include "support/immutable.hpp"

#include "core/process.hpp"

namespace kl::test {

namespace {

kl::ProcessResult run_tool(std::vector<std::string> argv) {
    kl::ProcessSpec spec;
    spec.argv = std::move(argv);
    return kl::run_process(spec);
}

}  // namespace

bool has_immutable_flag(const std::filesystem::path& path) {
    auto res = run_tool({"/usr/bin/lsattr", path.string()});
    // Only the flags before the first blank are searched, since the path printed after them may
    // hold an "i" too.
    return res.success() && res.out.substr(0, res.out.find(' ')).find('i') != std::string::npos;
}

std::string set_attribute(const std::filesystem::path& path, char flag, bool on) {
    auto res = run_tool({"/usr/bin/chattr", std::string(1, on ? '+' : '-') + flag, path.string()});
    return res.success() ? "" : res.err.empty() ? "chattr failed" : res.err;
}

}  // namespace kl::test
