// An OpenAI-compatible chat-completions server for tests: each POST to a path
// ending in "/chat/completions" takes the next scripted reply (an event
// stream, possibly cut off, or an error status) and is recorded with its
// parsed body. With no script left it answers 500.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"

namespace vtn::testing {

class FakeModelServer {
public:
    FakeModelServer();
    FakeModelServer(const FakeModelServer&) = delete;
    FakeModelServer& operator=(const FakeModelServer&) = delete;

    std::string base_url() const { return server_.base_url(); }
    FakeHttpServer& server() { return server_; }

    // Chunks of a streamed completion.
    static nlohmann::json text(const std::string& text);
    static nlohmann::json reasoning(const std::string& text);
    // One piece of a tool call; id and name only on the first piece of an index.
    static nlohmann::json tool_call(std::uint64_t index, std::optional<std::string> id,
                                    std::optional<std::string> name, const std::string& arguments);
    static nlohmann::json finish(const std::string& reason);
    static nlohmann::json usage(std::uint64_t prompt, std::uint64_t completion);

    // The chunks as "data:" events, then "[DONE]" unless `cut`: then the
    // connection drops after the last chunk.
    void push_stream(std::vector<nlohmann::json> chunks, bool cut = false);
    // A streamed completion of `count` text chunks of `bytes` each, made as
    // they are sent (never held whole): chunk k is `bytes` times the letter
    // generated_letter(k), then "[DONE]". Cut off when the client goes.
    void push_generated(std::size_t count, std::size_t bytes);
    static char generated_letter(std::size_t k) { return static_cast<char>('a' + k % 26); }
    // Raw body pieces, sent as they are (split events, odd lines).
    void push_raw(std::vector<std::string> pieces, bool cut = false);
    // A streamed summary: the text in one chunk, a stop and the end marker.
    void push_summary(const std::string& text);
    void push_status(unsigned status, std::string body);
    // A whole (not streamed) completion whose first choice says `text`, as
    // the summary requests expect.
    void push_summary_reply(const std::string& text);
    // Every reply waits this long before each piece.
    void set_delay(std::chrono::milliseconds delay);

    // Parsed bodies of the completion requests, oldest first.
    std::vector<nlohmann::json> requests() const;
    // The authorization header of each completion request ("" when absent).
    std::vector<std::string> authorizations() const;

private:
    struct Reply {
        unsigned status = 200;
        std::vector<std::string> pieces;
        std::string body;
        bool cut = false;
        std::shared_ptr<velantrine::net::BodySource> source;  // instead of pieces
    };
    velantrine::net::Response answer(const velantrine::net::Request& request);

    mutable std::mutex mutex_;
    std::deque<Reply> script_;
    std::vector<nlohmann::json> requests_;
    std::vector<std::string> authorizations_;
    std::chrono::milliseconds delay_{0};
    FakeHttpServer server_;
};

}  // namespace vtn::testing
