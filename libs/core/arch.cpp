/*
 * Names the processor architecture the program is compiled for, chosen by the compiler's
 * predefined macros; an unlisted target stops the build instead of getting a wrong name.
 */
#include "core/arch.hpp"

namespace kl {

std::string_view build_architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    return "powerpc64le";
#elif defined(__s390x__)
    return "s390x";
#else
#error "name this build target's architecture for release URLs"
#endif
}

}  // namespace kl
