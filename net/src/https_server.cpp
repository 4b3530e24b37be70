/*
 * Serves HTTP/1.1 over TLS with coroutines: bind_https opens the listeners, start() runs an accept
 * loop for each, and an admitted connection gets a session that handshakes, reads requests in turn
 * and writes the handler's answers. The cap counters and the connection table are shared by the
 * accept loops, the ends of sessions and stop(), and change under mu_. Once a session runs, its
 * stream is used on that connection's own executor, where its answer watch and its closer run too.
 * After stop(), wait() returns when the last session has ended.
 */
#include "velantrine/net/https_server.hpp"
#include "velantrine/net/listen.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "fennimar_utils/log.hpp"
#include "fennimar_utils/openssl_error.hpp"
#include "head_recorder.hpp"
#include "tcp_progress.hpp"

namespace velantrine::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using fennimar_utils::NetError;
using fennimar_utils::Result;
using fennimar_utils::Status;

// TLS streams are built from this one context, so from_der has to finish setting it up before the
// first connection.
struct TlsServerConfig::Impl {
    ssl::context context{ssl::context::tls_server};
};

TlsServerConfig::TlsServerConfig() : impl_(std::make_unique<Impl>()) {}
TlsServerConfig::~TlsServerConfig() = default;

namespace {

// With as_tuple a failed operation hands back its error_code as the first element instead of
// throwing, hence the structured bindings at the co_await sites.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::minutes(5);

// Only HTTP/1.1 is served: a client offering just "h2" gets no ALPN answer.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void*) {
    // ALPN wire format is a length byte and then the name, so 8 precedes the eight characters of
    // "http/1.1" and sizeof gives 9, with no terminating zero. Static, because OpenSSL reads *out
    // after this callback has returned.
    static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    // NOACK lets the handshake go on without an ALPN answer rather than failing it.
    if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Has to live in a shared_ptr, since start() and stop() call shared_from_this(). The loops and
// sessions hold that pointer, so the server outlives them even if its owner lets go.
class HttpsServerImpl final : public HttpServer, public std::enable_shared_from_this<HttpsServerImpl> {
public:
    // Members are initialised in the order they are declared, which budget_ and done_ rely on:
    // they read the members opts_ and ex_, not the parameters already moved from.
    HttpsServerImpl(asio::any_io_executor ex, Handler handler, std::shared_ptr<const TlsServerConfig> tls,
                    HttpServerOptions opts, ConnectionCaps caps)
        : ex_(std::move(ex)),
          handler_(std::move(handler)),
          tls_(std::move(tls)),
          opts_(std::move(opts)),
          budget_(detail::budget_or_process(opts_.budget)),
          caps_(caps),
          done_(ex_, 1) {}

    // Has to succeed before start(), which spawns a loop for each acceptor stored here.
    Status listen(const std::string& host, std::uint16_t port, PeerRule peers) {
        auto opened = open_listeners(ex_, host, port, std::move(peers));
        if (!opened) return std::unexpected(std::move(opened.error()));
        listeners_ = std::move(*opened);
        return {};
    }

    std::uint16_t port() const override { return listeners_.port; }
    // Sessions read this hook, too_large_ and head_check_ without a lock, so all three are to be
    // set before start().
    void set_body_limit(BodyLimit limit) override { body_limit_ = std::move(limit); }
    void set_too_large(TooLarge answer) override { too_large_ = std::move(answer); }
    // Bodies here are small and always arrive whole; routes read them through body_pieces().
    void set_stream_body(StreamBody) override {}
    void set_head_check(HeadCheck check) override { head_check_ = std::move(check); }

    void start() override {
        // The raw pointer stays good because the loop holds the server, which owns the acceptors,
        // and their vector does not change after listen().
        for (auto& acc : listeners_.acceptors)
            asio::co_spawn(acc->get_executor(), accept_loop(shared_from_this(), acc.get()), asio::detached);
    }

    // Closes the listeners and every connection; answers being written are cut.
    void stop() override {
        std::vector<std::function<void()>> closers;
        {
            std::lock_guard lock(mu_);
            if (stopped_) return;
            // Set under mu_, where accept_loop checks it before adding a connection: a new one is
            // either in conns_ already and gets closed here, or is dropped by its loop.
            stopped_ = true;
            for (auto& [id, place] : conns_) closers.push_back(place.closer);
            // With no connection open there is no session whose end could signal, so it is done
            // here.
            if (conns_.empty()) signal_done_locked();
        }
        // An acceptor is closed on its own executor, where its loop uses it; self keeps it alive
        // until the posted close has run.
        for (auto& acc : listeners_.acceptors)
            asio::post(acc->get_executor(), [self = shared_from_this(), a = acc.get()] {
                boost::system::error_code ec;
                a->close(ec);
            });
        for (auto& c : closers) c();
    }

    asio::awaitable<Status> wait() override {
        // The channel holds one token. Each waiter takes it and puts it back, so several callers
        // get past one after another, and a wait() begun after the end returns at once.
        co_await done_.async_receive(kTok);
        done_.try_send(boost::system::error_code{});  // let a later waiter through too
        co_return Status{};
    }

private:
    // Needs mu_ held. stop() comes here when nothing is open, otherwise the session that ends last
    // does; the flag keeps it to one token.
    void signal_done_locked() {
        if (done_signalled_) return;
        done_signalled_ = true;
        done_.try_send(boost::system::error_code{});
    }

    // Counts a new connection from `address` unless a cap is reached. At the
    // total cap one that is not at work (in its handshake, or waiting for a
    // head) makes room: the oldest of the address that holds the most
    // places, so that a neighbour flooding the server pushes out its own
    // connections and a paired watch still gets in.
    bool admit_locked(const std::string& address) {
        // A cap of 0 means no cap. With per_address at 4 the fourth connection from an address
        // gets in (3 >= 4 is false) and the fifth is refused, even when there is room in total.
        if (caps_.per_address && per_address_[address] >= caps_.per_address) {
            if (per_address_[address] == 0) per_address_.erase(address);
            return false;
        }
        // A place being closed stays in held_ until its session ends, so it is taken off here.
        // With total 10, held_ 10 and closing_ 1, nine are counted, and the newcomer gets in
        // without a second place being pushed out.
        if (caps_.total && held_ - closing_ >= caps_.total && !make_room_locked()) return false;
        ++per_address_[address];
        ++held_;
        return true;
    }
    // Returns false when every place is at work or already closing; the newcomer is then refused.
    // If A holds 3 places and B holds 1, A's oldest idle place is chosen, and A's busy places
    // count towards its 3.
    bool make_room_locked() {
        Place* chosen = nullptr;
        std::size_t most = 0;
        for (auto& [id, place] : conns_) {  // oldest first: the first of equals stays chosen
            if (place.closing || place.at_work->load(std::memory_order_relaxed)) continue;
            const auto it = per_address_.find(place.address);
            const std::size_t count = it == per_address_.end() ? 0 : it->second;
            if (count > most) chosen = &place, most = count;
        }
        if (!chosen) return false;
        // Marked at once, as the close itself happens later: a second newcomer must not pick the
        // same place. The closer just posts, so calling it under mu_ does not wait for the
        // session.
        chosen->closing = true;
        ++closing_;
        chosen->closer();
        return true;
    }
    // Undoes admit_locked, once per admitted connection. closing_ goes down only for a place that
    // was marked, or held_ - closing_ would drift away from the number of places in use.
    void release_locked(std::uint64_t id, const std::string& address) {
        if (auto it = conns_.find(id); it != conns_.end()) {
            if (it->second.closing) --closing_;
            conns_.erase(it);
        }
        --held_;
        if (auto it = per_address_.find(address); it != per_address_.end() && --it->second == 0) per_address_.erase(it);
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<HttpsServerImpl> self, tcp::acceptor* acc) {
        boost::system::error_code setup;
        // Accepted descriptors are assigned with this protocol, so it is asked once. It can fail
        // because stop() closed the acceptor before the loop began, and that is not worth a
        // warning.
        const tcp protocol = acc->local_endpoint(setup).protocol();
        if (setup) {
            if (acc->is_open())
                self->accept_warning_.warn("accept failed", fmt::format("watch accept failed: {}", setup.message()));
            co_return;
        }
        for (;;) {
            asio::any_io_executor conn_ex;
            // Given workers, connections are dealt out in turn: with three the picks run 0, 1, 2,
            // 0. Without them each connection gets its own strand, so its handlers do not run at
            // the same time on several threads.
            if (const auto& workers = self->opts_.workers; !workers.empty())
                conn_ex = workers[self->next_worker_.fetch_add(1, std::memory_order_relaxed) % workers.size()];
            else
                conn_ex = asio::make_strand(self->ex_);
            auto [ec, incoming] = co_await accept_next(self->listeners_, *acc, protocol, conn_ex);
            if (ec) {
                // An aborted wait or a closed acceptor means stop(). Other errors, such as running
                // out of descriptors, may last while the connection stays queued, and the pause
                // below keeps the loop from spinning on it.
                if (ec == asio::error::operation_aborted || !acc->is_open()) co_return;
                self->accept_warning_.warn("accept failed", fmt::format("watch accept failed: {}", ec.message()));
                asio::steady_timer t(acc->get_executor(), std::chrono::milliseconds(100));
                co_await t.async_wait(kTok);
                continue;
            }
            // Judged by the peer rule before the caps: a connection refused here was closed by
            // admit() and takes up no place.
            auto admitted = std::move(incoming).admit();
            if (!admitted) continue;
            const ConnectionOrigin origin = admitted->origin;
            std::string address = admitted->ends.peer_address;
            auto stream = std::make_shared<TlsStream>(beast::tcp_stream(std::move(admitted->socket)),
                                                      self->tls_->impl().context);
            // The session writes this flag on its own executor while make_room_locked reads it
            // from an accept loop, hence the atomic.
            auto at_work = std::make_shared<std::atomic<bool>>(false);
            std::uint64_t id = 0;
            {
                std::lock_guard lock(self->mu_);
                // Leaving here destroys the stream and with it the socket, so a connection
                // accepted during stop() needs no further closing.
                if (self->stopped_) co_return;
                if (self->admit_locked(address)) {
                    id = ++self->next_id_;
                    // Weak, so that the entry in conns_ does not keep the stream alive. The close
                    // is posted to conn_ex because the session may be using the stream there.
                    std::weak_ptr<TlsStream> weak = stream;
                    auto closer = [weak, conn_ex] {
                        asio::post(conn_ex, [weak] {
                            if (auto s = weak.lock()) {
                                boost::system::error_code ignored;
                                auto& socket = beast::get_lowest_layer(*s).socket();
                                // Has to come before close(), after which the native handle is no
                                // longer valid.
                                detail::abort_if_queued(socket.native_handle());
                                socket.close(ignored);
                            }
                        });
                    };
                    self->conns_.emplace(id, Place{.address = address, .closer = std::move(closer), .at_work = at_work});
                }
            }
            // Ids start at 1, so 0 means that no place was given and there is nothing to release.
            if (id == 0) {
                boost::system::error_code ignored;
                beast::get_lowest_layer(*stream).socket().close(ignored);
                continue;
            }
            // The completion handler runs whether the session returns or throws, so an admitted
            // place is given back in both cases. After stop(), the session that empties conns_ is
            // the one that lets wait() through.
            asio::co_spawn(conn_ex, session(self, stream, std::move(at_work), origin), [self, id, address](std::exception_ptr e) {
                {
                    std::lock_guard lock(self->mu_);
                    self->release_locked(id, address);
                    if (self->stopped_ && self->conns_.empty()) self->signal_done_locked();
                }
                if (!e) return;
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    spdlog::error("HTTPS connection failed: {}", ex.what());
                }
            });
        }
    }

    // The parameters are taken by value so that the coroutine keeps the server and the stream
    // alive. Inside the request loop a break leads to the closing steps below it, while a
    // co_return skips them and leaves the socket to the stream's destructor.
    static asio::awaitable<void> session(std::shared_ptr<HttpsServerImpl> self, std::shared_ptr<TlsStream> stream,
                                         std::shared_ptr<std::atomic<bool>> at_work, ConnectionOrigin origin) {
        auto& lowest = beast::get_lowest_layer(*stream);
        // Filled once and copied into each request; an endpoint that cannot be read leaves its
        // fields at their defaults.
        Request conn_info;
        conn_info.origin = origin;
        {
            boost::system::error_code ec;
            auto peer = lowest.socket().remote_endpoint(ec);
            if (!ec) {
                conn_info.peer_address = peer.address().to_string();
                conn_info.peer_port = peer.port();
            }
            auto local = lowest.socket().local_endpoint(ec);
            if (!ec) conn_info.local_port = local.port();
            lowest.socket().set_option(tcp::no_delay(true), ec);
            if (self->opts_.send_buffer)
                lowest.socket().set_option(
                    asio::socket_base::send_buffer_size(static_cast<int>(self->opts_.send_buffer)), ec);
        }
        lowest.expires_after(kHandshakeTimeout);
        auto [hec] = co_await stream->async_handshake(ssl::stream_base::server, kTok);
        if (hec) co_return;

        // Bounded: what a sender leaves unfinished (a head, a chunk line, a
        // trailer) stays within reason.
        beast::flat_buffer buf(detail::kReadBufferLimit);
        bool first = true;
        std::uint64_t drain = 0;  // read away on a refusal while the request may still be coming
        WatchHold watch;
        for (;;) {
            http::request_parser<http::empty_body> head;
            // Declared before the parser whose body points to it, so that it is still there when
            // the parser is destroyed.
            Hold hold(*self->budget_, Share::Lan);
            head.header_limit(detail::kRequestHeadLimit);
            // Lifted for the head, because Beast would otherwise fail a large declared length
            // against its own default limit before the request could be looked at. The real limit
            // depends on the parsed request and is applied below.
            head.body_limit(std::numeric_limits<std::uint64_t>::max());
            // Between requests the idle clock starts once the last answer is
            // taken, not when the kernel took it ahead of a slow reader: the
            // answer's watch runs it.
            if (first) lowest.expires_after(self->opts_.request_timeout);
            else lowest.expires_never();
            first = false;
            std::string raw_head;
            detail::HeadRecorder recorder(buf, raw_head);
            auto [ec, n] = co_await http::async_read_header(*stream, recorder, head, kTok);
            // Stopped as soon as the read returns, so that the idle clock cannot close the socket
            // under the request about to be served. On the first turn there is no watch and this
            // does nothing.
            watch.reset();
            if (ec) {
                // Where framing_refusal has no answer for the error, the connection ends without
                // one.
                if (auto refusal = detail::framing_refusal(ec, recorder.arrived())) {
                    co_await write(*stream, std::move(*refusal), false);
                    drain = detail::kDrainFramingBytes;
                }
                break;
            }

            // Past its head: no longer a place the cap may take back.
            at_work->store(true, std::memory_order_relaxed);
            Request req = conn_info;
            req.head = std::move(raw_head);
            // A reference into head, which is moved from further down, so whatever is needed later
            // is copied out before that.
            const auto& h = head.get();
            req.method = std::string(h.method_string());
            req.target = std::string(h.target());
            // Split at the first question mark only: "/a?x=1?y" gives the path "/a" and the query
            // "x=1?y". A target without one and a target ending in one both give an empty query.
            const auto q = req.target.find('?');
            req.path = req.target.substr(0, q);
            req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
            for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            const bool keep_alive = h.keep_alive();

            // A refusal from the head: the body, if one comes, is read away
            // unread unless it is declared larger than that is worth.
            std::optional<Response> refusal = detail::malformed_head(req);
            if (!refusal) refusal = detail::missing_host(req, h.version());
            const std::size_t limit = self->body_limit_ ? self->body_limit_(req) : self->opts_.default_body_limit;
            // A length equal to the limit passes: with a limit of 1024, 1024 goes on and 1025 is
            // refused. A chunked request declares no length here and is held to the limit by the
            // parser while it is read.
            if (auto len = head.content_length(); !refusal && len && *len > limit) refusal = self->too_large(req);
            // Checked before the body is read: a stranger's upload costs no memory.
            if (!refusal && self->head_check_) refusal = self->head_check_(req);
            // The body stays in memory until its handler is done: one declared
            // past what the share has room for now is refused before it
            // comes; what it holds is charged as it arrives.
            if (auto len = head.content_length(); !refusal && len && !self->budget_->fits(Share::Lan, *len))
                refusal = detail::budget_refusal();
            // The first check to refuse has decided the answer. The connection cannot be kept,
            // since an unread body would be taken for the next request's head; when no body is
            // due, drain stays 0 and the TLS shutdown is done as usual.
            if (refusal) {
                co_await write(*stream, std::move(*refusal), false);
                drain = head.is_done() ? 0 : detail::drain_bytes(head.content_length());
                break;
            }
            // Sent only after the checks above, so a client that waits for the go-ahead learns of
            // a refusal before it sends its body.
            if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue") && !head.is_done()) {
                http::response<http::empty_body> cont{http::status::continue_, 11};
                lowest.expires_after(kWriteTimeout);
                auto [wec, wn] = co_await http::async_write(*stream, cont, kTok);
                if (wec) break;
            }
            // Beast allows the change of body type only while no body has been parsed, which holds
            // because just the header was read.
            http::request_parser<detail::HeldStringBody> parser{std::move(head)};
            parser.get().body().hold = &hold;
            parser.body_limit(limit);
            // The parser refers to this callback instead of copying it, so bounds has to stay in
            // scope for as long as the body is being read.
            detail::ChunkBounds bounds(buf);
            parser.on_chunk_header(bounds);
            detail::BodyBuffer body_buf(buf);
            detail::BodyPace pace;
            boost::system::error_code bec;
            // Read piece by piece, so that each wait gets a deadline from pace and each arrival is
            // judged by it; one that falls short becomes timed_out. A request without a body skips
            // the loop.
            while (!parser.is_done() && !bec) {
                lowest.expires_at(pace.read_deadline(std::chrono::steady_clock::now()));
                std::size_t bn = 0;
                std::tie(bec, bn) = co_await http::async_read_some(*stream, body_buf, parser, kTok);
                if (!bec && !pace.arrived(std::chrono::steady_clock::now(), bn)) bec = asio::error::timed_out;
            }
            if (bec == detail::over_budget()) {
                co_await write(*stream, detail::budget_refusal(), false);
                drain = detail::drain_bytes(parser.content_length_remaining());
                break;
            }
            // This is where a body of undeclared length ends up once it grows past the limit.
            if (bec == http::error::body_limit) {
                co_await write(*stream, self->too_large(req), false);
                drain = detail::drain_bytes(parser.content_length_remaining());
                break;
            }
            if (auto framing = bec ? detail::framing_refusal(bec, {}) : std::nullopt) {
                co_await write(*stream, std::move(*framing), false);
                drain = detail::kDrainFramingBytes;
            }
            if (bec) break;
            req.body = std::move(parser.get().body().text);
            lowest.expires_never();

            Response res;
            // A handler that throws a std::exception costs the client a 500 but not the
            // connection, as keep_alive is left alone.
            try {
                res = co_await self->handler_(req);
            } catch (const std::exception& e) {
                spdlog::error("handler for {} {} failed: {}", fennimar_utils::log::cut(req.method),
                              fennimar_utils::log::cut(req.path), e.what());
                res = Response::error(500, "internal server error");
            }
            // Swapped rather than cleared: clear() keeps the capacity, and the release below would
            // then give back budget for memory still in use.
            std::string().swap(req.body);
            hold.release();
            const bool head_only = req.method == "HEAD";
            if (res.stream && !head_only) {
                // Streamed answers are rare here: collected and sent whole.
                for (;;) {
                    auto piece = co_await res.stream->next();
                    // An error ends the connection, as nothing has been written yet; an empty
                    // value inside a good result marks the end of the body.
                    if (!piece) co_return;
                    if (!*piece) break;
                    res.body += **piece;
                }
                res.stream.reset();
            }
            // The answer is the reader's to take: its place may go to a
            // newcomer at the cap, and it must keep its pace.
            at_work->store(false, std::memory_order_relaxed);
            // Started before the write, which gets no time limit of its own: the watch is what
            // ends it when the reader stalls. A request with a Range header is watched with paced
            // set to false.
            watch.reset(watch_answer(stream, self->opts_, !req.header("Range")));
            if (!co_await write(*stream, std::move(res), keep_alive, head_only, std::nullopt) || !keep_alive) break;
            // Lets the watch start the keep-alive clock. Before this, an answer that looks taken
            // may still have more to be written.
            watch->written = true;
        }
        // Stopped before the closing steps, so that it cannot close the socket during the drain or
        // the TLS shutdown.
        watch.reset();
        if (drain) {
            co_await drain_input(lowest, drain);
            co_return;
        }
        // async_shutdown waits for the peer's close_notify, which may never come, so the wait is
        // bounded.
        lowest.expires_after(std::chrono::seconds(5));
        (void)co_await stream->async_shutdown(kTok);
    }

    // One answer, watched from its write through the wait for the next
    // head: its reader keeps its pace (one past it is cut, the answer going
    // with the socket), and once the answer is written and taken the
    // keep-alive runs; at its end the socket closes.
    struct AnswerWatch {
        explicit AnswerWatch(const asio::any_io_executor& executor) : timer(executor) {}
        asio::steady_timer timer;
        bool written = false;
        bool stopped = false;
        // Both steps are needed: cancel() does not reach a wait that has already completed and is
        // queued to resume, and the flag ends that one.
        void stop() {
            stopped = true;
            timer.cancel();
        }
    };
    // Replacing or destroying the hold stops its watch, so leaving the session by any path, an
    // exception included, ends the watch too.
    struct WatchHold {
        std::shared_ptr<AnswerWatch> watch;
        void reset(std::shared_ptr<AnswerWatch> next = nullptr) {
            if (watch) watch->stop();
            watch = std::move(next);
        }
        AnswerWatch* operator->() const { return watch.get(); }
        ~WatchHold() { reset(); }
    };

    // Runs on the stream's executor, as the session does, so written and stopped are shared
    // without a lock. It holds the stream weakly and does not prolong it past the session.
    static std::shared_ptr<AnswerWatch> watch_answer(const std::shared_ptr<TlsStream>& stream,
                                                     const HttpServerOptions& opts, bool paced) {
        auto& lowest = beast::get_lowest_layer(*stream);
        auto watch = std::make_shared<AnswerWatch>(lowest.get_executor());
        detail::AnswerPace pace(lowest.socket().native_handle(), std::chrono::steady_clock::now(),
                                {.window = opts.answer_window,
                                 .floor = opts.answer_floor,
                                 .stall = opts.answer_stall,
                                 .paced = paced});
        asio::co_spawn(lowest.get_executor(),
                       run_answer_watch(watch, std::weak_ptr<TlsStream>(stream), pace, opts.keep_alive),
                       asio::detached);
        return watch;
    }

    static asio::awaitable<void> run_answer_watch(std::shared_ptr<AnswerWatch> watch, std::weak_ptr<TlsStream> weak,
                                                  detail::AnswerPace pace, std::chrono::seconds keep_alive) {
        using Clock = std::chrono::steady_clock;
        std::optional<Clock::time_point> idle_since;
        for (;;) {
            watch->timer.expires_after(std::chrono::milliseconds(250));
            (void)co_await watch->timer.async_wait(kTok);
            if (watch->stopped) co_return;
            const auto stream = weak.lock();
            if (!stream) co_return;
            auto& socket = beast::get_lowest_layer(*stream).socket();
            if (!socket.is_open()) co_return;
            const auto now = Clock::now();
            boost::system::error_code ignored;
            // Checked while the write is still going as well: closing the socket makes the pending
            // write fail, and the session then leaves its loop.
            const auto state = pace.check(socket.native_handle(), now);
            if (state == detail::AnswerPace::State::Cut) {
                detail::abort_if_queued(socket.native_handle());
                socket.close(ignored);
                co_return;
            }
            if (!watch->written || state != detail::AnswerPace::State::Taken) continue;
            // The clock starts at the first tick that finds the answer written and taken. With a
            // keep_alive of 30 seconds the close comes at the first tick at least 30 seconds
            // later, so about a quarter second late at most when ticks run on time.
            if (!idle_since) idle_since = now;
            if (now - *idle_since >= keep_alive) {
                socket.close(ignored);
                co_return;
            }
        }
    }

    // After a refusal: the answer is complete by its length, so the sending
    // side ends at once, with no close_notify (that would wait for the
    // peer's, behind the body still coming); what still comes is read away
    // as it lies on the socket, never decrypted.
    static asio::awaitable<void> drain_input(beast::tcp_stream& lowest, std::uint64_t most) {
        boost::system::error_code ignored;
        lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Set once for the whole drain, so a peer that trickles bytes cannot stretch it; the byte
        // count bounds it as well.
        lowest.expires_after(detail::kDrainTime);
        std::string scratch(detail::kReadChunk, '\0');
        for (std::uint64_t total = 0; total < most;) {
            auto [ec, n] = co_await lowest.async_read_some(asio::buffer(scratch), kTok);
            if (ec) break;
            total += n;
        }
    }

    // The hook may decline by returning an empty value, and the plain 413 is used then.
    Response too_large(const Request& req) const {
        if (too_large_)
            if (auto answer = too_large_(req)) return std::move(*answer);
        return Response::error(413, "request body too large");
    }

    // A HEAD answer is its head alone: the length of the body it stands for
    // (a streamed one's declared length, if any), and no body.
    // `limit` bounds the write (none: a watch of the answer's pace does).
    static asio::awaitable<bool> write(TlsStream& stream, Response res, bool keep_alive, bool head_only = false,
                                       std::optional<std::chrono::steady_clock::duration> limit = kWriteTimeout) {
        http::response<http::string_body> out;
        out.version(11);
        // Beast throws on a status above 999, so a handler's 1000 goes out as 502.
        out.result(res.status <= 999 ? res.status : 502);
        std::optional<std::string> declared;
        for (auto& [name, value] : res.headers) {
            if (iequals(name, "Content-Length")) {
                if (!declared) declared = value;
                continue;
            }
            // Framing and connection headers are set by keep_alive() and prepare_payload() below;
            // a handler's own values could contradict what is really sent.
            if (iequals(name, "Transfer-Encoding") || iequals(name, "Connection")) continue;
            // insert() keeps repeated names, such as several Set-Cookie lines, where set() would
            // leave just the last.
            out.insert(name, value);
        }
        // HTTP allows these statuses no body, so neither a body nor a Content-Length is sent, even
        // if the handler filled one in.
        const bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
        out.keep_alive(keep_alive);
        if (limit) beast::get_lowest_layer(stream).expires_after(*limit);
        else beast::get_lowest_layer(stream).expires_never();
        if (head_only) {
            // A HEAD answer with a 120-byte body sends Content-Length: 120 and stops after the
            // header. A stream that declared no length sends none.
            const auto length = res.stream ? declared : std::optional(std::to_string(res.body.size()));
            if (!bodiless && length) out.set(http::field::content_length, *length);
            http::response_serializer<http::string_body> sr{out};
            auto [ec, n] = co_await http::async_write_header(stream, sr, kTok);
            co_return !ec;
        }
        if (!bodiless) {
            out.body() = std::move(res.body);
            out.prepare_payload();
        }
        auto [ec, n] = co_await http::async_write(stream, out, kTok);
        co_return !ec;
    }

    asio::any_io_executor ex_;
    Handler handler_;
    std::shared_ptr<const TlsServerConfig> tls_;
    HttpServerOptions opts_;
    BodyLimit body_limit_;
    TooLarge too_large_;
    HeadCheck head_check_;
    std::shared_ptr<Budget> budget_;
    fennimar_utils::log::RepeatedWarning accept_warning_;
    ConnectionCaps caps_;
    std::size_t held_ = 0;                                        // under mu_
    std::size_t closing_ = 0;  // of them, chosen to make room; under mu_
    std::unordered_map<std::string, std::size_t> per_address_;    // under mu_
    Listeners listeners_;
    std::mutex mu_;
    // Read and written under mu_, like done_signalled_ and next_id_.
    bool stopped_ = false;
    bool done_signalled_ = false;
    std::uint64_t next_id_ = 0;
    // Atomic because the accept loops share it without taking mu_.
    std::atomic<std::size_t> next_worker_{0};
    // One accepted connection's place.
    struct Place {
        std::string address;
        std::function<void()> closer;
        std::shared_ptr<std::atomic<bool>> at_work;  // past its head, being answered
        bool closing = false;
    };
    // Under mu_. Ids only grow, which is what makes the order of the map the order of arrival.
    std::map<std::uint64_t, Place> conns_;  // by id: oldest first
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
};

}  // namespace

// Takes one DER certificate and an unencrypted PKCS#8 key in DER; a failed step returns OpenSSL's
// error text and drops the half-built config.
Result<std::shared_ptr<TlsServerConfig>> TlsServerConfig::from_der(std::string_view cert_der,
                                                                   std::string_view key_der) {
    std::shared_ptr<TlsServerConfig> config(new TlsServerConfig());
    SSL_CTX* ctx = config->impl_->context.native_handle();
    // OpenSSL's error queue belongs to the thread and may hold leftovers of earlier calls, which
    // would otherwise show up in the error text below.
    ERR_clear_error();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);

    // d2i functions advance the pointer they are given, hence a local one.
    const auto* cp = reinterpret_cast<const unsigned char*>(cert_der.data());
    X509* cert = d2i_X509(nullptr, &cp, static_cast<long>(cert_der.size()));
    if (!cert) return std::unexpected(NetError::from_text(fennimar_utils::crypto::openssl_error_text()));
    const int cert_ok = SSL_CTX_use_certificate(ctx, cert);
    // The context took its own reference, so this one is dropped whether or not the call worked;
    // the key below is handled alike.
    X509_free(cert);
    if (cert_ok != 1) return std::unexpected(NetError::from_text(fennimar_utils::crypto::openssl_error_text()));

    const auto* kp = reinterpret_cast<const unsigned char*>(key_der.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &kp, static_cast<long>(key_der.size()));
    if (!info) return std::unexpected(NetError::from_text(fennimar_utils::crypto::openssl_error_text()));
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) return std::unexpected(NetError::from_text(fennimar_utils::crypto::openssl_error_text()));
    const int key_ok = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    // Certificate and key can each load well and still not belong together, which the second call
    // checks.
    if (key_ok != 1 || SSL_CTX_check_private_key(ctx) != 1)
        return std::unexpected(NetError::from_text(fennimar_utils::crypto::openssl_error_text()));
    return config;
}

Result<std::shared_ptr<HttpServer>> bind_https(asio::any_io_executor executor, const std::string& host,
                                               std::uint16_t port, PeerRule peers, HttpServer::Handler handler,
                                               std::shared_ptr<const TlsServerConfig> tls, HttpServerOptions options,
                                               ConnectionCaps caps) {
    auto server = std::make_shared<HttpsServerImpl>(std::move(executor), std::move(handler), std::move(tls),
                                                    std::move(options), caps);
    if (auto st = server->listen(host, port, std::move(peers)); !st) return std::unexpected(std::move(st.error()));
    // Returned bound but not started, which leaves the caller time to set the hooks before calling
    // start().
    return std::shared_ptr<HttpServer>(std::move(server));
}

}  // namespace velantrine::net
