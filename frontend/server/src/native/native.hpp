// The local server's bridge to the desktop: the /api/native/ routes of the
// desktop integration, desktop notifications, the navigation a click on one
// starts, and the window focus flag the app shell keeps up to date.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "router.hpp"

namespace velantrine::server::native {

inline constexpr std::size_t kMaxTitleChars = 64;
inline constexpr std::size_t kMaxBodyChars = 256;

using NavigateHandler = std::function<void(std::string route)>;

// Adds notify, state and the six biometric routes, then the provider routes.
void register_routes(RouteTable& table);

boost::asio::awaitable<net::Response> notify_handle(Call& call);
boost::asio::awaitable<net::Response> state(Call& call);
fennimar_utils::Status check_notify_body(std::string_view body);

// Shows a payload's `title`, `body`, `route` and `tag` as a desktop
// notification; a click opens the route. Never fails.
void notify_message(const nlohmann::json& payload);
// Title and body as they are, no route.
void notify(const std::string& title, const std::string& body);

// Calls the installed handler with `route` (outside the lock); nothing
// without one or for an empty route.
void navigate(std::string route);
void set_navigate_handler(std::shared_ptr<NavigateHandler> handler);

void set_window_focused(bool focused);
bool window_focused();

}  // namespace velantrine::server::native
