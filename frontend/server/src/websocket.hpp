// The UI WebSocket server of the plain (Tui) mode: /ws/ui pushes state
// snapshots, /ws/input takes the UI's actions, /ws/feeds/news only accepts.
// Every endpoint wants an admin token in the query string.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/actions.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/log.hpp"
#include "state/state.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::websocket {

inline constexpr std::chrono::milliseconds kSnapshotPeriod{500};

// The JSON frame of these endpoints, read from an object or a three-element array.
struct WebSocketEnvelope {
    std::string type;
    std::uint64_t timestamp = 0;
    fennimar_utils::json::Value payload;
};

fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, WebSocketEnvelope& out);
// Compact, members in the order type, timestamp, payload.
std::string write_envelope(std::string_view type, std::uint64_t timestamp, nlohmann::ordered_json payload);

// The value with the members of every object in ascending key order, as a
// generic (sorted) JSON value writes them.
nlohmann::ordered_json sort_keys(nlohmann::ordered_json value);

// The "ui_state" frame: the snapshot with its members sorted by name.
std::string snapshot_frame(const state::AppState& state);

// The action a text frame carries, read as an envelope first and as a bare
// action otherwise; a refused frame is logged (never its text) and gives nothing.
std::optional<state::UserAction> action_from_frame(std::string_view text);

// Nothing when the first "token=" piece of the raw query names an active
// admin token; otherwise the 401 refusal. The caller holds the read lock.
std::optional<net::Response> validate_ws_token(const net::Request& request, const state::AppState& state);

boost::asio::awaitable<net::Response> ui_handler(const net::Request& request, state::SharedState state,
                                                 std::shared_ptr<fennimar_utils::async::Notify> sync_nudge);
boost::asio::awaitable<net::Response> input_handler(const net::Request& request, state::SharedState state,
                                                    std::shared_ptr<fennimar_utils::async::Notify> sync_nudge);
boost::asio::awaitable<net::Response> news_feed_handler(const net::Request& request, state::SharedState state);

// The application of the UI WebSocket server: the three GET routes behind the
// loopback guard, no other middleware; anything else is 404 with an empty body.
class UiWsApp {
public:
    UiWsApp(state::SharedState state, std::shared_ptr<fennimar_utils::async::Notify> sync_nudge);
    boost::asio::awaitable<net::Response> handle(net::Request& request) const;

private:
    state::SharedState state_;
    std::shared_ptr<fennimar_utils::async::Notify> sync_nudge_;
    // Any web page the user opens can knock here without end.
    std::shared_ptr<fennimar_utils::log::RepeatedWarning> refused_ =
        std::make_shared<fennimar_utils::log::RepeatedWarning>();
};

std::shared_ptr<UiWsApp> build_ui_ws_app(state::SharedState state,
                                         std::shared_ptr<fennimar_utils::async::Notify> sync_nudge);

}  // namespace velantrine::server::websocket
