#pragma once
// `debug test`: runs the read-only commands and reports what each returns.

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command.hpp"

namespace kl::cli {

// debug
namespace debug {
struct Test {
    bool json = false;
    bool operator==(const Test&) const = default;
};
}  // namespace debug
using DebugCommand = std::variant<debug::Test>;
struct Debug {
    DebugCommand command;
    bool operator==(const Debug&) const = default;
};

namespace debug {
void define_test(argparse::Command& cmd);

// One command line of the self-test.
struct SelfTest {
    std::string name;
    std::vector<std::string> args;
};
// The read-only command lines, in the order they run.
const std::vector<SelfTest>& self_tests();

// Runs `binary` once per test, one after the other; without `json` each
// test's human lines go to `print` as it ends. Returns the closing text: the
// indented JSON report with `json`, else the summary.
std::string run_self_tests(const std::string& binary, const std::vector<SelfTest>& tests, bool json,
                           const std::function<void(std::string_view)>& print);

Answer run_test(Context& ctx, const Test& args);

}  // namespace debug

}  // namespace kl::cli
