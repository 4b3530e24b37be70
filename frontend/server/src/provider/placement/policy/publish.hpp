// Publishing an edited policy to the backend and adopting the backend's policy;
// the local file follows only what the backend has accepted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "provider/placement/policy/model.hpp"

namespace velantrine::server::provider::placement::policy {

// POSTs the body to the backend's policy path; gives the HTTP status, or the
// error of a request that did not complete.
using PolicyPost = std::function<boost::asio::awaitable<Result<std::uint16_t>>(nlohmann::ordered_json body)>;

// Sends `config` without its built-in presets. After a 2xx answer the
// configuration with the built-ins is saved to `path` (a failed save is only
// logged) and returned for the caller to install; otherwise nothing is saved
// and the error is "POST /api/mining/policy -> HTTP {status}" or the request's.
boost::asio::awaitable<Result<RouterConfig>> persist_policy(RouterConfig config, std::filesystem::path path,
                                                            PolicyPost post);

// The backend's policy document, if it reads as a configuration: built-ins
// merged and saved to `path` (a failed save is ignored). nullopt otherwise.
std::optional<RouterConfig> adopt_backend_policy(const nlohmann::json& policy, const std::filesystem::path& path);

}  // namespace velantrine::server::provider::placement::policy
