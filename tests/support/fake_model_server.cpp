/*
 * Keeps a mutex-guarded queue of scripted replies and hands them out one per completion request.
 * The static builders make the JSON chunks and the push functions wrap them into queued replies.
 * The server calls answer for POSTs; it records the request and pops the front reply under one
 * lock, then builds the response outside it. Replies must be queued before the client calls, since
 * an empty queue is not waited on.
 */
#include "support/fake_model_server.hpp"
#include "fennimar_utils/json.hpp"

#include "fennimar_utils/curl.hpp"

namespace vtn::testing {

using nlohmann::json;

FakeModelServer::FakeModelServer() {
    server_.on("POST", "*", [this](const velantrine::net::Request& request) { return answer(request); });
}

json FakeModelServer::text(const std::string& text) {
    return json{{"choices", json::array({json{{"index", 0}, {"delta", json{{"content", text}}}}})}};
}

json FakeModelServer::reasoning(const std::string& text) {
    return json{{"choices", json::array({json{{"index", 0}, {"delta", json{{"reasoning_content", text}}}}})}};
}

json FakeModelServer::tool_call(std::uint64_t index, std::optional<std::string> id, std::optional<std::string> name,
                                const std::string& arguments) {
    // An unset name or id is left out of the JSON rather than sent as null, so a continuation
    // piece carries just its index and an arguments fragment.
    json function{{"arguments", arguments}};
    if (name) function["name"] = *name;
    json piece{{"index", index}, {"function", function}};
    if (id) {
        piece["id"] = *id;
        piece["type"] = "function";
    }
    return json{{"choices", json::array({json{{"index", 0}, {"delta", json{{"tool_calls", json::array({piece})}}}}})}};
}

json FakeModelServer::finish(const std::string& reason) {
    return json{{"choices", json::array({json{{"index", 0}, {"delta", json::object()}, {"finish_reason", reason}}})}};
}

json FakeModelServer::usage(std::uint64_t prompt, std::uint64_t completion) {
    // The counts travel with an empty choices list, so a reader cannot count on choices[0] here;
    // usage(10, 5) reports a total of 15.
    return json{{"choices", json::array()},
                {"usage", json{{"prompt_tokens", prompt},
                               {"completion_tokens", completion},
                               {"total_tokens", prompt + completion}}}};
}

void FakeModelServer::push_stream(std::vector<json> chunks, bool cut) {
    std::vector<std::string> pieces;
    // dump() writes one line and escapes newlines inside strings, so chunk text cannot end the
    // event early; the blank line does that.
    for (const auto& chunk : chunks) pieces.push_back("data: " + chunk.dump() + "\n\n");
    if (!cut) pieces.emplace_back("data: [DONE]\n\n");
    push_raw(std::move(pieces), cut);
}

namespace {
// Builds one event per next() call. For a count of 2 the calls yield the letters a and b, then the
// end marker, then an empty optional that ends the body, while at_ goes from 0 to 3 and stays
// there.
class GeneratedStream final : public velantrine::net::BodySource {
public:
    GeneratedStream(std::size_t count, std::size_t bytes) : count_(count), bytes_(bytes) {}
    boost::asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        if (at_ > count_) co_return std::optional<std::string>();
        if (at_++ == count_) co_return std::optional<std::string>("data: [DONE]\n\n");
        const std::string chunk = FakeModelServer::text(std::string(bytes_, FakeModelServer::generated_letter(at_ - 1))).dump();
        co_return std::optional<std::string>("data: " + chunk + "\n\n");
    }

private:
    std::size_t count_, bytes_;
    std::size_t at_ = 0;
};
}  // namespace

void FakeModelServer::push_generated(std::size_t count, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    script_.push_back(Reply{200, {}, {}, false, std::make_shared<GeneratedStream>(count, bytes)});
}

void FakeModelServer::push_raw(std::vector<std::string> pieces, bool cut) {
    std::lock_guard lock(mutex_);
    script_.push_back(Reply{200, std::move(pieces), {}, cut});
}

void FakeModelServer::push_summary(const std::string& summary) {
    push_stream({text(summary), finish("stop")});
}

void FakeModelServer::push_status(unsigned status, std::string body) {
    std::lock_guard lock(mutex_);
    script_.push_back(Reply{status, {}, std::move(body), false});
}

void FakeModelServer::push_summary_reply(const std::string& text) {
    const json body{{"choices", json::array({json{{"index", 0}, {"message", json{{"role", "assistant"}, {"content", text}}}}})}};
    // The body is not empty, which makes answer send it whole despite the 200 status.
    push_status(200, body.dump());
}

void FakeModelServer::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

std::vector<json> FakeModelServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeModelServer::authorizations() const {
    std::lock_guard lock(mutex_);
    return authorizations_;
}

velantrine::net::Response FakeModelServer::answer(const velantrine::net::Request& request) {
    // Other paths leave before the lock, so they are not recorded and use up no scripted reply.
    if (!request.path.ends_with("/chat/completions")) return velantrine::net::Response::empty(404);
    std::optional<Reply> reply;
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex_);
        // An unparsable body is kept as a discarded JSON value and a missing header as an empty
        // string, so entry n of both lists belongs to the same request.
        requests_.push_back(fennimar_utils::json::parse_json(request.body).value_or(nlohmann::json(nlohmann::json::value_t::discarded)));
        authorizations_.emplace_back(fennimar_utils::http::header_value(request.headers, "authorization").value_or(""));
        if (!script_.empty()) {
            reply = std::move(script_.front());
            script_.pop_front();
        }
        delay = delay_;
    }
    if (!reply) return velantrine::net::Response::text(500, "no scripted reply");
    // A 200 with an empty body is not a plain reply: it goes on as an event stream.
    if (reply->status != 200 || !reply->body.empty())
        return velantrine::net::Response::text(reply->status, std::move(reply->body));
    velantrine::net::Response response;
    response.headers.emplace_back("Content-Type", "text/event-stream");
    response.stream = reply->source ? reply->source : pieces_source(std::move(reply->pieces), delay, reply->cut);
    return response;
}

}  // namespace vtn::testing
