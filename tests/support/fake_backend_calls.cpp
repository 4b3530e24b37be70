/*
 * Serves two tool routes that record each multipart form and answer from a list of replies. Both
 * use the same handler, tool_route, pointed at a different Tool inside one shared State. The
 * routes hold that State themselves, so they go on working after the FakeCallTools object is
 * destroyed, and its mutex separates the server's threads from the test.
 */
#include "support/fake_backend_calls.hpp"

#include <mutex>

#include "velantrine/net/multipart.hpp"

namespace vtn::testing {

namespace asio = boost::asio;

struct FakeCallTools::State {
    struct Tool {
        std::vector<Response> replies;
        // Counts the requests answered since the last script call and may run past the end of
        // `replies`.
        std::size_t next = 0;
        std::vector<Form> forms;
    };
    mutable std::mutex mutex;
    Tool stt{{Response::json(200, nlohmann::json{{"text", "hello there"}})}};
    Tool vision{{Response::json(200, nlohmann::json{{"text", "a cup on a desk"}})}};
};

namespace {

// The member pointer selects the tool at each request, so the route sees replies scripted after it
// was registered.
FakeHttpServer::AsyncHandler tool_route(std::shared_ptr<FakeCallTools::State> state,
                                        FakeCallTools::State::Tool FakeCallTools::State::*tool) {
    return [state, tool](const Request& r) -> asio::awaitable<Response> {
        // Read before the lock is taken, because this may suspend. The limit is 32 MiB; a failed
        // read gets 400, records no form and uses up no reply.
        auto read = co_await velantrine::net::read_buffered(r, 32 << 20);
        if (!read) co_return Response::error(400, read.error());
        FakeCallTools::Form form{read->fields, {}, {}, {}};
        if (!read->files.empty()) {
            form.file_name = read->files.front().filename;
            form.content_type = read->files.front().content_type;
            form.data = read->files.front().data;
        }
        std::lock_guard lock(state->mutex);
        auto& t = (*state).*tool;
        t.forms.push_back(std::move(form));
        // Two replies are used as index 0, 1, 1 and so on. The list needs at least one entry,
        // since at() throws on an empty one.
        const Response reply = t.replies.at(std::min(t.next, t.replies.size() - 1));
        ++t.next;
        co_return reply;
    };
}

}  // namespace

FakeCallTools::FakeCallTools(FakeBackend& backend) : state_(std::make_shared<State>()) {
    backend.reply_json("GET", "/api/stt/models", 200, nlohmann::json{{"data", {{{"id", "stt-1"}}}}});
    backend.reply_json("GET", "/api/v1/vision/models", 200, nlohmann::json{{"data", {{{"id", "vision-1"}}}}});
    backend.server().on_async("POST", "/api/web/tools/stt", tool_route(state_, &State::stt));
    backend.server().on_async("POST", "/api/web/tools/vision", tool_route(state_, &State::vision));
}

void FakeCallTools::script_stt(std::vector<Response> replies) {
    std::lock_guard lock(state_->mutex);
    // Restarts at the first new reply; forms already recorded are kept.
    state_->stt.replies = std::move(replies);
    state_->stt.next = 0;
}

void FakeCallTools::script_vision(std::vector<Response> replies) {
    std::lock_guard lock(state_->mutex);
    state_->vision.replies = std::move(replies);
    state_->vision.next = 0;
}

std::vector<FakeCallTools::Form> FakeCallTools::stt_forms() const {
    std::lock_guard lock(state_->mutex);
    return state_->stt.forms;
}

std::vector<FakeCallTools::Form> FakeCallTools::vision_forms() const {
    std::lock_guard lock(state_->mutex);
    return state_->vision.forms;
}

}  // namespace vtn::testing
