#pragma once
// Capturing what a command run in-process writes on stdout.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/support.hpp"

namespace kl::test {

// What `fn` writes on stdout.
inline std::string capture_stdout(const std::function<void()>& fn) {
    testing::internal::CaptureStdout();
    try {
        fn();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace kl::test
