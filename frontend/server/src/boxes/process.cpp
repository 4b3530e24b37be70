#include "boxes/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/search_path.hpp"

extern char** environ;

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
    if (spec.argv.empty()) return std::unexpected(errno_text(EINVAL));
    const std::string& search = fennimar_utils::search_path::path_env();
    const auto program = fennimar_utils::search_path::find_program(spec.argv[0], search);
    if (!program) return std::unexpected(errno_text(ENOENT));

    std::vector<std::string> env;
    auto keep = [&](std::string_view name) {
        if (name == "PATH") return false;
        for (const auto& [n, v] : spec.env)
            if (n == name) return false;
        return true;
    };
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (keep(entry.substr(0, entry.find('=')))) env.emplace_back(entry);
    }
    env.push_back("PATH=" + search);
    for (const auto& [n, v] : spec.env) env.push_back(n + "=" + v);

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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (spec.pipe_stdin) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (spec.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else if (spec.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, spec.stdout_fd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (spec.pipe_stderr) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    else if (spec.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, spec.stderr_fd, 2);
    else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (spec.own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program->c_str()));
    for (std::size_t i = 1; i < spec.argv.size(); ++i) argv.push_back(const_cast<char*>(spec.argv[i].c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        cleanup();
        return std::unexpected(errno_text(rc));
    }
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

asio::awaitable<void> Child::kill() {
    if (try_wait()) co_return;
    if (own_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    co_await wait(std::chrono::seconds(5));
}

}  // namespace velantrine::server::box_agent
