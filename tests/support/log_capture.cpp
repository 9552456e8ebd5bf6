/*
 * Adds one shared sink to each target's logger on construction, and on destruction removes it and
 * puts the saved levels back.
 */
#include "support/log_capture.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/log.hpp"

namespace kl::test {

LogCapture::LogCapture(std::vector<std::string> targets, spdlog::level::level_enum level)
    : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    sink_->set_pattern("%l %n %v");
    for (const auto& target : targets) {
        auto logger = kl::log::get(target);
        // The level is saved before set_level changes it.
        loggers_.emplace_back(logger, logger->level());
        logger->sinks().push_back(sink_);
        logger->set_level(level);
    }
}

LogCapture::~LogCapture() {
    for (auto& [logger, old_level] : loggers_) {
        auto& sinks = logger->sinks();
        // Erases only this capture's sink, leaving the logger's other sinks attached.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger->set_level(old_level);
    }
}

}  // namespace kl::test
