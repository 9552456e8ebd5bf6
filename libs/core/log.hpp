#pragma once
// Logging: one logger per target (the module path, e.g.
// "kestrolane::docker::api"), all writing through one process-wide sink to
// stderr in the program's line layout:
//
//   2025-06-01T08:15:30.123456Z  INFO kestrolane::docker::api: message key=value
//
// Events logged before `install` are dropped. Fields go at the end of the
// message text as `key=value`, separated by spaces.

#include <spdlog/logger.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/time.hpp"

namespace kl::log {

// The logger of `target`; the same object for the same target, kept until
// the process ends.
std::shared_ptr<spdlog::logger> get(const std::string& target);

// How code reaches its logger: one per target, declared where it is used,
//
//   constinit kl::log::Logger log{"kestrolane::api::client"};
//   log->info("...");
//
// It looks the target up at its first use and keeps the answer, so it costs
// nothing before logging is installed and one load after.
class Logger {
public:
    explicit constexpr Logger(const char* target) noexcept : target_(target) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    spdlog::logger* operator->() const { return &logger(); }
    spdlog::logger& operator*() const { return logger(); }

private:
    spdlog::logger& logger() const;

    const char* target_;
    mutable std::atomic<spdlog::logger*> logger_{nullptr};
};

struct Settings {
    bool verbose = false;  // debug instead of info, for every target
    bool colour = true;    // ANSI colour and style codes in each line
    int fd = 2;            // where lines go (stderr)
};

// Colour unless NO_COLOR is set to a non-empty, valid UTF-8 value. Whether
// stderr is a terminal does not matter.
bool colour_from_environment();

// Installs the process-wide set-up. Throws kl::Error when one is already
// installed. spdlog's default logger is routed to the same sink and level.
void install(const Settings& settings);

// The whole line of one event, its "\n" included; the message as
// `terminal_safe` shows it, so it stays one line and drives no terminal.
std::string format_line(kl::time::Timestamp when, spdlog::level::level_enum level, std::string_view target,
                        std::string_view message, bool colour);

}  // namespace kl::log
