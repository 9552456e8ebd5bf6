#pragma once
// What a run says when KL_TEST_WAITS shortens its waits: a run that judges
// a recreation sooner than it should must not pass for an ordinary one.

#include <string>

#include "core/waits.hpp"

namespace kl {

// How the warning line begins.
inline constexpr const char* kTestWaitsWarning = "⚠ KL_TEST_WAITS shortens";

// The one line that names each of `waits` shorter than the program's own,
// with its default: "⚠ KL_TEST_WAITS shortens the waits ...\n".
std::string test_waits_warning(const Waits& waits);

// When KL_TEST_WAITS is set and not empty, writes test_waits_warning once
// per process on stderr. Throws as shortened_waits does.
void announce_test_waits();

}  // namespace kl
