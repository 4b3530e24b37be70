#include "fennimar_utils/http.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace fennimar_utils::http {

namespace asio = boost::asio;

namespace {

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

// Far beyond any useful request, small enough for curl's millisecond option.
constexpr std::uint64_t kMaxTimeoutSecs = 1'000'000'000;

}  // namespace

std::string status_text(int status) {
    const auto phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

HttpClient::HttpClient(asio::any_io_executor executor, std::string_view base_url)
    : HttpClient(std::move(executor), base_url, std::nullopt) {}

HttpClient::HttpClient(asio::any_io_executor executor, std::string_view base_url,
                       std::optional<std::chrono::milliseconds> timeout)
    : timeout_(timeout), client_(std::make_shared<CurlClient>(std::move(executor))) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    base_url_ = std::string(base_url);
}

HttpClient HttpClient::with_timeout(asio::any_io_executor executor, std::string_view base_url,
                                    std::uint64_t timeout_secs) {
    // curl reads a zero time-out as "none"; zero seconds means "at once" here.
    const auto ms = timeout_secs == 0 ? std::chrono::milliseconds(1)
                                      : std::chrono::milliseconds(std::min(timeout_secs, kMaxTimeoutSecs) * 1000);
    return with_timeout(std::move(executor), base_url, ms);
}

HttpClient HttpClient::with_timeout(asio::any_io_executor executor, std::string_view base_url,
                                    std::chrono::milliseconds timeout) {
    return HttpClient(std::move(executor), base_url, std::max(timeout, std::chrono::milliseconds(1)));
}

std::string HttpClient::url(std::string_view path) const { return fmt::format("{}{}", base_url_, path); }

Headers HttpClient::headers() const { return {{"content-type", "application/json"}}; }

std::string HttpClient::parse_context(std::string_view path) {
    return fmt::format("could not parse POST {} response", path);
}

HttpRequest HttpClient::json_post(std::string_view path, std::string body) const {
    HttpRequest request;
    request.method = "POST";
    request.url = url(path);
    request.headers = headers();
    request.body = std::move(body);
    // Without a time-out of our own none applies, not even the transport's default.
    request.total_timeout = timeout_.value_or(std::chrono::milliseconds::zero());
    return request;
}

asio::awaitable<PostOnce> HttpClient::post_once(std::string path, std::string body) const {
    HttpRequest request = json_post(path, std::move(body));
    std::shared_ptr<CurlClient> client = client_;
    auto delivery = co_await client->deliver(std::move(request), kReplyLimit);
    PostOnce out;
    if (!delivery.response) {
        out.stage = delivery.reached ? PostOnce::Stage::NoReply : PostOnce::Stage::NotSent;
        out.error = extend_err(std::move(delivery.response.error()), fmt::format("POST {} failed", path));
        co_return out;
    }
    out.stage = PostOnce::Stage::Replied;
    out.status = delivery.response->status;
    out.body = std::move(delivery.response->body);
    co_return out;
}

asio::awaitable<Result<ReadReply>> HttpClient::post_read_checked(std::string path, std::string body,
                                                                 std::function<bool(std::string_view)> answers,
                                                                 bool fresh) const {
    HttpRequest request = json_post(path, std::move(body));
    request.idempotent = !fresh;
    request.answers = std::move(answers);
    std::shared_ptr<CurlClient> client = client_;
    auto response = co_await client->send(std::move(request), kReplyLimit);
    if (!response) co_return fail(extend_err(std::move(response.error()), fmt::format("POST {} failed", path)));
    co_return ReadReply{response->status, std::move(response->body)};
}

asio::awaitable<Result<std::string>> HttpClient::post_text(std::string path, std::string body) const {
    HttpRequest request = json_post(path, std::move(body));
    request.idempotent = true;
    // Keep the transport alive for the whole request, whatever happens to *this.
    std::shared_ptr<CurlClient> client = client_;
    auto response = co_await client->send(std::move(request), kReplyLimit);
    if (!response) co_return fail(extend_err(std::move(response.error()), fmt::format("POST {} failed", path)));
    if (response->status < 200 || response->status > 299)
        co_return err(fmt::format("POST {} returned {}: {}", path, status_text(response->status), response->body));
    co_return std::move(response->body);
}

asio::awaitable<Result<std::unique_ptr<HttpStream>>> HttpClient::post_stream(std::string path, std::string body,
                                                                             ReplyCap cap, Headers extra) const {
    HttpRequest request;
    request.method = "POST";
    request.url = url(path);
    request.headers = headers();
    for (auto& header : extra) request.headers.push_back(std::move(header));
    request.body = std::move(body);
    request.total_timeout = std::chrono::milliseconds::zero();
    request.idle_timeout = timeout_;
    std::shared_ptr<CurlClient> client = client_;
    auto opened = co_await client->open(std::move(request), cap);
    if (!opened) co_return fail(extend_err(std::move(opened.error()), fmt::format("POST {} failed", path)));
    auto stream = std::move(*opened);
    if (stream->status() >= 200 && stream->status() <= 299) co_return stream;
    // An error reply is short; a few pieces are enough to show why.
    constexpr std::size_t kErrorBodyLimit = 64 * 1024;
    std::string reply;
    while (reply.size() < kErrorBodyLimit) {
        auto piece = co_await stream->next();
        if (!piece || !*piece) break;
        reply += **piece;
    }
    if (reply.size() > kErrorBodyLimit) reply.resize(kErrorBodyLimit);
    co_return err(fmt::format("POST {} returned {}: {}", path, status_text(stream->status()), reply));
}

}  // namespace fennimar_utils::http
