# What keeps a clean build cheap. Included once from the top CMakeLists.txt,
# after project().

# The compiler cache is shared by every checkout on this machine. Paths inside
# the checkout are hashed relative to its root and the build directory is left
# out of the hash, so any clone (CI starts from a fresh one) reuses what
# another clone compiled. A unit is looked up by its sources and the headers
# the compiler reported last time (depend mode): a miss goes straight to the
# compiler, where the preprocessed lookup would first run the preprocessor
# over the unit once more, only to find a unit compiled nowhere yet.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1 ${CCACHE_PROGRAM})
endif()

# Debug information of the default build is line tables only: backtraces,
# sanitizer reports and profilers still name files and lines, while the full
# type and variable information cost about half the compile time of the
# heavier units. A Debug build keeps the full information for a debugger.
string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_CXX_FLAGS_RELWITHDEBINFO
       "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")

# Test units are compiled without optimisation (tests/ adds these options to
# its targets): they spend their time waiting on processes, files and the
# engine, not computing, and the optimiser is about a third of their compile
# time. The code under test is the program's libraries, which keep the build
# type's optimisation; the benchmarks keep it too.
#
# Nor do they carry debug information outside a Debug build, and kl_tests
# and the fuzz replay are linked without that of the libraries they link
# (KL_TEST_LINK_OPTIONS): a failing test names its file and line itself.
# The line tables were about a seventh of a test unit's compile time, and
# kl_tests had grown to a quarter of a gigabyte, most of it debug
# information the linker merged and wrote on every link (its start-up is the
# same either way: no debug section is loaded). A Debug build keeps it all
# for a debugger.
set(KL_TEST_COMPILE_OPTIONS -O0 $<$<NOT:$<CONFIG:Debug>>:-g0>)
set(KL_TEST_LINK_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-Wl,--strip-debug>)

# No precompiled header. One of gtest, gmock, json, fmt, spdlog and the
# standard headers the tests share left a test unit's compile time where it
# was (their time goes to instantiating templates and generating code, not to
# parsing), while every unit would map and the cache hash a header of over a
# hundred megabytes. g++ also writes a different one on every build of the
# same input, so another clone hits the cache only if the cache stores the
# header itself as well.

# fmt's formatting engine is compiled once, in the shared library, and not
# again as a weak copy in every unit that formats into a buffer: every unit
# reads cmake/fmt_extern.hpp first, which declares the library's copy.
# Only with g++, which built that library: clang names the declared function
# otherwise than the library exports it, so its units (the fuzz build) keep
# their own copy.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-include ${CMAKE_CURRENT_LIST_DIR}/fmt_extern.hpp)
endif()

# The JSON library's parser, writer and value types are compiled in one unit
# (libs/core/json_instances.cpp), not in every unit that uses them: this
# directory holds a <nlohmann/json.hpp> found ahead of the library's, which
# includes it and declares those classes compiled there.
include_directories(BEFORE ${CMAKE_CURRENT_LIST_DIR}/include)

# The linker is lld where it is installed (scripts/install-deps brings it):
# the program, kl_tests, the fuzz replay and each benchmark are links of most
# of the program, each several times faster than with the default linker.
# Without lld the compiler's default linker links, as before.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KL_LINKER_LLD)
if(KL_LINKER_LLD)
  add_link_options(-fuse-ld=lld)
else()
  message(STATUS "ld.lld not found: the default linker links")
endif()

# The static libraries of the areas are thin archives, which name their
# object files instead of holding a copy of them: an area's archive was as
# large as its objects, written again on every change of the area, and read
# only by the links of this build tree.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qc --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> q --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
