/*
 * Serves the native routes and turns server events into desktop notifications. The notify route,
 * notify_message() and notify() all end in notification_center().post(), differing in how they
 * treat long text and choose an identifier. A post with a route can later lead, through a click,
 * to navigate(), which calls the installed handler. The handler and the focus flag are
 * process-wide, the first behind a mutex and the second atomic, so they can be set from other
 * threads.
 */
#include "native/native.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "fennimar_utils/json.hpp"
#include "fennimar_utils/utf8.hpp"
#include "native/notifier.hpp"
#include "platform.hpp"
#include "provider/routes.hpp"
#include "wallet/biometric.hpp"

namespace velantrine::server::native {

namespace utf8 = fennimar_utils::utf8;
using net::Response;

namespace {

// Counts as focused until the shell reports otherwise.
std::atomic<bool> g_window_focused{true};
std::mutex g_navigate_mutex;
std::shared_ptr<NavigateHandler> g_navigate;

struct NotifyRequest {
    std::string title;
    std::string body;
};

fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, NotifyRequest& out) {
    fennimar_utils::json::RecordReader r(v, "struct NotifyRequest");
    r.required("title", out.title);
    r.required("body", out.body);
    return r.finish();
}

// A member of another type is treated like a missing one: {"title": 5} gives the fallback. An
// empty string is present and is returned as it is.
std::string string_member(const nlohmann::json& payload, const char* name, std::optional<std::string> fallback) {
    if (payload.is_object()) {
        auto it = payload.find(name);
        if (it != payload.end() && it->is_string()) return it->get<std::string>();
    }
    return fallback.value_or("");
}

std::string next_identifier() { return fmt::format("vtn-notify-{}", next_notification_number()); }

}  // namespace

// Parses only to learn whether both members are there and are strings; the parsed request is
// thrown away. notify_handle() depends on this check, since get_ref throws on a member that is not
// a string.
fennimar_utils::Status check_notify_body(std::string_view body) {
    auto parsed = fennimar_utils::json::parse_record<NotifyRequest>(body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return {};
}

boost::asio::awaitable<Response> notify_handle(Call& call) {
    const std::string title(utf8::trim_white_space(call.body["title"].get_ref<const std::string&>()));
    const std::string body(utf8::trim_white_space(call.body["body"].get_ref<const std::string&>()));
    // Limits apply after trimming and count characters, not bytes: a title of three spaces is
    // refused, one of 64 two-byte characters passes. The body may be empty.
    if (title.empty() || utf8::count_chars(title) > kMaxTitleChars || utf8::count_chars(body) > kMaxBodyChars)
        co_return Response::error(400, "invalid payload");
    notification_center().post(title, body, "", next_identifier());
    co_return Response::json(200, nlohmann::json{{"status", "ok"}});
}

boost::asio::awaitable<Response> state(Call&) {
    const bool focused = window_focused();
    nlohmann::ordered_json out{
        {"focused", focused}, {"minimized", !focused}, {"native", true}, {"platform", std::string(os_name())}};
    co_return Response::json_text(200, out.dump());
}

void notify_message(const nlohmann::json& payload) {
    const std::string title = string_member(payload, "title", "Velantrine");
    const std::string body = string_member(payload, "body", std::nullopt);
    const std::string route = string_member(payload, "route", std::nullopt);
    const bool has_tag = payload.is_object() && payload.contains("tag") && payload["tag"].is_string();
    // A string tag wins over the route even when it is empty: tag "" with route "r1" gives the
    // identifier "velantrine", while a click still opens "r1".
    std::string identifier = has_tag ? payload["tag"].get<std::string>() : route;
    if (identifier.empty()) identifier = "velantrine";
    // Too long text is cut here, not refused as in notify_handle(): a title of 100 characters is
    // shown as its first 64.
    notification_center().post(std::string(utf8::take_chars(title, kMaxTitleChars)),
                               std::string(utf8::take_chars(body, kMaxBodyChars)), route, identifier);
}

void notify(const std::string& title, const std::string& body) {
    notification_center().post(title, body, "", next_identifier());
}

void navigate(std::string route) {
    if (route.empty()) return;
    std::shared_ptr<NavigateHandler> handler;
    {
        std::lock_guard lock(g_navigate_mutex);
        // The copy keeps the handler alive after the lock is released, so the handler may itself
        // call set_navigate_handler() without deadlock.
        handler = g_navigate;
    }
    // Tests the pointer and the function in it, as calling an empty std::function throws.
    if (handler && *handler) (*handler)(std::move(route));
}

void set_navigate_handler(std::shared_ptr<NavigateHandler> handler) {
    std::lock_guard lock(g_navigate_mutex);
    g_navigate = std::move(handler);
}

// Relaxed order is enough, since the flag stands alone and publishes no other data.
void set_window_focused(bool focused) { g_window_focused.store(focused, std::memory_order_relaxed); }
bool window_focused() { return g_window_focused.load(std::memory_order_relaxed); }

void register_routes(RouteTable& t) {
    Route notify_route = make_route("POST", "/api/native/notify", KeyRule::None, notify_handle);
    notify_route.body = BodyKind::Json;
    // Must stay set for this route, because notify_handle() reads both members as strings without
    // testing them.
    notify_route.check_body = check_notify_body;
    t.push_back(std::move(notify_route));
    t.push_back(make_route("GET", "/api/native/state", KeyRule::None, state));
    t.push_back(make_route("GET", "/api/native/biometric/status", KeyRule::None, wallet::biometric_status));
    t.push_back(make_route("POST", "/api/native/biometric/enable", KeyRule::Key, wallet::biometric_enable));
    t.push_back(make_route("POST", "/api/native/biometric/disable", KeyRule::Key, wallet::biometric_disable));
    t.push_back(make_route("POST", "/api/native/biometric/unlock", KeyRule::Issues, wallet::biometric_unlock));
    // The exports test for a wallet file before the token, so they check the token themselves.
    t.push_back(make_route("POST", "/api/native/biometric/export-seed", KeyRule::Own, wallet::biometric_export_seed));
    t.push_back(make_route("POST", "/api/native/biometric/export-private-key", KeyRule::Own,
                           wallet::biometric_export_private_key));
    provider::routes::register_routes(t);
}

}  // namespace velantrine::server::native
