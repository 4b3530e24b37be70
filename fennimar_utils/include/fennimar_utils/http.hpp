// A small client for JSON APIs behind one base address: joins paths, sets
// the JSON headers and turns a POST of a record into a parsed reply record.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"

namespace fennimar_utils::http {

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

constexpr bool is_2xx(int status) { return status >= 200 && status <= 299; }

// A POST sent once and what came of it, by the transport's own account.
struct PostOnce {
    enum class Stage {
        NotSent,  // no connection was made: the server cannot have it
        NoReply,  // connected, and no reply came: the server may have it
        Replied,
    };
    Stage stage = Stage::NotSent;
    int status = 0;    // Replied
    std::string body;  // Replied
    NetError error;    // NotSent, NoReply: "POST {} failed" with the cause
};

// The reply to a read, whatever its status.
struct ReadReply {
    int status = 0;
    std::string body;
};

// Immutable after construction; copies share the transport's connection pool.
class HttpClient {
public:
    // The most of a reply's body kept for a read or a post: past it the
    // request fails naming the limit (a JSON-RPC block or log list stays far
    // below it).
    static constexpr std::size_t kReplyLimit = kJsonReplyLimit;

    // No request time-out at all: a request waits as long as the server takes.
    HttpClient(boost::asio::any_io_executor executor, std::string_view base_url);
    // Every request ends after `timeout_secs` (connecting through reading the body).
    static HttpClient with_timeout(boost::asio::any_io_executor executor, std::string_view base_url,
                                   std::uint64_t timeout_secs);
    static HttpClient with_timeout(boost::asio::any_io_executor executor, std::string_view base_url,
                                   std::chrono::milliseconds timeout);

    const std::string& base_url() const { return base_url_; }
    // Base address and path joined as they are: "{base}{path}".
    std::string url(std::string_view path) const;
    // content-type: application/json
    Headers headers() const;

    // POSTs `request`, a read by the peer's contract (a JSON-RPC query), as
    // compact JSON (its to_json in declaration order) and reads the reply as
    // Reply (read_json records, nlohmann::json, ...). It shares kept-alive
    // connections and may be sent again after one breaks.
    template <class Reply, class Request>
    boost::asio::awaitable<Result<Reply>> post_read(std::string path, Request request) const {
        std::string body = json::to_compact(nlohmann::ordered_json(request));
        auto text = co_await post_text(path, std::move(body));
        if (!text) co_return fail(std::move(text.error()));
        auto reply = json::parse_record<Reply>(*text);
        if (!reply) co_return fail(extend_err(std::move(reply.error()), parse_context(path)));
        co_return std::move(*reply);
    }

    // POSTs `body` (JSON text), a read by the peer's contract; any status is a
    // reply. A reply whose body fails `answers` is not this request's: its
    // kept-alive connection is shut before another request can take it.
    // `fresh`: on a connection of its own, closed after the reply.
    boost::asio::awaitable<Result<ReadReply>> post_read_checked(std::string path, std::string body,
                                                                std::function<bool(std::string_view)> answers,
                                                                bool fresh) const;

    // POSTs `body` (JSON text), which changes something, once; any status is a reply.
    boost::asio::awaitable<PostOnce> post_once(std::string path, std::string body) const;

    // POSTs `body` (JSON text) with the JSON headers and `extra` ones, and
    // returns once a 2xx reply's headers are in; its body is then read piece
    // by piece. Other statuses are errors carrying the start of their body.
    // The client's time-out, if any, bounds the silence between pieces;
    // `cap` what the body may cost in all.
    boost::asio::awaitable<Result<std::unique_ptr<HttpStream>>> post_stream(std::string path, std::string body,
                                                                            ReplyCap cap, Headers extra = {}) const;

private:
    HttpClient(boost::asio::any_io_executor executor, std::string_view base_url,
               std::optional<std::chrono::milliseconds> timeout);
    HttpRequest json_post(std::string_view path, std::string body) const;
    // The body of a 2xx reply to a read; send failures and other statuses as errors.
    boost::asio::awaitable<Result<std::string>> post_text(std::string path, std::string body) const;
    static std::string parse_context(std::string_view path);

    std::string base_url_;
    std::optional<std::chrono::milliseconds> timeout_;
    std::shared_ptr<CurlClient> client_;
};

}  // namespace fennimar_utils::http
