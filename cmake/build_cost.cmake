# What keeps a clean build cheap. Included once from the top CMakeLists.txt,
# after project().

# The compiler cache is shared by every checkout on this machine. Paths inside
# the checkout are hashed relative to its root and the build directory is left
# out of the hash, so any clone (CI starts from a fresh one) reuses what
# another clone compiled.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
          CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
endif()

# Debug information of the default build is line tables only: backtraces,
# sanitizer reports and profilers still name files and lines, while the full
# type and variable information cost about half the compile time of the
# heavier units. A Debug build keeps the full information for a debugger.
string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_CXX_FLAGS_RELWITHDEBINFO
       "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")

# Every test unit parses the test framework and the same standard headers.
# They are compiled once, in the test support library, into a precompiled
# header that each test binary reuses (tests/CMakeLists.txt). Only headers
# from outside the checkout go in: the precompiled header is then the same in
# every clone and does not go stale when a project header changes. The
# compiler cache stores units built with it only when it does not insist on
# the exact macros and timestamps of the header's creation (the launcher's
# CCACHE_SLOPPINESS above); the header holds no macro of ours and no time.
set(KL_TEST_PRECOMPILED_HEADERS
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <chrono> <filesystem> <functional> <map> <memory> <optional>
    <set> <sstream> <string> <string_view> <variant> <vector>)
