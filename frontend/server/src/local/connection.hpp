// The store's one SQLite connection and the thread that owns it. Requests
// wait in one unbounded queue and run strictly in arrival order; each caller
// is resumed on its own executor with its request's result.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

struct sqlite3;

namespace velantrine::server::local {

// The cause of a failed request: `Error("…")` with SQLite's message, or
// "ConnectionClosed".
using ConnError = std::string;
inline constexpr const char* kConnectionClosed = "ConnectionClosed";

template <class T>
using Raw = std::expected<T, ConnError>;

// A value bound to "?N": text or a 64-bit integer.
using Param = std::variant<std::string, std::int64_t>;

class Connection {
public:
    // Starts the thread, which opens `path`; a failed open ends the thread and
    // every request then fails with "ConnectionClosed" (see open_error()).
    // Throws std::system_error when no thread can be started.
    explicit Connection(std::string path);
    ~Connection();  // closes the queue, lets queued requests finish, joins
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Test seam: runs on the thread after every request; empty: nothing.
    void set_after_each_for_testing(std::function<void(sqlite3*)> hook);

    // SQLite's message when opening failed; read after a request came back.
    std::optional<std::string> open_error() const;

    // Runs fn on the connection thread; "ConnectionClosed" when it cannot.
    template <class R>
    boost::asio::awaitable<Raw<R>> call(std::move_only_function<R(sqlite3*)> fn) {
        namespace asio = boost::asio;
        std::optional<Raw<R>> out;
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this, &fn, &out](auto handler) {
                auto work = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
                Job job = [&fn, &out, handler = std::move(handler), work = std::move(work)](sqlite3* db) mutable {
                    if (db) out.emplace(fn(db));
                    else out.emplace(std::unexpected(ConnError(kConnectionClosed)));
                    // The work guard ends on the caller's context, after it resumed.
                    auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
                    asio::post(target, [handler = std::move(handler), work = std::move(work)]() mutable {
                        std::move(handler)();
                    });
                };
                submit(std::move(job));
            },
            asio::use_awaitable);
        co_return std::move(*out);
    }

private:
    // Called with the connection, or with nullptr when it will never run.
    using Job = std::move_only_function<void(sqlite3*)>;

    void submit(Job job);
    void loop(std::string path);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool closing_ = false;
    bool ended_ = false;
    std::optional<std::string> open_error_;
    std::function<void(sqlite3*)> after_each_;
    std::thread thread_;
};

// Statement helpers for requests; they run on the connection thread.
namespace sql {

// Every statement is prepared anew, binds ?1..?N from `params` and runs to
// its end. exec: nothing; first_text: column 0 of the first row, if any;
// column_texts: column 0 of every row. Column values that are not text fail.
Raw<std::monostate> exec(sqlite3* db, const char* statement, const std::vector<Param>& params);
Raw<std::optional<std::string>> first_text(sqlite3* db, const char* statement, const std::vector<Param>& params);
Raw<std::vector<std::string>> column_texts(sqlite3* db, const char* statement, const std::vector<Param>& params);
// Rows of (text, text) and of (text, text, integer).
Raw<std::vector<std::pair<std::string, std::string>>> text_pairs(sqlite3* db, const char* statement,
                                                                 const std::vector<Param>& params);
Raw<std::vector<std::tuple<std::string, std::string, std::int64_t>>> text_text_int(
    sqlite3* db, const char* statement, const std::vector<Param>& params);

}  // namespace sql

}  // namespace velantrine::server::local
