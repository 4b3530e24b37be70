/*
 * Runs a private OpenSSH server as a child process and tears it down again. The constructor builds
 * a temporary folder with two fresh key pairs, allows the client key and starts the server; the
 * destructor stops the child before it removes the folder. The process id is the shared state: it
 * is set once the port answers and reset on stopping, so a positive value means a server was
 * started and not yet stopped. Changing the host key goes through stop, key generation and start
 * on the unchanged port.
 */
#include "support/test_sshd.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/tcp_peers.hpp"

extern char** environ;

namespace vtn::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

// Waits for the program to end. Gives its exit status, or -1 when it could not be spawned or a
// signal ended it, so callers need only compare with 0.
int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back; 0 means that
// failed. The port is released again on return, so another process can take it before sshd binds
// it.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

}  // namespace

TestSshd::TestSshd() {
    if (::access(kSshd, X_OK) != 0) {
        why_ = "sshd is not installed (openssh-server)";
        return;
    }
    if (const auto* pw = ::getpwuid(::getuid())) user_ = pw->pw_name;
    char tmpl[] = "/tmp/vtn-sshd-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        why_ = "no temporary folder";
        return;
    }
    dir_ = tmpl;
    // An sshd started by root refuses to run without its privilege separation folder.
    if (::getuid() == 0) fs::create_directories("/run/sshd");
    if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "host_key").string()}) != 0 ||
        run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "client_key").string()}) != 0) {
        why_ = "ssh-keygen failed";
        return;
    }
    fs::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys");
    // Each try draws another port and rewrites the configuration, which covers a port lost in the
    // meantime.
    for (int attempt = 0; attempt < 5 && !start(true); ++attempt) {
    }
    if (pid_ <= 0 && why_.empty()) why_ = "sshd did not start";
}

TestSshd::~TestSshd() {
    stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string TestSshd::client_key_text() const {
    std::ifstream in(client_key());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool TestSshd::start(bool new_port) {
    if (new_port) port_ = free_port();
    {
        // The inner scope closes the file, so the configuration is on disk before sshd reads it.
        // StrictModes is off because the key file lies below /tmp, whose open permissions sshd
        // would otherwise reject.
        std::ofstream cfg(dir_ / "sshd_config");
        cfg << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (dir_ / "host_key").string()
            << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys").string()
            << "\nPidFile " << (dir_ / "sshd.pid").string()
            << "\nUsePAM no\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no"
               "\nPermitRootLogin prohibit-password\nPubkeyAuthentication yes\nAllowTcpForwarding no\n"
               "X11Forwarding no\nPrintMotd no\nLogLevel ERROR\nSubsystem sftp internal-sftp\n";
    }
    // The absolute path matters, as sshd refuses to start without one. With -D it stays in the
    // foreground, so the spawned pid is the server that stop() signals and reaps; -e sends its log
    // to stderr, here sshd.log.
    std::vector<std::string> argv = {kSshd, "-D", "-e", "-f", (dir_ / "sshd_config").string()};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kSshd, &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    // Probes at 10 ms intervals, about two seconds in all, and records the pid only after a
    // connection succeeds.
    for (int i = 0; i < 200; ++i) {
        if (TcpPeer::connect(port_)) {
            pid_ = pid;
            return true;
        }
        int status = 0;
        // A child that has already exited is reaped here, so the wait ends early and pid_ stays
        // unset.
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

void TestSshd::stop() {
    // The guard also keeps kill() from getting -1, which would signal every process the user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool TestSshd::change_host_key() {
    stop();
    // ssh-keygen asks before it overwrites a key, so the old pair goes first. If generation then
    // fails, the server stays stopped.
    fs::remove(dir_ / "host_key");
    fs::remove(dir_ / "host_key.pub");
    if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "host_key").string()}) != 0) return false;
    // Same port: the client's known-hosts entry names it.
    for (int attempt = 0; attempt < 50 && !start(false); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pid_ > 0;
}

int count_processes(const std::string& needle) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The kernel separates arguments with NUL bytes; as blanks they let a needle span several
        // arguments, such as "sshd -D".
        for (auto& c : cmd)
            if (c == '\0') c = ' ';
        if (cmd.find(needle) != std::string::npos) ++n;
    }
    return n;
}

}  // namespace vtn::testing
