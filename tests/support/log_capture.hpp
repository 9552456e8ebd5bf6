#pragma once
// Captures what the given log targets write while the object lives, one line
// per event as "<level> <target> <message>", at the given level.

#include <spdlog/common.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace kl::test {

class LogCapture {
public:
    explicit LogCapture(std::vector<std::string> targets, spdlog::level::level_enum level = spdlog::level::debug);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return stream_.str(); }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::sink> sink_;
    std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> loggers_;
};

}  // namespace kl::test
