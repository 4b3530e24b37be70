// The server's hourly question to the backend whether a newer release exists;
// a newer one is left as the update notice in the application state.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "fennimar_utils/async.hpp"
#include "state/state.hpp"

namespace velantrine::server::updater {

// Checks at once and then every `period` until the shutdown flag changes or
// its sender goes away.
boost::asio::awaitable<void> version_check_loop(state::SharedState state,
                                                fennimar_utils::async::Watch<bool>::Receiver shutdown,
                                                std::chrono::steady_clock::duration period = std::chrono::hours(1));

}  // namespace velantrine::server::updater
