#include "velantrine/net/http_server.hpp"
#include "velantrine/net/listen.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "beast_detail.hpp"
#include "fennimar_utils/log.hpp"
#include "fennimar_utils/strand.hpp"
#include "head_recorder.hpp"
#include "send_at_once.hpp"
#include "request_head.hpp"
#include "tcp_progress.hpp"

namespace velantrine::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using fennimar_utils::NetError;
using fennimar_utils::Result;
using fennimar_utils::Status;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
using detail::kReadChunk;
// The framework's figure of concurrent connections per worker.
constexpr std::size_t kConnectionsPerWorker = 25'600;

using Clock = std::chrono::steady_clock;

// What a connection is doing, for the choice of which to close at the cap.
enum class Phase : int {
    Head,      // waiting for a request's head (idle once it has served one)
    Body,      // reading a request's body
    Busy,      // a handler runs
    Sending,   // the answer is written
    Upgraded,  // handed over as a WebSocket
    Draining,  // refused: reading away what still comes
    Closing,   // chosen to make room; closes in a moment
};

// What the server keeps of one open connection: a way to close it.
struct Conn {
    asio::any_io_executor executor;  // a strand, or a single-threaded worker
    std::function<void()> closer;    // touched on the executor only
    bool busy = false;             // a request is being answered
    bool close_after = false;      // stop came while busy: close once the answer is out
    // The server's coarse clock (Clock ticks, moved on by the sweeper): phases
    // and bytes are stamped from it, not from a clock reading of their own.
    const std::atomic<Clock::rep>* clock = nullptr;
    // When the connection is closed unless it moves on (Clock ticks; 0: never).
    // One store per step instead of a timer per read: the sweeper checks it.
    std::atomic<Clock::rep> deadline{0};
    std::atomic<Phase> phase{Phase::Head};
    std::atomic<Clock::rep> phase_since{0};
    std::atomic<Clock::rep> last_byte{0};  // the last read of a head or body (coarse)
    std::atomic<bool> served{false};  // answered a request: waiting for a head is being idle
    std::atomic<int> fd{-1};          // the socket, for what the kernel says of its sending
    // Since when an answer's reader has taken nothing of what waits (0: it takes it).
    std::atomic<Clock::rep> stalled_since{0};
    // Since when an answer has had bytes waiting for its reader at every look (0: not so).
    std::atomic<Clock::rep> waiting_since{0};
    // Whether the answer's reader must keep the pace floor: not a Range
    // answer, whose reader (a <video> with its buffer full) may pause.
    std::atomic<bool> paced{true};
    // How many answers have begun to be written: which one the sweeper's pace is of.
    std::atomic<std::uint64_t> answers{0};
    // The sweeper's own notes of the sending side; touched on its strand only.
    Clock::rep seen_phase = 0;
    std::uint64_t seen_taken = 0;
    Clock::rep seen_at = 0;
    // The latest answer's pace, from the first look that found it, through
    // the idle wait after it; and whether that wait found it still queued.
    std::optional<detail::AnswerPace> pace;
    std::uint64_t pace_answer = 0;
    bool held = false;

    void enter(Phase p) {
        const auto now = clock->load(std::memory_order_relaxed);
        phase_since.store(now, std::memory_order_relaxed);
        last_byte.store(now, std::memory_order_relaxed);
        waiting_since.store(0, std::memory_order_relaxed);
        if (p == Phase::Sending) answers.fetch_add(1, std::memory_order_relaxed);
        phase.store(p, std::memory_order_relaxed);
    }
    detail::ByteStamp stamp() { return {clock, &last_byte}; }
    void expires_at(Clock::time_point t) {
        deadline.store(t.time_since_epoch().count(), std::memory_order_relaxed);
    }

    void expires_after(Clock::duration d) {
        deadline.store((Clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
    }
    void expires_never() { deadline.store(0, std::memory_order_relaxed); }
    // Moves a deadline the sweeper saw on, unless the connection set its own meanwhile.
    void extend(Clock::rep seen, Clock::duration d) {
        deadline.compare_exchange_strong(seen, (Clock::now() + d).time_since_epoch().count(),
                                         std::memory_order_relaxed);
    }
    bool expired() const {
        const auto d = deadline.load(std::memory_order_relaxed);
        return d != 0 && d <= Clock::now().time_since_epoch().count();
    }
};
// Whether the client has closed the connection, asked when a handler wants
// to know: the end of the stream or an error says so; bytes of a next request,
// or nothing waiting, say it is still there. It peeks, so nothing is taken.
bool peer_closed(int fd) {
    char byte = 0;
    for (;;) {
        const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return false;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

constexpr auto kStopGrace = std::chrono::seconds(1);
// How often the deadlines are checked: a time-out fires up to this much late.
constexpr auto kSweepPeriod = std::chrono::milliseconds(250);
// Every how many sweeps the sending sides are asked whether their readers
// still take what waits: once a second.
constexpr unsigned kStallScanRounds = 4;

// A request body read from the connection as the handler asks for it. It
// points into the connection's frame, so it is detached once the handler returns.
class StreamedBody final : public BodySource {
public:
    http::request_parser<http::buffer_body> parser;

    StreamedBody(tcp::socket& stream, beast::flat_buffer& buf, http::request_parser<http::empty_body>& head,
                 std::size_t limit, Conn& conn)
        : parser(std::move(head)), stream_(&stream), buf_(buf, conn.stamp()), bounds_(buf), conn_(&conn) {
        parser.body_limit(limit);
        parser.on_chunk_header(bounds_);
    }

    bool finished() const { return parser.is_done(); }
    void detach() { stream_ = nullptr; }

    asio::awaitable<Result<std::optional<std::string>>> next() override {
        if (failed_) co_return std::unexpected(*failed_);
        if (parser.is_done()) co_return std::nullopt;
        if (!stream_) co_return fennimar_utils::err("the request is over");
        std::string piece(kReadChunk, '\0');
        std::size_t got = 0;
        // A read may end on framing alone (a chunk header): go on until bytes come.
        while (got == 0 && !parser.is_done()) {
            auto& body = parser.get().body();
            body.data = piece.data();
            body.size = piece.size();
            conn_->expires_at(pace_.read_deadline(Clock::now()));
            auto [ec, n] = co_await http::async_read_some(*stream_, buf_, parser, kTok);
            conn_->expires_never();
            got = piece.size() - parser.get().body().size;
            if (ec == http::error::need_buffer) ec = {};
            if (ec == http::error::body_limit) co_return fail(fennimar_utils::err(std::string(kBodyTooLarge)).error());
            if (ec) co_return fail(fennimar_utils::extend_err(ec, "read request body"));
            if (!pace_.arrived(Clock::now(), n)) co_return fail(fennimar_utils::err("request body too slow").error());
        }
        if (got == 0) co_return std::nullopt;
        piece.resize(got);
        co_return piece;
    }

private:
    std::unexpected<NetError> fail(NetError e) {
        failed_ = e;
        return std::unexpected(std::move(e));
    }

    tcp::socket* stream_;
    detail::BodyBuffer buf_;
    detail::ChunkBounds bounds_;
    Conn* conn_;
    detail::BodyPace pace_;
    std::optional<NetError> failed_;
};

class ServerImpl final : public HttpServer, public std::enable_shared_from_this<ServerImpl> {
public:
    ServerImpl(asio::any_io_executor ex, Handler handler, HttpServerOptions opts)
        : ex_(std::move(ex)),
          handler_(std::move(handler)),
          opts_(opts),
          budget_(detail::budget_or_process(opts_.budget)),
          cap_(connection_cap(opts_)),
          upgraded_cap_(std::max<std::size_t>(1, cap_ / 2)),
          tick_(Clock::now().time_since_epoch().count()),
          done_(ex_, 1),
          sweep_timer_(asio::make_strand(ex_)) {}

    // The framework's figure per worker, and within three quarters of the
    // descriptors (a quarter left for children, the database and the other
    // servers) two for each connection: its socket and the file it serves or
    // the upstream connection it waits on.
    static std::size_t connection_cap(const HttpServerOptions& opts) {
        if (opts.max_connections) return opts.max_connections;
        std::size_t cap = kConnectionsPerWorker * std::max<std::size_t>(1, opts.workers.size());
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            const auto cur = static_cast<std::size_t>(limit.rlim_cur);
            cap = std::min(cap, std::max<std::size_t>(1, (cur - cur / 4) / 2));
        }
        return cap;
    }

    // With workers, the listeners run on the first: a connection it takes
    // starts where it is accepted, without a hand-off to another thread.
    Status listen(const std::string& host, std::uint16_t port, PeerRule peers) {
        const bool on_worker = !opts_.workers.empty();
        auto opened = open_listeners(on_worker ? opts_.workers.front() : ex_, host, port, std::move(peers), on_worker);
        if (!opened) return std::unexpected(std::move(opened.error()));
        listeners_ = std::move(*opened);
        return {};
    }

    std::uint16_t port() const override { return listeners_.port; }
    void set_body_limit(BodyLimit limit) override { body_limit_ = std::move(limit); }
    void set_too_large(TooLarge answer) override { too_large_ = std::move(answer); }
    void set_stream_body(StreamBody rule) override { stream_body_ = std::move(rule); }
    void set_head_check(HeadCheck check) override { head_check_ = std::move(check); }

    Response too_large(const Request& req) const {
        if (too_large_)
            if (auto answer = too_large_(req)) return std::move(*answer);
        return Response::error(413, "request body too large");
    }

    void start() override {
        for (auto& acc : listeners_.acceptors)
            asio::co_spawn(acc->get_executor(), accept_loop(shared_from_this(), acc.get()),
                           asio::detached);
        asio::co_spawn(sweep_timer_.get_executor(), sweep(shared_from_this()), asio::detached);
    }

    // Closes the listeners and idle connections at once; a connection that is
    // answering a request closes once its answer is written (so the caller of a
    // shutdown route gets its reply), and anything left is cut after a grace.
    void stop() override {
        std::vector<std::shared_ptr<Conn>> conns;
        {
            std::lock_guard lock(mu_);
            if (stopped_) return;
            stopped_ = true;
            for (auto& [id, c] : conns_) conns.push_back(c);
            if (conns_.empty()) signal_done_locked();
        }
        for (auto& acc : listeners_.acceptors)
            asio::post(acc->get_executor(), [self = shared_from_this(), a = acc.get()] {
                boost::system::error_code ec;
                a->close(ec);
            });
        asio::post(sweep_timer_.get_executor(), [self = shared_from_this()] { self->sweep_timer_.cancel(); });
        for (auto& c : conns)
            asio::post(c->executor, [c] {
                if (c->busy) c->close_after = true;
                else if (c->closer) c->closer();
            });
        auto timer = std::make_shared<asio::steady_timer>(ex_, kStopGrace);
        timer->async_wait([self = shared_from_this(), timer](boost::system::error_code) {
            std::vector<std::shared_ptr<Conn>> left;
            {
                std::lock_guard lock(self->mu_);
                for (auto& [id, c] : self->conns_) left.push_back(c);
                self->signal_done_locked();
            }
            for (auto& c : left)
                asio::post(c->executor, [c] {
                    if (c->closer) c->closer();
                });
        });
    }

    asio::awaitable<Status> wait() override {
        {
            std::lock_guard lock(mu_);
            if (done_signalled_ && done_received_) co_return finish();
        }
        co_await done_.async_receive(kTok);
        {
            std::lock_guard lock(mu_);
            done_received_ = true;
        }
        done_.try_send(boost::system::error_code{});  // let a later waiter through too
        co_return finish();
    }

private:
    Status finish() {
        std::lock_guard lock(mu_);
        if (failure_) return std::unexpected(*failure_);
        return {};
    }

    void signal_done_locked() {
        if (done_signalled_) return;
        done_signalled_ = true;
        done_.try_send(boost::system::error_code{});
    }

    void fail(NetError e) {
        {
            std::lock_guard lock(mu_);
            if (!failure_) failure_ = std::move(e);
        }
        stop();
    }

    // Moves the coarse clock on, closes the connections whose deadline has
    // passed and those whose reader has stopped taking their answer, until
    // the server stops.
    static asio::awaitable<void> sweep(std::shared_ptr<ServerImpl> self) {
        for (unsigned round = 1;; ++round) {
            self->sweep_timer_.expires_after(kSweepPeriod);
            (void)co_await self->sweep_timer_.async_wait(kTok);
            const auto now = Clock::now();
            self->tick_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
            const bool scan = round % kStallScanRounds == 0;
            std::vector<std::shared_ptr<Conn>> expired, sending, stalled, behind, idle;
            {
                std::lock_guard lock(self->mu_);
                if (self->stopped_) co_return;
                for (auto& [id, c] : self->conns_) {
                    const Phase p = c->phase.load(std::memory_order_relaxed);
                    const bool kept_alive = p == Phase::Head && c->served.load(std::memory_order_relaxed);
                    if (c->expired()) (kept_alive ? idle : expired).push_back(c);
                    else if (scan && (p == Phase::Sending || p == Phase::Upgraded ||
                                      c->stalled_since.load(std::memory_order_relaxed) != 0))
                        sending.push_back(c);
                }
            }
            // Asked of the kernel outside the lock: accepts go on meanwhile.
            for (auto& c : idle)
                if (!self->answer_held(*c, now)) expired.push_back(c);
            for (auto& c : sending) {
                if (c->phase.load(std::memory_order_relaxed) == Phase::Sending) {
                    if (self->answer_cut(*c, now)) behind.push_back(c);
                } else if (self->write_stalled(*c, now)) {
                    stalled.push_back(c);
                }
            }
            for (auto& c : behind)
                asio::post(c->executor, [c] {
                    if (c->phase.load(std::memory_order_relaxed) == Phase::Sending && c->closer) c->closer();
                });
            for (auto& c : expired)
                asio::post(c->executor, [c] {
                    if (c->expired() && c->closer) c->closer();
                });
            for (auto& c : stalled)
                asio::post(c->executor, [c] {
                    if (c->stalled_since.load(std::memory_order_relaxed) != 0 && c->closer) c->closer();
                });
        }
    }

    // The pace of the connection's latest answer: begun at the first look
    // that finds it, kept through the idle wait after it.
    detail::AnswerPace& pace_of(Conn& c, int fd, Clock::time_point now) {
        const auto answer = c.answers.load(std::memory_order_relaxed);
        if (!c.pace || c.pace_answer != answer) {
            c.pace_answer = answer;
            c.held = false;
            c.pace.emplace(fd, now,
                           detail::AnswerPace::Rule{.window = opts_.answer_window,
                                                    .floor = opts_.answer_floor,
                                                    .stall = opts_.answer_stall,
                                                    .paced = c.paced.load(std::memory_order_relaxed)});
        }
        return *c.pace;
    }

    // Whether an idle kept-alive connection's wait has not begun: its last
    // answer still waits in the kernel for a reader that keeps its pace. The
    // deadline moves on meanwhile, and by the keep-alive once it is taken; a
    // reader past its pace is closed, abortively as bytes still wait.
    bool answer_held(Conn& c, Clock::time_point now) {
        const auto seen = c.deadline.load(std::memory_order_relaxed);
        const int fd = c.fd.load(std::memory_order_relaxed);
        const auto state = pace_of(c, fd, now).check(fd, now);
        if (state == detail::AnswerPace::State::Cut) return false;
        if (state == detail::AnswerPace::State::Taken) {
            if (!std::exchange(c.held, false)) return false;
            c.extend(seen, opts_.keep_alive);
            return true;
        }
        c.held = true;
        c.extend(seen, kSweepPeriod);
        return true;
    }

    // Whether an answer's reader is past its pace. Notes since when it has
    // fallen behind, and since when bytes have waited for it, for the choice
    // at the cap.
    bool answer_cut(Conn& c, Clock::time_point now) {
        const int fd = c.fd.load(std::memory_order_relaxed);
        auto& pace = pace_of(c, fd, now);
        const auto state = pace.check(fd, now);
        const Clock::rep at = now.time_since_epoch().count();
        const auto behind = pace.behind_since();
        c.stalled_since.store(behind ? behind->time_since_epoch().count() : 0, std::memory_order_relaxed);
        if (state == detail::AnswerPace::State::Taken) c.waiting_since.store(0, std::memory_order_relaxed);
        else if (c.waiting_since.load(std::memory_order_relaxed) == 0) c.waiting_since.store(at, std::memory_order_relaxed);
        return state == detail::AnswerPace::State::Cut;
    }

    // Whether an upgraded socket has had bytes waiting that its reader took
    // none of for longer than its limit. Notes since when its reader stopped
    // taking them, for the choice at the cap.
    bool write_stalled(Conn& c, Clock::time_point now) {
        const Phase p = c.phase.load(std::memory_order_relaxed);
        const auto since = c.phase_since.load(std::memory_order_relaxed);
        const auto progress =
            p == Phase::Upgraded ? detail::tcp_progress(c.fd.load(std::memory_order_relaxed)) : std::nullopt;
        const Clock::rep at = now.time_since_epoch().count();
        if (!progress || !progress->waiting || since != c.seen_phase || progress->taken != c.seen_taken) {
            c.seen_phase = since;
            c.seen_taken = progress ? progress->taken : 0;
            c.seen_at = at;
            c.stalled_since.store(0, std::memory_order_relaxed);
            return false;
        }
        c.stalled_since.store(c.seen_at, std::memory_order_relaxed);
        return Clock::duration(at - c.seen_at) >= opts_.upgraded_stall;
    }

    struct Room {
        bool admit = false;
        std::shared_ptr<Conn> victim;  // to close for the new one
    };
    // At the cap: connections already closing leave room of their own; else
    // one is chosen and marked as closing. In this order: the idle kept-alive
    // and draining connections (idle longest first), answers whose reader has
    // stopped taking them (stopped longest first), connections reading a
    // head, then those reading a body, that have gone longest without a
    // byte, then answers whose reader has had bytes waiting longest. A
    // handler at work, an answer whose reader keeps up and an upgraded socket
    // are never cut. No room when every connection is at work.
    Room make_room_locked() {
        enum Rank { Idle, Stalled, Head, Body, Behind, Ranks };
        std::array<std::shared_ptr<Conn>, Ranks> pick;
        std::array<Clock::rep, Ranks> oldest{};
        std::size_t closing = 0;
        for (auto& [id, c] : conns_) {
            const Phase p = c->phase.load(std::memory_order_relaxed);
            int rank = Ranks;
            Clock::rep since = 0;
            if (p == Phase::Closing) {
                ++closing;
            } else if (p == Phase::Draining || (p == Phase::Head && c->served.load(std::memory_order_relaxed))) {
                rank = Idle, since = c->phase_since.load(std::memory_order_relaxed);
            } else if (p == Phase::Sending) {
                since = c->stalled_since.load(std::memory_order_relaxed);
                if (since != 0) rank = Stalled;
                else if ((since = c->waiting_since.load(std::memory_order_relaxed)) != 0) rank = Behind;
            } else if (p == Phase::Head || p == Phase::Body) {
                rank = p == Phase::Head ? Head : Body, since = c->last_byte.load(std::memory_order_relaxed);
            }
            if (rank < Ranks && (!pick[rank] || since < oldest[rank])) pick[rank] = c, oldest[rank] = since;
        }
        if (conns_.size() - closing < cap_) return {.admit = true};
        for (auto& chosen : pick) {
            if (!chosen) continue;
            chosen->phase.store(Phase::Closing, std::memory_order_relaxed);
            return {.admit = true, .victim = std::move(chosen)};
        }
        return {};
    }

    // A place for an upgraded socket, within its share of the cap.
    bool take_upgrade(std::size_t places = 1) {
        auto held = upgraded_.load(std::memory_order_relaxed);
        do {
            if (held + places > upgraded_cap_) return false;
        } while (!upgraded_.compare_exchange_weak(held, held + places, std::memory_order_relaxed));
        return true;
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<ServerImpl> self, tcp::acceptor* acc) {
        boost::system::error_code setup;
        const tcp protocol = acc->local_endpoint(setup).protocol();
        if (setup) {
            if (acc->is_open()) self->fail(NetError::from_io(setup));
            co_return;
        }
        for (;;) {
            asio::any_io_executor conn_ex;
            if (const auto& workers = self->opts_.workers; !workers.empty())
                conn_ex = workers[self->next_worker_.fetch_add(1, std::memory_order_relaxed) % workers.size()];
            else
                conn_ex = fennimar_utils::async::make_strand(self->ex_);
            auto [ec, sock] = co_await accept_next(self->listeners_, *acc, protocol, conn_ex);
            if (ec) {
                if (ec == asio::error::operation_aborted || !acc->is_open()) co_return;
                // Out of descriptors and the like: keep serving what is open.
                if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                    ec == asio::error::connection_aborted) {
                    self->accept_warning_.warn("accept failed", fmt::format("accept failed: {}", ec.message()));
                    asio::steady_timer t(acc->get_executor(), std::chrono::milliseconds(100));
                    co_await t.async_wait(kTok);
                    continue;
                }
                self->fail(NetError::from_io(ec));
                co_return;
            }
            auto conn = std::make_shared<Conn>();
            conn->executor = conn_ex;
            conn->clock = &self->tick_;
            conn->fd.store(sock.native_handle(), std::memory_order_relaxed);
            conn->enter(Phase::Head);
            std::uint64_t id = 0;
            std::shared_ptr<Conn> victim;
            bool admitted = true;
            {
                std::lock_guard lock(self->mu_);
                if (self->stopped_) co_return;
                if (self->conns_.size() >= self->cap_) {
                    auto room = self->make_room_locked();
                    admitted = room.admit;
                    victim = std::move(room.victim);
                }
                if (admitted) {
                    id = ++self->next_id_;
                    self->conns_.emplace(id, conn);
                }
            }
            if (victim)
                asio::post(victim->executor, [victim] {
                    // A request that got to its handler meanwhile is answered.
                    if (victim->closer && victim->phase.load(std::memory_order_relaxed) == Phase::Closing)
                        victim->closer();
                });
            if (!admitted) {
                self->accept_warning_.warn("connection cap", fmt::format("connection refused: {} connections open, all busy",
                                                                         self->cap_));
                sock.close();
                continue;
            }
            asio::co_spawn(conn_ex, session(self, std::move(sock), conn, id),
                           [self, id](std::exception_ptr e) {
                               {
                                   std::lock_guard lock(self->mu_);
                                   self->conns_.erase(id);
                                   if (self->stopped_ && self->conns_.empty()) self->signal_done_locked();
                               }
                               if (!e) return;
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::exception& ex) {
                                   spdlog::error("HTTP connection failed: {}", ex.what());
                               }
                           });
        }
    }

    static asio::awaitable<void> session(std::shared_ptr<ServerImpl> self, Incoming incoming,
                                         std::shared_ptr<Conn> conn, std::uint64_t) {
        auto admitted = std::move(incoming).admit();
        if (!admitted) co_return;
        tcp::socket sock = std::move(admitted->socket);
        Request conn_info;
        conn_info.peer_address = std::move(admitted->ends.peer_address);
        conn_info.peer_port = admitted->ends.peer_port;
        conn_info.local_port = admitted->ends.local_port;
        conn_info.origin = admitted->origin;
        const Share share = conn_info.origin == ConnectionOrigin::VmGuest ? Share::Outside : Share::Local;
        {
            // A streamed answer goes out in several writes: without this, Nagle
            // holds each later piece for the client's delayed ACK (~40 ms).
            boost::system::error_code ec;
            sock.set_option(tcp::no_delay(true), ec);
            if (self->opts_.send_buffer)
                sock.set_option(asio::socket_base::send_buffer_size(static_cast<int>(self->opts_.send_buffer)), ec);
        }

        // The plain socket: deadlines are the sweeper's, so Beast's timed
        // stream would only add its bookkeeping to every read and write.
        tcp::socket& stream = sock;
        // The closer points into this frame: drop it however the frame ends.
        struct ResetCloser {
            Conn& c;
            ~ResetCloser() {
                c.closer = nullptr;
                c.fd.store(-1, std::memory_order_relaxed);
            }
        } reset_closer{*conn};
        // An upgrade's place in the share of upgraded sockets, held until the socket closes.
        struct UpgradeSlot {
            ServerImpl& server;
            std::size_t held = 0;
            void release() {
                if (held) server.upgraded_.fetch_sub(held, std::memory_order_relaxed);
                held = 0;
            }
            ~UpgradeSlot() { release(); }
        } upgrade_slot{*self};
        // Every cut (idle, stalled, behind, evicted, stopped) is abortive
        // where answers still wait unread: the kernel would keep them.
        conn->closer = [&stream] {
            detail::abort_if_queued(stream.native_handle());
            boost::system::error_code ec;
            stream.close(ec);
        };
        // Beast reads into whatever room the buffer has (at least 512 bytes):
        // without room, a large body arrives in tiny reads. The bound keeps
        // what a sender leaves unfinished there within reason.
        beast::flat_buffer buf(detail::kReadBufferLimit);
        buf.reserve(kReadChunk);
        bool first = true;
        std::uint64_t drain = 0;  // read away on a refusal while the request may still be coming
        for (;;) {
            http::request_parser<http::empty_body> head;
            Hold hold(*self->budget_, share);
            head.header_limit(detail::kRequestHeadLimit);
            // The route decides the limit once the head is known.
            head.body_limit(std::numeric_limits<std::uint64_t>::max());
            conn->enter(Phase::Head);
            conn->expires_after(first ? self->opts_.request_timeout : self->opts_.keep_alive);
            first = false;
            std::string raw_head;
            detail::HeadRecorder recorder(buf, raw_head, conn->stamp());
            auto [ec, n] = co_await http::async_read_header(stream, recorder, head, kTok);
            if (ec) {
                if (auto refusal = detail::framing_refusal(ec, recorder.arrived())) {
                    co_await write_plain(stream, *refusal, false, false);
                    drain = detail::kDrainFramingBytes;
                }
                break;
            }

            conn->busy = true;
            conn->enter(Phase::Busy);
            Request req = detail::make_request(head, conn_info);
            req.head = std::move(raw_head);
            // A refusal from the head: the body, if one comes, is read away
            // unread unless it is declared larger than that is worth.
            auto refuse = [&](Response& res) -> asio::awaitable<void> {
                co_await write_plain(stream, res, false, req.method == "HEAD");
                drain = head.is_done() ? 0 : detail::drain_bytes(head.content_length());
            };
            if (auto bad = detail::malformed_head(req)) {
                co_await refuse(*bad);
                break;
            }
            std::size_t limit = self->body_limit_ ? self->body_limit_(req) : self->opts_.default_body_limit;
            // Refused before any 100 Continue, so the client never starts sending.
            if (auto refusal = self->head_check_ ? self->head_check_(req) : std::nullopt) {
                co_await refuse(*refusal);
                break;
            }
            if (auto len = head.content_length(); len && *len > limit) {
                auto res = self->too_large(req);
                co_await refuse(res);
                break;
            }
            const bool streams = !head.is_done() && self->stream_body_ && self->stream_body_(req);
            // A body read whole stays in memory until its handler is done:
            // one declared past what its share has room for now is refused
            // before it comes. What it holds is charged as it arrives.
            if (auto len = head.content_length(); !streams && len && !self->budget_->fits(share, *len)) {
                auto res = detail::budget_refusal();
                co_await refuse(res);
                break;
            }
            // Past their share, upgrades wait their turn: the rest of the cap
            // stays for requests (the pages' own calls among them).
            if (req.websocket_upgrade) {
                upgrade_slot.held = self->take_upgrade() ? 1 : 0;
                if (!upgrade_slot.held) {
                    auto res = Response::unavailable("too many WebSockets open; try again shortly");
                    co_await refuse(res);
                    break;
                }
            }
            if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue")) {
                http::response<http::empty_body> cont{http::status::continue_, 11};
                auto [wec, wn] = co_await http::async_write(stream, cont, kTok);
                if (wec) break;
            }
            detail::BeastRequest breq;
            std::shared_ptr<StreamedBody> streamed;
            if (streams) {
                streamed = std::make_shared<StreamedBody>(stream, buf, head, limit, *conn);
                req.body_stream = streamed;
                breq = detail::BeastRequest(streamed->parser.get().base());
            } else {
                http::request_parser<detail::HeldStringBody> parser{std::move(head)};
                parser.get().body().hold = &hold;
                parser.body_limit(limit);
                detail::ChunkBounds bounds(buf);
                parser.on_chunk_header(bounds);
                if (!parser.is_done()) {
                    conn->enter(Phase::Body);
                    detail::BodyBuffer body_buf(buf, conn->stamp());
                    detail::BodyPace pace;
                    boost::system::error_code bec;
                    // What came with the head is parsed here and now: a read
                    // would only pass it through the event loop.
                    while (buf.size() > 0 && !parser.is_done() && !bec) {
                        const auto used = parser.put(buf.data(), bec);
                        buf.consume(used);
                        if (bec == http::error::need_more) bec = {};
                        if (used == 0) break;
                    }
                    while (!parser.is_done() && !bec) {
                        conn->expires_at(pace.read_deadline(Clock::now()));
                        std::size_t bn = 0;
                        std::tie(bec, bn) = co_await http::async_read_some(stream, body_buf, parser, kTok);
                        if (!bec && !pace.arrived(Clock::now(), bn)) bec = asio::error::timed_out;
                    }
                    conn->enter(Phase::Busy);
                    if (bec == detail::over_budget()) {
                        auto res = detail::budget_refusal();
                        co_await write_plain(stream, res, false, req.method == "HEAD");
                        drain = detail::drain_bytes(parser.content_length_remaining());
                        break;
                    }
                    if (bec == http::error::body_limit) {
                        auto res = self->too_large(req);
                        co_await write_plain(stream, res, false, req.method == "HEAD");
                        drain = detail::drain_bytes(parser.content_length_remaining());
                        break;
                    }
                    if (auto refusal = bec ? detail::framing_refusal(bec, {}) : std::nullopt) {
                        co_await write_plain(stream, *refusal, false, req.method == "HEAD");
                        drain = detail::kDrainFramingBytes;
                    }
                    if (bec) break;
                }
                req.body = std::move(parser.get().body().text);
                breq = detail::BeastRequest(parser.release().base());
            }
            bool keep_alive = breq.keep_alive();
            conn->expires_never();

            Response res;
            // A streamed body is read from the socket by the handler itself.
            // The check reaches the socket only while this request is served:
            // a shutdown may close it and the system hand its number to another
            // file while a handler still waits.
            auto served = std::make_shared<tcp::socket*>(&stream);
            if (!streamed && !req.websocket_upgrade)
                req.gone = [weak = std::weak_ptr<tcp::socket*>(served)] {
                    auto socket = weak.lock();
                    return !socket || !(*socket)->is_open() || peer_closed((*socket)->native_handle());
                };
            try {
                res = co_await self->handler_(req);
            } catch (const std::exception& e) {
                spdlog::error("handler for {} {} failed: {}", fennimar_utils::log::cut(req.method),
                              fennimar_utils::log::cut(req.path), e.what());
                res = Response::error(500, "internal server error");
            }
            req.gone = {};
            if (req.websocket_upgrade && res.upgrade && res.upgrade_descriptors > upgrade_slot.held) {
                const std::size_t more = res.upgrade_descriptors - upgrade_slot.held;
                if (self->take_upgrade(more)) upgrade_slot.held += more;
                else res = Response::unavailable("too many WebSockets open; try again shortly");
            }
            std::string().swap(req.body);
            hold.release();
            if (streamed) {
                // What the handler left unread stays on the connection: it
                // cannot carry another request. A refusal mid-body is drained
                // as one from the head, so the client reads it, not a reset.
                if (!streamed->finished()) {
                    keep_alive = false;
                    drain = detail::drain_bytes(streamed->parser.content_length_remaining());
                }
                streamed->detach();
                req.body_stream.reset();
                conn->expires_never();
            }

            if (!(req.websocket_upgrade && res.upgrade)) upgrade_slot.release();
            if (req.websocket_upgrade && res.upgrade) {
                conn->enter(Phase::Upgraded);
                breq.body().clear();
                conn->closer = nullptr;
                conn->busy = false;
                // Named, not temporaries: g++ 12 may destroy a class temporary
                // inside a co_await expression twice.
                detail::SetCloser set_closer = [conn](std::function<void()> c) { conn->closer = std::move(c); };
                WsHandler upgrade = std::move(res.upgrade);
                beast::tcp_stream upgraded(std::move(stream));
                co_await detail::run_websocket(std::move(upgraded), std::move(breq), std::move(upgrade),
                                               std::move(set_closer), self->budget_, share);
                co_return;
            }
            const bool head_only = req.method == "HEAD";
            conn->paced.store(!req.header("Range"), std::memory_order_relaxed);
            conn->enter(Phase::Sending);
            if (res.stream) res.stream->charge_to(self->budget_, share);
            bool ok = res.stream && !head_only ? co_await write_streamed(stream, res, keep_alive)
                                               : co_await write_plain(stream, res, keep_alive, head_only);
            conn->busy = false;
            conn->served = true;
            if (!ok || !keep_alive || conn->close_after) break;
        }
        // Before the end goes out: a client that sees it may count on the place.
        conn->enter(drain ? Phase::Draining : Phase::Closing);
        boost::system::error_code ec;
        stream.shutdown(tcp::socket::shutdown_send, ec);
        if (drain) co_await drain_input(stream, *conn, drain);
    }

    // Reads what the client still sends after a refusal, never keeping it.
    static asio::awaitable<void> drain_input(tcp::socket& stream, Conn& conn, std::uint64_t most) {
        conn.expires_after(detail::kDrainTime);
        std::string scratch(kReadChunk, '\0');
        for (std::uint64_t total = 0; total < most;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTok);
            if (ec) break;
            total += n;
        }
    }

    // Interim, No Content and Not Modified answers carry no body and no framing.
    static bool bodiless(unsigned status) { return status < 200 || status == 204 || status == 304; }

    // The head Beast would write for this answer, built in one string so that
    // head and body leave in one gather write. `length` gives a Content-Length
    // of its own (the handler's is dropped); without it a streamed answer keeps
    // the handler's length, or is `chunked`. A bodiless answer gets neither.
    static std::string response_head(const Response& res, bool keep_alive, std::optional<std::size_t> length,
                                     bool chunked) {
        const bool framed = !bodiless(res.status);
        if (!framed) {
            length.reset();
            chunked = false;
        }
        std::size_t size = 64;
        for (const auto& [name, value] : res.headers) size += name.size() + value.size() + 4;
        std::string head;
        head.reserve(size);
        head += "HTTP/1.1 ";
        head += std::to_string(res.status);
        head += ' ';
        head += http::obsolete_reason(static_cast<http::status>(res.status));
        head += "\r\n";
        for (const auto& [name, value] : res.headers) {
            if (iequals(name, "Connection") || iequals(name, "Transfer-Encoding") ||
                ((length || !framed) && iequals(name, "Content-Length")))
                continue;
            head += name;
            head += ": ";
            head += value;
            head += "\r\n";
        }
        if (!keep_alive) head += "Connection: close\r\n";
        if (length) {
            head += "Content-Length: ";
            head += std::to_string(*length);
            head += "\r\n";
        }
        if (chunked) head += "Transfer-Encoding: chunked\r\n";
        head += "\r\n";
        return head;
    }

    // A HEAD answer is its head alone, whatever body the handler gave: a
    // streamed one (a file, a proxied reply) is never read, and keeps the
    // Content-Length it declared, if any.
    static asio::awaitable<bool> write_plain(tcp::socket& stream, Response& res, bool keep_alive,
                                             bool head_only) {
        if (bodiless(res.status)) res.body.clear();
        std::optional<std::size_t> length = res.body.size();
        if (res.stream) {
            res.stream.reset();
            length.reset();
        }
        const std::string head = response_head(res, keep_alive, length, false);
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(res.body)};
        const std::size_t count = head_only ? 1 : 2;
        auto sending = detail::send_at_once(stream, std::span(buffers.data(), count));
        auto [ec, n] = co_await std::move(sending);
        co_return !ec;
    }

    // The head goes out with the first piece when that is ready at once,
    // and the pieces that are ready when one arrives go out with it in one
    // write (one chunk): an event stream's head, events and end take as few
    // writes as the source allows.
    static asio::awaitable<bool> write_streamed(tcp::socket& socket, Response& res, bool keep_alive) {
        const bool chunked = !bodiless(res.status) && !get_header(res.headers, "Content-Length");
        std::string head = response_head(res, keep_alive, std::nullopt, chunked);
        if (bodiless(res.status)) {
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kTok);
            co_return !ec;
        }
        static constexpr std::string_view kCrlf = "\r\n";
        static constexpr std::string_view kLastChunk = "0\r\n\r\n";
        std::vector<std::string> pieces;
        std::vector<asio::const_buffer> buffers;
        std::string chunk_size;
        constexpr unsigned kWritesPerTurn = 32;
        unsigned writes = 0;
        bool ended = false;
        bool failed = false;
        // Takes what the source has ready without waiting.
        auto take_ready = [&] {
            while (!ended && !failed) {
                auto piece = res.stream->ready();
                if (!piece) return;
                if (!*piece) failed = true;
                else if (!**piece) ended = true;
                else if (!(**piece)->empty()) pieces.push_back(std::move(***piece));
            }
        };
        take_ready();
        for (;;) {
            if (head.empty() && pieces.empty() && !ended && !failed) {
                auto piece = co_await res.stream->next();
                if (!piece) failed = true;
                else if (!*piece) ended = true;
                else if (!(*piece)->empty()) pieces.push_back(std::move(**piece));
                take_ready();
            }
            buffers.clear();
            if (!head.empty()) buffers.push_back(asio::buffer(head));
            if (!pieces.empty()) {
                std::size_t size = 0;
                for (const auto& p : pieces) size += p.size();
                if (chunked) {
                    chunk_size = fmt::format("{:x}\r\n", size);
                    buffers.push_back(asio::buffer(chunk_size));
                }
                for (const auto& p : pieces) buffers.push_back(asio::buffer(p));
                if (chunked) buffers.push_back(asio::buffer(kCrlf.data(), kCrlf.size()));
            }
            if (ended && chunked) buffers.push_back(asio::buffer(kLastChunk.data(), kLastChunk.size()));
            if (!buffers.empty()) {
                // At once where the socket takes it: the source's next piece
                // is read without a turn through the event loop between. A
                // source that always has more would keep the thread's other
                // connections waiting: every so many writes take a turn.
                boost::system::error_code ec;
                if (++writes % kWritesPerTurn != 0) {
                    auto sending = detail::send_at_once(socket, buffers);
                    std::tie(ec, std::ignore) = co_await std::move(sending);
                } else {
                    std::tie(ec, std::ignore) = co_await asio::async_write(socket, buffers, kTok);
                }
                if (ec) co_return false;
            }
            head.clear();
            pieces.clear();
            if (failed) co_return false;  // the source failed: cut the connection
            if (ended) co_return true;
        }
    }

    asio::any_io_executor ex_;
    Handler handler_;
    HttpServerOptions opts_;
    BodyLimit body_limit_;
    TooLarge too_large_;
    StreamBody stream_body_;
    HeadCheck head_check_;
    std::shared_ptr<Budget> budget_;
    std::size_t cap_;  // connections held at once
    std::size_t upgraded_cap_;  // of them, upgraded sockets
    std::atomic<std::size_t> upgraded_{0};
    std::atomic<Clock::rep> tick_;  // the coarse clock
    fennimar_utils::log::RepeatedWarning accept_warning_;  // a full descriptor table repeats it
    Listeners listeners_;
    std::mutex mu_;
    bool stopped_ = false;
    bool done_signalled_ = false;
    bool done_received_ = false;
    std::uint64_t next_id_ = 0;
    std::atomic<std::size_t> next_worker_{0};
    std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns_;
    std::optional<NetError> failure_;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
    asio::steady_timer sweep_timer_;  // on its own strand
};

}  // namespace

struct HttpWorkers::Worker {
    // The shutdown of execution_context, callable on its own: queued work is
    // destroyed while the contexts it refers to are still there.
    struct Context : asio::io_context {
        Context() : asio::io_context(1) {}
        using asio::io_context::shutdown;
    };
    Context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
};

HttpWorkers::HttpWorkers(unsigned count) {
    try {
        for (unsigned i = 0; i < count; ++i) {
            workers_.push_back(std::make_unique<Worker>());
            workers_.back()->thread = std::thread([&context = workers_.back()->context, i] {
                const std::string name = "http-worker-" + std::to_string(i);
                pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
                context.run();
            });
        }
    } catch (...) {
        // No destructor runs for a half-built object: the started threads
        // must end here.
        stop();
        throw;
    }
}

HttpWorkers::~HttpWorkers() {
    stop();
    shutdown();
}

std::vector<asio::any_io_executor> HttpWorkers::executors() const {
    std::vector<asio::any_io_executor> out;
    for (const auto& w : workers_) out.emplace_back(w->context.get_executor());
    return out;
}

void HttpWorkers::stop() {
    for (auto& w : workers_) {
        w->work.reset();
        w->context.stop();
    }
    for (auto& w : workers_)
        if (w->thread.joinable()) w->thread.join();
}

void HttpWorkers::shutdown() {
    for (auto& w : workers_) w->context.shutdown();
}

Result<std::shared_ptr<HttpServer>> HttpServer::bind(asio::any_io_executor executor, const std::string& host,
                                                     std::uint16_t port, PeerRule peers, Handler handler,
                                                     HttpServerOptions options) {
    auto server = std::make_shared<ServerImpl>(std::move(executor), std::move(handler), options);
    if (auto st = server->listen(host, port, std::move(peers)); !st) return std::unexpected(std::move(st.error()));
    return std::shared_ptr<HttpServer>(std::move(server));
}

}  // namespace velantrine::net
