// HTTP to the engine runtimes on 127.0.0.1. A plain socket of our own, so no
// proxy setting of the environment can ever redirect a loopback request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "fennimar_utils/error.hpp"

namespace velantrine::server::provider::runtime {

struct LoopbackReply {
    int status = 0;
    std::string reason;
    std::string body;
};

// One request to http://127.0.0.1:{port}{target}; `timeout` bounds the whole
// exchange (zero: no bound). Any status is a success.
boost::asio::awaitable<fennimar_utils::Result<LoopbackReply>> loopback_request(
    std::string method, std::uint16_t port, std::string target, std::string body, std::string content_type,
    std::chrono::steady_clock::duration timeout);

}  // namespace velantrine::server::provider::runtime
