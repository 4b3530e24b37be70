/*
 * Supplies the server's start parameters, its per-user data directory and a few values shared by
 * the whole process. The device id and session paths are built on runtime_dir(), and device_id()
 * reads or creates its file there. Failed system calls come back as an error Result, or as false
 * with a logged warning. The activity time is a lone atomic, while the base URL and the making of
 * the device id each have their own mutex. make_data_private() changes the umask of the process,
 * so it affects only what is created after it.
 */
#include "config.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <fmt/std.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server {

namespace fu = fennimar_utils;

namespace {

// Reads errno, so call it straight after the failed call, before anything else can overwrite it.
std::error_code last_error() { return {errno, std::system_category()}; }

// Closes its descriptor on scope exit, so the early returns below leak nothing. A negative value
// from a failed open or socket is accepted and never closed.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same number twice, and by then it could belong to another open file.
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// UNIX seconds; a clock before 1970 counts as 0.
std::int64_t unix_now() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// The result is a view into `text` and must not outlive it. For " ab\n", first is 1 and last is 2,
// so two characters remain; text of white space alone gives an empty view.
std::string_view trim_whitespace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string_view to_string(ServerMode mode) {
    switch (mode) {
        case ServerMode::Tui: return "Tui";
        case ServerMode::Native: return "Native";
    }
    // Reached only by a value outside the enumerators.
    return "Tui";
}

ServerConfig ServerConfig::defaults() { return ServerConfig{}; }

ServerConfig ServerConfig::native() {
    ServerConfig config;
    config.mode = ServerMode::Native;
    return config;
}

ServerConfig ServerConfig::native_shared() {
    ServerConfig config = native();
    config.shared = true;
    return config;
}

bool ensure_private_dir(const std::filesystem::path& dir) {
    // EEXIST is no failure yet: whatever already has this name is judged by the open and the
    // checks below. mkdir makes just the last path component, so a missing parent fails here.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        spdlog::warn("cannot create {}: {}", dir, last_error().message());
        return false;
    }
    // Open without following a link, then check and fix through the fd, so a
    // name swapped in /tmp between the checks cannot redirect us.
    FdGuard fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        spdlog::warn("{} is not a usable directory: {}", dir, last_error().message());
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        spdlog::warn("cannot inspect {}: {}", dir, last_error().message());
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        spdlog::warn("{} belongs to uid {}, not to us", dir, st.st_uid);
        return false;
    }
    // The mask keeps the setuid, setgid and sticky bits, so 01700 is reset to 0700 just like 0755.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        spdlog::warn("cannot restrict {} to its owner: {}", dir, last_error().message());
        return false;
    }
    return true;
}

void make_data_private(const std::filesystem::path& dir) {
    ::umask(077);
    std::error_code ec;
    // The error is not thrown or logged here; if the parent is still missing, mkdir in
    // ensure_private_dir() fails and logs it.
    std::filesystem::create_directories(dir.parent_path(), ec);
    ensure_private_dir(dir);
}

// With a home directory this only builds a path and creates nothing; the /tmp fallback is created
// or checked on each call.
std::filesystem::path runtime_dir() {
    // The state module will own this lookup as get_runtime_path.
    if (auto home = fu::fs::get_home_path()) return fmt::format("{}/.velantrine", *home);
    // A fixed shared name under /tmp could be taken over by another user first.
    std::filesystem::path fallback = fmt::format("/tmp/.velantrine-{}", ::geteuid());
    ensure_private_dir(fallback);
    return fallback;
}

fu::Result<std::uint16_t> free_port() {
    FdGuard fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fu::fail(fu::extend_err(last_error(), "failed to probe a free port"));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname() below reads the choice back, and the guard then
    // closes the socket.
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return fu::fail(fu::extend_err(last_error(), "failed to probe a free port"));
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return fu::fail(fu::extend_err(last_error(), "failed to read probed port"));
    }
    return ntohs(addr.sin_port);
}

fu::Result<std::uint16_t> resolve_port(const ServerConfig& config) {
    if (config.port != 0) return config.port;
    return free_port();
}

fu::Result<std::string> device_id() {
    // Made once: two first callers at the same moment must not store two ids.
    static std::mutex making;
    std::lock_guard guard(making);
    const auto path = runtime_dir() / "device_id";
    FU_TRY(const auto text, fu::fs::read_if_exists(path, 4096));
    if (text) {
        // Bytes that are no text hold no id either: those are replaced.
        const auto id = trim_whitespace(*text);
        // No UUID form is demanded, so a stored "abc" is kept. The copy is needed because `id`
        // points into `text`, which ends with this call.
        if (!id.empty() && fu::utf8::valid(id)) return std::string(id);
    }
    auto id = new_window_id();
    // Creates the data directory too.
    if (auto stored = fu::fs::write_secret_file(path, id); !stored) return fu::fail(std::move(stored.error()));
    return id;
}

std::string new_window_id() {
    // random_generator draws from the OS's CSPRNG (getrandom).
    boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

std::filesystem::path default_session_file() { return runtime_dir() / "session"; }

void install_crypto_provider() {
    static std::once_flag once;
    bool installed_now = false;
    // Callers that arrive during the first run wait for it to finish. `installed_now` is local, so
    // it is true only in the call that ran the lambda.
    std::call_once(once, [&] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        installed_now = true;
    });
    if (!installed_now) spdlog::debug("a TLS crypto provider was already installed; keeping it");
}

std::atomic<std::int64_t> LAST_ACTIVITY{0};

// Relaxed order is enough, as the timestamp publishes no other data.
void touch_activity() { LAST_ACTIVITY.store(unix_now(), std::memory_order_relaxed); }

std::int64_t idle_secs() {
    std::int64_t idle = 0;
    const auto last = LAST_ACTIVITY.load(std::memory_order_relaxed);
    // With `last` at 0 the result is the whole UNIX time; with `last` 100 seconds ahead of the
    // clock it is -100, not 0.
    if (__builtin_sub_overflow(unix_now(), last, &idle)) {
        // Only a negative `last` can overflow, which pushes the result up.
        return std::numeric_limits<std::int64_t>::max();
    }
    return idle;
}

namespace {
// Guards the value below for both the setter and the getter.
std::mutex rest_base_url_mutex;
std::optional<std::string> rest_base_url_value;
}  // namespace

void set_rest_base_url(std::uint16_t port) {
    std::lock_guard guard(rest_base_url_mutex);
    if (!rest_base_url_value) rest_base_url_value = fmt::format("http://127.0.0.1:{}", port);
}

std::optional<std::string> rest_base_url() {
    std::lock_guard guard(rest_base_url_mutex);
    // Copied while the lock is held, so the caller keeps no reference to the guarded string; empty
    // until a port is set.
    return rest_base_url_value;
}

}  // namespace velantrine::server
