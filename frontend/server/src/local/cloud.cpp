#include "local/cloud.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <memory>

#include "backend/client.hpp"
#include "backend/proxy.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "fennimar_utils/fs.hpp"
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
// What a cut read may have in flight past its share when it stops.
constexpr std::size_t kCutSlack = 4u << 20;
// An error reply is read for its message: this much is kept, the rest dropped.
constexpr std::size_t kErrorKeep = 64 * 1024;

std::optional<std::string> session_token() {
    backend::proxy::WebSessionStore store(default_session_file());
    return store.token();
}

// A whole reply, or the reason no head arrived; `body_error` when the body broke off.
struct Exchange {
    http::HttpResponse reply;
    std::optional<std::string> body_error;
    std::uint64_t size = 0;  // of the body, kept or written
};

// A request body: bytes, or a file read as it goes out.
struct Payload {
    std::string bytes;
    std::filesystem::path file;
    std::string content_type;
};

// Where a reply's body goes: kept in memory up to `limit` bytes, past which
// the call fails naming the limit (with `cut`, the first `limit` bytes are
// kept and the rest is never fetched); or, with `file`, written there under
// the same limit.
struct Keep {
    std::size_t limit = 0;
    bool cut = false;
    fennimar_utils::fs::NewFile* file = nullptr;
    // A JSON document of this kind: its ceiling is the limit.
    std::optional<http::JsonKind> kind;

    static Keep json(http::JsonKind kind) { return Keep{.limit = http::json_ceiling(kind), .kind = kind}; }
};

NetError over_limit(const std::string& path, const Keep& keep) {
    return NetError::from_text(fmt::format("backend body {}: {}", path,
                                           keep.kind ? http::json_ceiling_text(*keep.kind)
                                                     : http::reply_cap_text(keep.limit)));
}

asio::awaitable<Result<Exchange>> exchange(std::string method, const std::string& path, std::chrono::seconds timeout,
                                           std::optional<Payload> body, Keep keep) {
    FU_CO_TRY(std::string value, cookie());
    http::HttpRequest req = backend::make_request(std::move(method), base_url() + path);
    req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    req.headers.emplace_back("Cookie", std::move(value));
    if (body) {
        if (!body->content_type.empty()) req.headers.emplace_back("Content-Type", std::move(body->content_type));
        req.body = std::move(body->bytes);
        req.body_file = std::move(body->file);
        // A body (a whole persona's sessions, a file of gigabytes) takes as
        // long as the link and the peer need: only a stall ends it. A total
        // limit would cut a write the peer may already have taken.
        if (!req.body.empty() || !req.body_file.empty()) {
            req.total_timeout = std::chrono::milliseconds(0);
            req.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
        }
    }
    if (keep.file) {
        // A file of gigabytes comes as fast as the link allows: only a stall ends it.
        req.total_timeout = std::chrono::milliseconds(0);
        req.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    }
    http::CurlClient* client = co_await backend::http_client();
    // A cut read stops taking pieces itself once it has its share.
    const auto cap = keep.cut ? http::ReplyCap::at_most(keep.limit + kCutSlack) : http::ReplyCap::at_most(keep.limit);
    auto opened = co_await client->open(std::move(req), cap);
    if (!opened)
        co_return fennimar_utils::fail(
            NetError::from_text(fmt::format("backend request {}: {}", path, opened.error().message.value_or(""))));
    std::unique_ptr<http::HttpStream> stream = std::move(*opened);
    Exchange out;
    out.reply.status = stream->status();
    out.reply.headers = stream->headers();
    const bool success = out.reply.status >= 200 && out.reply.status <= 299;
    if (const auto length = http::header_value(out.reply.headers, "Content-Length"); length && !keep.cut && success) {
        std::uint64_t declared = 0;
        const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
        if (ec == std::errc() && end == length->data() + length->size() && declared > keep.limit)
            co_return fennimar_utils::fail(over_limit(path, keep));
    }
    for (;;) {
        auto piece = co_await stream->next();
        if (!piece) {
            if (piece.error().message == http::reply_cap_text(keep.limit)) {
                if (!success) break;
                co_return fennimar_utils::fail(over_limit(path, keep));
            }
            out.body_error = piece.error().message.value_or("");
            break;
        }
        if (!*piece) break;
        std::string_view bytes = **piece;
        if (keep.cut && bytes.size() > keep.limit - out.size) bytes = bytes.substr(0, keep.limit - out.size);
        out.size += bytes.size();
        if (keep.file && success) {
            if (auto written = keep.file->write(bytes); !written)
                co_return fennimar_utils::fail(extend_err(std::move(written.error()), fmt::format("backend body {}", path)));
        } else if (!success) {
            const std::size_t room = kErrorKeep - std::min(kErrorKeep, out.reply.body.size());
            out.reply.body.append(bytes.substr(0, std::min(room, bytes.size())));
        } else if (!http::append_within(out.reply.body, bytes, keep.limit)) {
            co_return fennimar_utils::fail(over_limit(path, keep));
        }
        if (keep.cut && out.size == keep.limit) break;  // dropping the stream ends the transfer
    }
    co_return out;
}

// A body that is not JSON reads as null; one past its kind's values fails the call.
Result<JsonReply> json_reply(const Exchange& ex, http::JsonKind kind, const std::string& path) {
    JsonReply out{static_cast<std::uint16_t>(ex.reply.status), nullptr};
    if (!ex.body_error) {
        auto parsed = http::parse_reply(kind, ex.reply.body);
        if (parsed) out.body = std::move(*parsed);
        else if (parsed.error().message == http::json_values_text(kind))
            return fennimar_utils::fail(NetError::from_text(fmt::format("backend body {}: {}", path, http::json_values_text(kind))));
    }
    return out;
}

asio::awaitable<Result<JsonReply>> json_call(http::JsonKind kind, std::string method, std::string path,
                                             std::chrono::seconds timeout, std::optional<Payload> body) {
    FU_CO_TRY(Exchange ex, co_await exchange(std::move(method), path, timeout, std::move(body), Keep::json(kind)));
    co_return json_reply(ex, kind, path);
}

}  // namespace

Result<std::string> cookie() {
    auto token = session_token();
    if (!token) return fennimar_utils::err("not signed in");
    return fmt::format("vtn_web={}", *token);
}

bool signed_in() { return session_token().has_value(); }

std::string base_url() { return backend::native_backend_url(); }

asio::awaitable<Result<JsonReply>> get_json(http::JsonKind kind, std::string path) {
    co_return co_await json_call(kind, "GET", std::move(path), kShort, std::nullopt);
}

asio::awaitable<Result<JsonReply>> post_json(http::JsonKind kind, std::string path, nlohmann::json body) {
    Payload payload{.bytes = fennimar_utils::json::to_compact(body), .file = {}, .content_type = "application/json"};
    co_return co_await json_call(kind, "POST", std::move(path), kLong, std::move(payload));
}

asio::awaitable<Result<JsonReply>> post_empty(http::JsonKind kind, std::string path) {
    // Named: g++ 12 mishandles a temporary of this kind built inside co_await.
    Payload payload;
    co_return co_await json_call(kind, "POST", std::move(path), kShort, std::move(payload));
}

asio::awaitable<Result<JsonReply>> post_bytes(std::string path, std::string bytes, std::string content_type) {
    Payload payload{.bytes = std::move(bytes), .file = {}, .content_type = std::move(content_type)};
    co_return co_await json_call(http::JsonKind::Acknowledgement, "POST", std::move(path), kLong, std::move(payload));
}

asio::awaitable<Result<JsonReply>> post_file(std::string path, std::filesystem::path file,
                                             std::string content_type) {
    Payload payload{.bytes = {}, .file = std::move(file), .content_type = std::move(content_type)};
    co_return co_await json_call(http::JsonKind::Acknowledgement, "POST", std::move(path), kLong, std::move(payload));
}

namespace {

std::optional<std::string> content_type_of(const http::Headers& headers) {
    auto type = http::header_value(headers, "Content-Type");
    if (!type || !backend::proxy::is_printable_header(*type)) return std::nullopt;
    return std::string(fennimar_utils::utf8::trim_white_space(type->substr(0, type->find(';'))));
}

}  // namespace

asio::awaitable<Result<BytesReply>> get_bytes(std::string path, std::size_t max_bytes, Overflow overflow) {
    FU_CO_TRY(Exchange ex, co_await exchange("GET", path, kLong, std::nullopt,
                                             Keep{.limit = max_bytes, .cut = overflow == Overflow::Cut}));
    BytesReply out;
    out.status = static_cast<std::uint16_t>(ex.reply.status);
    out.content_type = content_type_of(ex.reply.headers);
    if (ex.body_error)
        co_return fennimar_utils::fail(NetError::from_text(fmt::format("backend body {}: {}", path, *ex.body_error)));
    out.body = std::move(ex.reply.body);
    co_return out;
}

asio::awaitable<Result<FileReply>> get_file(std::string path, std::filesystem::path file, std::uint64_t max_bytes) {
    FU_CO_TRY(auto created, fennimar_utils::fs::NewFile::create(file));
    std::optional<fennimar_utils::fs::NewFile> out_file(std::move(created));
    auto fetched = co_await exchange("GET", path, kLong, std::nullopt,
                                     Keep{.limit = static_cast<std::size_t>(max_bytes), .file = &*out_file});
    if (!fetched) co_return fennimar_utils::fail(std::move(fetched.error()));  // the file goes with out_file
    Exchange ex = std::move(*fetched);
    if (ex.body_error)
        co_return fennimar_utils::fail(NetError::from_text(fmt::format("backend body {}: {}", path, *ex.body_error)));
    FileReply out;
    out.status = static_cast<std::uint16_t>(ex.reply.status);
    out.content_type = content_type_of(ex.reply.headers);
    if (out.status < 200 || out.status > 299) co_return out;  // nothing written, and none kept
    if (auto closed = out_file->close(); !closed)
        co_return fennimar_utils::fail(extend_err(std::move(closed.error()), fmt::format("backend body {}", path)));
    out.size = ex.size;
    co_return out;
}

asio::awaitable<Status> del(std::string path) {
    FU_CO_TRY(Exchange ex, co_await exchange("DELETE", path, kShort, std::nullopt, Keep::json(http::JsonKind::Acknowledgement)));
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
