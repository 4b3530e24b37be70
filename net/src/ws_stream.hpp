// Our WebSocket interface over a Beast websocket stream (plain or TLS).
// Private to the net module's Beast translation units.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "velantrine/net/budget.hpp"
#include "velantrine/net/http_types.hpp"
#include "velantrine/net/ws_client.hpp"

namespace velantrine::net::detail {

// One holder at a time, the others served in arrival order: a waiter's
// resumption is handed the turn and runs from the executor's queue. Touched
// on the stream's strand only.
class Turn {
public:
    // Taken without waiting when free.
    bool try_enter() {
        if (busy_) return false;
        busy_ = true;
        return true;
    }
    void wait(std::move_only_function<void()> resume) { waiting_.push_back(std::move(resume)); }
    template <class Executor>
    void leave(const Executor& executor) {
        if (waiting_.empty()) {
            busy_ = false;
            return;
        }
        // Still taken: the first waiter has it now.
        boost::asio::post(executor, std::move(waiting_.front()));
        waiting_.pop_front();
    }

private:
    bool busy_ = false;
    std::deque<std::move_only_function<void()>> waiting_;
};

// Waits for `turn` (taken once this completes). No cancellation reaches the
// wait: the turn is handed over, never taken back.
template <class Token>
auto async_enter(Turn& turn, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [&turn](auto handler) {
            turn.wait([h = std::move(handler)]() mutable { std::move(h)(); });
        },
        token);
}

// The layer under a client's Beast stream. Every write through it is written
// whole, one at a time: Beast's own frames (the pong and close its reads send)
// and the frames a batch writes beside Beast queue here and never interleave.
// Everything runs on the stream's strand.
template <class Next>
class GatedStream {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class... Args>
    explicit GatedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            WholeWrite<Buffers>{this, buffers}, token, next_);
    }

    // Taken without waiting when free; a waiter runs once the holder leaves.
    Turn& turn() noexcept { return turn_; }
    void leave() { turn_.leave(next_.get_executor()); }

private:
    template <class Buffers>
    struct WholeWrite {
        GatedStream* s;
        Buffers buffers;
        int state = 0;
        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            switch (state) {
            case 0:
                state = 1;
                if (!s->turn_.try_enter()) {
                    s->turn_.wait([self = std::move(self)]() mutable { self(); });
                    return;
                }
                [[fallthrough]];
            case 1:
                state = 2;
                boost::asio::async_write(s->next_, buffers, std::move(self));
                return;
            default:
                s->leave();
                self.complete(ec, n);
            }
        }
    };

    Next next_;
    Turn turn_;
};

template <class>
inline constexpr bool kGated = false;
template <class Next>
inline constexpr bool kGated<GatedStream<Next>> = true;

// Beast's closing handshake ends the layer below; by then the close frame has
// gone through the gate and a batch finds the stream no longer open.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, GatedStream<Next>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
template <class Next>
void teardown(boost::beast::role_type role, GatedStream<Next>& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

// XORs `bytes` with the key from its `phase`-th byte on, 32 bytes a step
// (the compiler's vector registers, whatever the machine has).
inline void mask_in_place(std::span<char> bytes, const std::array<unsigned char, 4>& key, std::size_t phase) {
    using Block = std::uint64_t __attribute__((vector_size(32)));
    std::array<unsigned char, sizeof(Block)> turned{};
    for (std::size_t i = 0; i < turned.size(); ++i) turned[i] = key[(phase + i) % 4];
    Block word;
    std::memcpy(&word, turned.data(), sizeof word);
    char* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= sizeof(Block); p += sizeof(Block), n -= sizeof(Block)) {
        Block v;
        std::memcpy(&v, p, sizeof v);
        v ^= word;
        std::memcpy(p, &v, sizeof v);
    }
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(static_cast<unsigned char>(p[i]) ^ turned[i]);
}

// A client's frame head for one whole binary message of `length` bytes, as
// Beast writes it: FIN, the shortest length form, the mask bit and key.
struct ClientFrameHead {
    std::array<unsigned char, 14> bytes{};
    std::size_t size = 0;
    ClientFrameHead(std::size_t length, const std::array<unsigned char, 4>& key) {
        bytes[0] = 0x82;
        if (length <= 125) {
            bytes[1] = static_cast<unsigned char>(0x80 | length);
            size = 2;
        } else if (length <= 0xffff) {
            bytes[1] = 0x80 | 126;
            bytes[2] = static_cast<unsigned char>(length >> 8);
            bytes[3] = static_cast<unsigned char>(length);
            size = 4;
        } else {
            bytes[1] = 0x80 | 127;
            for (int i = 0; i < 8; ++i)
                bytes[static_cast<std::size_t>(2 + i)] = static_cast<unsigned char>(static_cast<std::uint64_t>(length) >> (56 - 8 * i));
            size = 10;
        }
        std::memcpy(bytes.data() + size, key.data(), key.size());
        size += key.size();
    }
};

// A message's string as Beast joins it, growing as frames come (doubling)
// and charging its hold before each growth: past the budget Beast's read
// ends in buffer_overflow, the socket's end.
class HeldStringBuffer {
public:
    using const_buffers_type = boost::asio::const_buffer;
    using mutable_buffers_type = boost::asio::mutable_buffer;

    HeldStringBuffer(std::string& text, Hold& hold) : text_(&text), hold_(&hold) {}
    std::size_t size() const { return size_; }
    std::size_t max_size() const { return text_->max_size(); }
    std::size_t capacity() const { return text_->capacity(); }
    const_buffers_type data() const { return {text_->data(), size_}; }
    mutable_buffers_type prepare(std::size_t n) {
        if (n > max_size() - size_) throw std::length_error("message too large");
        const std::size_t need = size_ + n;
        if (need > text_->capacity()) {
            constexpr std::size_t kFirst = 4 * 1024;
            const std::size_t grown = std::max({need, text_->capacity() * 2, kFirst});
            if (!hold_->grow_to(grown)) throw std::length_error("no room in the budget");
            text_->reserve(grown);
        }
        text_->resize(need);
        return {text_->data() + size_, n};
    }
    void commit(std::size_t n) {
        size_ += std::min(n, text_->size() - size_);
        text_->resize(size_);
    }
    void consume(std::size_t n) {
        n = std::min(n, size_);
        text_->erase(0, n);
        size_ -= n;
    }

private:
    std::string* text_;
    Hold* hold_;
    std::size_t size_ = 0;
};

template <class Ws>
struct WsInner {
    // Messages being joined are charged to `budget` in `share`.
    explicit WsInner(Ws s, std::shared_ptr<Budget> b = Budget::process(), Share sh = Share::Outside)
        : ws(std::move(s)), budget(std::move(b)), share(sh) {}
    Ws ws;
    std::shared_ptr<Budget> budget;
    Share share;
    Turn writer;  // Beast allows one write at a time
    // A batch's frame heads, keys and buffers, kept for the next one; used
    // by the writer only.
    std::vector<std::array<unsigned char, 4>> keys;
    std::vector<ClientFrameHead> heads;
    std::vector<boost::asio::const_buffer> buffers;
    // Masking keys drawn ahead from the CSPRNG, a draw for many frames.
    std::array<unsigned char, 256> key_pool{};
    std::size_t key_pool_used = key_pool.size();

    // Fills `keys` with fresh masking keys; false when the CSPRNG fails.
    bool draw_keys() {
        for (auto& key : keys) {
            if (key_pool_used == key_pool.size()) {
                if (RAND_bytes(key_pool.data(), static_cast<int>(key_pool.size())) != 1) return false;
                key_pool_used = 0;
            }
            std::memcpy(key.data(), key_pool.data() + key_pool_used, key.size());
            key_pool_used += key.size();
        }
        return true;
    }
};

// Closes the lowest socket of a stream (plain or TLS).
template <class Ws>
void close_lowest(Ws& ws) {
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(ws).socket().close(ec);
}

template <class Ws>
class BeastWebSocket final : public WebSocket, public WsGatherWriter {
    using Inner = WsInner<Ws>;

public:
    explicit BeastWebSocket(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    ~BeastWebSocket() override {
        // The socket must be touched on its strand only.
        boost::asio::post(inner_->ws.get_executor(), [inner = inner_] { close_lowest(inner->ws); });
    }

    // The work runs on the socket's strand: in place when the caller runs
    // there already, else spawned there (coroutine lambdas with captures
    // would dangle, so the bodies are plain functions taking their
    // arguments). No cancellation reaches a write's wait for its turn or the
    // frames on the wire (a frame cut halfway would end the stream for every
    // writer). A batch's caller is not heard either: its writers share the
    // socket and it ends, or fails with the socket. A single write's caller
    // that gives up ends the socket: its frame would otherwise go on, or hold
    // the writers behind it, for as long as the peer does not read.
    boost::asio::awaitable<fennimar_utils::Result<WsMessage>> read() override {
        const auto caller = co_await boost::asio::this_coro::executor;
        auto reading = caller == inner_->ws.get_executor()
                           ? do_read(inner_)
                           : boost::asio::co_spawn(inner_->ws.get_executor(), do_read(inner_), boost::asio::use_awaitable);
        co_return co_await std::move(reading);
    }

    boost::asio::awaitable<fennimar_utils::Status> write(WsMessage message) override {
        const auto caller = co_await boost::asio::this_coro::executor;
        const auto cancelling = co_await boost::asio::this_coro::cancellation_state;
        EndOnCancel ending(cancelling.slot(), inner_);
        auto writing = caller == inner_->ws.get_executor()
                           ? do_write(inner_, std::move(message))
                           : boost::asio::co_spawn(inner_->ws.get_executor(), do_write(inner_, std::move(message)),
                                                   unforwarded());
        co_return co_await std::move(writing);
    }

    boost::asio::awaitable<fennimar_utils::Status> write_pieces(WsMessage::Kind kind, WsPieces& pieces) override {
        const auto caller = co_await boost::asio::this_coro::executor;
        const auto cancelling = co_await boost::asio::this_coro::cancellation_state;
        EndOnCancel ending(cancelling.slot(), inner_);
        auto writing = caller == inner_->ws.get_executor()
                           ? do_write_pieces(inner_, kind, pieces)
                           : boost::asio::co_spawn(inner_->ws.get_executor(), do_write_pieces(inner_, kind, pieces),
                                                   unforwarded());
        co_return co_await std::move(writing);
    }

    boost::asio::awaitable<fennimar_utils::Status> write_binary(WsBatch batch) override {
        const auto caller = co_await boost::asio::this_coro::executor;
        auto writing = caller == inner_->ws.get_executor()
                           ? do_write_binary(inner_, std::move(batch))
                           : boost::asio::co_spawn(inner_->ws.get_executor(), do_write_binary(inner_, std::move(batch)),
                                                   unforwarded());
        co_return co_await std::move(writing);
    }

    boost::asio::awaitable<fennimar_utils::Status> close(std::uint16_t code, std::string reason) override {
        WsMessage m;
        m.kind = WsMessage::Kind::Close;
        m.close_code = code;
        m.data = std::move(reason);
        co_return co_await write(std::move(m));
    }

    void set_read_limit(std::size_t bytes) override {
        boost::asio::post(inner_->ws.get_executor(),
                          [inner = inner_, bytes] { inner->ws.read_message_max(bytes); });
    }

    void on_control(std::function<void(WsMessage)> callback) override {
        namespace websocket = boost::beast::websocket;
        boost::asio::post(inner_->ws.get_executor(), [inner = inner_, cb = std::move(callback)] {
            if (!cb) {
                inner->ws.control_callback();
                return;
            }
            inner->ws.control_callback([cb](websocket::frame_type kind, boost::beast::string_view payload) {
                if (kind == websocket::frame_type::close) return;  // read() reports it
                WsMessage m;
                m.kind = kind == websocket::frame_type::ping ? WsMessage::Kind::Ping : WsMessage::Kind::Pong;
                m.data = std::string(payload);
                cb(std::move(m));
            });
        });
    }

    void abort() override {
        boost::asio::post(inner_->ws.get_executor(), [inner = inner_] { close_lowest(inner->ws); });
    }

private:
    static constexpr auto kTok = boost::asio::as_tuple(boost::asio::use_awaitable);
    // For the waits of a write: no cancellation reaches them.
    static auto uncancelled() { return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), kTok); }
    static auto unforwarded() {
        return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
    }

    // While it lives, the caller's cancellation closes the socket, which
    // fails whatever is written or waits.
    class EndOnCancel {
    public:
        EndOnCancel(boost::asio::cancellation_slot slot, const std::shared_ptr<Inner>& inner) : slot_(slot) {
            if (!slot_.is_connected()) return;
            slot_.assign([weak = std::weak_ptr<Inner>(inner)](boost::asio::cancellation_type) {
                auto in = weak.lock();
                if (!in) return;
                auto& ws = in->ws;
                boost::asio::post(ws.get_executor(), [in = std::move(in)] { close_lowest(in->ws); });
            });
        }
        EndOnCancel(const EndOnCancel&) = delete;
        EndOnCancel& operator=(const EndOnCancel&) = delete;
        ~EndOnCancel() {
            if (slot_.is_connected()) slot_.clear();
        }

    private:
        boost::asio::cancellation_slot slot_;
    };

    // Holds a turn until it goes out of scope, also when the holder throws.
    template <class Leave>
    struct Holding {
        Leave leave;
        ~Holding() { leave(); }
    };

    static boost::asio::awaitable<fennimar_utils::Result<WsMessage>> do_read(std::shared_ptr<Inner> inner) {
        namespace websocket = boost::beast::websocket;
        // Read into the message's own string: no copy afterwards. It is
        // charged while it is joined; the handler that takes it holds it then.
        std::string data;
        Hold hold(*inner->budget, inner->share);
        HeldStringBuffer buf(data, hold);
        auto [ec, n] = co_await inner->ws.async_read(buf, kTok);
        hold.release();
        if (ec == websocket::error::closed) {
            WsMessage m;
            m.kind = WsMessage::Kind::Close;
            m.close_code = static_cast<std::uint16_t>(inner->ws.reason().code);
            m.data = std::string(inner->ws.reason().reason.c_str());
            co_return m;
        }
        if (ec) co_return std::unexpected(fennimar_utils::NetError::from_text(ec.message()));
        WsMessage m;
        m.kind = inner->ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
        data.resize(n);
        m.data = std::move(data);
        co_return m;
    }

    static boost::asio::awaitable<fennimar_utils::Status> do_write(std::shared_ptr<Inner> inner, WsMessage message) {
        namespace websocket = boost::beast::websocket;
        if (!inner->writer.try_enter()) {
            auto entering = async_enter(inner->writer, uncancelled());
            co_await std::move(entering);
        }
        Holding writing{[&in = *inner] { in.writer.leave(in.ws.get_executor()); }};
        boost::beast::error_code ec;
        if (message.kind == WsMessage::Kind::Close) {
            std::tie(ec) = co_await inner->ws.async_close(
                websocket::close_reason(static_cast<websocket::close_code>(message.close_code), message.data),
                uncancelled());
        } else if (message.kind == WsMessage::Kind::Ping || message.kind == WsMessage::Kind::Pong) {
            if (message.data.size() > websocket::ping_data::static_capacity)
                co_return std::unexpected(fennimar_utils::NetError::from_text("control frame payload too long"));
            websocket::ping_data payload(message.data.data(), message.data.size());
            if (message.kind == WsMessage::Kind::Ping)
                std::tie(ec) = co_await inner->ws.async_ping(payload, uncancelled());
            else
                std::tie(ec) = co_await inner->ws.async_pong(payload, uncancelled());
        } else {
            inner->ws.text(message.kind == WsMessage::Kind::Text);
            std::size_t n = 0;
            std::tie(ec, n) = co_await inner->ws.async_write(boost::asio::buffer(message.data), uncancelled());
        }
        if (ec) co_return std::unexpected(fennimar_utils::NetError::from_text(ec.message()));
        co_return fennimar_utils::Status{};
    }

    static boost::asio::awaitable<fennimar_utils::Status> do_write_pieces(std::shared_ptr<Inner> inner,
                                                                         WsMessage::Kind kind, WsPieces& pieces) {
        if (kind != WsMessage::Kind::Text && kind != WsMessage::Kind::Binary)
            co_return std::unexpected(fennimar_utils::NetError::from_text("only data messages come in pieces"));
        if (!inner->writer.try_enter()) {
            auto entering = async_enter(inner->writer, uncancelled());
            co_await std::move(entering);
        }
        // The turn is held from the first fragment to the last: another
        // message in between would break this one. Beast's own control
        // frames may still go between fragments.
        Holding writing{[&in = *inner] { in.writer.leave(in.ws.get_executor()); }};
        inner->ws.text(kind == WsMessage::Kind::Text);
        std::string piece;
        for (bool more = true; more;) {
            more = pieces.next(piece);
            [[maybe_unused]] auto [ec, n] = co_await inner->ws.async_write_some(!more, boost::asio::buffer(piece), uncancelled());
            if (ec) co_return std::unexpected(fennimar_utils::NetError::from_text(ec.message()));
        }
        co_return fennimar_utils::Status{};
    }

    static boost::asio::awaitable<fennimar_utils::Status> do_write_binary(std::shared_ptr<Inner> inner, WsBatch batch) {
        if constexpr (!kGated<typename Ws::next_layer_type>) {
            // Not a client's stream: Beast writes each message.
            for (const WsBatch::Message& m : batch.messages) {
                WsMessage message{.kind = WsMessage::Kind::Binary, .data = m.head};
                if (m.body != WsBatch::npos) message.data.append(batch.bodies.at(m.body), m.offset, m.size);
                auto writing = do_write(inner, std::move(message));
                if (auto written = co_await std::move(writing); !written) co_return written;
            }
            co_return fennimar_utils::Status{};
        } else {
            for (const WsBatch::Message& m : batch.messages) {
                if (m.body == WsBatch::npos) continue;
                const std::string& owner = batch.bodies.at(m.body);
                if (m.offset > owner.size() || m.size > owner.size() - m.offset)
                    co_return std::unexpected(fennimar_utils::NetError::from_text("message outside its body"));
            }
            if (!inner->writer.try_enter()) {
                auto entering = async_enter(inner->writer, uncancelled());
                co_await std::move(entering);
            }
            Holding writing{[&in = *inner] { in.writer.leave(in.ws.get_executor()); }};
            // The heads and buffers are the writer's, reused batch to batch.
            auto& keys = inner->keys;
            auto& heads = inner->heads;
            auto& buffers = inner->buffers;
            keys.resize(batch.messages.size());
            heads.clear();
            heads.reserve(batch.messages.size());
            buffers.clear();
            if (!inner->draw_keys()) co_return std::unexpected(fennimar_utils::NetError::from_text("no masking key"));
            for (std::size_t i = 0; i < batch.messages.size(); ++i) {
                WsBatch::Message& m = batch.messages[i];
                std::span<char> body;
                if (m.body != WsBatch::npos) body = std::span<char>(batch.bodies[m.body].data() + m.offset, m.size);
                const auto& head = heads.emplace_back(m.head.size() + body.size(), keys[i]);
                mask_in_place(m.head, keys[i], 0);
                mask_in_place(body, keys[i], m.head.size());
                buffers.emplace_back(head.bytes.data(), head.size);
                if (!m.head.empty()) buffers.emplace_back(m.head.data(), m.head.size());
                if (!body.empty()) buffers.emplace_back(body.data(), body.size());
            }
            // Beast's own frames (pong, close) pass the gate too.
            auto& gate = inner->ws.next_layer();
            if (!gate.turn().try_enter()) {
                auto entering = async_enter(gate.turn(), uncancelled());
                co_await std::move(entering);
            }
            Holding gated{[&gate] { gate.leave(); }};
            boost::beast::error_code ec;
            if (!inner->ws.is_open()) {
                ec = boost::beast::websocket::error::closed;
            } else {
                // As much as the socket takes at a time, not 64 KiB a call.
                auto whole = [](const boost::beast::error_code& e, std::size_t) -> std::size_t {
                    return e ? 0 : std::numeric_limits<std::size_t>::max();
                };
                std::size_t n = 0;
                std::tie(ec, n) =
                    co_await boost::asio::async_write(gate.next_layer(), buffers, whole, uncancelled());
            }
            if (ec) co_return std::unexpected(fennimar_utils::NetError::from_text(ec.message()));
            co_return fennimar_utils::Status{};
        }
    }

    std::shared_ptr<Inner> inner_;
};

}  // namespace velantrine::net::detail
