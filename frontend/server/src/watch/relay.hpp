// The relay to the cloud persona web API, acting as the signed-in desktop
// with its web session cookie; the two composite reads the chat routes share.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/client.hpp"
#include "fennimar_utils/http.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::watch {

// An upstream answer of any status, or the failure text that reaches the watch.
using RelayResult = backend::BackendResult;

inline constexpr std::string_view kNotSignedIn = "desktop is not signed in";

std::string backend_base();
std::string ws_base();
std::optional<std::string> web_session_token();
// One percent-encoded path segment: no id can change the path called.
std::string seg(std::string_view id);
// "404 Not Found"
std::string status_phrase(int status);
using fennimar_utils::http::is_2xx;

// Each call names what its reply is: the reply is read up to that kind's
// ceiling, and one past it fails the call.
using fennimar_utils::http::JsonKind;
boost::asio::awaitable<RelayResult> web_get(JsonKind kind, std::string path);
boost::asio::awaitable<RelayResult> web_post_json(JsonKind kind, std::string path, nlohmann::json body);
boost::asio::awaitable<RelayResult> web_delete(JsonKind kind, std::string path);
// A POST with a body of the given content type (the voice upload's form).
boost::asio::awaitable<RelayResult> web_post_raw(JsonKind kind, std::string path, std::string content_type,
                                                 std::string body);

net::Response relay_response(const RelayResult& result);
net::Response passthrough(unsigned status, std::string body);

boost::asio::awaitable<std::expected<std::vector<nlohmann::json>, std::string>> fetch_messages(
    std::string persona_id, std::string session_id);
boost::asio::awaitable<std::expected<std::string, std::string>> resolve_session(std::string persona_id);

// The session a route acts on: the given id unless empty, else resolve_session.
boost::asio::awaitable<std::expected<std::string, std::string>> choose_session(
    const std::string& persona_id, const std::optional<std::string>& session_id);

}  // namespace velantrine::server::watch
