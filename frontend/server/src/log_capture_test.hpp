// Test helper: routes spdlog's default logger into a string for one scope.
// Every repeated-warning run starts afresh with it, so a line a test looks for
// is written whatever ran before in the process.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "fennimar_utils/log.hpp"

#include <memory>
#include <sstream>
#include <string>

namespace velantrine::server::testing {

class LogCapture {
public:
    LogCapture() : previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
        logger->set_pattern("%l %v");
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
        fennimar_utils::log::RepeatedWarning::reset_all_for_testing();
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return out_.str(); }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
    void clear() { out_.str(""); }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::ostringstream out_;
};

}  // namespace velantrine::server::testing
