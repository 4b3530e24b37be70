// Asynchronous HTTP client on libcurl's multi interface, driven from Asio:
// no thread per request. Buffered and streaming transfers, time-outs,
// optional redirects (never carrying credentials to another host), Range.
// A request that changes something is written once; a reply read on a
// kept-alive connection is the reply to that request; loopback URLs never go
// through a proxy; fresh TLS connections resume the client's sessions.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"

namespace fennimar_utils::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header, compared case-insensitively.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name);

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // A body read from this regular file in pieces as it goes out, never held
    // whole; its length is taken when the transfer starts, a read failure or
    // a file that shrinks fails the request. With `body` too: refused.
    std::filesystem::path body_file;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // Whole transfer. Unset: 30 s for send(), none for open() (streams may run long);
    // zero: no limit.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Abort when no byte arrives, none of a body file goes out and the peer
    // takes none of what waits in the socket, for this long.
    std::optional<std::chrono::milliseconds> idle_timeout;
    // Redirects are followed by the client itself, each hop only where the
    // request could have gone (fennimar_utils/redirect.hpp); a hop it refuses
    // fails the request with "redirect to {scheme}://{host}:{port} refused".
    bool follow_redirects = false;
    long max_redirects = 10;
    // Set on a request that is itself a redirect's hop, which a caller read
    // and follows (redirect_hop): the first origin's URL. The hop is judged
    // before anything goes out.
    std::string redirected_from;
    std::optional<std::uint64_t> range_start;  // "Range: bytes=N-"
    // Ignored: a loopback URL never goes through a proxy, whatever the
    // environment names. Goes once its last callers stop setting it.
    bool no_proxy = false;
    // CURLOPT_RESOLVE entries, "host:port:address[,address...]": the host is
    // reached only at the addresses given, with no lookup of its own, and so
    // never through a proxy (which would look it up). They stay in the
    // client's address cache for later requests.
    std::vector<std::string> pinned_addresses;
    // Only a GET or HEAD shares the client's kept-alive connections: any other
    // method goes out on a connection of its own, closed after its reply, so
    // libcurl has nothing to send again. Set this where the peer's contract
    // makes the request a read or idempotent (a JSON-RPC query over POST): it
    // then shares them too, and may be sent again after a broken connection.
    bool idempotent = false;
    // Whether a whole reply's body answers this request (a JSON-RPC reply
    // naming its request's id). One that does not leaves its kept-alive
    // connection shut before any other request can take it.
    std::function<bool(std::string_view body)> answers;
    // Certificate authorities to trust instead of the system's (PEM file).
    std::string ca_file;
};

struct HttpResponse {
    int status = 0;
    Headers headers;
    std::string body;
    std::string effective_url;
};

// What became of a request, with whether it may have reached the server.
struct Delivery {
    Result<HttpResponse> response;
    // False only when the request cannot have reached the server: the name
    // lookup, the connect or the TLS handshake failed. After that, a failure
    // may come when the server already has all of it.
    bool reached = false;
};

// Whether the URL's host is this machine's loopback: "localhost",
// 127.0.0.0/8, 0.0.0.0, ::1 or ::. Such a URL never goes through a proxy.
bool is_loopback_url(std::string_view url);

// The transport's text for a chain of redirects past its limit, for a caller
// that follows redirects itself.
std::string too_many_redirects_text();

// The error text of a reply body past its cap: "response body exceeds {} bytes".
std::string reply_cap_text(std::size_t cap);

// Appends a piece of a reply to what a caller gathers, growing the string by
// doubling but never past `cap` (its own growth would double past it), so
// the old and new buffers together stay under 1.5 x cap. False, and nothing
// appended, when the piece would take it past `cap`.
bool append_within(std::string& body, std::string_view piece, std::size_t cap);

// A response whose body arrives piece by piece. Dropping it aborts the transfer.
class HttpStream {
public:
    virtual ~HttpStream() = default;
    virtual int status() const = 0;
    virtual const Headers& headers() const = 0;
    // Next piece of the body; std::nullopt at the end.
    virtual boost::asio::awaitable<Result<std::optional<std::string>>> next() = 0;
    // What next() would give when it is at hand without waiting (the body
    // bytes that came already, or the end), none otherwise.
    virtual std::optional<Result<std::optional<std::string>>> ready() { return std::nullopt; }
    // The rest of the body at once when the transfer has already ended cleanly
    // (taking it; next() then ends), std::nullopt otherwise. Never waits.
    virtual std::optional<std::string> take_rest() { return std::nullopt; }
};

// The most of a JSON document from a peer that a caller keeps, unless it
// names less: far above any record, list or page the peers send.
inline constexpr std::size_t kJsonReplyLimit = 64u * 1024 * 1024;

// The most of any reply held whole in memory: send() keeps no more, whatever
// its caller names. What may be larger (an artifact, a video, a download)
// goes to a file in pieces (save()).
inline constexpr std::size_t kHeldWholeLimit = 64u * 1024 * 1024;
// A reply read as a JSON status document (a job's poll, a tool's answer).
inline constexpr std::size_t kStatusReplyLimit = 4u * 1024 * 1024;
// The raw frames a video runtime we started answers with, on loopback only
// (121 rgb8 frames at 1280 x 720 in base64 are 446 MB).
inline constexpr std::size_t kRuntimeFramesLimit = 512u * 1024 * 1024;
// What a reply held whole is, which names its ceiling.
enum class Held {
    Body,           // kHeldWholeLimit
    RuntimeFrames,  // kRuntimeFramesLimit; a URL that is not loopback is refused
};
// The ceiling of `held`.
std::size_t held_ceiling(Held held);

// What a reply read as a JSON document from the cloud is: each kind has its
// own ceiling, four times the largest legitimate reply of its kind (the
// table in curl.cpp). A caller names its kind, never a number.
enum class JsonKind {
    JobPoll,         // a studio, vector or vision job's status
    JobAnswer,       // a job's start, a vector query's answer
    RoomPoll,        // the room's queued turns for this device
    RoomTurn,        // one claimed room turn, whole
    Inbox,           // a persona's inbox
    Session,         // a persona's sessions, a page of a session's messages
    Workspace,       // a persona's workspace listing
    Personas,        // the account's personas and contacts, a new persona
    PersonaAnswer,   // a cloud persona's answer, a call's transcript or view
    Usage,           // the dashboard, a persona's usage
    Boxes,           // the account's boxes
    BoxAccess,       // a box's SSH details, its coordinator's answer
    Models,          // the model catalog, a model's profile, mining settings
    Credits,         // credits and points balances, a purchase
    Mining,          // mining history, news, summaries, the engine's calls
    Domains,         // the account's domains
    Login,           // a login's challenge and verification, a web session
    Release,         // the latest release
    Acknowledgement, // a write whose answer is its status and a small record
    Forwarded,       // passed on to the page unparsed (domains, histories)
};
struct JsonCeiling {
    JsonKind kind;
    std::string_view name;  // as errors say it: "room poll"
    std::size_t bytes;      // the ceiling: 4 x the largest legitimate reply
};
// The table, one row a kind in the enum's order.
std::span<const JsonCeiling> json_ceilings();
std::size_t json_ceiling(JsonKind kind);
// "the {name} reply is larger than the {N} MiB it may be"
std::string json_ceiling_text(JsonKind kind);
// What a reply of `kind` may parse to: one value for every 32 bytes of its
// ceiling, so a reply of many tiny items within its ceiling is refused by
// the reader instead of built (a reply a quarter of the ceiling, the largest
// legitimate one, may still hold a value every 8 bytes).
json::Limits json_parse_limits(JsonKind kind);
// "the {name} reply holds more than the {N} values it may"
std::string json_values_text(JsonKind kind);
// The reply's body parsed under its kind's limits: past its ceiling
// json_ceiling_text, past its values json_values_text, else the reader's error.
Result<nlohmann::json> parse_reply(JsonKind kind, std::string_view body);

// A reply whose body went to a file (CurlClient::save).
struct SavedReply {
    int status = 0;
    Headers headers;
    std::uint64_t size = 0;  // of the file written (a 2xx reply)
    std::string body;        // another status: the start of its body, at most kSavedErrorKeep
};
inline constexpr std::size_t kSavedErrorKeep = 64 * 1024;

// What a streamed reply may cost: at most `bytes` of body in all (past it the
// transfer stops and the stream fails naming the limit), or pieces passed on
// as they come and never gathered (a proxy to the browser, a download written
// to a file under a size rule of its own).
struct ReplyCap {
    static constexpr ReplyCap at_most(std::size_t bytes) { return ReplyCap{bytes}; }
    static constexpr ReplyCap passed_on() { return ReplyCap{std::nullopt}; }
    std::optional<std::size_t> limit;
};

class CurlClient {
public:
    explicit CurlClient(boost::asio::any_io_executor executor);
    ~CurlClient();
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    // Buffers the whole body, at most `max_body` bytes and never past the
    // ceiling of `held`: past it the transfer stops with "response body
    // exceeds {bytes} bytes". Any status is a success; transport failures and
    // time-outs are errors.
    boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request, std::size_t max_body,
                                                      Held held = Held::Body);

    // Like send(), telling too whether a failed request may have reached the server.
    boost::asio::awaitable<Delivery> deliver(HttpRequest request, std::size_t max_body, Held held = Held::Body);

    // A JSON reply of `kind`, held up to its ceiling: past it the transfer
    // stops, nothing of it is kept, and the call fails with json_ceiling_text.
    boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request, JsonKind kind);
    boost::asio::awaitable<Delivery> deliver(HttpRequest request, JsonKind kind);

    // Writes a 2xx reply's body to `file` (created new, 0600) in pieces as it
    // arrives, byte for byte: at most `max_bytes`, and never more than the
    // folder's free disk leaves; a declared length past that fails before
    // any byte is written. Another status writes no file and keeps the start
    // of its body. On a failure no file is left.
    boost::asio::awaitable<Result<SavedReply>> save(HttpRequest request, std::filesystem::path file,
                                                    std::uint64_t max_bytes);

    // Returns once the status line and headers are in; what the body may cost
    // is named by `cap`. At most about 1 MiB waits for the reader at once.
    boost::asio::awaitable<Result<std::unique_ptr<HttpStream>>> open(HttpRequest request, ReplyCap cap);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace fennimar_utils::http
