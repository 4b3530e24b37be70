// The app's notification client: one WebSocket to the cloud backend in
// notifications-only mode, signed in with the web session from the session
// file. It reports this window's presence with pings and shows each pushed
// notification as a banner in the page or as a desktop notification. Without
// a token in reach (no system keyring: the token lives only in the local
// server's memory) it goes through the local server's WebSocket relay, which
// adds the session cookie.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velantrine::server::notifications {

struct Timing {
    std::chrono::milliseconds ping_period{std::chrono::seconds(10)};
    std::chrono::milliseconds focus_period{std::chrono::seconds(1)};
    // The wait after a pass is unit × 2^failures, at most `backoff_cap`.
    std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
    std::chrono::milliseconds backoff_cap{std::chrono::seconds(60)};
    // Connecting, TLS and the WebSocket handshake together.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
};

struct NotificationClient {
    std::string device_id;
    std::string window_id;
    std::filesystem::path session_file;
    std::shared_ptr<std::atomic<bool>> window_focused;
    // Hands a value to the page as a message banner; callable from any thread.
    std::function<void(const nlohmann::json&)> message_banner;
    // Shows a payload as a desktop notification (native::notify_message by default).
    std::function<void(const nlohmann::json&)> show_notification;
    Timing timing;
    // Asked before every pass (backend::backend_url by default).
    std::function<std::string()> backend_url;
    // The loopback port of the local server the app found or started: its
    // relay is used when the session file gives no token but the server
    // says it is signed in.
    std::optional<std::uint16_t> local_port;
    // Told the wait chosen after each pass (tests).
    std::function<void(std::chrono::milliseconds)> on_wait;
};

// Starts the client on a detached thread "velantrine-notify" with its own
// single-threaded runtime; it runs until the process ends.
void spawn(NotificationClient client);

// The endless connect loop.
boost::asio::awaitable<void> run(NotificationClient client);

// "https://h/" -> "wss://h", "http://h" -> "ws://h", anything else -> "ws://" + it.
std::string derive_ws_base(std::string_view base);
// The compact ping text, members in alphabetical order.
std::string ping_message(const NotificationClient& client, bool foreground);
// A received text frame: a notification's payload goes to the banner while
// the window has focus, else to a desktop notification.
void handle_text(std::string_view text, const NotificationClient& client);

}  // namespace velantrine::server::notifications
