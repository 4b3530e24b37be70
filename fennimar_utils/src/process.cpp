#include "fennimar_utils/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "fennimar_utils/curl.hpp"

extern char** environ;

namespace fennimar_utils::process {

namespace {

void write_errno_and_exit(int fd) {
    const int e = errno;
    (void)!::write(fd, &e, sizeof e);
    ::_exit(127);
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
    auto replaced = [&](std::string_view name) {
        for (const auto& [n, v] : set)
            if (n == name) return true;
        return false;
    };
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos || !replaced(entry.substr(0, eq))) out.emplace_back(entry);
    }
    for (std::size_t i = 0; i < set.size(); ++i) {
        bool later = false;
        for (std::size_t j = i + 1; j < set.size(); ++j) later = later || set[j].first == set[i].first;
        if (!later) out.push_back(set[i].first + "=" + set[i].second);
    }
    return out;
}

std::expected<pid_t, std::error_code> spawn(const SpawnOptions& options) {
    if (options.argv.empty() || options.program.empty())
        return std::unexpected(std::error_code(EINVAL, std::generic_category()));
    if (media::start_refusal(options.program, options.argv, options.media))
        return std::unexpected(std::error_code(EPERM, std::generic_category()));
    // ffmpeg and ffprobe start under a wrapper that sets their address-space
    // limit on itself and then execs them, so the limit holds from their
    // first instruction (nothing in posix_spawn sets one in the child).
    const bool limited = media::is_guarded_program(options.program) || media::is_guarded_program(options.argv.front());
    std::vector<std::string> wrapped;
    if (limited) {
        const auto space =
            std::to_string(options.media ? options.media->address_space() : media::kAddressSpaceBytes);
        wrapped = {"prlimit", "--as=" + space + ":" + space, "--", options.program};
        wrapped.insert(wrapped.end(), options.argv.begin() + 1, options.argv.end());
    }
    std::vector<char*> argv;
    for (const auto& a : limited ? wrapped : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (options.env) {
        for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int target = 0; target < 3; ++target) {
        const int source = options.stdio[static_cast<std::size_t>(target)];
        if (source == kDevNull)
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        else if (source >= 0)
            posix_spawn_file_actions_adddup2(&actions, source, target);
        else if (source == kSameAsOut && target == 2)
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // Nothing else of ours: sockets, pipes and files opened without
    // close-on-exec (by us or by a library) stay here.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, flags);

    char** env = options.env ? envp.data() : environ;
    pid_t pid = -1;
    const std::string& program = limited ? wrapped.front() : options.program;
    const bool search = program.find('/') == std::string::npos;
    const int rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), env)
                          : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
    return pid;
}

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

bool CappedOutput::add(std::string_view bytes) {
    const std::size_t room = cap_ - std::min(cap_, kept_.size());
    const std::size_t taken = std::min(bytes.size(), room);
    // Grown as a gathered reply grows: a string's own reserve would double
    // past the cap, holding old and new buffers of up to three times it.
    (void)http::append_within(kept_, bytes.substr(0, taken), cap_);
    if (bytes.size() > room) over_ = true;
    return !over_;
}

namespace {

std::string program_name(const SpawnOptions& options) {
    const std::string_view first = options.argv.empty() ? std::string_view(options.program) : options.argv.front();
    const auto slash = first.rfind('/');
    return std::string(slash == std::string_view::npos ? first : first.substr(slash + 1));
}

void reap(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The parent of `pid` from /proc/<pid>/stat; 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
    char text[512];
    const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const auto n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    const std::string_view stat(text, static_cast<std::size_t>(n));
    // "pid (name) state ppid ...": the name may hold anything, the last ')' ends it.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos || close + 4 >= stat.size()) return 0;
    pid_t parent = 0;
    std::from_chars(stat.data() + close + 4, stat.data() + stat.size(), parent);
    return parent;
}

// The pids of this user's processes holding any of the pipes: not we, nor a
// child of ours, which may be another helper's between its fork and exec.
std::vector<pid_t> pipe_holders(const std::vector<ino_t>& pipes) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const pid_t self = ::getpid();
    const uid_t uid = ::getuid();
    char link[64];
    while (const dirent* entry = ::readdir(proc)) {
        pid_t pid = 0;
        const std::string_view name(entry->d_name);
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size() || pid <= 0 ||
            pid == self)
            continue;
        const std::string dir = fmt::format("/proc/{}/fd", pid);
        struct stat owner {};
        if (::stat(fmt::format("/proc/{}", pid).c_str(), &owner) != 0 || owner.st_uid != uid) continue;
        DIR* fds = ::opendir(dir.c_str());
        if (!fds) continue;
        while (const dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            const auto n = ::readlinkat(::dirfd(fds), fd->d_name, link, sizeof link - 1);
            if (n <= 0) continue;
            const std::string_view target(link, static_cast<std::size_t>(n));
            if (!target.starts_with("pipe:[")) continue;
            ino_t inode = 0;
            std::from_chars(target.data() + 6, target.data() + target.size(), inode);
            if (std::ranges::find(pipes, inode) != pipes.end()) {
                if (parent_of(pid) != self) found.push_back(pid);
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

// Kills the group the child leads, then whatever holds its pipe outside it.
// A leader already reaped is not named again: its pid may be another's now.
void end_group(pid_t pid, int out_fd, bool leader_reaped = false) {
    ::kill(-pid, SIGKILL);
    if (!leader_reaped) ::kill(pid, SIGKILL);
    if (out_fd >= 0) end_pipe_holders({out_fd});
}

}  // namespace

void end_pipe_holders(std::initializer_list<int> fds) {
    std::vector<ino_t> pipes;
    for (const int fd : fds) {
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) pipes.push_back(st.st_ino);
    }
    if (pipes.empty()) return;
    // A holder may have started another before it died: look again until a
    // round finds only those already signalled (a dying one still shows its
    // descriptors for a moment).
    std::vector<pid_t> signalled;
    for (int round = 0; round < 8; ++round) {
        bool fresh = false;
        for (const pid_t pid : pipe_holders(pipes)) {
            if (std::ranges::find(signalled, pid) != signalled.end()) continue;
            ::kill(pid, SIGKILL);
            signalled.push_back(pid);
            fresh = true;
        }
        if (!fresh) break;
    }
}

boost::asio::awaitable<void> drain(boost::asio::posix::stream_descriptor& pipe, CappedOutput& into, pid_t group,
                                   PastCap past) {
    std::array<char, 65536> buf;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(boost::asio::buffer(buf),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!into.add(std::string_view(buf.data(), n)) && past == PastCap::End) {
            if (group > 0) end_group(group, pipe.native_handle());
            co_return;
        }
        if (ec) co_return;
    }
}

fennimar_utils::Result<Finished> run_to_end(SpawnOptions options, std::chrono::seconds limit, std::size_t out_cap,
                                            PastCap past) {
    const std::string name = program_name(options);
    if (auto refused = media::start_refusal(options.program, options.argv, options.media))
        return fennimar_utils::err(std::move(*refused));
    int pipe_fds[2] = {-1, -1};
    if (out_cap > 0) {
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            return fennimar_utils::err(fmt::format("pipe: {}", std::strerror(errno)));
        options.stdio[1] = pipe_fds[1];
    }
    // Its own group: at the limit whatever it started goes with it.
    options.own_group = true;
    const auto pid = spawn(options);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    if (!pid) {
        if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
        return fennimar_utils::err(fmt::format("{}: {}", name, std::strerror(pid.error().value())));
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Finished finished;
    CappedOutput kept(out_cap);
    int out_fd = pipe_fds[0];
    bool exited = false;
    // Ends the group and the pipe's holders, reaps the child, closes ours.
    auto end_all = [&] {
        end_group(*pid, out_fd, exited);
        if (!exited) reap(*pid, finished.wait_status);
        exited = true;
        if (out_fd >= 0) ::close(out_fd);
        if (pidfd >= 0) ::close(pidfd);
        out_fd = -1;
    };
    char buf[65536];
    while (out_fd >= 0 || !exited) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            end_all();
            return fennimar_utils::err(fmt::format("{} timed out after {} s", name, limit.count()));
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
        if (!exited && pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
        // Without a pidfd the exit is looked for every 20 ms.
        const long wait_ms = (!exited && pidfd < 0) ? std::min<long>(left.count(), 20) : left.count();
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long>(wait_ms, 1'000'000)));
        if (ready < 0 && errno != EINTR) {
            const int e = errno;
            end_all();
            return fennimar_utils::err(fmt::format("{}: {}", name, std::strerror(e)));
        }
        if (out_fd >= 0 && ready > 0 && fds[0].revents != 0) {
            const auto n = ::read(out_fd, buf, sizeof buf);
            if (n > 0) {
                if (!kept.add(std::string_view(buf, static_cast<std::size_t>(n))) && past == PastCap::End) {
                    end_all();
                    finished.over_cap = true;
                    finished.out = kept.take();
                    return finished;
                }
            } else if (n == 0 || errno != EINTR) {
                ::close(out_fd);
                out_fd = -1;
            }
        }
        if (!exited) {
            const pid_t done = ::waitpid(*pid, &finished.wait_status, WNOHANG);
            exited = done == *pid || (done < 0 && errno != EINTR);
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    finished.over_cap = kept.over();
    finished.out = kept.take();
    return finished;
}

fennimar_utils::Result<int> run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         std::chrono::seconds limit) {
    SpawnOptions options{.program = program.string()};
    options.argv.push_back(options.program);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto finished = run_to_end(std::move(options), limit, kOutputNotRead);
    if (!finished) return std::unexpected(std::move(finished.error()));
    const int status = finished->wait_status;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace fennimar_utils::process
