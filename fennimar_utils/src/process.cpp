#include "fennimar_utils/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace fennimar_utils::process {

namespace {

void write_errno_and_exit(int fd) {
    const int e = errno;
    (void)!::write(fd, &e, sizeof e);
    ::_exit(127);
}

}  // namespace

// Double fork: the middle process exits at once and is reaped here, so the
// server is adopted by init and never becomes our zombie. A close-on-exec pipe
// tells us whether exec succeeded.
fennimar_utils::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // Everything the children need is built before fork: only
    // async-signal-safe calls may run between fork and exec.
    const std::string path = program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return fennimar_utils::err(std::strerror(errno));

    const pid_t middle = ::fork();
    if (middle < 0) {
        const int e = errno;
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return fennimar_utils::err(std::strerror(e));
    }
    if (middle == 0) {
        ::close(pipefd[0]);
        if (::setsid() < 0) write_errno_and_exit(pipefd[1]);
        const pid_t server = ::fork();
        if (server < 0) write_errno_and_exit(pipefd[1]);
        if (server > 0) ::_exit(0);
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd < 0) write_errno_and_exit(pipefd[1]);
        for (int fd = 0; fd < 3; ++fd) {
            if (::dup2(null_fd, fd) < 0) write_errno_and_exit(pipefd[1]);
        }
        if (null_fd > 2) ::close(null_fd);
        // Descriptors we inherited (a launcher's pipes) must not live on in the server.
        (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), environ);
        write_errno_and_exit(pipefd[1]);
    }

    ::close(pipefd[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(pipefd[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(pipefd[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) return fennimar_utils::err(std::strerror(child_errno));
    return {};
}

fennimar_utils::Result<int> run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args) {
    const std::string path = program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fennimar_utils::err(std::strerror(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fennimar_utils::err(std::strerror(errno));
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace fennimar_utils::process
