// The backend's webauth steps shared by the web logins (no master key; the
// nonce travels as one percent-encoded path segment).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/error.hpp"

namespace velantrine::server::backend::web_auth {

// POST /api/auth/webauth/challenge {"consumer", "device_os"}
boost::asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> webauth_challenge(
    std::string consumer);
// POST /api/auth/webauth {"nonce", "address", "signature"}
boost::asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> webauth_submit(
    std::string nonce, std::string address, std::string signature);
// GET /api/auth/webauth/{nonce}/{step}
boost::asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> webauth_get(std::string nonce,
                                                                                                 std::string step);
// The operating system's name as the backend expects it ("Linux").
std::string device_os();

}  // namespace velantrine::server::backend::web_auth
