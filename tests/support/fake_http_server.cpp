/*
 * Runs a real HTTP server on its own io_context and threads, and answers from a list of routes
 * that tests may extend while it runs. Each request is recorded first, then matched against a copy
 * of the routes, newest first, and handed to the handler found. One mutex guards routes, records
 * and the stop flag; handlers run without it, so they may add routes or read the records. The rest
 * makes response bodies piece by piece, so that very large answers need little memory, and checks
 * a saved copy of one.
 */
#include "support/fake_http_server.hpp"
#include "support/peer_rules.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "velantrine/net/http_server.hpp"

namespace vtn::testing {
namespace asio = boost::asio;

namespace {
// Only one of `handler` and `ws` is set; a non-empty `ws` is what marks a WebSocket route.
struct Route {
    std::string method;
    std::string path;
    FakeHttpServer::AsyncHandler handler;
    velantrine::net::WsHandler ws;
};

bool path_matches(const std::string& pattern, const std::string& path) {
    if (!pattern.empty() && pattern.back() == '*')
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == path;
}
}  // namespace

// Held through a unique_ptr, so its address stays fixed for the server callback and the threads,
// which keep a raw pointer to it. `ioc` comes first so that it is destroyed last, after the server
// and work guard that use it.
struct FakeHttpServer::Impl {
    asio::io_context ioc;
    // Keeps run() from returning while there is nothing to do; without it the threads could end
    // between requests.
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::shared_ptr<velantrine::net::HttpServer> server;
    std::vector<std::thread> threads;
    mutable std::mutex mu;
    std::vector<Route> routes;
    std::vector<Request> seen;
    bool stopped = false;

    asio::awaitable<Response> handle(Request& req) {
        // The copy lives in this coroutine's frame, which also keeps the chosen handler alive
        // while it is suspended: a lambda coroutine reads its captures from the lambda object, and
        // a change to `routes` could move that.
        std::vector<Route> snapshot;
        {
            std::lock_guard lock(mu);
            // Recorded before matching, so requests that end in the 404 are counted too.
            seen.push_back(req);
            snapshot = routes;
        }
        for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
            if (!path_matches(it->path, req.path)) continue;
            if (it->ws) {
                // A plain request to a WebSocket path moves on to older routes, so one path can
                // serve both kinds.
                if (!req.websocket_upgrade) continue;
                Response r = Response::empty(101);
                r.upgrade = it->ws;
                co_return r;
            }
            if (it->method != "*" && it->method != req.method) continue;
            co_return co_await it->handler(req);
        }
        co_return Response::text(404, "no fake route");
    }
};

FakeHttpServer::FakeHttpServer(int threads) : impl_(std::make_unique<Impl>()) {
    auto* impl = impl_.get();
    // Port 0 lets the system choose a free port, which port() reports afterwards.
    auto bound = velantrine::net::HttpServer::bind(
        impl->ioc.get_executor(), "127.0.0.1", 0, every_peer_local(),
        [impl](Request& r) -> asio::awaitable<Response> { co_return co_await impl->handle(r); });
    // No thread has started yet, so throwing here leaves nothing to join.
    if (!bound) throw std::runtime_error("fake server bind failed: " + bound.error().to_string());
    impl->server = *bound;
    // Tests may send large bodies (uploads, weights).
    impl->server->set_body_limit([](const Request&) { return std::size_t{512} * 1024 * 1024; });
    impl->server->start();
    // Threads start last, when the server pointer and body limit are already set.
    for (int i = 0; i < threads; ++i) impl->threads.emplace_back([impl] { impl->ioc.run(); });
}

// The order matters: the server stops first, then the guard is dropped and the context stopped so
// that run() returns, and only then can the joins finish. Destroying a std::thread that is still
// joinable would end the process.
FakeHttpServer::~FakeHttpServer() {
    stop();
    impl_->work.reset();
    impl_->ioc.stop();
    for (auto& t : impl_->threads) t.join();
}

void FakeHttpServer::stop() {
    {
        std::lock_guard lock(impl_->mu);
        // Makes a second call harmless, as when a test stops the server and the destructor does so
        // again. The server itself is stopped outside the lock, since handlers in progress may
        // need it.
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    impl_->server->stop();
}

std::uint16_t FakeHttpServer::port() const { return impl_->server->port(); }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
    // Wraps the plain handler in a coroutine that never suspends, so it occupies a server thread
    // until it returns.
    on_async(std::move(method), std::move(path),
             [h = std::move(handler)](const Request& r) -> asio::awaitable<Response> { co_return h(r); });
}

void FakeHttpServer::on_async(std::string method, std::string path, AsyncHandler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->routes.push_back(Route{std::move(method), std::move(path), std::move(handler), {}});
}

void FakeHttpServer::on_ws(std::string path, WsHandler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->routes.push_back(Route{"GET", std::move(path), {}, std::move(handler)});
}

void FakeHttpServer::stream_bodies(std::function<bool(const Request&)> rule) {
    impl_->server->set_stream_body(std::move(rule));
}

std::vector<Request> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->seen;
}

// Compares the path exactly; a "*" has no special meaning here, unlike in routes.
std::size_t FakeHttpServer::count(const std::string& method, const std::string& path) const {
    std::lock_guard lock(impl_->mu);
    std::size_t n = 0;
    for (const auto& r : impl_->seen)
        if (r.method == method && r.path == path) ++n;
    return n;
}

void FakeHttpServer::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->seen.clear();
}

namespace {
class PiecesSource final : public velantrine::net::BodySource {
public:
    PiecesSource(std::vector<std::string> pieces, std::chrono::milliseconds delay, bool abort_at_end)
        : pieces_(std::move(pieces)), delay_(delay), abort_at_end_(abort_at_end) {}
    asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        // The end is checked before the delay, so the wait comes before pieces only. An empty
        // optional means a normal end, an error a broken body.
        if (next_ >= pieces_.size()) {
            if (abort_at_end_) co_return fennimar_utils::err("body source cut off");
            co_return std::optional<std::string>{};
        }
        if (delay_.count() > 0) {
            asio::steady_timer t(co_await asio::this_coro::executor, delay_);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return std::optional<std::string>(pieces_[next_++]);
    }

private:
    std::vector<std::string> pieces_;
    std::chrono::milliseconds delay_;
    bool abort_at_end_;
    std::size_t next_ = 0;
};
}  // namespace

std::shared_ptr<velantrine::net::BodySource> pieces_source(std::vector<std::string> pieces,
                                                           std::chrono::milliseconds delay, bool abort_at_end) {
    return std::make_shared<PiecesSource>(std::move(pieces), delay, abort_at_end);
}

namespace {
class FillerSource final : public velantrine::net::BodySource {
public:
    FillerSource(std::uint64_t total, char filler) : left_(total), filler_(filler) {}
    boost::asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        if (left_ == 0) co_return std::optional<std::string>();
        // At most 1 MiB a call: a total of 2.5 MiB gives pieces of 1, 1 and 0.5 MiB, then the end.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, std::uint64_t{1} << 20));
        left_ -= n;
        co_return std::optional<std::string>(std::string(n, filler_));
    }

private:
    std::uint64_t left_;
    char filler_;
};

class PatternSource final : public velantrine::net::BodySource {
public:
    explicit PatternSource(std::uint64_t total) : total_(total) {}
    boost::asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        if (at_ == total_) co_return std::optional<std::string>();
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(total_ - at_, std::uint64_t{1} << 20));
        std::string piece(n, '\0');
        // Uses the offset in the whole body, not in the piece. The pattern's `i >> 20` term makes
        // each 1 MiB piece differ from the one before, so repeated or swapped pieces show up in a
        // check.
        for (std::size_t k = 0; k < n; ++k) piece[k] = pattern_byte(at_ + k);
        at_ += n;
        co_return std::optional<std::string>(std::move(piece));
    }

private:
    std::uint64_t total_;
    std::uint64_t at_ = 0;
};
}  // namespace

std::shared_ptr<velantrine::net::BodySource> pattern_source(std::uint64_t total) {
    return std::make_shared<PatternSource>(total);
}

bool holds_pattern(const std::string& path, std::uint64_t total) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    std::string piece(std::size_t{1} << 20, '\0');
    std::uint64_t at = 0;
    bool same = true;
    while (same) {
        const std::size_t n = std::fread(piece.data(), 1, piece.size(), file);
        // End of file and a read error both stop here; an early stop is caught by the length test
        // at the end.
        if (n == 0) break;
        for (std::size_t k = 0; k < n && same; ++k) same = piece[k] == pattern_byte(at + k);
        at += n;
    }
    std::fclose(file);
    // The length test rejects a file that is right as far as it goes but too short or too long. An
    // empty file passes for a total of 0.
    return same && at == total;
}

namespace {
// A 200 answer of `total` bytes from `source`, with its Content-Length or chunked.
Response streamed(std::uint64_t total, bool declared, std::string content_type,
                  std::shared_ptr<velantrine::net::BodySource> source) {
    Response r = Response::empty(200);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    // Without this header the length is not announced, and the client learns it only from the end
    // of the body.
    if (declared) r.headers.emplace_back("Content-Length", std::to_string(total));
    r.stream = std::move(source);
    return r;
}
}  // namespace

Response pattern_response(std::uint64_t total, bool declared, std::string content_type) {
    return streamed(total, declared, std::move(content_type), pattern_source(total));
}

std::shared_ptr<velantrine::net::BodySource> filler_source(std::uint64_t total, char filler) {
    return std::make_shared<FillerSource>(total, filler);
}

Response filler_response(std::uint64_t total, bool declared, std::string content_type) {
    return streamed(total, declared, std::move(content_type), filler_source(total));
}

}  // namespace vtn::testing
