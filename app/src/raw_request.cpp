/*
 * Speaks just enough HTTP over a blocking loopback socket to ask the local server what it is and
 * to tell it to stop. A request goes through connect_loopback and write_all, and raw_request then
 * collects the stream until the peer closes and cuts off the headers. The capability checks parse
 * that body as JSON and turn every failure on the way into false or an empty optional. Nothing is
 * cached between calls, so health, version and build each cost a new connection.
 */
#include "raw_request.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/utf8.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velantrine::app {

namespace {

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

std::string errno_text() { return std::strerror(errno); }

// Also reports a failed ::socket call: the descriptor is then negative and errno still holds that
// call's reason. The returned pointer is merely sock itself as a mark of success; the caller keeps
// ownership.
std::expected<Socket*, std::string> connect_loopback(Socket& sock, std::uint16_t port) {
    if (sock.fd() < 0) return std::unexpected("connect: " + errno_text());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do {
        rc = ::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected("connect: " + errno_text());
    return &sock;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take part of the data, so the loop drops what went out and sends the rest. With
        // MSG_NOSIGNAL a peer that has gone gives an error here and not a SIGPIPE that would end
        // the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string request_text(std::string_view request_line, std::uint16_t port) {
    return fmt::format("{}\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", request_line, port);
}

std::optional<nlohmann::json> caps(std::uint16_t port) {
    auto body = raw_request(port, "GET /api/native/caps HTTP/1.1");
    if (!body) return std::nullopt;
    auto value = fennimar_utils::json::parse_json(*body);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

std::optional<std::string> caps_text(std::uint16_t port, const char* member) {
    auto value = caps(port);
    if (!value) return std::nullopt;
    auto it = value->find(member);
    if (it == value->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::expected<std::string, std::string> raw_request(std::uint16_t port, std::string_view request_line) {
    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (auto c = connect_loopback(sock, port); !c) return std::unexpected(c.error());

    // The limit holds for each recv, not for the whole exchange.
    timeval timeout{.tv_sec = 3, .tv_usec = 0};
    (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    if (!write_all(sock.fd(), request_text(request_line, port))) return std::unexpected("write: " + errno_text());

    std::string response;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("read: " + errno_text());
        if (n == 0) break;
        response.append(buf, static_cast<std::size_t>(n));
    }
    // Checked on the whole response because a multi-byte character may be split between two reads.
    if (!fennimar_utils::utf8::valid(response)) return std::unexpected(std::string("read: stream did not contain valid UTF-8"));

    const auto end = response.find("\r\n\r\n");
    // Without a blank line the result is an empty body, not an error; caps() then fails to parse
    // it.
    if (end == std::string::npos) return std::string();
    return response.substr(end + 4);
}

bool caps_healthy(std::uint16_t port) {
    auto app = caps_text(port, "app");
    return app && *app == "velantrine";
}

std::optional<std::string> caps_version(std::uint16_t port) { return caps_text(port, "version"); }

std::optional<std::string> caps_build(std::uint16_t port) { return caps_text(port, "build"); }

void send_shutdown_no_wait(std::uint16_t port) {
    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connect_loopback(sock, port)) return;
    if (!write_all(sock.fd(), request_text("POST /api/shutdown HTTP/1.1", port))) return;
    // The server tells whose request this is from the open socket: closing at
    // once leaves it an orphan of no account, and the stop is refused. So the
    // socket stays until the answer starts, for a short while at most.
    timeval timeout{.tv_sec = 0, .tv_usec = 800'000};
    (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // One byte shows that the answer has started. End of stream (0) and the timeout (-1 with
    // EAGAIN) end the loop as well.
    char byte;
    ssize_t n;
    do {
        n = ::recv(sock.fd(), &byte, 1, 0);
    } while (n < 0 && errno == EINTR);
}

}  // namespace velantrine::app
