/*
 * Turns log messages into bounded single lines, installs a rotating file logger and thins out
 * repeated warnings. init_to_file makes that logger spdlog's default, with a formatter that passes
 * each message through line_text before the pattern is applied; a terminal on standard error gets
 * the records as well. RepeatedWarning writes through the default logger: it logs the first
 * warning of a run, counts the rest and sums them up later. Its state is guarded by its own mutex,
 * and one global counter lets tests reset all instances.
 */
#include "fennimar_utils/log.hpp"

#include "fennimar_utils/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

namespace fennimar_utils::log {

namespace {

// Writes to a descriptor of our own: the close-on-exec copy of standard
// error, so a program we start never inherits it through us.
class AppendSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Takes ownership of fd and closes it on destruction; copying is deleted because two owners
    // would close it twice.
    explicit AppendSink(int fd) : fd_(fd) {}
    ~AppendSink() override { ::close(fd_); }
    AppendSink(const AppendSink&) = delete;
    AppendSink& operator=(const AppendSink&) = delete;

protected:
    // base_sink calls this with its mutex held, so lines from different threads do not mix even
    // when one takes several writes.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        const char* at = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            // write may accept just part of the line, so the loop goes on from where it stopped,
            // and it tries again when a signal interrupts it.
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

// 3412 as "3,412".
std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three: for 3412 that
        // is at i = 1, with three left. The test on i keeps 412 from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Serves twice: a gap this long ends a run, and within a run it is the least time between
// summaries.
constexpr auto kRunPeriod = std::chrono::minutes(1);

// Relaxed order is enough, as the number guards no other data.
std::atomic<std::uint64_t> g_reset_generation{0};

// Callers add this after cutting to their limit, so the finished text can be longer than the limit
// by the length of the mark.
std::string cut_mark(std::size_t bytes) { return fmt::format("… [{} bytes cut]", bytes); }

// The length of the longest prefix of `text` that is no longer than `limit`
// and does not end inside a character.
std::size_t boundary_at_most(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t pos = 0;
    while (pos < limit) {
        std::size_t next = pos;
        (void)utf8::next_char(text, next);
        // A character that would cross the limit is left out whole: "aé" is 3 bytes, and a limit
        // of 2 keeps just the "a".
        if (next > limit) break;
        pos = next;
    }
    return pos;
}

// spdlog's pattern around the message as line_text gives it.
class LineFormatter final : public spdlog::formatter {
public:
    // The pattern is kept beside the formatter built from it because clone needs it to make a new
    // one.
    explicit LineFormatter(std::string pattern)
        : pattern_(std::move(pattern)), inner_(std::make_unique<spdlog::pattern_formatter>(pattern_)) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::string text = line_text(std::string_view(msg.payload.data(), msg.payload.size()));
        // The copied record points at text, which lives until the inner formatter has finished;
        // the caller's record is left unchanged.
        spdlog::details::log_msg own = msg;
        own.payload = spdlog::string_view_t(text.data(), text.size());
        inner_->format(own, dest);
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(pattern_); }

private:
    std::string pattern_;
    std::unique_ptr<spdlog::formatter> inner_;
};

}  // namespace

// Walks the message one character at a time, copying it or writing each of its bytes as \xNN, and
// stops before the result would pass kLineLimit. Newlines and tabs are escaped too, so one message
// stays one line.
std::string line_text(std::string_view message) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(std::min(message.size(), kLineLimit));
    std::size_t pos = 0;
    while (pos < message.size()) {
        std::size_t next = pos + 1;
        bool escaped = false;
        if (const auto b = static_cast<unsigned char>(message[pos]); b < 0x20 || b == 0x7F) {
            escaped = true;
        } else if (b >= 0x80) {
            next = pos;
            const char32_t c = utf8::next_char(message, next);
            // next_char gives U+FFFD for bad bytes, but the message may also contain a genuine
            // one; its encoding EF BF BD tells the two apart.
            const bool ill_formed = c == U'\uFFFD' && message.substr(pos, next - pos) != "\xEF\xBF\xBD";
            // C1 controls are well-formed, but a terminal acts on some of
            // them; a viewer breaks a line at U+2028/2029 and reverses text
            // at the bidi controls, where the file has one record.
            const bool layout = c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
                                (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
            escaped = ill_formed || c < 0xA0 || layout;
        }
        const std::string_view bytes = message.substr(pos, next - pos);
        // An escaped byte takes four characters, so U+2028, three bytes long, needs 12. A
        // character goes in whole or not at all, which keeps an escape from being cut in half.
        if (out.size() + (escaped ? 4 * bytes.size() : bytes.size()) > kLineLimit) break;
        if (!escaped) {
            out += bytes;
        } else {
            for (const unsigned char b : bytes) {
                out += "\\x";
                out += kHex[b >> 4];
                out += kHex[b & 0xF];
            }
        }
        pos = next;
    }
    // Counts bytes of the original message, not of its escaped form.
    if (pos < message.size()) out += cut_mark(message.size() - pos);
    return out;
}

std::unique_ptr<spdlog::formatter> line_formatter(const std::string& pattern) {
    return std::make_unique<LineFormatter>(pattern);
}

// Bounds a value without escaping it; one that fits comes back unchanged.
std::string cut(std::string_view value, std::size_t limit) {
    if (value.size() <= limit) return std::string(value);
    const std::size_t keep = boundary_at_most(value, limit);
    return std::string(value.substr(0, keep)) + cut_mark(value.size() - keep);
}

// Ignores surrounding spaces and tabs and the case of ASCII letters, so " WARN\t" is warn. Other
// names, "warning" and "critical" included, give nullopt.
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
    // A value that cannot be read counts as unset, so a typing mistake still leaves info logging
    // on.
    return parse_level(v).value_or(spdlog::level::info);
}

// Installs the logger once per process. After a success, further calls return at once and their
// path is ignored; after a failure installed is still false, so a later call can try again.
Status init_to_file(const std::filesystem::path& path) {
    static std::mutex mu;
    static bool installed = false;
    std::lock_guard guard(mu);
    if (installed) return {};

    const auto parent = path.parent_path();
    // A bare file name has no parent, and there is nothing to create.
    if (!parent.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(parent, ec)) {
            ec.clear();
            std::filesystem::create_directories(parent, ec);
            if (ec) return fail(NetError::from_text(fmt::format("could not create log directory: {}", ec.message())));
        }
    }
    // Opened here first for the system's own reason when it cannot be.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        // errno is read before any other call can overwrite it.
        const std::error_code ec(errno, std::generic_category());
        return fail(NetError::from_text(fmt::format("could not open log file: {}", ec.message())));
    }
    ::close(fd);

    try {
        // spdlog opens its files without close-on-exec: set it at once, so a
        // program we start does not hold the log open.
        spdlog::file_event_handlers events;
        events.after_open = [](const spdlog::filename_t&, std::FILE* file) {
            ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
        };
        // The false means no rotation on opening, so a restarted program goes on appending to the
        // current file until it reaches kLogFileBytes.
        std::vector<spdlog::sink_ptr> sinks{
            std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), kLogFileBytes, kLogFilesKept, false, events)};
        // Someone watching a terminal sees the records too.
        if (::isatty(STDERR_FILENO)) sinks.push_back(std::make_shared<AppendSink>(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)));
        auto logger = std::make_shared<spdlog::logger>("velantrine", sinks.begin(), sinks.end());
        // Set after the sinks are attached, because the logger passes the formatter on to the
        // sinks it has.
        logger->set_formatter(line_formatter("[%Y-%m-%d %H:%M:%S.%e] [%l] [%t] %v"));
        logger->set_level(level_from_env());
        // Flushes after every record, so a crash does not lose lines still sitting in a buffer.
        logger->flush_on(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
    } catch (const std::exception& e) {
        return fail(NetError::from_text(fmt::format("could not open log file: {}", e.what())));
    }
    installed = true;
    return {};
}

RepeatedWarning::RepeatedWarning(std::function<TimePoint()> now, spdlog::level::level_enum level)
    : now_(std::move(now)), level_(level), generation_(g_reset_generation.load(std::memory_order_relaxed)) {
    // The steady clock does not jump when the system time is set, so run lengths stay right; tests
    // can pass their own clock.
    if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

// Touches no instance directly: each one notices the new number on its next call and drops its
// run, without a summary of what it held.
void RepeatedWarning::reset_all_for_testing() { g_reset_generation.fetch_add(1, std::memory_order_relaxed); }

// Call with mu_ held.
void RepeatedWarning::forget_if_reset_locked() {
    const std::uint64_t g = g_reset_generation.load(std::memory_order_relaxed);
    if (g == generation_) return;
    generation_ = g;
    kind_.reset();
    held_ = 0;
}

// Same kind at 0 s, 30 s and 70 s: the first is written, the second held, and the third, 70 s
// after the last write, brings a summary of 2 more in the last 2 minutes.
void RepeatedWarning::warn(Kind kind, std::string_view line) {
    std::lock_guard lock(mu_);
    forget_if_reset_locked();
    const TimePoint t = now_();
    // Measured from the last warning, not the last write, so a steady stream stays one run however
    // long it goes on.
    if (kind_ && *kind_ == kind.tag() && t - last_ < kRunPeriod) {
        ++held_;
        last_ = t;
        if (t - written_ >= kRunPeriod) summarise_locked(t);
        return;
    }
    // A new kind or a long gap ends the old run; its summary must come before first_ is replaced
    // below.
    if (held_ > 0) summarise_locked(t);
    // Passing line as an argument keeps any braces in it from being read as format fields.
    spdlog::log(level_, "{}", line);
    kind_ = kind.tag();
    // The summary repeats it: bounded here, as the log would cut it.
    first_ = cut(line, kLineLimit);
    written_ = last_ = t;
}

// Ends the run and reports what is still held, so the next warning is written in full even if it
// comes at once and is of the same kind.
void RepeatedWarning::settled() {
    std::lock_guard lock(mu_);
    forget_if_reset_locked();
    if (held_ > 0) summarise_locked(now_());
    kind_.reset();
}

// Needs mu_ held and something in held_. The time since the last write is rounded up to whole
// minutes, at least one: 61 s reads as 2 minutes.
void RepeatedWarning::summarise_locked(TimePoint t) {
    const auto minutes = std::max<std::int64_t>(
        1, std::chrono::ceil<std::chrono::minutes>(t - written_).count());
    const std::string span = minutes == 1 ? "minute" : fmt::format("{} minutes", minutes);
    spdlog::log(level_, "{} … and {} more in the last {}", first_, grouped(held_), span);
    held_ = 0;
    // Starts the next summary period; kind_ and last_ are left alone, so the run itself can go on.
    written_ = t;
}

}  // namespace fennimar_utils::log
