#include "support/as_account.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vtn::testing {
namespace {

// The child runs only system calls between fork and _exit: the parent has
// other threads, whose locks a forked child must not touch.
[[noreturn]] void fail(int out, const char* step) {
    const int e = errno;
    char text[160];
    std::size_t n = 0;
    text[n++] = 'E';
    for (const char* p = step; *p && n < sizeof text - 16; ++p) text[n++] = *p;
    text[n++] = ':';
    text[n++] = ' ';
    char digits[12];
    int d = 0;
    for (int v = e; d == 0 || v > 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
    while (d > 0) text[n++] = digits[--d];
    (void)!::write(out, text, n);
    ::_exit(1);
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_text(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write_all(fd, text, std::strlen(text));
    ::close(fd);
    return ok;
}

// Drops to `uid` (groups too) and, when asked, enters a new user namespace as
// its root. The map texts are made before the fork.
void become(int out, unsigned uid, const char* map, bool user_namespace) {
    if (::setgroups(0, nullptr) != 0) fail(out, "setgroups");
    if (::setresgid(uid, uid, uid) != 0) fail(out, "setresgid");
    if (::setresuid(uid, uid, uid) != 0) fail(out, "setresuid");
    if (!user_namespace) return;
    // A change of uid leaves the process undumpable, its /proc files root's;
    // the maps below are written as the account itself, as after an exec.
    if (::prctl(PR_SET_DUMPABLE, 1) != 0) fail(out, "prctl(PR_SET_DUMPABLE)");
    if (::unshare(CLONE_NEWUSER) != 0) fail(out, "unshare(CLONE_NEWUSER)");
    if (!write_text("/proc/self/setgroups", "deny")) fail(out, "write /proc/self/setgroups");
    if (!write_text("/proc/self/uid_map", map)) fail(out, "write /proc/self/uid_map");
    if (!write_text("/proc/self/gid_map", map)) fail(out, "write /proc/self/gid_map");
}

struct Child {
    pid_t pid = -1;
    int out = -1;
};

// Forks `body` with a pipe for its output; -1 pid when the fork failed.
template <class Body>
Child fork_with_pipe(Body body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        body(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

// Reads the child's output until it ends, `enough` says so, or the deadline.
template <class Enough>
std::string read_child(Child child, Enough enough) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{child.out, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[16384];
        const ssize_t n = ::read(child.out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (enough(got)) break;
    }
    ::close(child.out);
    ::kill(child.pid, SIGKILL);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return got;
}

// The whole answer is in once its head and Content-Length bytes are (after
// the child's tag byte).
bool answer_complete(const std::string& got) {
    if (got.empty() || got[0] != 'R') return false;
    const auto head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::size_t length = 0;
    for (std::size_t at = got.find("\r\n"); at != std::string::npos && at < head_end; at = got.find("\r\n", at + 2)) {
        const std::string line = got.substr(at + 2, got.find("\r\n", at + 2) - at - 2);
        if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0)
            length = std::stoul(line.substr(15));
    }
    return got.size() >= head_end + 4 + length;
}

// "step: 13" from the child as "step: Permission denied".
std::string child_error(const std::string& said) {
    const auto colon = said.rfind(": ");
    if (colon == std::string::npos) return said;
    const std::string digits = said.substr(colon + 2);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return said;
    return said.substr(0, colon + 2) + std::strerror(std::stoi(digits));
}

}  // namespace

AccountReply request_as(const AccountRequest& request) {
    std::string wire = request.method + " " + request.path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(request.port) + "\r\n";
    bool has_connection = false;
    for (const auto& h : request.headers) {
        wire += h + "\r\n";
        has_connection = has_connection || strncasecmp(h.c_str(), "connection:", 11) == 0;
    }
    if (!has_connection) wire += "Connection: close\r\n";
    if (!request.body.empty()) wire += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    wire += "\r\n" + request.body;
    const bool read_answer = request.read_answer;
    const std::string map = "0 " + std::to_string(request.uid) + " 1";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(request.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const Child child = fork_with_pipe([&](int out) {
        become(out, request.uid, map.c_str(), request.user_namespace);
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) fail(out, "socket");
        if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) fail(out, "connect");
        if (!write_all(s, wire.data(), wire.size())) fail(out, "send");
        if (!read_answer) {
            ::close(s);
            (void)!::write(out, "S", 1);
            ::_exit(0);
        }
        if (!write_all(out, "R", 1)) ::_exit(1);
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(s, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !write_all(out, buf, static_cast<std::size_t>(n))) break;
        }
    });
    if (child.pid < 0) return {.error = std::string("fork: ") + std::strerror(errno)};
    const std::string got = read_child(child, answer_complete);

    AccountReply reply;
    if (got.empty()) return {.error = "the child of uid " + std::to_string(request.uid) + " said nothing"};
    if (got[0] == 'E') return {.error = child_error(got.substr(1))};
    if (got == "S") return reply;
    const auto head_end = got.find("\r\n\r\n");
    const auto space = got.find(' ');
    if (head_end == std::string::npos || space == std::string::npos || space + 4 > got.size())
        return {.error = "no whole answer head came back: " + got.substr(1, 200)};
    reply.status = got.substr(space + 1, 3);
    reply.body = got.substr(head_end + 4);
    return reply;
}

std::string user_namespace_refusal(unsigned uid) {
    const std::string map = "0 " + std::to_string(uid) + " 1";
    const Child child = fork_with_pipe([&](int out) {
        become(out, uid, map.c_str(), true);
        (void)!::write(out, "R", 1);
    });
    if (child.pid < 0) return std::string("fork: ") + std::strerror(errno);
    const std::string got = read_child(child, [](const std::string& g) { return !g.empty() && g[0] == 'R'; });
    if (got == "R") return {};
    return got.empty() ? "the child said nothing" : child_error(got.substr(1));
}

}  // namespace vtn::testing
