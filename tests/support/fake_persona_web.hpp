// The cloud persona web API that the watch server relays to, on a
// FakeBackend: personas, sessions, messages, turn status and approvals,
// uploads, the workspace audio list, artifacts, the models list and a
// scriptable chat WebSocket. Ids in paths are kept as they arrived (still
// percent-encoded); every request stays recorded by the backend.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_backend.hpp"

namespace vtn::testing {

class FakePersonaWeb {
public:
    // Installs the routes on `backend` (they win over its own answers under /api/web/ and /api/models).
    explicit FakePersonaWeb(FakeBackend& backend);

    // An exact answer to `method` on the raw path (no query), over the model below.
    void reply(std::string method, std::string raw_path, unsigned status, std::string body,
               std::optional<std::string> content_type = "application/json");

    void set_personas(nlohmann::json answer);  // GET /api/web/personas (either `simple`)
    void set_models(nlohmann::json answer);    // GET /api/models
    // GET .../{p}/sessions answers {"sessions": list}; POST adds {"id": "s-N"} and answers it.
    void set_sessions(const std::string& persona, nlohmann::json list);
    // GET .../{p}/sessions/{s}/messages answers {"messages": the last `limit` of list}.
    void set_messages(const std::string& persona, const std::string& session, nlohmann::json list);
    void add_message(const std::string& persona, const std::string& session, nlohmann::json message);

    // The chat socket: after the first frame it sends `events` in order; with
    // `close_after_events` it then closes, otherwise it reads until the client
    // goes. A "send" frame appends `reply` (when set) to the session's messages
    // after `reply_delay`.
    struct ChatScript {
        std::vector<nlohmann::json> events;
        bool close_after_events = false;
        std::optional<nlohmann::json> reply;
        std::chrono::milliseconds reply_delay{0};
        // Keeps sending this frame every 50 ms until the client goes.
        std::optional<std::string> chatter;
    };
    void set_chat(ChatScript script);
    struct ChatFrame {
        std::string persona;  // raw path segments
        std::string session;
        std::string text;
        std::string cookie;
    };
    std::vector<ChatFrame> chat_frames() const;
    std::size_t chats_opened() const;
    std::size_t chats_ended() const;
    // Sends a frame on every open chat socket.
    void push_to_chats(const std::string& text);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vtn::testing
