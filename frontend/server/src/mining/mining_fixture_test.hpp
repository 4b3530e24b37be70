// A runtime for the mining tasks and a scripted backend side of the node and
// device WebSockets that records every packet it receives.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mining/client.hpp"
#include "mining/packet.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::mining::testing {

using Clock = std::chrono::steady_clock;

class Runtime {
public:
    Runtime() {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~Runtime() {
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::any_io_executor executor() { return ioc_.get_executor(); }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto future = boost::asio::co_spawn(ioc_, std::move(task), boost::asio::use_future);
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            throw std::runtime_error("mining test task did not finish");
        return future.get();
    }

private:
    boost::asio::io_context ioc_{2};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
    std::vector<std::thread> threads_;
};

inline MiningTimings fast_timings() {
    MiningTimings t;
    t.backoff_unit = std::chrono::milliseconds(40);
    t.backoff_cap = std::chrono::milliseconds(320);
    t.ping = std::chrono::milliseconds(300);
    t.inflight = std::chrono::milliseconds(600);
    t.idle = std::chrono::milliseconds(2000);
    t.device_no_identity = std::chrono::milliseconds(50);
    t.device_disabled = std::chrono::milliseconds(50);
    t.descriptor = std::chrono::milliseconds(2000);
    return t;
}

// The backend's end of the WebSockets.
class BackendSide : public std::enable_shared_from_this<BackendSide> {
public:
    // Sent right after every connection is accepted (binary packets or, when
    // `text`, text messages).
    std::vector<std::string> greeting;
    bool greeting_text = false;
    bool close_at_once = false;
    // Hang up after this many received packets on a connection (0: never).
    std::size_t drop_after_packets = 0;
    // Further messages to send after a received packet (binary).
    std::function<std::vector<std::string>(const ControlPacket&)> respond;

    velantrine::net::WsHandler handler() {
        return [self = shared_from_this()](std::unique_ptr<velantrine::net::WebSocket> ws) {
            return serve(self, std::move(ws));
        };
    }

    template <class Pred>
    bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return pred(); });
    }
    std::vector<ControlPacket> packets() {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    std::vector<Clock::time_point> connects() {
        std::lock_guard lock(mutex_);
        return connects_;
    }
    std::size_t closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Under the lock, for wait_for predicates.
    const std::vector<ControlPacket>& packets_locked() const { return packets_; }
    const std::vector<std::string>& texts_locked() const { return texts_; }
    std::size_t connects_locked() const { return connects_.size(); }
    std::size_t closed_locked() const { return closed_; }

private:
    static boost::asio::awaitable<void> send_all(velantrine::net::WebSocket& ws, std::vector<std::string> messages,
                                                 bool text) {
        for (std::string& m : messages) {
            velantrine::net::WsMessage message{
                .kind = text ? velantrine::net::WsMessage::Kind::Text : velantrine::net::WsMessage::Kind::Binary,
                .data = std::move(m)};
            auto writing = ws.write(std::move(message));
            (void)co_await std::move(writing);
        }
    }

    static boost::asio::awaitable<void> serve(std::shared_ptr<BackendSide> self,
                                              std::unique_ptr<velantrine::net::WebSocket> ws) {
        {
            std::lock_guard lock(self->mutex_);
            self->connects_.push_back(Clock::now());
        }
        self->cv_.notify_all();
        if (self->close_at_once) co_return;
        {
            auto greeting = send_all(*ws, self->greeting, self->greeting_text);
            co_await std::move(greeting);
        }
        std::size_t received = 0;
        for (;;) {
            if (self->drop_after_packets != 0 && received >= self->drop_after_packets) break;
            auto reading = ws->read();
            auto message = co_await std::move(reading);
            if (!message || message->kind == velantrine::net::WsMessage::Kind::Close) break;
            std::vector<std::string> replies;
            {
                std::lock_guard lock(self->mutex_);
                if (message->kind == velantrine::net::WsMessage::Kind::Text) {
                    self->texts_.push_back(message->data);
                } else if (auto packet = decode(message->data)) {
                    ++received;
                    self->packets_.push_back(*packet);
                    if (self->respond) replies = self->respond(*packet);
                }
            }
            self->cv_.notify_all();
            if (!replies.empty()) {
                auto sending = send_all(*ws, std::move(replies), false);
                co_await std::move(sending);
            }
        }
        {
            std::lock_guard lock(self->mutex_);
            ++self->closed_;
        }
        self->cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<ControlPacket> packets_;
    std::vector<std::string> texts_;
    std::vector<Clock::time_point> connects_;
    std::size_t closed_ = 0;
};

}  // namespace velantrine::server::mining::testing
