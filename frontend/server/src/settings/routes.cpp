#include "settings/routes.hpp"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "fennimar_utils/json.hpp"
#include "state/settings_record.hpp"
#include "state/state.hpp"
#include "settings/themes.hpp"

namespace velantrine::server::settings {

namespace json = fennimar_utils::json;
using net::Response;
using state::AppState;
using state::Settings;

namespace {

Response status_ok() { return Response::json(200, nlohmann::json{{"status", "ok"}}); }

Response save_failed(const fennimar_utils::NetError& e) { return Response::error(500, "failed to save: " + e.to_string()); }

// A theme as a built value: members in ascending key order.
nlohmann::json theme_value(const Theme& theme) { return nlohmann::json(nlohmann::ordered_json(theme)); }

// Sets the applied theme and saves; the reply names the theme on success.
Response apply_theme(Call& call, const Theme& theme, std::string name, std::string_view log_context) {
    return call.ctx.state->write([&](AppState& s) {
        s.data.settings.theme = theme;
        s.data.settings.active_theme = std::move(name);
        if (auto st = s.save(); !st) {
            spdlog::error("{}: {}", log_context, st.error().to_string());
            return save_failed(st.error());
        }
        return Response::json(200, nlohmann::json{{"status", "ok"}, {"theme", theme_value(theme)}});
    });
}

}  // namespace

fennimar_utils::Status check_settings_body(std::string_view body) {
    FU_CHECK(json::parse_record<Settings>(body));
    return {};
}

fennimar_utils::Status check_theme_body(std::string_view body) {
    FU_CHECK(json::parse_record<Theme>(body));
    return {};
}

boost::asio::awaitable<Response> get_settings(Call& call) {
    co_return call.ctx.state->read([](const AppState& s) {
        return Response::json_text(200, json::to_compact(nlohmann::ordered_json(s.data.settings)));
    });
}

boost::asio::awaitable<Response> set_settings(Call& call) {
    auto settings = json::parse_record<Settings>(call.request.body);
    if (!settings) co_return Response::error(400, "Json deserialize error: " + settings.error().message.value_or(""));
    co_return call.ctx.state->write([&](AppState& s) {
        // The whole record is replaced: members the body left out take their
        // defaults, except the device's identities. A new box device id would
        // orphan this computer's boxes and their disks.
        const auto keep = [](std::optional<std::string>& given, const std::optional<std::string>& stored) {
            if (!given || given->empty()) given = stored;
        };
        keep(settings->boxes_device_id, s.data.settings.boxes_device_id);
        keep(settings->mining_device_id, s.data.settings.mining_device_id);
        s.data.settings = std::move(*settings);
        if (auto st = s.save(); !st) {
            spdlog::error("Failed to save state: {}", st.error().to_string());
            return save_failed(st.error());
        }
        return status_ok();
    });
}

boost::asio::awaitable<Response> acknowledge_points_earned_modal(Call& call) {
    co_return call.ctx.state->write([](AppState& s) {
        s.data.has_seen_points_earned_modal = true;
        if (auto st = s.save(); !st) {
            spdlog::error("Failed to save state after acknowledging points modal: {}", st.error().to_string());
            return save_failed(st.error());
        }
        return status_ok();
    });
}

boost::asio::awaitable<Response> list_themes(Call& call) {
    auto names = settings::list_theme_files();
    if (!names) co_return Response::error(500, "failed to list themes: " + names.error().to_string());
    auto active = call.ctx.state->read([](const AppState& s) { return s.data.settings.active_theme; });
    co_return Response::json(200, nlohmann::json{{"active", active}, {"themes", *names}});
}

boost::asio::awaitable<Response> load_theme(Call& call) {
    const nlohmann::json* name = nullptr;
    if (call.body.is_object())
        if (auto it = call.body.find("name"); it != call.body.end()) name = &*it;
    if (!name || !name->is_string()) co_return Response::error(400, "missing 'name' field");
    const std::string theme_name = name->get<std::string>();
    auto theme = settings::load_theme_from_file(theme_name);
    if (!theme)
        co_return Response::error(400,
                                  fmt::format("failed to load theme '{}': {}", theme_name, theme.error().to_string()));
    co_return apply_theme(call, *theme, theme_name, "Failed to save state after loading theme");
}

boost::asio::awaitable<Response> save_custom_theme(Call& call) {
    auto theme = json::parse_record<Theme>(call.request.body);
    if (!theme) co_return Response::error(400, "Json deserialize error: " + theme.error().message.value_or(""));
    if (auto bad = theme->invalid_fields(); !bad.empty())
        co_return Response::error(400, fmt::format("invalid color values for: {}", fmt::join(bad, ", ")));
    if (auto st = settings::save_theme_to_file("custom", *theme); !st)
        co_return Response::error(500, "failed to save theme: " + st.error().to_string());
    co_return apply_theme(call, *theme, "custom", "Failed to save state after saving theme");
}

}  // namespace velantrine::server::settings
