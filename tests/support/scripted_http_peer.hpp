// A raw HTTP/1.1 server on 127.0.0.1, plain or TLS, for tests of HTTP
// clients: each request is answered by a script that can also misbehave the
// way real servers and fronts do (close or reset after reading a request,
// write an extra reply at once or later). It counts what it read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vtn::testing {

class ScriptedHttpPeer {
public:
    struct Seen {
        std::string method;
        std::string path;
        int connection = 0;  // in the order they were accepted, from 0
        int index = 0;       // of the request on its connection, from 0
        std::string body;
    };
    enum class Then {
        Nothing,
        Close,       // without a reply: the request was read, then the connection ends
        Reset,       // the same with a reset
        ExtraNow,    // after the reply, a second one no request asked for, in the same segment
        ExtraLater,  // the same some 50 ms later; late_bytes_written() then says so
        RepeatLater,  // the reply once more, some 50 ms later (counted like ExtraLater)
    };
    struct Action {
        std::string body;  // of a 200 reply, Content-Length framed, kept alive
        Then then = Then::Nothing;
    };
    using Script = std::function<Action(const Seen&)>;

    // The bytes of every extra reply.
    static constexpr const char* kStale = "STALE-LATE";

    explicit ScriptedHttpPeer(Script script, bool tls = false);
    ~ScriptedHttpPeer();
    ScriptedHttpPeer(const ScriptedHttpPeer&) = delete;
    ScriptedHttpPeer& operator=(const ScriptedHttpPeer&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:{port}" or "https://..."
    // PEM file of the certificate a TLS peer shows (for 127.0.0.1 and localhost).
    static std::string ca_file();

    std::size_t count(const std::string& method, const std::string& path) const;
    std::vector<Seen> seen() const;
    std::size_t connections() const;
    // Waits until the late extra replies written so far number `n`.
    bool late_bytes_written(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vtn::testing
