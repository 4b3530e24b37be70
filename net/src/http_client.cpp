#include "velantrine/net/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include <fmt/format.h>

#include "head_recorder.hpp"
#include "send_at_once.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace velantrine::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using fennimar_utils::NetError;
using fennimar_utils::Result;
using Clock = std::chrono::steady_clock;
using Parser = http::response_parser<http::buffer_body>;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 256 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;
// A piece of a reply's body holds what has come, up to this.
constexpr std::size_t kMaxPiece = 1024 * 1024;
constexpr std::size_t kMaxIdlePerHost = 256;
// Servers close idle connections on their own schedule: an older one may be
// closing just as a request goes out on it, which could not be told from a
// server that took the request and died.
constexpr auto kMaxIdleAge = std::chrono::seconds(4);

NetError error(std::string text) { return NetError::from_text(std::move(text)); }

// Whether an idle connection can carry a request: no end of stream, no error
// and nothing unread (a late or extra reply) on it. One non-blocking peek.
bool quiet(tcp::socket& socket) {
    char byte = 0;
    for (;;) {
        const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// A connection and its read buffer, which keeps its room between requests.
struct Conn {
    tcp::socket socket;
    beast::flat_buffer buffer;
};

// Idle kept-alive connections per "host:port", newest last. Streams that hold
// a connection share it, so one dropped after the io_context shut down finds
// the pool closed rather than gone.
class Pool {
public:
    std::optional<Conn> take(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(key);
        if (it == idle_.end() || it->second.empty()) return std::nullopt;
        auto& list = it->second;
        Idle newest = std::move(list.back());
        list.pop_back();
        if (Clock::now() - newest.since >= kMaxIdleAge) {
            list.clear();  // the rest is older still
            return std::nullopt;
        }
        return std::move(newest.conn);
    }

    void give(const std::string& key, Conn conn) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        auto& list = idle_[key];
        const auto now = Clock::now();
        while (!list.empty() && now - list.front().since >= kMaxIdleAge) list.erase(list.begin());
        if (list.size() >= kMaxIdlePerHost) return;
        list.push_back(Idle{std::move(conn), now});
    }

    // The connection opened ahead for the next write to `key`, while young.
    std::optional<Conn> take_spare(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = spares_.find(key);
        if (it == spares_.end() || !it->second.idle) return std::nullopt;
        Idle spare = std::move(*it->second.idle);
        it->second.idle.reset();
        if (Clock::now() - spare.since >= kMaxIdleAge) return std::nullopt;
        return std::move(spare.conn);
    }

    // Whether to open one for `key`: none young is there or on its way.
    bool want_spare(const std::string& key) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        const auto now = Clock::now();
        const auto young = [&](const Spare& s) { return s.idle && now - s.idle->since < kMaxIdleAge; };
        // Those of servers no longer written to (a runtime moved to another port) go.
        std::erase_if(spares_, [&](const auto& entry) { return entry.first != key && !entry.second.opening && !young(entry.second); });
        auto& spare = spares_[key];
        if (spare.opening || young(spare)) return false;
        spare.opening = true;
        return true;
    }

    void put_spare(const std::string& key, std::optional<Conn> conn) {
        std::lock_guard lock(mutex_);
        auto& spare = spares_[key];
        spare.opening = false;
        if (conn && !closed_) spare.idle = Idle{std::move(*conn), Clock::now()};
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        idle_.clear();
        spares_.clear();
    }

    // Closes a connection once the handlers queued now have run. On loopback
    // a close costs several microseconds (the end goes out and the peer's
    // side takes it at once), which a reply that is being passed on should
    // not wait for. Once the io_context shuts down, at once.
    void close_soon(tcp::socket& socket) {
        if (!socket.is_open()) return;
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                auto executor = socket.get_executor();
                asio::post(executor, [closing = std::move(socket)]() mutable {
                    boost::system::error_code ignored;
                    closing.close(ignored);
                });
                return;
            }
        }
        boost::system::error_code ignored;
        socket.close(ignored);
    }

private:
    struct Idle {
        Conn conn;
        Clock::time_point since;
    };
    struct Spare {
        std::optional<Idle> idle;
        bool opening = false;
    };
    std::mutex mutex_;
    bool closed_ = false;
    std::unordered_map<std::string, std::vector<Idle>> idle_;
    std::unordered_map<std::string, Spare> spares_;  // for writes: at most one per host:port
};

class PoolService final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit PoolService(asio::execution_context& context) : service(context) {}
    const std::shared_ptr<Pool> pool = std::make_shared<Pool>();

private:
    void shutdown() override { pool->close(); }
};

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c > 32 && c < 127 && std::string_view("\"(),/:;<=>?@[\\]{}").find(ch) == std::string_view::npos;
    });
}

bool is_field_value(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool is_target(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c > 32 && c != 127;
    });
}

// A HEAD never carries a body; POST, PUT and PATCH always declare one.
bool sends_body(const ClientRequest& request) {
    const auto& m = request.method;
    return m != "HEAD" && (!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH");
}

// The request line and header lines in one buffer, as they go out: Host
// first, the caller's headers in order, then Content-Length when a body is
// sent (in place of any the caller gave). The body always goes out whole
// under that length, so a caller's Transfer-Encoding, which would frame it
// otherwise, never goes out.
Result<std::string> build_head(const ClientRequest& request) {
    if (!is_token(request.method)) return fail(error("invalid HTTP method"));
    if (!is_target(request.target)) return fail(error("invalid request target"));
    const bool body = sends_body(request);
    std::size_t size = request.method.size() + request.target.size() + request.host.size() + 64;
    for (const auto& [name, value] : request.headers) size += name.size() + value.size() + 4;
    std::string head;
    head.reserve(size);
    head += request.method;
    head += ' ';
    head += request.target;
    head += " HTTP/1.1\r\nHost: ";
    const bool v6 = request.host.find(':') != std::string::npos;
    if (v6) head += '[';
    head += request.host;
    if (v6) head += ']';
    if (request.port != 80) {
        head += ':';
        head += std::to_string(request.port);
    }
    head += "\r\n";
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !is_field_value(value))
            return fail(error(fmt::format("invalid request header `{}`", is_token(name) ? name : "?")));
        if ((body && beast::iequals(name, "Content-Length")) || beast::iequals(name, "Transfer-Encoding")) continue;
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (body) {
        head += "Content-Length: ";
        head += std::to_string(request.body.size());
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

// Opens a socket close-on-exec from its start and connects it to `endpoint`.
// On loopback the handshake is over within connect() itself: the reactor and
// a timer are used only when it is not.
asio::awaitable<boost::system::error_code> connect_one(tcp::socket& socket, const tcp::endpoint& endpoint,
                                                       Clock::time_point deadline) {
    const auto failed = [] { return boost::system::error_code(errno, boost::system::system_category()); };
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) co_return failed();
    boost::system::error_code ec;
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return ec;
    }
    // Asio sets it again at the first read unless told so here: for a
    // connection opened ahead, that call is off the request's way.
    socket.native_non_blocking(true, ec);
    if (ec) co_return ec;
    int rc = 0;
    do rc = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    while (rc != 0 && errno == EINTR);
    if (rc == 0) co_return ec;
    if (errno != EINPROGRESS) co_return failed();
    pollfd ready{fd, POLLOUT, 0};
    const bool at_once = ::poll(&ready, 1, 0) == 1;
    // Writable with no error or hang-up: connected, nothing more to ask.
    if (at_once && !(ready.revents & (POLLERR | POLLHUP))) co_return ec;
    if (!at_once) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(socket.get_executor(), deadline);
        auto outcome = co_await (socket.async_wait(tcp::socket::wait_write, kTok) || timer.async_wait(kTok));
        if (outcome.index() == 1) co_return asio::error::timed_out;
        if (auto [wec] = std::get<0>(outcome); wec) co_return wec;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) co_return failed();
    co_return boost::system::error_code(error, boost::system::system_category());
}

asio::awaitable<Result<tcp::socket>> connect(asio::any_io_executor executor, const ClientRequest& request) {
    const auto deadline = Clock::now() + request.connect_timeout;
    const auto where = [&] { return fmt::format("{}:{}", request.host, request.port); };
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    if (auto address = asio::ip::make_address(request.host, ec); !ec) {
        endpoints.emplace_back(address, request.port);
    } else {
        tcp::resolver resolver(executor);
        const std::string service = std::to_string(request.port);
        auto [rec, results] = co_await resolver.async_resolve(request.host, service,
                                                              tcp::resolver::numeric_service, kTok);
        if (rec) co_return fail(error(fmt::format("could not resolve {}: {}", request.host, rec.message())));
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    // Each address in turn, within the one deadline.
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        tcp::socket socket(executor);
        auto connecting = connect_one(socket, endpoint, deadline);
        last = co_await std::move(connecting);
        if (last == asio::error::timed_out) co_return fail(error(fmt::format("connect to {} timed out", where())));
        if (last) continue;
        socket.set_option(tcp::no_delay(true), ec);  // small requests and replies go out at once
        co_return std::move(socket);
    }
    co_return fail(error(fmt::format("connect to {} failed: {}", where(), last.message())));
}

// Feeds buffered bytes to the parser until it needs more input, its body
// buffer is full, or it is done.
beast::error_code pump(Parser& parser, beast::flat_buffer& buffer) {
    while (buffer.size() > 0 && !parser.is_done()) {
        beast::error_code ec;
        const auto used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more || ec == http::error::need_buffer) return {};
        if (ec) return ec;
        if (parser.is_header_done() && parser.get().body().size == 0) return {};
        if (used == 0) return {};
    }
    return {};
}

// What the socket holds, up to `space`. Bytes known to be waiting there are
// taken at once, so a reader that has them goes on without a turn through
// the event loop (where a connect opened ahead may be queued); else asio
// reads or waits as usual.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(tcp::socket& socket,
                                                                           asio::mutable_buffer space, bool waiting) {
    if (waiting && space.size() > 0 && socket.is_open()) {
        ssize_t n = 0;
        do n = ::recv(socket.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n > 0) co_return std::pair{boost::system::error_code{}, static_cast<std::size_t>(n)};
        if (n == 0) co_return std::pair{boost::system::error_code(asio::error::eof), std::size_t{0}};
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            co_return std::pair{boost::system::error_code(errno, boost::system::system_category()), std::size_t{0}};
    }
    auto [ec, n] = co_await socket.async_read_some(space, kTok);
    co_return std::pair{ec, n};
}

// Reads until `parser` has a whole head; `got_any` tells whether a byte came.
asio::awaitable<beast::error_code> read_head(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser,
                                             bool& got_any) {
    for (;;) {
        while (buffer.size() > 0) {
            beast::error_code ec;
            const auto used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (!ec && parser.is_header_done()) co_return ec;
            if (ec == http::error::need_more) break;
            if (ec) co_return ec;
            if (used == 0) break;
        }
        auto space = buffer.prepare(kReadSize);
        auto [ec, n] = co_await socket.async_read_some(space, kTok);
        if (ec) co_return ec;
        got_any = true;
        buffer.commit(n);
    }
}

std::unique_ptr<Parser> new_parser(bool head) {
    auto parser = std::make_unique<Parser>();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);  // replies stream without a bound
    if (head) parser->skip(true);
    return parser;
}

class Reply final : public fennimar_utils::http::HttpStream {
public:
    // `reusable`: false when the server stopped reading the request.
    Reply(std::shared_ptr<Pool> pool, std::string key, Conn conn, std::unique_ptr<Parser> parser, bool reusable)
        : pool_(std::move(pool)),
          key_(std::move(key)),
          reusable_(reusable),
          socket_(std::move(conn.socket)),
          buffer_(std::move(conn.buffer)),
          parser_(std::move(parser)),
          bounds_(buffer_) {
        // Chunk lines and trailers are held to the server side's bounds.
        parser_->on_chunk_header(bounds_);
        const auto& msg = parser_->get();
        status_ = static_cast<int>(msg.result_int());
        headers_.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
        for (const auto& field : msg)
            headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
        if (parser_->is_done()) {
            finish();
        } else if (!parser_->chunked()) {
            // The parser stops at the head: the body is all still to come.
            if (auto length = parser_->content_length_remaining()) left_ = *length;
        }
    }

    ~Reply() override { close(); }

    int status() const override { return status_; }
    const fennimar_utils::http::Headers& headers() const override { return headers_; }

    asio::awaitable<Result<std::optional<std::string>>> next() override {
        if (failure_) co_return fail(*failure_);
        if (ended_) co_return std::optional<std::string>{};
        if (left_) {
            auto reading = next_direct();
            co_return co_await std::move(reading);
        }
        // Chunked or ended by the close: room for what has come already.
        std::size_t queued = waiting();
        const std::size_t size = std::clamp<std::size_t>(buffer_.size() + queued, kReadSize, kMaxPiece);
        std::string piece = uninitialised(size);
        auto& body = parser_->get().body();
        body.data = piece.data();
        body.size = piece.size();
        for (;;) {
            if (auto ec = pump(*parser_, buffer_)) co_return fail(broken(fmt::format("bad reply: {}", ec.message())));
            // What has come stays no longer than it takes to read what is
            // already waiting: a fast reply comes in pieces of up to kMaxPiece.
            if (parser_->is_done() || (body.size < piece.size() && (body.size == 0 || (queued = waiting()) == 0))) break;
            // What waits now is framing the parser could not finish.
            const bool framing = buffer_.size() > detail::kChunkLineLimit;
            if (framing && detail::BodyBuffer(buffer_).over_bounds())
                co_return fail(broken("bad reply: a chunk line or its trailers are over their bounds"));
            auto space = buffer_.prepare(framing ? kReadSize : std::max(kReadSize, body.size));
            auto reading = read_some(socket_, space, at_once(queued));
            auto [ec, n] = co_await std::move(reading);
            queued -= std::min(queued, n);
            if (ec == asio::error::eof) {
                beast::error_code eof;
                parser_->put_eof(eof);  // ends a reply delimited by the close
                if (eof) co_return fail(broken("connection closed in the middle of the reply"));
                break;
            }
            if (ec) co_return fail(broken(fmt::format("reading the reply failed: {}", ec.message())));
            buffer_.commit(n);
        }
        piece.resize(piece.size() - body.size);
        body.data = nullptr;
        body.size = 0;
        if (parser_->is_done()) finish();
        if (piece.empty()) co_return std::optional<std::string>{};
        co_return std::optional<std::string>(std::move(piece));
    }

    std::optional<Result<std::optional<std::string>>> ready() override {
        using Piece = Result<std::optional<std::string>>;
        if (failure_) return Piece(fail(*failure_));
        if (ended_) return Piece(std::nullopt);
        if (buffer_.size() == 0) return std::nullopt;
        if (left_) {
            std::string piece = uninitialised(static_cast<std::size_t>(std::min<std::uint64_t>(*left_, buffer_.size())));
            buffer_.consume(asio::buffer_copy(asio::buffer(piece), buffer_.data()));
            *left_ -= piece.size();
            if (*left_ == 0) finish();
            return Piece(std::move(piece));
        }
        // What the parser makes of the buffered bytes is never more than they are.
        std::string piece = uninitialised(std::min(buffer_.size(), kMaxPiece));
        auto& body = parser_->get().body();
        body.data = piece.data();
        body.size = piece.size();
        const auto ec = pump(*parser_, buffer_);
        piece.resize(piece.size() - body.size);
        body.data = nullptr;
        body.size = 0;
        if (ec) return Piece(fail(broken(fmt::format("bad reply: {}", ec.message()))));
        if (parser_->is_done()) finish();
        if (!piece.empty()) return Piece(std::move(piece));
        if (ended_) return Piece(std::nullopt);
        return std::nullopt;
    }

    std::optional<std::string> take_rest() override {
        if (failure_) return std::nullopt;
        if (ended_) return std::string();
        // Only a body of known length is known to be complete.
        if (!left_ || *left_ > buffer_.size()) return std::nullopt;
        std::string rest = uninitialised(static_cast<std::size_t>(*left_));
        buffer_.consume(asio::buffer_copy(asio::buffer(rest), buffer_.data()));
        left_ = 0;
        finish();
        return rest;
    }

private:
    // g++ 12 may hand the operation the grown capacity rather than `size`.
    static std::string uninitialised(std::size_t size) {
        std::string s;
        s.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
        return s;
    }

    // A body of known length: what is buffered, then reads into the piece
    // itself (no copy through the parser), up to what the socket holds.
    // Never called once the body is in: the last piece ends the reply.
    asio::awaitable<Result<std::optional<std::string>>> next_direct() {
        std::size_t queued = waiting();
        const std::size_t at_hand = std::clamp<std::size_t>(buffer_.size() + queued, kReadSize, kMaxPiece);
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(*left_, at_hand));
        std::string piece = uninitialised(size);
        std::size_t got = asio::buffer_copy(asio::buffer(piece), buffer_.data());
        buffer_.consume(got);
        while (got < size && (got == 0 || (queued = waiting()) > 0)) {
            auto reading = read_some(socket_, asio::buffer(piece.data() + got, size - got), at_once(queued));
            auto [ec, n] = co_await std::move(reading);
            if (ec == asio::error::eof) co_return fail(broken("connection closed in the middle of the reply"));
            if (ec) co_return fail(broken(fmt::format("reading the reply failed: {}", ec.message())));
            got += n;
        }
        piece.resize(got);
        *left_ -= got;
        if (*left_ == 0) finish();
        co_return std::optional<std::string>(std::move(piece));
    }

    // The connection goes back to the pool only when nothing of this reply
    // or any other is left on it.
    void finish() {
        ended_ = true;
        if (reusable_ && parser_->keep_alive() && !parser_->need_eof() && buffer_.size() == 0 && socket_.is_open())
            pool_->give(key_, Conn{std::move(socket_), std::move(buffer_)});
        else
            close();
    }

    // Whether to read `queued` waiting bytes at once. A reply that always
    // has more would keep the thread's other work waiting: every so many
    // reads go through the event loop.
    bool at_once(std::size_t queued) {
        constexpr unsigned kReadsPerTurn = 32;
        return queued > 0 && ++reads_ % kReadsPerTurn != 0;
    }

    // Bytes the socket holds that a read would take without waiting.
    std::size_t waiting() {
        boost::system::error_code ec;
        const std::size_t n = socket_.available(ec);
        return ec ? 0 : n;
    }

    NetError broken(std::string text) {
        close();
        failure_ = error(std::move(text));
        return *failure_;
    }

    void close() { pool_->close_soon(socket_); }

    std::shared_ptr<Pool> pool_;
    std::string key_;
    bool reusable_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::unique_ptr<Parser> parser_;
    detail::ChunkBounds bounds_;
    int status_ = 0;
    fennimar_utils::http::Headers headers_;
    bool ended_ = false;
    std::optional<NetError> failure_;
    std::optional<std::uint64_t> left_;  // body bytes still to come, when its length is known
    unsigned reads_ = 0;
};

// Opens the connection that the next write to `where` goes out on.
asio::awaitable<void> open_spare(std::shared_ptr<Pool> pool, std::string key, ClientRequest where) {
    auto executor = co_await asio::this_coro::executor;
    auto fresh = co_await connect(executor, where);
    std::optional<Conn> conn;
    if (fresh) conn.emplace(Conn{std::move(*fresh), beast::flat_buffer{}});
    pool->put_spare(key, std::move(conn));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<fennimar_utils::http::HttpStream>>> open_http(const ClientRequest& request) {
    auto head_text = build_head(request);
    if (!head_text) co_return fail(head_text.error());
    const std::array<asio::const_buffer, 2> message{asio::buffer(*head_text),
                                                    asio::buffer(sends_body(request) ? request.body : std::string_view{})};
    auto executor = co_await asio::this_coro::executor;
    auto& context = asio::query(executor, asio::execution::context);
    std::shared_ptr<Pool> pool = asio::use_service<PoolService>(context).pool;
    std::string key = request.host;
    key += ':';
    key += std::to_string(request.port);
    const bool head = request.method == "HEAD";
    // Only a read shares kept-alive connections: any other request (a paid
    // job, a cloud POST) goes on a connection of its own, closed after its
    // reply, so no late or extra reply of another request can pass for its.
    const bool read = head || request.method == "GET";
    // Only a request that changes nothing may go out twice.
    bool may_resend = request.resend_if_stale && read;
    const bool ahead = request.connect_ahead && !read;

    for (;;) {
        std::optional<Conn> conn;
        // Bounded: each take removes the connection it hands out.
        while (read) {
            auto idle = pool->take(key);
            if (!idle) break;
            if (quiet(idle->socket)) {
                conn = std::move(idle);
                break;
            }
            boost::system::error_code ignored;
            idle->socket.close(ignored);
        }
        // A connection opened ahead that no request has gone out on is the
        // write's own, as a new one would be.
        if (ahead) {
            if (auto spare = pool->take_spare(key); spare && quiet(spare->socket)) conn = std::move(spare);
        }
        const bool reused = conn.has_value();
        if (!conn) {
            auto fresh = co_await connect(executor, request);
            if (!fresh) co_return fail(fresh.error());
            conn.emplace(Conn{std::move(*fresh), beast::flat_buffer{}});
        }
        tcp::socket& socket = conn->socket;
        beast::flat_buffer& buffer = conn->buffer;
        auto sending = detail::send_at_once(socket, message);
        auto [wec, written] = co_await std::move(sending);
        // Nothing of it left: it can go out on another connection.
        if (wec && reused && written == 0) continue;
        auto parser = new_parser(head);
        bool got_any = false;
        // After a failed write the server may still have answered (a refusal
        // before it read the body): that answer is the reply.
        auto ec = co_await read_head(socket, buffer, *parser, got_any);
        if (wec && (ec || !got_any))
            co_return fail(error(fmt::format("sending the request failed: {}", wec.message())));
        if (ec && reused && !got_any && std::exchange(may_resend, false)) continue;
        // Interim replies (100 Continue and the like) come before the real one.
        while (!ec && parser->get().result_int() / 100 == 1 && parser->get().result_int() != 101) {
            parser = new_parser(head);
            ec = co_await read_head(socket, buffer, *parser, got_any);
        }
        if (ec == asio::error::eof) co_return fail(error("connection closed before the reply"));
        if (ec) co_return fail(error(fmt::format("reading the reply failed: {}", ec.message())));
        // The next write's connection opens once the caller has this reply
        // in hand: queued behind what runs now, so the caller passes the
        // reply on first. A co_spawn alone would run it here, in front of
        // the caller, up to the connect's end (at once on loopback).
        if (ahead && pool->want_spare(key)) {
            ClientRequest where;
            where.host = request.host;
            where.port = request.port;
            where.connect_timeout = request.connect_timeout;
            asio::post(executor, [executor, pool, key, where = std::move(where)]() mutable {
                asio::co_spawn(executor, open_spare(std::move(pool), std::move(key), std::move(where)), asio::detached);
            });
        }
        co_return std::make_unique<Reply>(std::move(pool), std::move(key), std::move(*conn), std::move(parser),
                                          !wec && read);
    }
}

}  // namespace velantrine::net
