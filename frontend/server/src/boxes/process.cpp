#include "boxes/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/process.hpp"
#include "fennimar_utils/search_path.hpp"

namespace velantrine::server::box_agent {

namespace asio = boost::asio;

namespace {

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

long long exit_code(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

std::expected<Child, std::string> Child::spawn(const SpawnSpec& spec) {
    const auto& argv = spec.media ? spec.media->argv() : spec.argv;
    if (argv.empty()) return std::unexpected(errno_text(EINVAL));
    const std::string& search = fennimar_utils::search_path::path_env();
    const auto program = fennimar_utils::search_path::find_program(argv[0], search);
    if (!program) return std::unexpected(errno_text(ENOENT));

    std::vector<std::pair<std::string, std::string>> set{{"PATH", search}};
    set.insert(set.end(), spec.env.begin(), spec.env.end());
    auto env = fennimar_utils::process::environment_with(set);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto cleanup = [&] {
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if ((spec.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) || (spec.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
        (spec.pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
        const int e = errno;
        cleanup();
        return std::unexpected(errno_text(e));
    }
    fennimar_utils::process::SpawnOptions options{.program = *program, .env = std::move(env),
                                                  .own_group = spec.own_group,
                                                  .media = spec.media ? &*spec.media : nullptr};
    options.argv.push_back(options.program);
    options.argv.insert(options.argv.end(), argv.begin() + 1, argv.end());
    auto output = [](bool piped, int pipe_end, int given) {
        if (piped) return pipe_end;
        return given >= 0 ? given : fennimar_utils::process::kDevNull;
    };
    options.stdio = {spec.pipe_stdin ? in[0] : fennimar_utils::process::kDevNull,
                     output(spec.pipe_stdout, out[1], spec.stdout_fd), output(spec.pipe_stderr, err[1], spec.stderr_fd)};
    const auto started = fennimar_utils::process::spawn(options);
    if (!started) {
        cleanup();
        return std::unexpected(errno_text(started.error().value()));
    }
    const pid_t pid = *started;
    Child child(pid);
    child.own_group_ = spec.own_group;
    child.survives_drop_ = spec.survives_drop;
    child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    child.stdin_ = in[1];
    child.stdout_ = out[0];
    child.stderr_ = err[0];
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      own_group_(other.own_group_),
      survives_drop_(other.survives_drop_),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        own_group_ = other.own_group_;
        survives_drop_ = other.survives_drop_;
        stdin_ = std::exchange(other.stdin_, -1);
        stdout_ = std::exchange(other.stdout_, -1);
        stderr_ = std::exchange(other.stderr_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
    close_fd(stdin_);
    close_fd(stdout_);
    close_fd(stderr_);
    if (pid_ > 0 && !status_ && !survives_drop_) {
        if (own_group_) ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close_fd(pidfd_);
    pid_ = -1;
}

std::optional<int> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = status;
    else if (r < 0 && errno == ECHILD) status_ = 0;
    return status_;
}

asio::awaitable<std::optional<int>> Child::wait(std::chrono::steady_clock::duration limit) {
    if (auto s = try_wait()) co_return s;
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (pidfd_ >= 0) {
        // The pidfd turns readable when the child ends.
        asio::posix::stream_descriptor watch(ex, ::dup(pidfd_));
        auto waiting = [&]() -> asio::awaitable<void> {
            co_await watch.async_wait(asio::posix::descriptor_base::wait_read,
                                      asio::as_tuple(asio::use_awaitable));
        };
        co_await fennimar_utils::async::with_timeout(waiting(), limit);
        co_return try_wait();
    }
    // Without pidfds: poll.
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto s = try_wait()) co_return s;
        co_await fennimar_utils::async::sleep_for(std::chrono::milliseconds(20));
    }
    co_return try_wait();
}

asio::awaitable<std::expected<int, std::string>> run_to_end(SpawnSpec spec, std::chrono::seconds limit) {
    const auto& argv = spec.media ? spec.media->argv() : spec.argv;
    const std::string name = argv.empty() ? std::string() : argv.front();
    spec.own_group = true;
    auto child = Child::spawn(spec);
    if (!child) co_return std::unexpected(std::move(child.error()));
    if (auto status = co_await child->wait(limit)) co_return *status;
    co_await child->kill();
    co_return std::unexpected(fmt::format("{} timed out after {} s", name, limit.count()));
}

asio::awaitable<void> Child::kill() {
    if (try_wait()) co_return;
    if (own_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    co_await wait(std::chrono::seconds(5));
}

}  // namespace velantrine::server::box_agent
