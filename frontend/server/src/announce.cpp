#include "announce.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/json.hpp"
#include "platform.hpp"

namespace velantrine::server {

namespace fu = fennimar_utils;

namespace {

constexpr std::string_view kLockFileName = "native-server.lock";

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<nlohmann::json> read_record() {
    auto text = fu::fs::read_file_to_string(announce_file_path());
    if (!text) return std::nullopt;
    auto json = fu::json::parse_json(*text);
    if (!json || !json->is_object()) return std::nullopt;
    return std::move(*json);
}

// A member that holds a non-negative integer (negative, fractional and
// out-of-range numbers parse as other number kinds).
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& record, const char* name) {
    auto it = record.find(name);
    if (it == record.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Creates the announce file only if no entry of that name exists.
int create_exclusive(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

// The claim's lock for the life of the process. The fd is close-on-exec so
// that engine children cannot keep the directory locked after we are gone.
class ClaimLock {
public:
    enum class Outcome { Held, Busy, Unavailable };

    Outcome acquire(const std::filesystem::path& path) {
        std::lock_guard guard(mutex_);
        if (fd_ >= 0 && path_ == path) return Outcome::Held;
        release_locked();  // a lock on another data directory is no claim of this one
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            spdlog::warn("cannot open {}: {}; claiming without the lock", path.string(),
                         std::system_category().message(errno));
            return Outcome::Unavailable;
        }
        int rc = 0;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) return Outcome::Busy;
            spdlog::warn("cannot lock {}: {}; claiming without the lock", path.string(),
                         std::system_category().message(error));
            return Outcome::Unavailable;
        }
        fd_ = fd;
        path_ = path;
        return Outcome::Held;
    }

    void release() {
        std::lock_guard guard(mutex_);
        release_locked();
    }

private:
    void release_locked() {
        if (fd_ < 0) return;
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
        path_.clear();
    }

    std::mutex mutex_;
    int fd_ = -1;
    std::filesystem::path path_;
};

ClaimLock& claim_lock() {
    static ClaimLock lock;
    return lock;
}

}  // namespace

std::filesystem::path announce_file_path() {
    return runtime_dir() / "native-server.json";
}

std::string announce_json(std::uint32_t pid, std::uint16_t port, std::string_view version,
                          std::string_view state) {
    nlohmann::ordered_json record;
    record["pid"] = pid;
    record["port"] = port;
    record["state"] = state;
    record["version"] = version;
    // Replace bad UTF-8 instead of throwing: this cannot fail.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::uint32_t> announce_owner() {
    auto record = read_record();
    if (!record) return std::nullopt;
    auto pid = unsigned_member(*record, "pid");
    if (!pid) return std::nullopt;
    return static_cast<std::uint32_t>(*pid);
}

std::optional<std::uint16_t> read_announce_port() {
    auto record = read_record();
    if (!record) return std::nullopt;
    auto value = unsigned_member(*record, "port");
    if (!value) return std::nullopt;
    const auto port = static_cast<std::uint16_t>(*value);
    if (port == 0) return std::nullopt;
    return port;
}

boost::asio::awaitable<bool> server_healthy_on(std::uint16_t port) {
    try {
        fu::http::CurlClient client(co_await boost::asio::this_coro::executor);
        fu::http::HttpRequest request;
        request.url = fmt::format("http://127.0.0.1:{}/api/native/caps", port);
        request.connect_timeout = std::chrono::seconds(3);
        request.total_timeout = std::chrono::seconds(3);
        // A proxy from the environment cannot reach our loopback port.
        request.no_proxy = true;
        auto response = co_await client.send(std::move(request), 1024 * 1024);
        if (!response || response->status < 200 || response->status > 299) co_return false;
        auto caps = fu::json::parse_json(response->body);
        if (!caps || !caps->is_object()) co_return false;
        auto app = caps->find("app");
        co_return app != caps->end() && app->is_string() &&
            app->get_ref<const std::string&>() == "velantrine";
    } catch (const std::exception&) {
        co_return false;
    }
}

boost::asio::awaitable<bool> claim_announce() {
    const auto pid = own_pid();
    const auto path = announce_file_path();

    // The lock makes the claim safe against a second server starting at the
    // same moment, including two servers replacing the same stale file.
    const auto lock = claim_lock().acquire(path.parent_path() / kLockFileName);
    if (lock == ClaimLock::Outcome::Busy) {
        spdlog::debug("another process holds the announce lock");
        co_return false;
    }

    int fd = create_exclusive(path);
    if (fd >= 0) {
        write_all(fd, announce_json(pid, 0, "0.0.0", "starting"));
        ::close(fd);
        co_return true;
    }
    // A missing or read-only directory: run as the owner; the ready write
    // will create the file or report why it cannot.
    if (errno != EEXIST) co_return true;

    // Without the lock a live process named in the file is enough; no need to
    // ask its port. With it, no server of ours holds the directory, and a live
    // pid is one the system has since given to some other process.
    if (auto owner = announce_owner();
        lock != ClaimLock::Outcome::Held && owner && *owner != pid && process_alive(*owner)) {
        co_return false;
    }
    if (auto port = read_announce_port(); port && co_await server_healthy_on(*port)) {
        co_return false;
    }

    remove_announce_file();
    fd = create_exclusive(path);
    if (fd >= 0) ::close(fd);
    co_return true;
}

fu::Status write_announce(const ServerConfig& config, std::uint16_t port) {
    // Temp file and rename: a reader sees the old record or the whole new one.
    return fu::extend_err(fu::fs::write_secret_file(
                              announce_file_path(),
                              announce_json(own_pid(), port, config.version, "ready")),
                          "write announce file");
}

void release_announce(std::uint32_t pid) {
    if (announce_owner() == pid) remove_announce_file();
    // Unlock only after the file is gone, so the next claimer starts clean.
    claim_lock().release();
}

void remove_announce_file() {
    std::error_code ignored;
    std::filesystem::remove(announce_file_path(), ignored);
}

}  // namespace velantrine::server
