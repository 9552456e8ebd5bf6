/*
 * Turns path macros set at build time into functions, so that tests need not use the macros.
 */
#include "support/preload.hpp"
#include "support/support.hpp"

namespace kl::test {

std::string kestrolane_binary() { return KL_BINARY; }

std::filesystem::path source_dir() { return KL_SOURCE_DIR; }

std::filesystem::path fixtures_dir() { return KL_FIXTURES; }

std::string unreadable_pipe_library() { return KL_UNREADABLE_PIPE; }

}  // namespace kl::test
