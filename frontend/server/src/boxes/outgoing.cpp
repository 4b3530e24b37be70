#include "boxes/outgoing.hpp"

#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include "fennimar_utils/async.hpp"

namespace velantrine::server::box_agent {

namespace asio = boost::asio;
namespace boxes = fennimar_utils::boxes;
using fennimar_utils::async::detail::Waiters;

struct OutState {
    explicit OutState(std::size_t b) : budget(b) {}
    std::mutex mutex;
    std::deque<std::pair<Bytes, bool>> items;  // frame, counts against the budget
    std::size_t body_bytes = 0;
    std::size_t budget;
    bool senders_gone = false;
    bool closed = false;
    Waiters senders{mutex};
    Waiters receivers{mutex};

    bool has_room(std::size_t size) const { return body_bytes == 0 || body_bytes + size <= budget; }
};

struct Out::Token {
    std::shared_ptr<OutState> state;
    ~Token() {
        std::lock_guard lock(state->mutex);
        state->senders_gone = true;
        state->receivers.wake_all();
    }
};

boxes::StreamId wire_id(std::uint64_t id) {
    boxes::StreamId out{};
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(id >> (8 * i));
    return out;
}

std::uint64_t host_id(const boxes::StreamId& id) {
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < 8; ++i) out |= std::uint64_t{id[i]} << (8 * i);
    return out;
}

std::string stream_key(std::uint64_t id) { return boxes::stream_key(wire_id(id)); }

void Out::send_now(Bytes wire) const {
    auto& s = *token_->state;
    std::lock_guard lock(s.mutex);
    if (s.closed) return;
    s.items.emplace_back(std::move(wire), false);
    s.receivers.wake_one();
}

asio::awaitable<void> Out::send_waiting(Bytes wire) const {
    auto state = token_->state;
    auto senders = std::shared_ptr<Waiters>(state, &state->senders);
    const std::size_t size = wire.size();
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->closed) co_return;
            if (state->has_room(size)) {
                state->body_bytes += size;
                state->items.emplace_back(std::move(wire), true);
                state->receivers.wake_one();
                co_return;
            }
        }
        co_await fennimar_utils::async::detail::park(
            senders, [s = state.get(), size] { return s->closed || s->has_room(size); });
    }
}

OutReceiver::OutReceiver(std::size_t budget) : state_(std::make_shared<OutState>(budget)) {}

OutReceiver::~OutReceiver() {
    if (state_) close();
}

Out OutReceiver::sender() const {
    Out out;
    out.token_ = std::make_shared<Out::Token>(state_);
    return out;
}

asio::awaitable<std::optional<Bytes>> OutReceiver::receive() {
    auto state = state_;
    auto receivers = std::shared_ptr<Waiters>(state, &state->receivers);
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->closed) co_return std::nullopt;
            if (!state->items.empty()) {
                auto [wire, body] = std::move(state->items.front());
                state->items.pop_front();
                if (body) {
                    state->body_bytes -= wire.size();
                    state->senders.wake_all();
                }
                co_return std::optional<Bytes>(std::move(wire));
            }
            if (state->senders_gone) co_return std::nullopt;
        }
        co_await fennimar_utils::async::detail::park(receivers, [s = state.get()] {
            return s->closed || !s->items.empty() || s->senders_gone;
        });
    }
}

void OutReceiver::close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->items.clear();
    state_->body_bytes = 0;
    state_->senders.wake_all();
    state_->receivers.wake_all();
}

namespace {

Bytes data_frame(std::uint64_t id, std::string_view bytes) {
    return boxes::encode_frame(boxes::Data{wire_id(id), Bytes(bytes.begin(), bytes.end())});
}

}  // namespace

void send_meta(const Out& out, std::uint64_t id, const nlohmann::json& meta) {
    const std::string text = meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto n = std::min(rest.size(), kMaxPayload);
        out.send_now(data_frame(id, rest.substr(0, n)));
        rest.remove_prefix(n);
    }
}

asio::awaitable<void> send_body(const Out& out, std::uint64_t id, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = std::min(bytes.size(), kMaxPayload);
        co_await out.send_waiting(data_frame(id, bytes.substr(0, n)));
        bytes.remove_prefix(n);
    }
}

asio::awaitable<void> send_file_body(const Out& out, std::uint64_t id, int fd) {
    std::string buffer(kMaxPayload, '\0');
    for (;;) {
        const ssize_t n = co_await fennimar_utils::async::run_blocking([&] {
            ssize_t got;
            while ((got = ::read(fd, buffer.data(), buffer.size())) < 0 && errno == EINTR) {
            }
            return got;
        });
        if (n <= 0) co_return;
        co_await send_body(out, id, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

void send_end(const Out& out, std::uint64_t id) { out.send_now(boxes::encode_frame(boxes::End{wire_id(id)})); }

void send_refuse(const Out& out, std::uint64_t id) {
    out.send_now(boxes::encode_frame(boxes::Refuse{wire_id(id)}));
}

nlohmann::json json_err(std::string_view message) {
    return nlohmann::json{{"ok", false}, {"error", std::string(message)}};
}

}  // namespace velantrine::server::box_agent
