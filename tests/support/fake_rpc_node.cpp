/*
 * Answers JSON-RPC calls from per-method scripts. The Reply factories each fill the fields for one
 * kind of answer, and on or on_sequence stores them under the method name. For each POST, answer
 * parses and records the call, picks its reply under the mutex, lets a decide function replace it,
 * waits if it is held, and leaves the final response to reply_to. The callbacks run outside the
 * lock, so they may query the node themselves.
 */
#include "support/fake_rpc_node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace vtn::testing {

FakeRpcNode::Reply FakeRpcNode::Reply::result(nlohmann::json value) {
    Reply r;
    r.result_value = std::move(value);
    return r;
}

FakeRpcNode::Reply FakeRpcNode::Reply::error(std::int64_t code, std::string message) {
    Reply r;
    r.error_value = nlohmann::json{{"code", code}, {"message", std::move(message)}};
    return r;
}

FakeRpcNode::Reply FakeRpcNode::Reply::decided(std::function<Reply(const Call&)> of) {
    Reply r;
    r.decide = std::move(of);
    return r;
}

FakeRpcNode::Reply FakeRpcNode::Reply::computed(std::function<nlohmann::json(const Call&)> of) {
    Reply r;
    r.result_of = std::move(of);
    return r;
}

FakeRpcNode::Reply FakeRpcNode::Reply::raw(unsigned status, std::string body) {
    Reply r;
    r.status = status;
    r.raw_body = std::move(body);
    return r;
}

FakeRpcNode::Reply FakeRpcNode::Reply::held(Reply then) {
    Reply r;
    // A Reply cannot contain another by value, so the inner one sits behind a pointer, which
    // copies of the script share.
    r.after_release = std::make_shared<const Reply>(std::move(then));
    return r;
}

FakeRpcNode::Reply FakeRpcNode::Reply::cut() {
    Reply r;
    r.cut_off = true;
    return r;
}

FakeRpcNode::FakeRpcNode() {
    server_.on_async("POST", "*", [this](const Request& request) { return answer(request); });
}

// Runs before the members are destroyed, so held calls can leave their wait while the server is
// still there.
FakeRpcNode::~FakeRpcNode() { release_held(); }

void FakeRpcNode::release_held() {
    std::lock_guard lock(mutex_);
    // Never set back, so calls held later are answered without a wait.
    released_ = true;
}

std::size_t FakeRpcNode::held_now() const {
    std::lock_guard lock(mutex_);
    return held_;
}

void FakeRpcNode::on(const std::string& method, Reply reply) { on_sequence(method, {std::move(reply)}); }

void FakeRpcNode::on_sequence(const std::string& method, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    // Replaces the method's whole script, including what is left of an earlier sequence.
    scripts_[method] = std::move(replies);
}

std::vector<FakeRpcNode::Call> FakeRpcNode::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FakeRpcNode::Call> FakeRpcNode::calls(std::string_view method) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const auto& c : calls_)
        if (c.method == method) out.push_back(c);
    return out;
}

boost::asio::awaitable<Response> FakeRpcNode::answer(const Request& request) {
    // With exceptions turned off, bad input gives a discarded value. A batch array is refused
    // below as well, and refused bodies are not recorded.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("method") || !body["method"].is_string())
        co_return Response::json(400, {{"jsonrpc", "2.0"}, {"id", nullptr},
                                       {"error", {{"code", -32700}, {"message", "Parse error"}}}});
    Call call{body["method"].get<std::string>(), body.value("params", nlohmann::json()),
              body.value("id", nlohmann::json()), request.body};

    std::optional<Reply> reply;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        if (auto it = scripts_.find(call.method); it != scripts_.end() && !it->second.empty()) {
            // Copied rather than moved, because the last reply stays in place: a script of A, B
            // answers three calls with A, B, B.
            reply = it->second.front();
            if (it->second.size() > 1) it->second.erase(it->second.begin());
        }
        if (reply && reply->after_release) ++held_;
    }
    if (!reply) reply = Reply::error(-32601, "Method not found");
    if (reply->decide) {
        Reply picked = reply->decide(call);
        reply = std::move(picked);
    }
    if (reply->after_release) {
        // Bounded: a held call answers after at most a minute.
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
        // Polls 6000 times at 10 ms, which makes the minute. The lock is dropped before each wait
        // so that release_held can get in.
        for (int i = 0; i < 6000; ++i) {
            {
                std::lock_guard lock(mutex_);
                if (released_) break;
            }
            pause.expires_after(std::chrono::milliseconds(10));
            co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        {
            std::lock_guard lock(mutex_);
            --held_;
        }
        co_return reply_to(call, *reply->after_release);
    }
    co_return reply_to(call, *reply);
}

// The first field set wins, in the order cut, raw body, error, computed result, fixed result; a
// Reply with none of them answers with a null result.
Response FakeRpcNode::reply_to(const Call& call, const Reply& reply) {
    if (reply.cut_off) {
        Response cut;
        cut.headers.emplace_back("Content-Type", "application/json");
        // No pieces and a set cut flag: the head goes out, then the connection drops.
        cut.stream = pieces_source({}, std::chrono::milliseconds(0), true);
        return cut;
    }
    if (reply.raw_body) return Response::json_text(reply.status, *reply.raw_body);
    // Echoes the caller's id, or null when the call had none.
    nlohmann::json out = {{"jsonrpc", "2.0"}, {"id", call.id}};
    if (reply.error_value) out["error"] = *reply.error_value;
    else if (reply.result_of) out["result"] = reply.result_of(call);
    else out["result"] = reply.result_value.value_or(nullptr);
    // JSON-RPC errors also go out with status 200 unless the reply's status was changed.
    return Response::json(reply.status, out);
}

}  // namespace vtn::testing
