#include "fennimar_utils/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace fennimar_utils::log {

namespace {

// Appends to a descriptor of our own. spdlog's file sink opens its file
// without close-on-exec, so every program we start would hold our log open.
class AppendSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit AppendSink(int fd) : fd_(fd) {}
    ~AppendSink() override { ::close(fd_); }
    AppendSink(const AppendSink&) = delete;
    AppendSink& operator=(const AppendSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        const char* at = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, at, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a full disk loses the line, never the server
            at += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    void flush_() override {}  // every line is written through at once

private:
    int fd_;
};

}  // namespace

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    using L = spdlog::level::level_enum;
    if (lower == "trace") return L::trace;
    if (lower == "debug") return L::debug;
    if (lower == "info") return L::info;
    if (lower == "warn") return L::warn;
    if (lower == "error") return L::err;
    if (lower == "off") return L::off;
    return std::nullopt;
}

spdlog::level::level_enum level_from_env() {
    const char* v = std::getenv(kLevelEnv);
    if (!v) return spdlog::level::info;
    return parse_level(v).value_or(spdlog::level::info);
}

Status init_to_file(const std::filesystem::path& path) {
    static std::mutex mu;
    static bool installed = false;
    std::lock_guard guard(mu);
    if (installed) return {};

    const auto parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(parent, ec)) {
            ec.clear();
            std::filesystem::create_directories(parent, ec);
            if (ec) return fail(NetError::from_text(fmt::format("could not create log directory: {}", ec.message())));
        }
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        const std::error_code ec(errno, std::generic_category());
        return fail(NetError::from_text(fmt::format("could not open log file: {}", ec.message())));
    }

    try {
        std::vector<spdlog::sink_ptr> sinks{std::make_shared<AppendSink>(fd)};
        // Someone watching a terminal sees the records too.
        if (::isatty(STDERR_FILENO)) sinks.push_back(std::make_shared<AppendSink>(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)));
        auto logger = std::make_shared<spdlog::logger>("velantrine", sinks.begin(), sinks.end());
        logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%t] %v");
        logger->set_level(level_from_env());
        logger->flush_on(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
    } catch (const std::exception& e) {
        return fail(NetError::from_text(fmt::format("could not open log file: {}", e.what())));
    }
    installed = true;
    return {};
}

}  // namespace fennimar_utils::log
