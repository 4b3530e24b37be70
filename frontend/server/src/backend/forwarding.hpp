// Local routes that forward to fixed backend resources (news feed, API keys,
// chat model list, persona list) and hand the backend's answer back.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fennimar_utils/error.hpp"
#include "router.hpp"
#include "state/state.hpp"

namespace velantrine::server::backend {

namespace feeds {
boost::asio::awaitable<net::Response> news_list(Call& call);
boost::asio::awaitable<net::Response> news_categories(Call& call);
boost::asio::awaitable<net::Response> news_status(Call& call);
boost::asio::awaitable<net::Response> news_get(Call& call);
// Both nudge the backend connector once the backend has answered (or failed).
boost::asio::awaitable<net::Response> news_subscribe(Call& call);
boost::asio::awaitable<net::Response> news_unsubscribe(Call& call);
}  // namespace feeds

namespace keys {
boost::asio::awaitable<net::Response> generate(Call& call);
boost::asio::awaitable<net::Response> list(Call& call);
boost::asio::awaitable<net::Response> revoke(Call& call);
}  // namespace keys

namespace models {
// Needs no master key: works while the wallet is locked.
boost::asio::awaitable<net::Response> list_chat_models(Call& call);
// The same list read in-process: an unsent request is the error; a reply
// body that is not JSON reads as null.
boost::asio::awaitable<fennimar_utils::Result<nlohmann::json>> model_catalogue();
}  // namespace models

namespace personas {
boost::asio::awaitable<net::Response> personas_list(Call& call);
}  // namespace personas

}  // namespace velantrine::server::backend
