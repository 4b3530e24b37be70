#include "boxes/link.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fennimar_utils/url.hpp"
#include "fennimar_utils/utf8.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::box_agent {

namespace asio = boost::asio;
namespace boxes = fennimar_utils::boxes;
using nlohmann::json;

std::string derive_ws_base(std::string_view base) {
    std::string out;
    if (base.starts_with("https")) out = "wss" + std::string(base.substr(5));
    else out = "ws" + std::string(base.substr(std::min<std::size_t>(4, base.size())));
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

LinkConfig default_link_config(std::function<std::string()> backend_url) {
    LinkConfig c;
    c.backend_url = std::move(backend_url);
    c.connect = [](net::WsConnectOptions o) { return net::ws_connect(std::move(o)); };
    return c;
}

struct LinkHandle::State {
    std::mutex mutex;
    bool stopped = false;
    bool finished = false;
    std::shared_ptr<net::WebSocket> current;
    fennimar_utils::async::Notify wake;
};

void LinkHandle::abort() {
    std::shared_ptr<net::WebSocket> ws;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        ws = state_->current;
    }
    if (ws) ws->abort();
    state_->wake.notify_one();
}

bool LinkHandle::finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

Dispatcher::Dispatcher(asio::any_io_executor executor, Out out, std::shared_ptr<Driver> driver)
    : executor_(std::move(executor)), out_(std::move(out)), driver_(std::move(driver)) {}

namespace {

asio::awaitable<void> request_task(json meta, bool parsed, std::uint64_t id, std::shared_ptr<Driver> driver, Out out,
                                   std::shared_ptr<Incoming> incoming) {
    if (!parsed) {
        static constexpr std::string_view kBadMeta = R"({"error":"bad meta"})";
        out.send_now(boxes::encode_frame(boxes::Data{wire_id(id), Bytes(kBadMeta.begin(), kBadMeta.end())}));
        send_end(out, id);
    } else {
        // Named first: g++ 12 destroys an aggregate prvalue argument of a coroutine twice.
        Request request{std::move(meta), id, std::move(driver), out, incoming};
        co_await guard_operation(out, id, op_dispatch(std::move(request)));
    }
    // Later frames of the stream are dropped instead of piling up here.
    incoming->close();
}

}  // namespace

asio::awaitable<void> guard_operation(Out out, std::uint64_t id, asio::awaitable<void> operation) {
    bool failed = false;
    try {
        co_await std::move(operation);
    } catch (const std::exception& e) {
        spdlog::warn("box-agent: operation failed: {}", e.what());
        failed = true;
    }
    if (failed) {
        send_refuse(out, id);
        send_end(out, id);
    }
}

void Dispatcher::dispatch_frame(Frame frame) {
    if (std::holds_alternative<boxes::Ping>(frame)) {
        out_.send_now(boxes::encode_frame(boxes::Ping{}));
    } else if (auto* end = std::get_if<boxes::End>(&frame)) {
        auto it = streams_.find(boxes::stream_key(end->id));
        if (it != streams_.end()) {
            it->second->try_send(std::move(frame));
            it->second->close();
            streams_.erase(it);
        }
    } else if (auto* data = std::get_if<boxes::Data>(&frame)) {
        const std::string key = boxes::stream_key(data->id);
        if (auto it = streams_.find(key); it != streams_.end()) {
            it->second->try_send(std::move(frame));
            return;
        }
        const std::string text = fennimar_utils::utf8::lossy(
            std::string_view(reinterpret_cast<const char*>(data->payload.data()), data->payload.size()));
        json meta = fennimar_utils::json::parse_json(text).value_or(json(json::value_t::discarded));
        const bool parsed = !meta.is_discarded();
        auto incoming = std::make_shared<Incoming>(std::numeric_limits<std::size_t>::max());
        streams_[key] = incoming;
        fennimar_utils::async::spawn(
            executor_, request_task(std::move(meta), parsed, host_id(data->id), driver_, out_, incoming), "box-agent request");
    }
}

asio::awaitable<void> serve(std::shared_ptr<net::WebSocket> ws, std::shared_ptr<Driver> driver) {
    auto ex = co_await asio::this_coro::executor;
    auto rx = std::make_shared<OutReceiver>();
    Out out = rx->sender();
    ws->on_control([out](net::WsMessage m) {
        if (m.kind == net::WsMessage::Kind::Ping) out.send_now(boxes::encode_frame(boxes::Ping{}));
    });
    auto writer_done = std::make_shared<fennimar_utils::async::Channel<int>>(1);
    fennimar_utils::async::spawn(
        ex,
        [](std::shared_ptr<net::WebSocket> ws, std::shared_ptr<OutReceiver> rx,
           std::shared_ptr<fennimar_utils::async::Channel<int>> done) -> asio::awaitable<void> {
            while (auto wire = co_await rx->receive()) {
                net::WsMessage message{net::WsMessage::Kind::Binary, std::string(wire->begin(), wire->end())};
                auto sent = co_await ws->write(std::move(message));
                if (!sent) {
                    ws->abort();
                    break;
                }
            }
            done->try_send(0);
        }(ws, rx, writer_done),
        "box-agent writer");
    {
        Dispatcher dispatcher(ex, out, std::move(driver));
        for (;;) {
            auto message = co_await ws->read();
            if (!message) break;
            if (message->kind != net::WsMessage::Kind::Binary) continue;
            auto frame = boxes::decode_frame(std::string_view(message->data));
            if (frame) dispatcher.dispatch_frame(std::move(*frame));
        }
    }
    ws->on_control({});
    rx->close();
    ws->abort();
    co_await writer_done->receive();
}

namespace {

asio::awaitable<void> run_loop(std::shared_ptr<LinkHandle::State> state, std::string box_id, std::string token,
                               LinkConfig config) {
    std::uint32_t attempts = 0;
    auto stopped = [&] {
        std::lock_guard lock(state->mutex);
        return state->stopped;
    };
    while (!stopped()) {
        net::WsConnectOptions options;
        options.url = fmt::format("{}/api/boxes/{}/agent", derive_ws_base(config.backend_url()),
                                  fennimar_utils::url::percent_encode(box_id));
        options.headers.emplace_back("Authorization", fmt::format("Bearer rpt-hek-{}", token));
        auto connected = co_await config.connect(std::move(options));
        std::uint64_t delay = 1;
        if (!connected) {
            spdlog::debug("box-agent: connect failed: {}", connected.error().message.value_or("error"));
            if (attempts != std::numeric_limits<std::uint32_t>::max()) ++attempts;
            delay = std::uint64_t{1} << std::min<std::uint32_t>(attempts, 5);
        } else {
            std::shared_ptr<net::WebSocket> ws(std::move(*connected));
            {
                std::lock_guard lock(state->mutex);
                if (state->stopped) break;
                state->current = ws;
            }
            co_await serve(ws, config.start_driver());
            {
                std::lock_guard lock(state->mutex);
                state->current.reset();
            }
            attempts = 0;
        }
        if (stopped()) break;
        spdlog::debug("box-agent: reconnecting in {}s", delay);
        if (config.sleep) co_await config.sleep(std::chrono::seconds(delay));
        else co_await fennimar_utils::async::with_timeout(state->wake.notified(), std::chrono::seconds(delay));
    }
    std::lock_guard lock(state->mutex);
    state->finished = true;
}

}  // namespace

LinkHandle spawn(asio::any_io_executor executor, std::string box_id, std::string token, LinkConfig config) {
    auto state = std::make_shared<LinkHandle::State>();
    auto ex = executor;
    config.start_driver = [ex, user = std::move(config.start_driver)]() -> std::shared_ptr<Driver> {
        if (user) return user();
        auto d = Driver::spawn(ex);
        return d ? *d : nullptr;
    };
    fennimar_utils::async::spawn(executor, run_loop(state, std::move(box_id), std::move(token), std::move(config)),
                                 "box-agent link");
    return LinkHandle(state);
}

std::shared_ptr<Driver> local_driver(asio::any_io_executor) {
    static std::shared_ptr<Driver> driver = [] {
        // A context of its own: the driver's reader outlives any one caller's.
        static auto* context = new asio::io_context();
        static auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(context->get_executor());
        (void)guard;
        std::thread([] { context->run(); }).detach();
        auto d = Driver::spawn(context->get_executor());
        return d ? *d : std::shared_ptr<Driver>();
    }();
    return driver;
}

asio::awaitable<std::expected<LocalReply, std::string>> local_rpc(json meta, std::string body,
                                                                 std::chrono::steady_clock::duration timeout,
                                                                 boxes::ReplyBound bound) {
    auto ex = co_await asio::this_coro::executor;
    auto rx = std::make_shared<OutReceiver>();
    auto incoming = std::make_shared<Incoming>(std::numeric_limits<std::size_t>::max());
    for (std::string_view rest(body); !rest.empty();) {
        const auto n = std::min(rest.size(), kMaxPayload);
        incoming->try_send(boxes::Data{wire_id(0), Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n))});
        rest.remove_prefix(n);
    }
    incoming->try_send(boxes::End{wire_id(0)});
    incoming->close();
    auto reply = std::make_shared<boxes::ReplySink>(bound.max_bytes);
    if (bound.file)
        if (auto failed = reply->open_file(*bound.file)) co_return std::unexpected(std::move(*failed));
    Request request{std::move(meta), 0, local_driver(ex), rx->sender(), incoming};
    fennimar_utils::async::spawn(ex, op_dispatch(std::move(request)), "box-agent local request");
    // True at End, false at Refuse; the reply is gathered within its bound as it comes.
    auto collect = [](std::shared_ptr<OutReceiver> rx, std::shared_ptr<boxes::ReplySink> reply) -> asio::awaitable<bool> {
        while (auto wire = co_await rx->receive()) {
            auto frame = boxes::decode_frame(std::span<const std::uint8_t>(*wire));
            if (!frame) continue;
            if (auto* data = std::get_if<boxes::Data>(&*frame)) {
                if (!reply->take(data->payload)) co_return false;
            } else if (std::holds_alternative<boxes::End>(*frame)) {
                co_return true;
            } else if (std::holds_alternative<boxes::Refuse>(*frame)) {
                co_return false;
            }
        }
        co_return true;
    };
    auto ended = co_await fennimar_utils::async::with_timeout(collect(rx, reply), timeout);
    rx->close();
    auto failed = [&](std::string text) -> std::expected<LocalReply, std::string> {
        if (bound.file) {
            std::error_code ignored;
            std::filesystem::remove(*bound.file, ignored);
        }
        return std::unexpected(std::move(text));
    };
    if (reply->failure) co_return failed(*reply->failure);
    if (!ended) co_return failed("box operation timed out");
    if (!*ended) co_return failed("operation refused");
    if (!reply->document) co_return failed("operation returned no response");
    co_return LocalReply{std::move(*reply->document),
                         std::string(reply->bytes.begin(), reply->bytes.end()), reply->file_bytes};
}

}  // namespace velantrine::server::box_agent
