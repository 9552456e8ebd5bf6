#pragma once
// Running an executable once with `--version`, under a time limit: the trial
// run of a downloaded release and the check of the installed one.

#include <chrono>
#include <filesystem>
#include <string>

namespace kl::self_update {

// How long a `--version` run may take before it counts as failed.
inline constexpr std::chrono::seconds kVersionRunLimit{30};

struct VersionRun {
    enum class Result { ok, not_started, failed };
    Result result = Result::failed;
    // ok: standard output with white space trimmed at both ends;
    // not_started: the system error's text; failed: standard error as it was
    // written, or how the run ended when it wrote nothing ("saiu com o
    // código 3", "encerrado pelo sinal 9", "sem resposta em 30 s"); never
    // empty.
    std::string text;
    // failed: standard error exactly as written, even when empty; empty too
    // when the run outlasted its limit (then `text` says so).
    std::string written;
    bool timed_out = false;
};

// Runs `executable --version` with empty standard input and captured output.
// The file itself runs, never a namesake on the search path: a bare name is
// taken relative to the current directory.
VersionRun run_version(const std::filesystem::path& executable, std::chrono::milliseconds limit);

}  // namespace kl::self_update
