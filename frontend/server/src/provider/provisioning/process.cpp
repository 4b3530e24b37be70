/*
 * Starts children with the fennimar_utils spawn helper and collects them with waitpid on their own
 * pid. A ChildProcess owns one pid, and status_ stays empty until waiting on it has finished; from
 * then on no method signals or waits for that pid, because the kernel may give the number to
 * another process. run_tool works without a ChildProcess: it blocks until the tool ends or the
 * limit passes.
 */
#include "provider/provisioning/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "fennimar_utils/process.hpp"


namespace velantrine::server::provider::provisioning {

using fennimar_utils::NetError;
using fennimar_utils::Result;

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, bool quiet) {
    if (argv.empty()) return fennimar_utils::err("no program to run");
    // Only the standard streams: aria2c can outlive us and must not keep our sockets.
    const auto inherit = fennimar_utils::process::kInherit;
    const auto pid = fennimar_utils::process::spawn(
        {.program = argv[0],
         .argv = argv,
         .stdio = {inherit, quiet ? fennimar_utils::process::kDevNull : inherit, inherit}});
    if (!pid) return fennimar_utils::fail(NetError::from_io(pid.error()));
    return ChildProcess(*pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped first, since overwriting pid_ would leave it
        // with no owner.
        reap_now();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() { reap_now(); }

void ChildProcess::reap_now() {
    // A moved-from object holds -1, and kill() with 0 or -1 would reach a whole group of
    // processes.
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    (void)wait();
}

std::optional<int> ChildProcess::try_wait() {
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    pid_t r = 0;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG, waitpid returns 0 while the child runs, so status_ stays empty then.
    if (r == pid_) status_ = status;
    else if (r < 0) status_ = -1;  // not ours to wait for any more
    return status_;
}

int ChildProcess::wait() {
    if (status_ || pid_ <= 0) return status_.value_or(-1);
    int status = 0;
    pid_t r = 0;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    // This is the raw wait status: on Linux an exit code of 3 is stored as 768.
    status_ = r == pid_ ? status : -1;
    return *status_;
}

void ChildProcess::signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

Result<bool> run_tool(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    if (argv.empty()) return fennimar_utils::err("no program to run");
    const auto inherit = fennimar_utils::process::kInherit;
    auto finished = fennimar_utils::process::run_to_end(
        {.program = argv[0], .argv = argv, .stdio = {inherit, inherit, inherit}}, limit,
        fennimar_utils::process::kOutputNotRead);
    if (!finished) return std::unexpected(std::move(finished.error()));
    const int status = finished->wait_status;
    // A tool ended by a signal has no exit code; it gives false, not an error.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velantrine::server::provider::provisioning
