#pragma once
// `debug test`: runs the read-only commands and reports what each returns.

#include <variant>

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
}  // namespace debug

}  // namespace kl::cli
