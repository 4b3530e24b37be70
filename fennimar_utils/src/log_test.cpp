/*
 * Exercises the level parser, the file logger, the escaping and cutting of log text, and the
 * folding of repeated warnings. Tests that install the file logger do so inside EXPECT_EXIT
 * children: the child reports its own checks through its exit status, and the parent then reads
 * the log from a TempDir it made beforehand. The children leave through std::_Exit, which runs no
 * exit handlers or static destructors, so a record has to be in the file before that call. The
 * repeated-warning tests stay in the test process, with a clock moved by hand and a Captured
 * logger that turns the output into a list of lines.
 */
#include "fennimar_utils/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "fennimar_utils/fs.hpp"
#include "support/temp_home.hpp"

namespace fennimar_utils::log {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using vtn::testing::TempDir;

// Binary mode hands over line breaks and control bytes as they are stored. A file that cannot be
// opened reads as an empty string, which would satisfy a check that some text is absent, so such
// checks stand beside one for text that must be there.
std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Case and surrounding blanks do not matter, but the whole remaining word has to be a level name:
// a filter such as "my_crate=debug" is rejected, not read as debug.
TEST(LogTest, ParseLevel) {
    using L = spdlog::level::level_enum;
    EXPECT_EQ(parse_level("trace"), L::trace);
    EXPECT_EQ(parse_level("DEBUG"), L::debug);
    EXPECT_EQ(parse_level(" info "), L::info);
    EXPECT_EQ(parse_level("warn"), L::warn);
    EXPECT_EQ(parse_level("error"), L::err);
    EXPECT_EQ(parse_level("off"), L::off);
    // Empty and unknown text give no value instead of a default, which leaves the choice of a
    // fallback to the caller.
    EXPECT_EQ(parse_level(""), std::nullopt);
    EXPECT_EQ(parse_level("verbose"), std::nullopt);
    EXPECT_EQ(parse_level("my_crate=debug"), std::nullopt);
}

// The logger is process-wide, so each scenario runs in a child process.
TEST(LogDeathTest, InitCreatesTheFolderKeepsTheFirstLoggerAndAppends) {
    TempDir d;
    const auto first = d.path() / "logs" / "deeper" / "server.log";
    const auto second = d.path() / "other.log";
    // The seed line goes in before the child starts, so finding it at the front later shows that
    // init_to_file appends. This write has to create logs/deeper on its own, as nothing before it
    // does.
    ASSERT_TRUE(fs::write_string_to_file(first, "old line\n"));
    // The level variable is cleared in the child, so a value inherited from the developer's shell
    // cannot let the debug line through. The child's environment and default logger vanish with
    // it.
    EXPECT_EXIT(
        {
            ::unsetenv(kLevelEnv);
            bool ok = bool(init_to_file(first));
            spdlog::debug("hidden-debug");
            spdlog::info("first-info");
            ok = ok && bool(init_to_file(second));  // succeeds, first logger stays
            spdlog::info("still-first");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = slurp(first);
    EXPECT_TRUE(text.starts_with("old line\n")) << text;
    EXPECT_NE(text.find("first-info"), std::string::npos) << text;
    EXPECT_NE(text.find("still-first"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden-debug"), std::string::npos) << text;
    // The byte 0x1b begins a terminal colour sequence; one in the file would mean that console
    // formatting leaked into it.
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "colour codes in the file";
    // The second call reports success without opening its own path, so a caller cannot tell from
    // the result which file is in use.
    EXPECT_FALSE(fs::file_exists(second));
}

// A program the process starts never holds the log open.
TEST(LogDeathTest, TheLogFileIsCloseOnExec) {
    TempDir d;
    // The child walks its own descriptor table, where each entry is a symlink named after the
    // descriptor number. Exactly one may point at the log, and that one must carry FD_CLOEXEC.
    const auto path = d.path() / "server.log";
    EXPECT_EXIT(
        {
            bool ok = bool(init_to_file(path));
            spdlog::info("a line");
            int found = 0;
            for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
                // With an error code, read_symlink returns an empty path for an entry that has
                // gone or is no link; that differs from the log's path, so the entry is skipped
                // without an exception.
                std::error_code ec;
                // The kernel reports the resolved path and the comparison is textual, so the
                // temporary folder's path must itself contain no symlink.
                if (stdfs::read_symlink(entry.path(), ec) != path) continue;
                ++found;
                ok = ok && (::fcntl(std::stoi(entry.path().filename()), F_GETFD) & FD_CLOEXEC);
            }
            std::_Exit(ok && found == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_NE(slurp(path).find("a line"), std::string::npos);
}

// Someone running the server on a terminal sees its records there; a pipe or
// file on standard error gets none of them.
TEST(LogDeathTest, RecordsReachStandardErrorOnlyWhileItIsATerminal) {
    TempDir d;
    const auto path = d.path() / "tty.log";
    // The child puts a pseudo-terminal in place of standard error before init_to_file runs, so the
    // logger finds a terminal there. Exit status 3 marks a failed terminal setup, as opposed to 1
    // for a failed check. O_NOCTTY keeps the new terminal from becoming the controlling one.
    EXPECT_EXIT(
        {
            const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::_Exit(3);
            const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
            if (slave < 0 || ::dup2(slave, STDERR_FILENO) < 0) std::_Exit(3);
            const bool ok = bool(init_to_file(path));
            spdlog::info("seen on the terminal");
            std::string seen;
            char buf[512];
            for (int i = 0; i < 50 && seen.find("seen on the terminal") == std::string::npos; ++i) {
                pollfd p = {};
                p.fd = master;
                p.events = POLLIN;
                // Fifty waits of 100 ms bound the test to roughly five seconds when nothing
                // arrives. A timeout and a poll error both just use up one turn.
                if (::poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = ::read(master, buf, sizeof buf);
                // A record may arrive in several reads, so the pieces are joined and the search
                // runs over all of them.
                if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
            }
            std::_Exit(ok && seen.find("seen on the terminal") != std::string::npos ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The terminal copy comes on top of the file; the same record must be in both.
    EXPECT_NE(slurp(path).find("seen on the terminal"), std::string::npos);
    const auto piped = d.path() / "piped.log";
    // No terminal is set up this time: EXPECT_EXIT captures the child's standard error, and the
    // matcher in the last argument is applied to that captured text.
    EXPECT_EXIT(
        {
            const bool ok = bool(init_to_file(piped));
            spdlog::info("only in the file");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("only in the file")));
    EXPECT_NE(slurp(piped).find("only in the file"), std::string::npos);
}

TEST(LogDeathTest, LevelComesFromTheEnvironment) {
    TempDir d;
    const auto path = d.path() / "debug.log";
    // Setting the variable inside the child, ahead of init_to_file, leaves the parent and the next
    // child untouched. With "debug" the threshold lies between the two records: trace is dropped,
    // debug is written.
    EXPECT_EXIT(
        {
            ::setenv(kLevelEnv, "debug", 1);
            const bool ok = bool(init_to_file(path));
            spdlog::trace("hidden-trace");
            spdlog::debug("shown-debug");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = slurp(path);
    EXPECT_NE(text.find("shown-debug"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden-trace"), std::string::npos) << text;

    // A value that is no level must neither fail the setup nor silence the log. It falls back to
    // info, which the child checks through level_from_env and the parent through what was written.
    const auto bad = d.path() / "bad.log";
    EXPECT_EXIT(
        {
            ::setenv(kLevelEnv, "nonsense", 1);
            const bool ok = bool(init_to_file(bad)) && level_from_env() == spdlog::level::info;
            spdlog::debug("hidden-debug");
            spdlog::info("shown-info");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string bad_text = slurp(bad);
    EXPECT_NE(bad_text.find("shown-info"), std::string::npos) << bad_text;
    EXPECT_EQ(bad_text.find("hidden-debug"), std::string::npos) << bad_text;
}

TEST(LogDeathTest, FailuresLeaveNoLoggerAndAllowARetry) {
    TempDir d;
    // A plain file stands where the log's parent folder should be, so creating that folder fails
    // with "Not a directory".
    ASSERT_TRUE(fs::write_string_to_file(d.path() / "file", "x"));
    const auto good = d.path() / "good.log";
    const std::string dir = d.path().string();
    // Both messages are compared whole, so an added path would fail the test. The good call
    // afterwards must really install its logger: a failed attempt may not count as the first
    // logger, which a later call would keep.
    EXPECT_EXIT(
        {
            const auto a = init_to_file(d.path() / "file" / "server.log");
            const auto b = init_to_file(d.path());  // a directory
            const bool texts = !a && *a.error().message == "could not create log directory: Not a directory" &&
                               !b && *b.error().message == "could not open log file: Is a directory" &&
                               !a.error().file;
            const bool retry = bool(init_to_file(good));
            spdlog::info("after-retry");
            std::_Exit(texts && retry ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_NE(slurp(good).find("after-retry"), std::string::npos);
}

// The rotating file keeps the log below its cap however much is written.
TEST(LogDeathTest, TheFileRotatesAtItsSizeAndKeepsTheNewestFew) {
    TempDir d;
    const auto path = d.path() / "server.log";
    // The filler alone comes to about kLogFilesKept + 2 full files, and each record's prefix adds
    // to that. The live file and its kept predecessors cannot hold so much, so the oldest records
    // have to go.
    EXPECT_EXIT(
        {
            bool ok = bool(init_to_file(path));
            const std::string filler(1000, 'x');
            for (std::size_t i = 0; i < (kLogFilesKept + 2) * kLogFileBytes / 1000; ++i) spdlog::warn("{}", filler);
            spdlog::info("the newest line");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<std::string> names;
    std::uintmax_t total = 0;
    for (const auto& entry : stdfs::directory_iterator(d.path())) {
        names.push_back(entry.path().filename().string());
        // The cap holds for each file by itself, the live one included, so rotation has to happen
        // before a write would cross it.
        EXPECT_LE(entry.file_size(), kLogFileBytes) << entry.path();
        total += entry.file_size();
    }
    // Directory order is unspecified, hence the sort. "server.log" comes last because the digit
    // after the dot sorts before the letter l.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"server.1.log", "server.2.log", "server.3.log", "server.log"}));
    EXPECT_LE(total, (kLogFilesKept + 1) * kLogFileBytes);
    EXPECT_NE(slurp(path).find("the newest line"), std::string::npos);
}

TEST(LogLineTest, ControlsAndIllFormedBytesAreEscaped) {
    // Each pair is the input and the text expected in the log, with an escaped byte written as \x
    // and two upper-case hex digits. The third input passes its length of 19 because a zero byte
    // inside would otherwise end the string. The split literal before "31m" keeps those digits
    // from being read as part of the hex escape.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text, ünïcode and € stay", "plain text, ünïcode and € stay"},
        {"a\r\n[2026-12-19 00:00:00.000] [info] [1] FORGED", "a\\x0D\\x0A[2026-12-19 00:00:00.000] [info] [1] FORGED"},
        {std::string("nul\0tab\tesc\x1b[2Jdel\x7f", 19), "nul\\x00tab\\x09esc\\x1B[2Jdel\\x7F"},
        // C1 controls (CSI here) are well-formed UTF-8 but act on a terminal.
        {"c1 \xC2\x9B" "31m", "c1 \\xC2\\x9B31m"},
        {"lone \xFF, cut \xE2\x82, surrogate \xED\xA0\x80", "lone \\xFF, cut \\xE2\\x82, surrogate \\xED\\xA0\\x80"},
        {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
        {"a real replacement character \xEF\xBF\xBD stays", "a real replacement character \xEF\xBF\xBD stays"},
        // A viewer breaks the record at these, or shows its text reversed.
        {"line\xE2\x80\xA8sep para\xE2\x80\xA9sep", "line\\xE2\\x80\\xA8sep para\\xE2\\x80\\xA9sep"},
        {"rlo \xE2\x80\xAEtxt.exe lrm \xE2\x80\x8E rli \xE2\x81\xA7", "rlo \\xE2\\x80\\xAEtxt.exe lrm \\xE2\\x80\\x8E rli \\xE2\\x81\\xA7"},
        {"zero width joiner \xE2\x80\x8D and \xE2\x81\xA0 stay", "zero width joiner \xE2\x80\x8D and \xE2\x81\xA0 stay"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(line_text(in), out) << in;
}

TEST(LogLineTest, LongLinesAndValuesAreCutWithAMark) {
    // Text of exactly the limit passes unchanged. Beyond it, the mark is added on top of the limit
    // and counts the input bytes left out.
    const std::string at_limit(kLineLimit, 'a');
    EXPECT_EQ(line_text(at_limit), at_limit);
    EXPECT_EQ(line_text(at_limit + "bcd"), at_limit + "… [3 bytes cut]");
    // Escapes count as what they write; a character is never split.
    EXPECT_EQ(line_text(std::string(kLineLimit - 2, 'a') + "\n"), std::string(kLineLimit - 2, 'a') + "… [1 bytes cut]");
    // The euro sign takes three bytes and one is left, so it is dropped whole and counted as 3. In
    // the case above, the line break needs four bytes as \x0A with two left, yet counts as 1, its
    // size in the input.
    EXPECT_EQ(line_text(std::string(kLineLimit - 1, 'a') + "€"), std::string(kLineLimit - 1, 'a') + "… [3 bytes cut]");

    EXPECT_EQ(cut("short"), "short");
    EXPECT_EQ(cut(std::string(kValueLimit, 'x')), std::string(kValueLimit, 'x'));
    // 60,000 bytes less the 59,800 reported leaves 200, so this line also pins the value of
    // kValueLimit.
    EXPECT_EQ(cut(std::string(60'000, 'x')), std::string(kValueLimit, 'x') + "… [59800 bytes cut]");
    // With a limit of 3, "ab" fits and the three-byte sign would end at byte 5, so the cut moves
    // back to the character's start.
    EXPECT_EQ(cut("ab€", 3), "ab… [3 bytes cut]");
}

// What reaches the file: one line per record, escaped and bounded, also for
// the summary of a run whose first line was long.
TEST(LogDeathTest, TheFileGetsOneBoundedLinePerRecord) {
    TempDir d;
    const auto path = d.path() / "server.log";
    EXPECT_EXIT(
        {
            const bool ok = bool(init_to_file(path));
            spdlog::warn("refused {}", "id\r\n[2026-12-19 00:00:00.000] [info] [1] FORGED LINE" + std::string(60'000, 'A'));
            spdlog::info("after");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<std::string> lines;
    std::istringstream in(slurp(path));
    // Splitting at line breaks makes a raw one inside a record show up as an extra line. The count
    // is asserted because the checks below index into the list.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("[warning] "));
    EXPECT_THAT(lines[0], ::testing::HasSubstr("refused id\\x0D\\x0A[2026-12-19 00:00:00.000] [info] [1] FORGED LINE"));
    EXPECT_THAT(lines[0], ::testing::EndsWith(" bytes cut]"));
    // The extra 100 bytes leave room for the timestamp, level and thread prefix and for the cut
    // mark, which are not part of the limited text.
    EXPECT_LT(lines[0].size(), kLineLimit + 100);
    EXPECT_THAT(lines[1], ::testing::EndsWith("after"));
}

// The default logger writes into a string while a test runs.
class Captured {
public:
    // The previous logger is saved before it is replaced. The sink keeps a reference to out_, so
    // the object must stay alive and in place while its logger is the default.
    Captured() : previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
        // Only the message text is kept, so expected lines need no timestamp or level.
        logger->set_pattern("%v");
        spdlog::set_default_logger(std::move(logger));
    }
    // This body runs before the members are destroyed, so the default logger no longer writes to
    // out_ when the stream goes away.
    ~Captured() { spdlog::set_default_logger(previous_); }
    // Each call returns everything captured since construction, not just what is new; a test that
    // wants the difference keeps its own count.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::ostringstream out_;
};

class RepeatedWarningTest : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;
    // The time stands still until a test moves it. It is declared ahead of repeated_, whose clock
    // reads it, so it is initialised first and outlives that object.
    Clock::time_point now_ = Clock::now();
    RepeatedWarning repeated_{[this] { return now_; }};
    Captured log_;
};

TEST_F(RepeatedWarningTest, AFloodWritesItsStartAndOneSummaryAMinute) {
    // 10 repeats a second for five minutes, each naming another sender.
    for (int i = 0; i < 3000; ++i) {
        repeated_.warn("refused", fmt::format("refused an attempt from 10.0.{}.{}", i / 250, i % 250));
        now_ += std::chrono::milliseconds(100);
    }
    const auto lines = log_.lines();
    // The calls cover 300 seconds. The first is written at once, then calls 600, 1200, 1800 and
    // 2400 each bring a summary; the next would be due at call 3000, which the loop does not
    // reach. That makes 1 + 4 = 5 lines.
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "refused an attempt from 10.0.0.0");
    // Repeats are matched by kind, not by text, so the changing address does not start a new run,
    // and the summary quotes the run's first line. The call that triggers a summary is counted in
    // it: calls 1 to 600 make 600.
    EXPECT_EQ(lines[1], "refused an attempt from 10.0.0.0 … and 600 more in the last minute");
    EXPECT_EQ(lines[4], "refused an attempt from 10.0.0.0 … and 600 more in the last minute");
}

TEST_F(RepeatedWarningTest, AnotherKindOrAQuietMinuteStartsANewRun) {
    struct Step {
        std::chrono::seconds after;  // since the previous step
        RepeatedWarning::Kind kind;
        const char* line;
        std::vector<std::string> written;
    } steps[] = {
        {0s, "a", "fetch failed: refused", {"fetch failed: refused"}},
        {15s, "a", "fetch failed: refused", {}},
        {15s, "a", "fetch failed: refused", {}},
        // The run's held repeats go out before the new kind's first line.
        {15s, "b", "fetch failed: HTTP 503", {"fetch failed: refused … and 2 more in the last minute",
                                                "fetch failed: HTTP 503"}},
        {15s, "b", "fetch failed: HTTP 503", {}},
        // Quiet for a minute and more: the run is over.
        {200s, "b", "fetch failed: HTTP 503", {"fetch failed: HTTP 503 … and 1 more in the last 4 minutes",
                                                 "fetch failed: HTTP 503"}},
        {61s, "b", "fetch failed: HTTP 503", {"fetch failed: HTTP 503"}},
    };
    // The steps fall at 0, 15, 30, 45, 60, 260 and 321 seconds. Kind "b" starts at 45 and its held
    // repeat is reported at 260, where 215 seconds are given as 4 minutes. At 321 nothing is held,
    // so the new start comes without a summary.
    std::size_t seen = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.line);
        now_ += s.after;
        repeated_.warn(s.kind, s.line);
        const auto lines = log_.lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end()), s.written);
        seen = lines.size();
    }
    // Settled: what was held goes out, and the next one is a new start.
    now_ += 10s;
    repeated_.warn("b", "fetch failed: HTTP 503");
    // Only ten seconds have passed since the run began, so without this call the next warning
    // would be held as another repeat.
    repeated_.settled();
    repeated_.warn("b", "fetch failed: HTTP 503");
    const auto lines = log_.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end()),
              (std::vector<std::string>{"fetch failed: HTTP 503 … and 1 more in the last minute",
                                        "fetch failed: HTTP 503"}));
}

TEST_F(RepeatedWarningTest, ATestResetStartsEveryRunAgainAndDropsWhatWasHeld) {
    // A second instance shows that the static reset reaches all of them, not just the one a test
    // holds.
    RepeatedWarning other([this] { return now_; });
    repeated_.warn("a", "first");
    repeated_.warn("a", "first");
    other.warn("b", "second");
    // The held repeat of "first" disappears without a summary. Although only a second passes, both
    // next warnings are written as new starts, and settled() then finds nothing to report.
    RepeatedWarning::reset_all_for_testing();
    now_ += 1s;
    repeated_.warn("a", "first again");
    other.warn("b", "second again");
    repeated_.settled();
    EXPECT_EQ(log_.lines(), (std::vector<std::string>{"first", "second", "first again", "second again"}));
}

TEST(LogTest, SummariesGroupTheirThousands) {
    auto now = std::chrono::steady_clock::now();
    RepeatedWarning repeated([&] { return now; });
    Captured log;
    // This makes 1,234,568 calls, of which the first is written and 1,234,567 are held. The call
    // at 59 seconds is held too, and the one at 60 seconds triggers the summary and is included:
    // 1,234,569.
    for (int i = 0; i <= 1'234'567; ++i) repeated.warn("k", "line");
    now += std::chrono::seconds(59);
    repeated.warn("k", "line");
    now += std::chrono::seconds(1);
    repeated.warn("k", "line");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"line", "line … and 1,234,569 more in the last minute"}));
}

}  // namespace
}  // namespace fennimar_utils::log
