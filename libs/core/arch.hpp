#pragma once
// The processor architecture this executable was built for.

#include <string_view>

namespace kl {

// As the build target names it: "x86_64", "aarch64", "x86", "arm",
// "riscv64", "powerpc64le", "s390x". Release URLs and the deploy's
// system.arch both use it.
std::string_view build_architecture();

}  // namespace kl
