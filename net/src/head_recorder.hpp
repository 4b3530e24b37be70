// Shared by the plain and TLS servers' translation units only.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <string>

#include "request_head.hpp"

namespace velantrine::net::detail {

namespace beast = boost::beast;

// The connection's read buffer as the head parser sees it, keeping a copy of
// every byte the parser takes: the head exactly as it arrived.
class HeadRecorder {
public:
    using const_buffers_type = beast::flat_buffer::const_buffers_type;
    using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

    HeadRecorder(beast::flat_buffer& buffer, std::string& head) : buffer_(&buffer), head_(&head) {}
    std::size_t size() const { return buffer_->size(); }
    std::size_t max_size() const { return buffer_->max_size(); }
    std::size_t capacity() const { return buffer_->capacity(); }
    const_buffers_type data() const { return buffer_->data(); }
    mutable_buffers_type prepare(std::size_t n) { return buffer_->prepare(n); }
    void commit(std::size_t n) { buffer_->commit(n); }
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
    beast::flat_buffer* buffer_;
    std::string* head_;
};

// The answer to a request the parser refused (`ec` from reading its head or
// its body; `arrived`: its first bytes), sent before the connection closes:
// 431 for a head over kRequestHeadLimit, 505 for a well-formed HTTP version
// other than 1.0 and 1.1, 400 for every other framing fault (a second,
// different Content-Length, Content-Length beside chunked, a bad chunk, a
// malformed version). None when there is nobody to answer (the client closed,
// a time-out, a socket error).
std::optional<Response> framing_refusal(const boost::system::error_code& ec, std::string_view arrived);

}  // namespace velantrine::net::detail
