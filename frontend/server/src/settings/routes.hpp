// The settings, points-notice and theme routes of the local REST API.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "fennimar_utils/error.hpp"
#include "router.hpp"

namespace velantrine::server::settings {

// GET /api/settings
boost::asio::awaitable<net::Response> get_settings(Call& call);
// POST /api/settings (body: a Settings record, read before the key check)
boost::asio::awaitable<net::Response> set_settings(Call& call);
// POST /api/modal/points-earned/acknowledge
boost::asio::awaitable<net::Response> acknowledge_points_earned_modal(Call& call);

// GET /api/themes
boost::asio::awaitable<net::Response> list_themes(Call& call);
// POST /api/themes/load (body: {"name": ...})
boost::asio::awaitable<net::Response> load_theme(Call& call);
// POST /api/themes/save (body: a Theme, read before the key check)
boost::asio::awaitable<net::Response> save_custom_theme(Call& call);

// Checks the bodies of the two POST routes that take a record.
fennimar_utils::Status check_settings_body(std::string_view body);
fennimar_utils::Status check_theme_body(std::string_view body);

}  // namespace velantrine::server::settings
