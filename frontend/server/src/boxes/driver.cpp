#include "boxes/driver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "fennimar_utils/utf8.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::box_agent {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::atomic<std::uint64_t> next_request_id{1};

}  // namespace

struct Driver::Pending {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<fennimar_utils::async::Channel<json>>> waiting;

    std::shared_ptr<fennimar_utils::async::Channel<json>> take(const std::string& id) {
        std::lock_guard lock(mutex);
        auto it = waiting.find(id);
        if (it == waiting.end()) return nullptr;
        auto slot = std::move(it->second);
        waiting.erase(it);
        return slot;
    }
};

struct Driver::Pipes {
    explicit Pipes(asio::posix::stream_descriptor d) : pipe(std::move(d)) {}
    asio::posix::stream_descriptor pipe;
    AsyncSlot<int> lock;
};

namespace {

// One reply line at most: a screenshot in base64 is a few MiB. A longer line
// ends the reading, as the end of the output does.
constexpr std::size_t kReplyLineCap = 64u << 20;

asio::awaitable<void> read_replies(asio::posix::stream_descriptor out, std::shared_ptr<Driver::Pending> pending) {
    std::string buffer;
    for (;;) {
        auto [ec, n] = co_await asio::async_read_until(out, asio::dynamic_buffer(buffer, kReplyLineCap), '\n',
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec && n == 0) co_return;
        std::string line = n > 0 ? buffer.substr(0, n) : buffer;
        buffer.erase(0, n > 0 ? n : buffer.size());
        if (!fennimar_utils::utf8::valid(line)) co_return;
        const auto text = fennimar_utils::utf8::trim_white_space(line);
        if (!text.empty()) {
            json message = fennimar_utils::json::parse_json(text).value_or(json(json::value_t::discarded));
            if (!message.is_discarded() && message.is_object()) {
                auto id = message.find("id");
                if (id != message.end() && id->is_string()) {
                    if (auto slot = pending->take(id->get<std::string>())) slot->try_send(std::move(message));
                }
            }
        }
        if (ec) co_return;
    }
}

json request_message(const std::string& id, std::string method, json params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
}

}  // namespace

std::expected<std::shared_ptr<Driver>, std::string> Driver::spawn(asio::any_io_executor executor) {
    auto child = Child::spawn(SpawnSpec{.argv = {"cua-driver", "mcp"},
                                        .env = {{"CUA_DRIVER_RS_TELEMETRY_ENABLED", "false"},
                                                {"CUA_DRIVER_RS_UPDATE_CHECK", "false"},
                                                {"CUA_DRIVER_RS_ENABLE_WAYLAND", "1"}},
                                        .pipe_stdin = true,
                                        .pipe_stdout = true});
    if (!child) return std::unexpected(fmt::format("spawn cua-driver: {}", child.error()));
    const int in = child->take_stdin();
    if (in < 0) return std::unexpected("no stdin");
    const int out = child->take_stdout();
    if (out < 0) return std::unexpected("no stdout");
    std::shared_ptr<Driver> driver(new Driver());
    driver->stdin_ = std::make_shared<Pipes>(asio::posix::stream_descriptor(executor, in));
    driver->pending_ = std::make_shared<Pending>();
    driver->child_.emplace(std::move(*child));
    fennimar_utils::async::spawn(executor, read_replies(asio::posix::stream_descriptor(executor, out), driver->pending_),
                                 "cua-driver replies");
    return driver;
}

Driver::~Driver() {
    // Closing its input asks the child to end; the handle then ends and reaps it.
    boost::system::error_code ignored;
    if (stdin_) stdin_->pipe.close(ignored);
}

asio::awaitable<std::optional<std::string>> Driver::write_line(const json& message) {
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    auto pipes = stdin_;
    auto guard = co_await pipes->lock.lock();
    auto [ec, n] = co_await asio::async_write(pipes->pipe, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return ec.message();
    co_return std::nullopt;
}

asio::awaitable<Driver::Outcome> Driver::rpc(std::string method, json params) {
    const std::string id = fmt::format("vtn-{}", next_request_id.fetch_add(1));
    const json message = request_message(id, std::move(method), std::move(params));
    auto slot = std::make_shared<fennimar_utils::async::Channel<json>>(1);
    {
        std::lock_guard lock(pending_->mutex);
        pending_->waiting[id] = slot;
    }
    if (auto failed = co_await write_line(message)) {
        pending_->take(id);
        co_return std::unexpected(fmt::format("write to cua-driver: {}", *failed));
    }
    auto reply = co_await fennimar_utils::async::with_timeout(slot->receive(), timeout_);
    if (!reply) {
        pending_->take(id);
        co_return std::unexpected("cua-driver request timed out");
    }
    if (!*reply) co_return std::unexpected("cua-driver dropped the request");
    json& r = **reply;
    if (auto e = r.find("error"); e != r.end()) {
        if (e->is_object()) {
            auto m = e->find("message");
            if (m != e->end() && m->is_string()) co_return std::unexpected(m->get<std::string>());
        }
        co_return std::unexpected("cua-driver error");
    }
    if (auto res = r.find("result"); res != r.end()) co_return std::move(*res);
    co_return json::object();
}

namespace {

// Built outside the coroutine: g++ 12 rejects braced lists alive across co_await.
json initialize_params() {
    return json{{"protocolVersion", "2025-06-18"},
                {"capabilities", json::object()},
                {"clientInfo", {{"name", "velantrine-native-box"}, {"version", "1"}}}};
}

json initialized_notice() {
    return json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", json::object()}};
}

json tool_call(std::string name, json arguments) {
    return json{{"name", std::move(name)}, {"arguments", std::move(arguments)}};
}

}  // namespace

asio::awaitable<Driver::Outcome> Driver::call_tool(std::string name, json arguments) {
    auto init = co_await rpc("initialize", initialize_params());
    if (!init) co_return std::unexpected(init.error());
    const json notice = initialized_notice();
    (void)co_await write_line(notice);
    co_return co_await rpc("tools/call", tool_call(std::move(name), std::move(arguments)));
}

std::optional<json> driver_verdict(const json& result) {
    if (!result.is_object()) return std::nullopt;
    auto sc = result.find("structuredContent");
    if (sc == result.end() || !sc->is_object()) return std::nullopt;
    json out = json::object();
    for (const char* key : {"effect", "escalation", "verified", "path"}) {
        if (auto it = sc->find(key); it != sc->end()) out[key] = *it;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string driver_key_name(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"esc", "escape"},     {"del", "delete"},       {"enter", "return"},        {"pageup", "pageup"},
        {"page_up", "pageup"}, {"pagedown", "pagedown"}, {"page_down", "pagedown"},
    };
    for (const auto& [from, to] : table)
        if (from == name) return std::string(to);
    return std::string(name);
}

}  // namespace velantrine::server::box_agent
