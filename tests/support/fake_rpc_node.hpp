// A JSON-RPC 2.0 node for tests of both chain clients: scripted replies per
// method on a FakeHttpServer, every call recorded.
#pragma once

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/fake_http_server.hpp"

namespace vtn::testing {

class FakeRpcNode {
public:
    struct Call {
        std::string method;
        nlohmann::json params;
        nlohmann::json id;
        std::string body;  // as received, for member order
    };

    struct Reply {
        // {"jsonrpc":"2.0","id":<the call's id>,"result":value}
        static Reply result(nlohmann::json value);
        // {"jsonrpc":"2.0","id":<the call's id>,"error":{"code":code,"message":message}}
        static Reply error(std::int64_t code, std::string message);
        // {"jsonrpc":"2.0","id":<the call's id>,"result":of(call)}: a node
        // that answers about what it was asked (a hash, a receipt).
        static Reply computed(std::function<nlohmann::json(const Call&)> of);
        // The reply `of` picks for each call: a node with state of its own.
        static Reply decided(std::function<Reply(const Call&)> of);
        // Sent as it is: HTTP errors and malformed replies.
        static Reply raw(unsigned status, std::string body);
        // No answer until release_held() (or the node's end); then `then`.
        static Reply held(Reply then);
        // The call is taken, then its connection is cut after a 200 head and
        // before any byte of the body: no JSON-RPC answer comes.
        static Reply cut();

        unsigned status = 200;
        std::optional<nlohmann::json> result_value;
        std::function<nlohmann::json(const Call&)> result_of;
        std::function<Reply(const Call&)> decide;
        std::optional<nlohmann::json> error_value;
        std::optional<std::string> raw_body;
        std::shared_ptr<const Reply> after_release;  // set: held
        bool cut_off = false;
    };


    FakeRpcNode();
    ~FakeRpcNode();
    FakeRpcNode(const FakeRpcNode&) = delete;
    FakeRpcNode& operator=(const FakeRpcNode&) = delete;

    // The node address (any path is served).
    std::string url() const { return server_.base_url(); }
    FakeHttpServer& server() { return server_; }

    // Answers every later call of `method` with `reply`.
    void on(const std::string& method, Reply reply);
    // One reply per call in order; the last one repeats. An unscripted method
    // gets the error -32601 "Method not found".
    void on_sequence(const std::string& method, std::vector<Reply> replies);

    // Lets every held call, waiting or still to come, have its answer.
    void release_held();
    // Calls being held now.
    std::size_t held_now() const;

    std::vector<Call> calls() const;
    std::vector<Call> calls(std::string_view method) const;

private:
    boost::asio::awaitable<Response> answer(const Request& request);
    static Response reply_to(const Call& call, const Reply& reply);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<Reply>> scripts_;
    std::vector<Call> calls_;
    bool released_ = false;
    std::size_t held_ = 0;
    FakeHttpServer server_;  // last: its threads stop before the scripts go
};

}  // namespace vtn::testing
