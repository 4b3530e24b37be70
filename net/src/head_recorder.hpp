// Shared by the plain and TLS servers' translation units only.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "request_head.hpp"
#include "velantrine/net/budget.hpp"

namespace velantrine::net::detail {

namespace beast = boost::beast;

inline constexpr std::size_t kReadChunk = 64 * 1024;
// What a connection's read buffer may hold: a read's worth beside a head at
// its limit. Beast keeps an unfinished element there (a head, a chunk line, a
// trailer), so without a bound the sender decides what the server holds.
inline constexpr std::size_t kReadBufferLimit = kReadChunk + kRequestHeadLimit;
// A chunk-size line with its extensions, and each trailer line.
inline constexpr std::size_t kChunkLineLimit = 4 * 1024;

// Where a connection notes when its last byte came, for the choice of whom to
// close at the cap: the server's coarse clock copied at each read, so no
// read costs a clock reading. Empty: nothing noted.
struct ByteStamp {
    const std::atomic<std::chrono::steady_clock::rep>* clock = nullptr;
    std::atomic<std::chrono::steady_clock::rep>* last = nullptr;
    void mark() const {
        if (last) last->store(clock->load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
};

// The connection's read buffer as the head parser sees it, keeping a copy of
// every byte the parser takes: the head exactly as it arrived. One empty line
// before the request line is dropped, as a client may send one after a body.
class HeadRecorder {
public:
    using const_buffers_type = beast::flat_buffer::const_buffers_type;
    using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

    HeadRecorder(beast::flat_buffer& buffer, std::string& head, ByteStamp stamp = {})
        : buffer_(&buffer), head_(&head), stamp_(stamp) {
        skip_empty_line();
    }
    std::size_t size() const { return data().size(); }
    std::size_t max_size() const { return buffer_->max_size(); }
    std::size_t capacity() const { return buffer_->capacity(); }
    // A lone CR at the start may begin that empty line: the parser waits for more.
    const_buffers_type data() const {
        const auto all = buffer_->data();
        if (!skipped_ && head_->empty() && all.size() == 1 && *static_cast<const char*>(all.data()) == '\r')
            return const_buffers_type(all.data(), 0);
        return all;
    }
    mutable_buffers_type prepare(std::size_t n) { return buffer_->prepare(n); }
    void commit(std::size_t n) {
        buffer_->commit(n);
        stamp_.mark();
        skip_empty_line();
    }
    // The first bytes of this request that arrived so far, those the parser
    // took and those waiting: enough for its request line.
    std::string arrived() const {
        constexpr std::size_t kMost = 8 * 1024;
        std::string out = head_->substr(0, kMost);
        const auto bytes = buffer_->data();
        out.append(static_cast<const char*>(bytes.data()), std::min(bytes.size(), kMost - out.size()));
        return out;
    }
    void consume(std::size_t n) {
        const auto bytes = buffer_->data();
        head_->append(static_cast<const char*>(bytes.data()), std::min(n, bytes.size()));
        buffer_->consume(n);
    }

private:
    void skip_empty_line() {
        if (skipped_ || !head_->empty()) return;
        const auto all = buffer_->data();
        if (all.size() < 2) return;
        skipped_ = true;
        if (std::memcmp(all.data(), "\r\n", 2) == 0) buffer_->consume(2);
    }

    beast::flat_buffer* buffer_;
    std::string* head_;
    ByteStamp stamp_;
    bool skipped_ = false;
};

// The connection's read buffer while a body is read. Beast reads only when
// the parser needs more of what the buffer holds, so what is there then is an
// unfinished chunk line or trailer: when a line of it is over kChunkLineLimit,
// or all of it over the head limit, there is no room left and the read ends
// in buffer_overflow instead of holding more.
class BodyBuffer {
public:
    using const_buffers_type = beast::flat_buffer::const_buffers_type;
    using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

    explicit BodyBuffer(beast::flat_buffer& buffer, ByteStamp stamp = {}) : buffer_(&buffer), stamp_(stamp) {}
    std::size_t size() const { return buffer_->size(); }
    std::size_t max_size() const { return over_bounds() ? buffer_->size() : buffer_->max_size(); }
    std::size_t capacity() const { return buffer_->capacity(); }
    const_buffers_type data() const { return buffer_->data(); }
    mutable_buffers_type prepare(std::size_t n) { return buffer_->prepare(n); }
    void commit(std::size_t n) {
        buffer_->commit(n);
        stamp_.mark();
    }
    void consume(std::size_t n) { buffer_->consume(n); }
    // Whether the last read ended on these bounds.
    bool over_bounds() const {
        const auto bytes = buffer_->data();
        if (bytes.size() <= kChunkLineLimit) return false;
        if (bytes.size() > kRequestHeadLimit) return true;
        const char* at = static_cast<const char*>(bytes.data());
        const char* end = at + bytes.size();
        while (at < end) {
            const auto* eol = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            const char* line_end = eol ? eol : end;
            if (static_cast<std::size_t>(line_end - at) > kChunkLineLimit + 1) return true;
            at = line_end + 1;
        }
        return false;
    }

private:
    beast::flat_buffer* buffer_;
    ByteStamp stamp_;
};

// Set with on_chunk_header on each body parser, for what came whole in one
// read and so never waited in the buffer: a chunk's extensions are held to
// kChunkLineLimit; at the last chunk, when its trailers are all in the buffer,
// each trailer line too, and the trailers together to the head limit.
class ChunkBounds {
public:
    explicit ChunkBounds(const beast::flat_buffer& buffer) : buffer_(&buffer) {}
    template <class Text>
    void operator()(std::uint64_t size, Text extensions, boost::system::error_code& ec) {
        if (extensions.size() > kChunkLineLimit) ec = boost::beast::http::error::bad_chunk_extension;
        else if (size == 0 && !trailers_within_bounds()) ec = boost::beast::http::error::bad_field;
    }

private:
    // The buffer holds [CRLF] last-chunk CRLF *(trailer CRLF) CRLF, then
    // whatever follows the request.
    bool trailers_within_bounds() const {
        const auto bytes = buffer_->data();
        std::string_view rest(static_cast<const char*>(bytes.data()), bytes.size());
        if (rest.starts_with("\r\n")) rest.remove_prefix(2);
        std::size_t total = 0;
        for (bool last_chunk = true;; last_chunk = false) {
            const auto eol = rest.find("\r\n");
            if (eol == std::string_view::npos) return true;
            if (!last_chunk) {
                if (eol == 0) return true;
                total += eol + 2;
                if (eol > kChunkLineLimit || total > kRequestHeadLimit) return false;
            }
            rest.remove_prefix(eol + 2);
        }
    }

    const beast::flat_buffer* buffer_;
};

// How long a body may take: cut after kBodyIdle without a byte, and after
// its first kBodyGrace whenever a window of kBodyWindow brings less than
// kBodyFloor. Only the time spent waiting for the sender counts, not the
// time a handler takes between its reads.
inline constexpr auto kBodyIdle = std::chrono::seconds(30);
inline constexpr auto kBodyGrace = std::chrono::seconds(10);
inline constexpr auto kBodyWindow = std::chrono::seconds(10);
inline constexpr std::size_t kBodyFloor = 64 * 1024;

class BodyPace {
public:
    using Clock = std::chrono::steady_clock;
    // The latest moment the read starting now may end.
    Clock::time_point read_deadline(Clock::time_point now) {
        read_start_ = now;
        const auto window_end = kBodyGrace + kBodyWindow * (window_ + 1);
        const auto quota_by = bytes_ >= kBodyFloor ? window_end + kBodyWindow : window_end;
        return now + std::min<Clock::duration>(kBodyIdle, quota_by - waited_);
    }
    // Counts a finished read; false when the sender has fallen under the floor.
    bool arrived(Clock::time_point now, std::size_t n) {
        waited_ += now - read_start_;
        for (;;) {
            const auto window_end = kBodyGrace + kBodyWindow * (window_ + 1);
            if (waited_ < window_end) break;
            if (bytes_ < kBodyFloor) return false;
            bytes_ = 0;
            ++window_;
        }
        if (waited_ >= kBodyGrace) bytes_ += n;
        return true;
    }

private:
    Clock::duration waited_{};
    Clock::time_point read_start_{};
    std::size_t bytes_ = 0;  // in the current window
    int window_ = 0;
};

// Request bodies read whole before their handler runs are charged to their
// server's budget as they arrive, by what their buffer holds: a declared
// length only checks the route's limit, and a head that declares what the
// share has no room for now is refused at once.
inline std::shared_ptr<Budget> budget_or_process(const std::shared_ptr<Budget>& own) {
    return own ? own : Budget::process();
}

// What a body's read ends with when its budget has no room for the next piece.
inline boost::system::error_code over_budget() {
    return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
}

// A string body that grows as bytes come (doubling, never past a declared
// length) and charges its hold before each growth, where Beast's string body
// would reserve the whole declared length from the head.
struct HeldStringBody {
    struct value_type {
        std::string text;
        Hold* hold = nullptr;
    };
    static std::uint64_t size(const value_type& body) { return body.text.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
            declared_ = length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, SIZE_MAX)) : 0;
            ec = {};
        }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            auto& text = body_.text;
            const std::size_t n = boost::asio::buffer_size(buffers);
            if (n > text.max_size() - text.size()) {
                ec = beast::http::error::buffer_overflow;
                return 0;
            }
            const std::size_t need = text.size() + n;
            if (need > text.capacity()) {
                constexpr std::size_t kFirst = 4 * 1024;
                std::size_t grown = std::max({need, text.capacity() * 2, kFirst});
                if (declared_) grown = std::min(grown, std::max(need, declared_));
                if (body_.hold && !body_.hold->grow_to(grown)) {
                    ec = over_budget();
                    return 0;
                }
                text.reserve(grown);
            }
            const std::size_t at = text.size();
            text.resize(need);
            boost::asio::buffer_copy(boost::asio::buffer(text.data() + at, n), buffers);
            ec = {};
            return n;
        }
        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
        std::size_t declared_ = 0;
    };
};

// The answer to a body the budget has no room for: not the sender's fault,
// so a status to come back on, and when.
inline Response budget_refusal() {
    return Response::unavailable("the server holds too many request bodies; try again shortly");
}

// After a refusal whose body may still be coming, the answer goes out and what
// follows is read and dropped (a piece at a time, nothing kept), up to
// kDrainBytes or for kDrainTime: closing with unread bytes resets the
// connection, and the reset can overtake the answer, so a client that sends
// its whole upload before it reads would never see it.
inline constexpr auto kDrainTime = std::chrono::seconds(10);
inline constexpr std::size_t kDrainBytes = std::size_t{2} << 30;
// After a framing error (no body whose length is known): what is read away.
inline constexpr std::size_t kDrainFramingBytes = 32u * 1024 * 1024;
// What is read away of a refused body: the rest of its declared length (and
// a little more for a TLS record's framing), a chunked one up to kDrainBytes;
// 0 (none: closed at once) past kDrainBytes.
template <class OptionalLength>  // the parser's boost::optional
std::uint64_t drain_bytes(const OptionalLength& left) {
    if (!left) return kDrainBytes;
    const std::uint64_t bytes = *left;
    return bytes > kDrainBytes ? 0 : bytes + bytes / 32 + 64 * 1024;
}

// The answer to a request the parser refused (`ec` from reading its head or
// its body; `arrived`: its first bytes), sent before the connection closes:
// 431 for a head over kRequestHeadLimit, 505 for a well-formed request line
// whose HTTP version is other than 1.0 and 1.1, 400 for every other framing
// fault (a second, different Content-Length, Content-Length beside chunked, a
// bad chunk, a chunk line or trailers over their bounds, a malformed request
// line: a bad target, a bare LF, a malformed version). None when there is nobody to answer (the client closed,
// a time-out, a socket error).
std::optional<Response> framing_refusal(const boost::system::error_code& ec, std::string_view arrived);

}  // namespace velantrine::net::detail
