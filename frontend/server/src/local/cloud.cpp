#include "local/cloud.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "backend/client.hpp"
#include "backend/proxy.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::local::cloud {

namespace asio = boost::asio;
namespace http = fennimar_utils::http;
using fennimar_utils::NetError;
using fennimar_utils::Result;
using fennimar_utils::Status;

namespace {

constexpr std::chrono::seconds kShort{30};
constexpr std::chrono::seconds kLong{120};

std::optional<std::string> session_token() {
    backend::proxy::WebSessionStore store(default_session_file());
    return store.token();
}

// A whole reply, or the reason no head arrived; `body_error` when the body broke off.
struct Exchange {
    http::HttpResponse reply;
    std::optional<std::string> body_error;
};

// A request body: bytes, or a file read as it goes out.
struct Payload {
    std::string bytes;
    std::filesystem::path file;
    std::string content_type;
};

asio::awaitable<Result<Exchange>> exchange(std::string method, const std::string& path, std::chrono::seconds timeout,
                                           std::optional<Payload> body) {
    FU_CO_TRY(std::string value, cookie());
    http::HttpRequest req = backend::make_request(std::move(method), base_url() + path);
    req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    req.headers.emplace_back("Cookie", std::move(value));
    if (body) {
        if (!body->content_type.empty()) req.headers.emplace_back("Content-Type", std::move(body->content_type));
        req.body = std::move(body->bytes);
        if (!body->file.empty()) {
            // A file of gigabytes takes as long as the link needs: only a stall ends it.
            req.total_timeout = std::chrono::milliseconds(0);
            req.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
            req.body_file = std::move(body->file);
        }
    }
    http::CurlClient* client = co_await backend::http_client();
    auto opened = co_await client->open(std::move(req));
    if (!opened)
        co_return fennimar_utils::fail(
            NetError::from_text(fmt::format("backend request {}: {}", path, opened.error().message.value_or(""))));
    std::unique_ptr<http::HttpStream> stream = std::move(*opened);
    Exchange out;
    out.reply.status = stream->status();
    out.reply.headers = stream->headers();
    for (;;) {
        auto piece = co_await stream->next();
        if (!piece) {
            out.body_error = piece.error().message.value_or("");
            break;
        }
        if (!*piece) break;
        out.reply.body += **piece;
    }
    co_return out;
}

JsonReply json_reply(const Exchange& ex) {
    JsonReply out{static_cast<std::uint16_t>(ex.reply.status), nullptr};
    if (!ex.body_error) {
        if (auto parsed = fennimar_utils::json::parse_json(ex.reply.body)) out.body = std::move(*parsed);
    }
    return out;
}

asio::awaitable<Result<JsonReply>> json_call(std::string method, std::string path, std::chrono::seconds timeout,
                                             std::optional<Payload> body) {
    FU_CO_TRY(Exchange ex, co_await exchange(std::move(method), path, timeout, std::move(body)));
    co_return json_reply(ex);
}

}  // namespace

Result<std::string> cookie() {
    auto token = session_token();
    if (!token) return fennimar_utils::err("not signed in");
    return fmt::format("vtn_web={}", *token);
}

bool signed_in() { return session_token().has_value(); }

std::string base_url() { return backend::native_backend_url(); }

asio::awaitable<Result<JsonReply>> get_json(std::string path) {
    co_return co_await json_call("GET", std::move(path), kShort, std::nullopt);
}

asio::awaitable<Result<JsonReply>> post_json(std::string path, nlohmann::json body) {
    Payload payload{.bytes = fennimar_utils::json::to_compact(body), .file = {}, .content_type = "application/json"};
    co_return co_await json_call("POST", std::move(path), kLong, std::move(payload));
}

asio::awaitable<Result<JsonReply>> post_empty(std::string path) {
    // Named: g++ 12 mishandles a temporary of this kind built inside co_await.
    Payload payload;
    co_return co_await json_call("POST", std::move(path), kShort, std::move(payload));
}

asio::awaitable<Result<JsonReply>> post_bytes(std::string path, std::string bytes, std::string content_type) {
    Payload payload{.bytes = std::move(bytes), .file = {}, .content_type = std::move(content_type)};
    co_return co_await json_call("POST", std::move(path), kLong, std::move(payload));
}

asio::awaitable<Result<JsonReply>> post_file(std::string path, std::filesystem::path file,
                                             std::string content_type) {
    Payload payload{.bytes = {}, .file = std::move(file), .content_type = std::move(content_type)};
    co_return co_await json_call("POST", std::move(path), kLong, std::move(payload));
}

asio::awaitable<Result<BytesReply>> get_bytes(std::string path) {
    FU_CO_TRY(Exchange ex, co_await exchange("GET", path, kLong, std::nullopt));
    BytesReply out;
    out.status = static_cast<std::uint16_t>(ex.reply.status);
    if (auto type = http::header_value(ex.reply.headers, "Content-Type");
        type && backend::proxy::is_printable_header(*type)) {
        auto main = fennimar_utils::utf8::trim_white_space(type->substr(0, type->find(';')));
        out.content_type = std::string(main);
    }
    if (ex.body_error)
        co_return fennimar_utils::fail(NetError::from_text(fmt::format("backend body {}: {}", path, *ex.body_error)));
    out.body = std::move(ex.reply.body);
    co_return out;
}

asio::awaitable<Status> del(std::string path) {
    FU_CO_TRY(Exchange ex, co_await exchange("DELETE", path, kShort, std::nullopt));
    const int status = ex.reply.status;
    if ((status >= 200 && status < 300) || status == 404) co_return Status{};
    co_return fennimar_utils::fail(NetError::from_text(fmt::format("backend delete {} failed ({})", path, status)));
}

}  // namespace velantrine::server::local::cloud

namespace velantrine::server::local::sync {

std::string encode_path(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '/';
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace velantrine::server::local::sync
