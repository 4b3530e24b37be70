// Plain request/response values of the local HTTP servers. Handlers work on
// these and never see a socket; the Beast side lives in net/src only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "fennimar_utils/error.hpp"
#include "velantrine/net/budget.hpp"

namespace velantrine::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header access; `get` returns the first value.
std::optional<std::string_view> get_header(const Headers& headers, std::string_view name);
void set_header(Headers& headers, std::string_view name, std::string value);  // replaces
void remove_header(Headers& headers, std::string_view name);
bool iequals(std::string_view a, std::string_view b);

// Who is on the other end of a connection, decided before routing: the
// user, a local VM guest, another account of this computer, or a peer whose
// account could not be established.
enum class ConnectionOrigin : std::uint8_t { Local, VmGuest, OtherAccount, Unverified };

// The two ends of an accepted TCP connection, addresses as text.
struct ConnectionEnds {
    std::string peer_address;
    std::uint16_t peer_port = 0;
    std::string local_address;
    std::uint16_t local_port = 0;
};

// A body produced piece by piece (event streams, proxied downloads,
// request bodies that a route reads as they arrive).
class BodySource {
public:
    virtual ~BodySource() = default;
    // Next piece; std::nullopt at the end; an error aborts the connection.
    virtual boost::asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() = 0;
    // What next() would give when it is known without waiting; none
    // otherwise. The server puts what is ready into one write.
    virtual std::optional<fennimar_utils::Result<std::optional<std::string>>> ready() { return std::nullopt; }
    // The budget and share of the connection it goes to, told before its first piece.
    virtual void charge_to(std::shared_ptr<Budget>, Share) {}
};

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: path plus query
    std::string path;    // target without the query, still percent-encoded
    std::string query;   // without the '?'
    Headers headers;
    std::string body;
    // Set instead of `body` when the server leaves the body on the connection
    // for the handler to read in pieces; valid until the handler returns.
    std::shared_ptr<BodySource> body_stream;
    std::string peer_address;
    std::uint16_t peer_port = 0;
    std::uint16_t local_port = 0;
    ConnectionOrigin origin = ConnectionOrigin::Local;
    bool websocket_upgrade = false;

    // The request line and header lines as they arrived; empty for a request
    // made in code.
    std::string head;

    // Set by the server while the handler runs on a request whose body was
    // read whole: true once the client has closed the connection. Unset for a
    // request made in code.
    std::function<bool()> gone;
    bool caller_gone() const { return gone && gone(); }

    // Left here by the application when it reads the head (the route it
    // found), so that it searches once per request; the server never reads it.
    const void* routed = nullptr;

    std::optional<std::string_view> header(std::string_view name) const {
        return get_header(headers, name);
    }
    // The first `name` header's value as the client sent it: the parser drops
    // the white space after a value, this keeps it. header() for a request
    // made in code.
    std::optional<std::string_view> raw_header(std::string_view name) const;
};

struct WsMessage {
    // Ping and Pong are written with write() and reported through on_control().
    enum class Kind : std::uint8_t { Text, Binary, Close, Ping, Pong };
    Kind kind = Kind::Text;
    std::string data;
    std::uint16_t close_code = 0;  // Close only
};

// A message's bytes made piece by piece as the socket takes them, so that a
// large message never exists whole.
class WsPieces {
public:
    virtual ~WsPieces() = default;
    // Replaces `piece` with the next bytes of the message (its capacity is
    // kept for reuse); false when they are the last.
    virtual bool next(std::string& piece) = 0;
};

// One accepted WebSocket. Reads and writes may run concurrently with each other.
class WebSocket {
public:
    virtual ~WebSocket() = default;
    // A Close message (or an error) ends the conversation.
    virtual boost::asio::awaitable<fennimar_utils::Result<WsMessage>> read() = 0;
    virtual boost::asio::awaitable<fennimar_utils::Status> write(WsMessage message) = 0;
    // One Text or Binary message as a run of fragments, a fragment per piece,
    // each piece asked for once the one before is written; the peer reads the
    // same message as from write(). `pieces` is used until the write ends.
    virtual boost::asio::awaitable<fennimar_utils::Status> write_pieces(WsMessage::Kind kind, WsPieces& pieces) = 0;
    virtual boost::asio::awaitable<fennimar_utils::Status> close(std::uint16_t code,
                                                                 std::string reason) = 0;
    virtual void set_read_limit(std::size_t bytes) = 0;
    // Pings and pongs as they arrive during a read(); pings are still answered
    // automatically. Runs on the socket's executor, so it must not block.
    virtual void on_control(std::function<void(WsMessage)> callback) { (void)callback; }
    // Drops the connection without a closing handshake; pending calls fail.
    virtual void abort() {}
};

// Whether Response::file failed for want of a descriptor (the process's or
// the system's table is full): the file is there, the answer is unavailable().
bool out_of_descriptors(const fennimar_utils::NetError& error);

// The request's body in pieces: its stream, or the buffered body as one piece.
std::shared_ptr<BodySource> body_pieces(const Request& request);
// The rest of the request's body as one string; above `limit` bytes it fails
// with kBodyTooLarge as its message.
inline constexpr std::string_view kBodyTooLarge = "request body too large";
boost::asio::awaitable<fennimar_utils::Result<std::string>> read_body(const Request& request, std::size_t limit);

using WsHandler = std::function<boost::asio::awaitable<void>(std::unique_ptr<WebSocket>)>;

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // Set instead of `body` when the server leaves the body on the connection
    // for the handler to read in pieces; valid until the handler returns.
    std::shared_ptr<BodySource> body_stream;
    // When set, the body is streamed from here (chunked unless Content-Length is set).
    std::shared_ptr<BodySource> stream;
    // When set and the request asked for a WebSocket upgrade, the server
    // completes the handshake and hands the socket over.
    WsHandler upgrade;
    // The descriptors the upgraded socket holds while it lasts: a relay's
    // connection to its other side is a second. Each is a place in the
    // share of upgraded sockets; with too few free, the answer is 503.
    std::size_t upgrade_descriptors = 1;

    static Response empty(unsigned status);
    static Response text(unsigned status, std::string body,
                         std::string content_type = "text/plain; charset=utf-8");
    // A file's bytes, read piece by piece as the connection takes them (never
    // whole), with its length; an error when it is no regular file or cannot
    // be opened (out_of_descriptors tells a full descriptor table apart).
    static fennimar_utils::Result<Response> file(unsigned status, const std::filesystem::path& path,
                                                 std::string content_type);
    // The same over a file already open (checked where it was opened): the
    // answer owns `fd` from here on, also when it fails.
    static fennimar_utils::Result<Response> file(unsigned status, int fd, std::string content_type);
    // 503 {"error": message} with a Retry-After: a moment's shortage of the
    // server's (descriptors, body memory), not the request's fault.
    static Response unavailable(std::string_view message);
    // Compact JSON; nlohmann::json keeps members sorted.
    static Response json(unsigned status, const nlohmann::json& value);
    static Response json_text(unsigned status, std::string body);
    // {"error": message}
    static Response error(unsigned status, std::string_view message);
};

}  // namespace velantrine::net
