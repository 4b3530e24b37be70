// Tests only: a loopback TCP server that answers every connection with fixed
// bytes, byte for byte, and records what it was sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velantrine::app::testing {

// One worker thread accepts, records and answers connections one after another, so requests()
// lists them in the order they were accepted. The worker shares stop_, which is atomic, and
// requests_, which mutex_ guards, with the caller; held_ has no lock because the destructor
// touches it after the join.
class RawReplyServer {
public:
    // With `hang` the connection is kept open after the reply (no end of stream).
    explicit RawReplyServer(std::string reply, bool hang = false) : reply_(std::move(reply)), hang_(hang) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("raw reply server: cannot listen");
        // The bind asked for port 0, so the kernel picked a free port and getsockname wrote it
        // into addr.
        port_ = ntohs(addr.sin_port);
        // Started once the socket listens, so a client may connect as soon as the constructor
        // returns.
        thread_ = std::thread([this] { serve(); });
    }

    // The join comes before the closes because the worker still polls listener_ and may append to
    // held_.
    ~RawReplyServer() {
        stop_ = true;
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(listener_);
    }

    RawReplyServer(const RawReplyServer&) = delete;
    RawReplyServer& operator=(const RawReplyServer&) = delete;

    std::uint16_t port() const { return port_; }

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Waits up to `limit` for at least `n` requests.
    bool wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (requests().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return requests().size() >= n;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 20 ms limit brings the loop back to stop_; a bare accept would hold the
            // destructor's join until another client came.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            timeval timeout{.tv_sec = 2, .tv_usec = 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            std::string got;
            char buf[4096];
            // Reads up to the end of the headers. End of stream, an error or 2 s of silence also
            // ends the loop, and what came by then is still recorded and answered.
            while (got.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            {
                // Recorded before the reply is sent, so a client that has the reply finds its
                // request in requests().
                std::lock_guard lock(mutex_);
                requests_.push_back(got);
            }
            (void)!::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            if (hang_) {
                held_.push_back(fd);
            } else {
                ::close(fd);
            }
        }
    }

    std::string reply_;
    bool hang_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> held_;
    std::thread thread_;
};

}  // namespace velantrine::app::testing
