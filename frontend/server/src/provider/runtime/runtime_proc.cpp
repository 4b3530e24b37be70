/*
 * Runs a program as a child process with its output in a log file and follows it until its exit
 * has been collected. spawn starts the child through spawn_child, then lets wait_ready alternate
 * between an exit check and an HTTP probe; on failure it kills the child and returns the end of
 * the log as the error. A Child handle owns its pid: try_wait or a detached reaper thread collects
 * the exit, and then the record is removed. demote_gpu edits the stored configuration, so it takes
 * effect with the next restart_child.
 */
#include "provider/runtime/runtime_proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/process.hpp"
#include "fennimar_utils/search_path.hpp"
#include "velantrine/net/http_client.hpp"

extern char** environ;

namespace velantrine::server::provider::runtime {

namespace asio = boost::asio;
using fennimar_utils::NetError;
using fennimar_utils::Result;

namespace {

NetError os_error(int code, std::string_view context) {
    return fennimar_utils::extend_err(std::error_code(code, std::generic_category()), context);
}

// The computed PATH goes first because later entries win: a PATH in config.env replaces it.
std::vector<std::string> child_environment(const RuntimeProcConfig& config) {
    std::vector<std::pair<std::string, std::string>> set{{"PATH", fennimar_utils::search_path::path_env()}};
    set.insert(set.end(), config.env.begin(), config.env.end());
    return fennimar_utils::process::environment_with(set);
}

}  // namespace

RuntimeProcConfig RuntimeProcConfig::make(std::filesystem::path program) {
    RuntimeProcConfig config;
    config.program = std::move(program);
    return config;
}

RuntimeProcConfig RuntimeProcConfig::arg(std::string value) && {
    args.push_back(std::move(value));
    return std::move(*this);
}

RuntimeProcConfig RuntimeProcConfig::with_env(std::string name, std::string value) && {
    env.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

// ---- Child ----

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      records_(std::move(other.records_)),
      start_time_(other.start_time_),
      status_(other.status_),
      kill_sent_(other.kill_sent_) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and given to a reaper before its pid is overwritten.
        // Without the check above, assigning a handle to itself would kill its own child.
        release();
        pid_ = std::exchange(other.pid_, -1);
        records_ = std::move(other.records_);
        start_time_ = other.start_time_;
        status_ = other.status_;
        kill_sent_ = other.kill_sent_;
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
    // Once status_ is set the pid has been collected and may belong to another process, so it must
    // not be signalled. After kill_sent_ a reaper is already waiting for it.
    if (pid_ > 0 && !status_ && !kill_sent_) {
        ::kill(pid_, SIGKILL);
        reap_in_background();
    }
    pid_ = -1;
    records_.reset();
}

// Collects the exit of a killed child on a thread of its own, so the kill
// never waits and no zombie is left.
void Child::reap_in_background() const {
    // The values are copied because the handle may be moved or destroyed while the thread still
    // waits. The record goes only after waitpid returns: until then the process may still exist,
    // and a later server would need the record to find it.
    std::thread([pid = pid_, records = records_, start_time = start_time_] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (records) records->remove(pid, start_time);
    }).detach();
}

Result<std::optional<int>> Child::try_wait() {
    // An exit can be collected just once, so later calls answer from the stored value. It is the
    // raw wait status: exit code 1 reads as 256, death by SIGKILL as 9.
    if (status_) return status_;
    if (pid_ <= 0) return fennimar_utils::err("no child process");
    if (kill_sent_) {
        // The reaper owns the exit status now; a signal-0 probe tells whether it is gone.
        if (::kill(pid_, 0) != 0 && errno == ESRCH) return std::optional<int>(SIGKILL);
    }
    int status = 0;
    // WNOHANG gives 0 while the child runs, which becomes the empty optional; a failure becomes an
    // error, distinct from both running and ended.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        if (records_) records_->remove(pid_, start_time_);
        records_.reset();
        return status_;
    }
    if (r == 0) return std::optional<int>{};
    return fennimar_utils::fail(os_error(errno, "querying runtime status"));
}

void Child::kill() {
    if (pid_ <= 0 || status_ || kill_sent_) return;
    // If the signal cannot be sent the flag stays clear, so release() tries again later.
    if (::kill(pid_, SIGKILL) == 0) {
        kill_sent_ = true;
        // The pid stays for status queries; the reaper collects the exit.
        reap_in_background();
    }
}

// ---- starting ----

void bound_runtime_log(const std::filesystem::path& log) {
    fennimar_utils::fs::bound_appended_log(log, kRuntimeLogCap, kRuntimeLogKeep);
}

Result<Child> RuntimeProc::spawn_child(const RuntimeProcConfig& config) {
    const auto parent = config.log_path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return fennimar_utils::fail(fennimar_utils::extend_err(ec, "creating runtime log dir"));
    }
    bound_runtime_log(config.log_path);
    // O_APPEND puts each write at the current end of the file, so a killed predecessor that is
    // still writing during a restart and the new child do not overwrite each other.
    const int log = ::open(config.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (log < 0) return fennimar_utils::fail(os_error(errno, "opening runtime log file"));
    const int log_dup = ::fcntl(log, F_DUPFD_CLOEXEC, 0);
    if (log_dup < 0) {
        // Saved first, since close may change errno.
        const int e = errno;
        ::close(log);
        return fennimar_utils::fail(os_error(e, "cloning runtime log file"));
    }

    // One list serves both the start and the record, because stop_orphans later compares the
    // recorded arguments with those of the live process.
    std::vector<std::string> argv_text;
    argv_text.push_back(config.program.string());
    argv_text.insert(argv_text.end(), config.args.begin(), config.args.end());
    // A path even for a bare name: the runtime's program is never looked up on PATH.
    const auto program = config.program.has_parent_path() ? config.program : "./" / config.program;
    // For the bare name "llama-server" the path is "./llama-server" while argv[0] stays
    // "llama-server". Standard output and standard error each get one of the two log descriptors.
    fennimar_utils::process::SpawnOptions options{.program = program.string(),
                                                  .argv = argv_text,
                                                  .env = child_environment(config),
                                                  .stdio = {fennimar_utils::process::kDevNull, log_dup, log},
                                                  .cwd = config.cwd};
    const auto started = fennimar_utils::process::spawn(options);
    ::close(log_dup);
    ::close(log);
    if (!started) return fennimar_utils::fail(os_error(started.error().value(), "spawning " + config.program.string()));
    const pid_t pid = *started;
    // The record needs the pid, so it can only follow the start. A child that could not be
    // recorded keeps running, with a handle that has no record to remove.
    if (auto records = runtime_records()) {
        if (const auto start = records->add(pid, argv_text)) return Child(pid, std::move(records), *start);
    }
    return Child(pid);
}

asio::awaitable<Result<RuntimeProc>> RuntimeProc::spawn(RuntimeProcConfig config) {
    auto started = spawn_child(config);
    if (!started) co_return fennimar_utils::fail(std::move(started.error()));
    Child child = std::move(*started);
    if (!config.ready) co_return RuntimeProc(std::move(child), std::move(config));

    // The reference holds because child stays in this coroutine's frame until the wait is over. An
    // error from try_wait counts as still running, so polling goes on until the deadline.
    std::function<bool()> exited = [&child] {
        auto status = child.try_wait();
        return status && status->has_value();
    };
    const ReadyProbe probe = *config.ready;
    auto waiting = wait_ready(probe.port, probe.path, config.ready_timeout, exited);
    const ReadyOutcome outcome = co_await std::move(waiting);
    if (outcome == ReadyOutcome::Ready) co_return RuntimeProc(std::move(child), std::move(config));

    const std::string tail = log_tail_of(config, 20);
    child.kill();
    const std::string program = config.program.string();
    // The limit is cut to whole seconds: 1500 ms reads as "within 1s".
    std::string message =
        outcome == ReadyOutcome::Exited
            ? "runtime " + program + " exited before becoming ready; log tail:\n" + tail
            : "runtime " + program + " did not become ready within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(config.ready_timeout).count()) +
                  "s; log tail:\n" + tail;
    co_return fennimar_utils::fail(NetError::from_text(std::move(message)));
}

// One readiness probe, bounded by two seconds up to the status line; no proxy
// setting can redirect it.
asio::awaitable<bool> answers_2xx(std::uint16_t port, const std::string& path) {
    net::ClientRequest request;
    request.host = "127.0.0.1";
    request.port = port;
    request.target = path;
    request.connect_timeout = std::chrono::seconds(2);
    auto opening = net::open_http(request);
    auto opened = co_await fennimar_utils::async::with_timeout(std::move(opening), std::chrono::seconds(2));
    if (!opened || !*opened) co_return false;
    const int status = (**opened)->status();
    // A redirect or a 503 is not ready and leads to another probe.
    co_return status >= 200 && status <= 299;
}

asio::awaitable<ReadyOutcome> wait_ready(std::uint16_t port, std::string path, std::chrono::nanoseconds timeout,
                                         std::function<bool()> exited) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checking the exit first keeps an answer from another process on the port from passing
        // for a child that has already ended. The deadline is looked at only after a probe, so a
        // zero time-out still sends one. It can also be overrun by about 2.5 s: one 500 ms sleep
        // begun just before it, then one probe of up to 2 s.
        if (exited()) co_return ReadyOutcome::Exited;
        auto probe = answers_2xx(port, path);
        if (co_await std::move(probe)) co_return ReadyOutcome::Ready;
        if (std::chrono::steady_clock::now() >= deadline) co_return ReadyOutcome::TimedOut;
        co_await fennimar_utils::async::sleep_for(std::chrono::milliseconds(500));
    }
}

std::string log_tail_of(const RuntimeProcConfig& config, std::size_t lines) {
    // The lines asked for are near the end, whatever the log's size.
    const std::string text = fennimar_utils::fs::read_file_tail(config.log_path, kLogTailBytes);
    std::vector<std::string> all;
    std::stringstream split(text);
    for (std::string line; std::getline(split, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        all.push_back(std::move(line));
    }
    // With 25 lines read and 20 asked for, from is 5 and the output begins at the sixth. The
    // comparison keeps the unsigned subtraction from wrapping when the log is shorter.
    const std::size_t from = all.size() > lines ? all.size() - lines : 0;
    std::string out;
    for (std::size_t i = from; i < all.size(); ++i) {
        if (i > from) out += '\n';
        out += all[i];
    }
    return out;
}

Result<void> RuntimeProc::restart_child() {
    child_.kill();
    auto started = spawn_child(config_);
    if (!started) return fennimar_utils::fail(std::move(started.error()));
    // The old child was killed above, so the assignment merely lets go of its handle. Readiness is
    // not awaited here; a caller that needs it has to poll for it.
    child_ = std::move(*started);
    return {};
}

bool RuntimeProc::demote_gpu() {
    if (!config_.gpu_fallback || config_.gpu_fallback->gpu_args.empty()) return false;
    const auto& fallback = *config_.gpu_fallback;
    // The match is on the flag alone, so a value other than the fallback's is replaced too: "-ngl
    // 42" becomes "-ngl 0". When the flag is the last argument there is no value to change, and
    // none is added.
    auto it = std::find(config_.args.begin(), config_.args.end(), fallback.gpu_args.front());
    if (it == config_.args.end()) return false;
    if (!fallback.cpu_args.empty() && *it != fallback.cpu_args[0]) *it = fallback.cpu_args[0];
    if (std::next(it) != config_.args.end() && fallback.cpu_args.size() > 1) *std::next(it) = fallback.cpu_args[1];
    // This is what makes the switch happen once. It also ends the life of the object that fallback
    // refers to, so fallback must not be used below. A marker that cannot be written does not
    // change the result.
    config_.gpu_fallback.reset();
    if (config_.gpu_demote_marker)
        (void)fennimar_utils::fs::write_string_to_file(*config_.gpu_demote_marker, "gpu-offload-crash-demotion\n");
    return true;
}

}  // namespace velantrine::server::provider::runtime
