// The client of the backend's mining REST paths: the credential rule, one
// request helper, the minable model ids and the account's mining policy.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/error.hpp"

namespace velantrine::server::provider::engine {

// The web session store's current token, if any.
using SessionTokenSource = std::function<std::optional<std::string>()>;

// Where backend requests go and with which credential.
struct BackendAccess {
    std::shared_ptr<fennimar_utils::http::CurlClient> http;
    std::string base_url;
    std::optional<std::string> auth_token;  // used instead of the web session's token
    SessionTokenSource sessions;
};

// The base address without trailing "/", then the path (which begins with "/").
std::string backend_address(std::string_view base_url, std::string_view path);

// The credential is the explicit token, else the web session's. A web
// session token ("mly-m-…") goes as the cookie "vtn_web", any other as a
// bearer token; without one there is no header.
std::optional<std::pair<std::string, std::string>> auth_headers(const std::optional<std::string>& token,
                                                                const SessionTokenSource& sessions);

// Sends with the credential (and a JSON body when given); any status is a
// success. Transport failures: "mining REST call {path} || …".
boost::asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> backend_request(
    BackendAccess access, std::string method, std::string path, std::optional<nlohmann::ordered_json> body);

// GET /api/mining/models: the string `id` of each element of "models".
// "GET /api/mining/models -> HTTP {status}" / "parsing minable models response || …".
boost::asio::awaitable<fennimar_utils::Result<std::vector<std::string>>> list_minable_model_ids(
    BackendAccess access);

// GET /api/mining/policy: the object under "policy" of a 2xx JSON answer; none otherwise.
boost::asio::awaitable<std::optional<nlohmann::json>> fetch_mining_policy(BackendAccess access);

}  // namespace velantrine::server::provider::engine
