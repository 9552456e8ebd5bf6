#include "core/log.hpp"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"

namespace kl::log {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Writes each line with one write call; a failed write drops the event.
class LineSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        if (!installed_.load(std::memory_order_acquire)) return;
        std::string line = format_line(std::chrono::time_point_cast<std::chrono::nanoseconds>(msg.time), msg.level,
                                       std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                       std::string_view(msg.payload.data(), msg.payload.size()), colour_);
        std::string_view rest = line;
        while (!rest.empty()) {
            ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the event is lost; the command goes on
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    void enable(const Settings& s) {
        colour_ = s.colour;
        fd_ = s.fd;
        installed_.store(true, std::memory_order_release);
    }

private:
    std::atomic<bool> installed_{false};
    bool colour_ = true;
    int fd_ = 2;
};

struct Registry {
    std::mutex mutex;
    std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    spdlog::level::level_enum level = spdlog::level::off;  // nothing before install
    bool installed = false;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return " INFO";
        case spdlog::level::warn: return " WARN";
        default: return "ERROR";
    }
}

std::string_view level_colour(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "\x1b[35m";
        case spdlog::level::debug: return "\x1b[34m";
        case spdlog::level::info: return "\x1b[32m";
        case spdlog::level::warn: return "\x1b[33m";
        default: return "\x1b[31m";
    }
}

// spdlog's own default logger writes to stdout, where it would corrupt an
// envelope; from the start, records through its free functions go to the
// program's sink instead, which drops them until `install`.
const bool kDefaultLoggerRouted = [] {
    spdlog::set_default_logger(get("kestrolane"));
    return true;
}();

}  // namespace

std::string format_line(kl::time::Timestamp when, spdlog::level::level_enum level, std::string_view target,
                        std::string_view message, bool colour) {
    std::string ts = kl::time::rfc3339_micros(when);
    std::string out;
    out.reserve(ts.size() + target.size() + message.size() + 48);
    if (colour) {
        out.append(kDim).append(ts).append(kReset).append(" ");
        out.append(level_colour(level)).append(level_text(level)).append(kReset).append(" ");
        out.append(kDim).append(target).append(kReset).append(kDim).append(":").append(kReset).append(" ");
    } else {
        out.append(ts).append(" ").append(level_text(level)).append(" ").append(target).append(": ");
    }
    // One line per event, whatever outside text (a name, a reply, a log of
    // Docker's) the message carries.
    out.append(terminal_safe(message)).append("\n");
    return out;
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(target);
    if (it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(target, r.sink);
    logger->set_level(r.level);
    r.loggers.emplace(target, logger);
    return logger;
}

spdlog::logger& Logger::logger() const {
    spdlog::logger* found = logger_.load(std::memory_order_acquire);
    if (!found) {
        // Two first uses at once find the same registered logger.
        found = get(target_).get();
        logger_.store(found, std::memory_order_release);
    }
    return *found;
}

bool colour_from_environment() {
    const char* v = std::getenv("NO_COLOR");
    if (!v || !*v) return true;
    return !kl::is_valid_utf8(v);  // a value that is not text counts as unset
}

void install(const Settings& settings) {
    auto& r = registry();
    std::shared_ptr<spdlog::logger> fallback;
    {
        std::lock_guard lock(r.mutex);
        if (r.installed) throw kl::Error("a logging set-up is already installed");
        r.installed = true;
        r.level = settings.verbose ? spdlog::level::debug : spdlog::level::info;
        r.sink->enable(settings);
        for (auto& [name, logger] : r.loggers) logger->set_level(r.level);
    }
    // Code that logs through spdlog's free functions lands in the same sink
    // and filter, under the program's own target.
    fallback = get("kestrolane");
    spdlog::set_default_logger(fallback);
}

}  // namespace kl::log
