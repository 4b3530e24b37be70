#include "provider/routes.hpp"

#include <boost/asio/this_coro.hpp>

#include <spdlog/spdlog.h>

#include "auth.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/time.hpp"
#include "provider/engine/host.hpp"
#include "provider/placement/policy/builtin.hpp"
#include "provider/placement/policy/config.hpp"

namespace velantrine::server::provider::routes {

namespace asio = boost::asio;
namespace policy = placement::policy;
using engine::Modality;
using engine::ProviderHost;
using net::Response;
using HostHandle = std::shared_ptr<ProviderHost>;

namespace {

struct ModelBody {
    std::string model_id;
    std::optional<std::string> quantization;
};

// {"model_id", "quantization"?} or ["model_id", "quantization"].
std::optional<ModelBody> read_model_body(const nlohmann::json& body) {
    auto text = [](const nlohmann::json& v) -> std::optional<std::optional<std::string>> {
        if (v.is_null()) return std::optional<std::string>{};
        if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
        return std::nullopt;
    };
    if (body.is_object()) {
        const auto id = body.find("model_id");
        if (id == body.end() || !id->is_string()) return std::nullopt;
        ModelBody out{id->get<std::string>(), std::nullopt};
        if (const auto q = body.find("quantization"); q != body.end()) {
            const auto value = text(*q);
            if (!value) return std::nullopt;
            out.quantization = *value;
        }
        return out;
    }
    if (body.is_array() && body.size() == 2 && body[0].is_string()) {
        const auto value = text(body[1]);
        if (!value) return std::nullopt;
        return ModelBody{body[0].get<std::string>(), *value};
    }
    return std::nullopt;
}

fennimar_utils::Status check_with(std::string_view raw, const std::function<bool(const nlohmann::json&)>& ok) {
    const auto body = fennimar_utils::json::parse_json(raw);
    if (!body) return fennimar_utils::err("expected a JSON body");
    if (!ok(*body)) return fennimar_utils::err("missing or invalid fields");
    return {};
}

fennimar_utils::Status check_model_body(std::string_view raw) {
    return check_with(raw, [](const nlohmann::json& b) { return read_model_body(b).has_value(); });
}
fennimar_utils::Status check_enable_body(std::string_view raw) {
    return check_with(raw, [](const nlohmann::json& b) { return b.is_object() && b.contains("enabled") && b["enabled"].is_boolean(); });
}
fennimar_utils::Status check_config_body(std::string_view raw) {
    return check_with(raw, [](const nlohmann::json& b) {
        return b.is_object() && b.contains("config") && policy::RouterConfig::deserialize(b["config"]).has_value();
    });
}
fennimar_utils::Status check_lease_body(std::string_view raw) {
    return check_with(raw, [](const nlohmann::json& b) {
        if (!read_model_body(b) || !b.is_object()) return false;
        if (b.contains("label") && !b["label"].is_string() && !b["label"].is_null()) return false;
        if (b.contains("until_secs") && !b["until_secs"].is_number_unsigned() && !b["until_secs"].is_null()) return false;
        return true;
    });
}

Response kind_unavailable(Modality modality) {
    return Response::error(404, std::string(engine::key(modality)) + " mining not available in this build");
}

// The access rule of these routes, then the host held in the state.
std::expected<HostHandle, Response> provider_host(Call& call, Modality for_errors) {
    const bool by_session = web_session_serves(call.ctx, call.request);
    return call.ctx.state->read([&](const state::AppState& s) -> std::expected<HostHandle, Response> {
        if (!by_session) {
            if (auto refusal = auth::require_auth(call.request, s)) return std::unexpected(std::move(*refusal));
        }
        if (!s.provider_host) return std::unexpected(kind_unavailable(for_errors));
        return s.provider_host;
    });
}

std::expected<std::pair<HostHandle, Modality>, Response> with_host(Call& call) {
    const auto it = call.params.find("kind");
    const auto kind = it == call.params.end() ? std::nullopt : engine::modality_from_key(it->second);
    if (!kind) return std::unexpected(Response::empty(404));
    auto host = provider_host(call, *kind);
    if (!host) return std::unexpected(std::move(host.error()));
    return std::pair{std::move(*host), *kind};
}

void persist_enabled(const Call& call, const ProviderHost& host) {
    std::vector<std::string> keys;
    for (Modality m : host.enabled_modalities()) keys.emplace_back(engine::key(m));
    call.ctx.state->write([&](state::AppState& s) {
        s.data.settings.provider_running = std::move(keys);
        if (auto saved = s.save(); !saved) spdlog::warn("saving provider settings failed: {}", saved.error().to_string());
    });
}

void persist_desired(const Call& call, const ProviderHost& host) {
    std::vector<std::string> keys;
    const auto status = host.status_full(std::nullopt);
    if (const auto it = status.find("desired"); it != status.end() && it->is_array()) {
        for (const auto& v : *it) {
            if (v.is_string()) keys.push_back(v.get<std::string>());
        }
    }
    call.ctx.state->write([&](state::AppState& s) {
        s.data.settings.provider_desired = std::move(keys);
        if (auto saved = s.save(); !saved) spdlog::warn("saving provider settings failed: {}", saved.error().to_string());
    });
}

Response status_of(const ProviderHost& host, Modality kind) { return Response::json(200, host.status_full(kind)); }

// ---- per modality ----

asio::awaitable<Response> status(Call& call) {
    auto frame = with_host(call);
    if (!frame) co_return std::move(frame.error());
    auto [host, kind] = std::move(*frame);
    co_await host->refresh_active_checkpoints();
    co_return status_of(*host, kind);
}

asio::awaitable<Response> start(Call& call) {
    auto frame = with_host(call);
    if (!frame) co_return std::move(frame.error());
    auto [host, kind] = std::move(*frame);
    co_await host->refresh_active_checkpoints();
    host->enable_modality(kind);
    co_await host->mount_desired();
    persist_enabled(call, *host);
    co_return status_of(*host, kind);
}

asio::awaitable<Response> stop(Call& call) {
    auto frame = with_host(call);
    if (!frame) co_return std::move(frame.error());
    auto [host, kind] = std::move(*frame);
    auto stopping = host->stop_modality(kind);
    co_await std::move(stopping);
    persist_enabled(call, *host);
    co_return status_of(*host, kind);
}

asio::awaitable<Response> mount(Call& call) {
    auto frame = with_host(call);
    if (!frame) co_return std::move(frame.error());
    auto [host, kind] = std::move(*frame);
    ModelBody body = *read_model_body(call.body);
    co_await host->refresh_active_checkpoints();
    auto mounting = host->mount(std::move(body.model_id), std::move(body.quantization));
    auto result = co_await std::move(mounting);
    if (!result) co_return Response::error(400, result.error());
    persist_desired(call, *host);
    co_return status_of(*host, kind);
}

asio::awaitable<Response> unmount(Call& call) {
    auto frame = with_host(call);
    if (!frame) co_return std::move(frame.error());
    auto [host, kind] = std::move(*frame);
    ModelBody body = *read_model_body(call.body);
    auto unmounting = host->unmount(std::move(body.model_id), std::move(body.quantization));
    co_await std::move(unmounting);
    persist_desired(call, *host);
    co_return status_of(*host, kind);
}

asio::awaitable<Response> ensure_node(Call& call) {
    auto frame = with_host(call);
    if (!frame) co_return std::move(frame.error());
    auto [host, kind] = std::move(*frame);
    const ModelBody body = *read_model_body(call.body);
    auto ensuring = host->ensure_node(engine::mount_key(body.model_id, body.quantization));
    if (!co_await std::move(ensuring)) {
        co_return Response::error(502, "failed to register the mining node (is it a minable model? is the backend reachable?)");
    }
    co_return status_of(*host, kind);
}

asio::awaitable<Response> download(Call& call) {
    auto frame = with_host(call);
    if (!frame) co_return std::move(frame.error());
    auto [host, kind] = std::move(*frame);
    ModelBody body = *read_model_body(call.body);
    co_await host->refresh_active_checkpoints();
    auto downloading = host->download(std::move(body.model_id), std::move(body.quantization));
    auto result = co_await std::move(downloading);
    if (!result) co_return Response::error(400, result.error());
    co_return status_of(*host, kind);
}

asio::awaitable<Response> download_pause(Call& call) {
    auto frame = with_host(call);
    if (!frame) co_return std::move(frame.error());
    auto [host, kind] = std::move(*frame);
    const ModelBody body = *read_model_body(call.body);
    host->pause_download(body.model_id, body.quantization);
    co_return status_of(*host, kind);
}

asio::awaitable<Response> download_resume(Call& call) {
    auto frame = with_host(call);
    if (!frame) co_return std::move(frame.error());
    auto [host, kind] = std::move(*frame);
    ModelBody body = *read_model_body(call.body);
    if (host->has_error(body.model_id, body.quantization)) {
        std::string name = "retry " + engine::mount_key(body.model_id, body.quantization);
        const auto executor = co_await asio::this_coro::executor;
        auto retrying = host->retry(std::move(body.model_id), std::move(body.quantization));
        fennimar_utils::async::spawn(executor, std::move(retrying), std::move(name));
    } else {
        host->resume_download(body.model_id, body.quantization);
    }
    co_return status_of(*host, kind);
}

asio::awaitable<Response> download_cancel(Call& call) {
    auto frame = with_host(call);
    if (!frame) co_return std::move(frame.error());
    auto [host, kind] = std::move(*frame);
    const ModelBody body = *read_model_body(call.body);
    const std::string key = engine::mount_key(body.model_id, body.quantization);
    host->control_for(key)->cancel();
    host->set_desired(key, false);
    host->clear_error(key);
    co_return status_of(*host, kind);
}

asio::awaitable<Response> delete_weights(Call& call) {
    auto frame = with_host(call);
    if (!frame) co_return std::move(frame.error());
    auto [host, kind] = std::move(*frame);
    ModelBody body = *read_model_body(call.body);
    auto deleting = host->delete_weights(std::move(body.model_id), std::move(body.quantization));
    auto result = co_await std::move(deleting);
    if (!result) co_return Response::error(400, result.error());
    persist_desired(call, *host);
    co_return status_of(*host, kind);
}

// ---- the provider as a whole ----

nlohmann::json preset_names(const policy::RouterConfig& config) {
    nlohmann::json names = nlohmann::json::array();
    for (const auto& [name, preset] : config.presets) names.push_back(name);
    return names;
}

nlohmann::json optional_text(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

policy::RouterConfig config_or_default(const ProviderHost& host) {
    auto loaded = policy::load_config(host.config().policy_path);
    return loaded ? std::move(*loaded) : policy::RouterConfig::default_config();
}

Response leases_answer(const ProviderHost& host) { return Response::json(200, {{"leases", host.leases()}}); }

asio::awaitable<Response> provider_state(Call& call) {
    auto host = provider_host(call, Modality::Chat);
    if (!host) co_return std::move(host.error());
    co_await (*host)->refresh_active_checkpoints();
    const auto config = config_or_default(**host);
    nlohmann::json modalities = nlohmann::json::array();
    for (Modality m : (*host)->enabled_modalities()) modalities.push_back(engine::key(m));
    co_return Response::json(
        200, {{"config_path", (*host)->config().policy_path.string()},
              {"enabled_modalities", std::move(modalities)},
              {"host", (*host)->status_full(std::nullopt)},
              {"leases", (*host)->leases()},
              {"router", {{"enabled", config.enabled},
                          {"active_preset", optional_text(config.active_preset)},
                          {"presets", preset_names(config)}}}});
}

asio::awaitable<Response> provider_config_get(Call& call) {
    auto host = provider_host(call, Modality::Chat);
    if (!host) co_return std::move(host.error());
    const auto path = (*host)->config().policy_path;
    host->reset();
    auto config = policy::load_config(path);
    if (!config) co_return Response::error(500, config.error().to_string());
    nlohmann::json builtins = nlohmann::json::array();
    for (const auto& [name, preset] : policy::builtin_presets()) builtins.push_back(name);
    co_return Response::json(200, {{"builtin_presets", std::move(builtins)},
                                   {"config", nlohmann::json(nlohmann::ordered_json(*config))},
                                   {"config_path", path.string()},
                                   {"custom_presets", config->custom_preset_names()}});
}

asio::awaitable<Response> provider_config_set(Call& call) {
    auto host = provider_host(call, Modality::Chat);
    if (!host) co_return std::move(host.error());
    auto config = policy::RouterConfig::deserialize(call.body["config"]);
    if (!config) co_return Response::error(400, config.error().message.value_or("invalid configuration"));
    if (auto valid = config->validate(); !valid) co_return Response::error(400, valid.error());
    auto persisting = (*host)->persist_policy(std::move(*config));
    auto persisted = co_await std::move(persisting);
    if (!persisted) co_return Response::error(502, persisted.error());
    co_return Response::json(200, {{"ok", true}});
}

asio::awaitable<Response> provider_presets(Call& call) {
    auto host = provider_host(call, Modality::Chat);
    if (!host) co_return std::move(host.error());
    const auto config = config_or_default(**host);
    co_return Response::json(200, {{"active_preset", optional_text(config.active_preset)},
                                   {"presets", preset_names(config)}});
}

asio::awaitable<Response> provider_reload(Call& call) {
    auto host = provider_host(call, Modality::Chat);
    if (!host) co_return std::move(host.error());
    auto config = policy::load_config((*host)->config().policy_path);
    if (!config) co_return Response::error(500, config.error().to_string());
    co_return Response::json(200, {{"enabled", config->enabled}, {"active_preset", optional_text(config->active_preset)}});
}

asio::awaitable<Response> provider_enable(Call& call) {
    auto host = provider_host(call, Modality::Chat);
    if (!host) co_return std::move(host.error());
    auto config = config_or_default(**host);
    const bool enabled = call.body["enabled"].get<bool>();
    config.enabled = enabled;
    auto persisting = (*host)->persist_policy(std::move(config));
    auto persisted = co_await std::move(persisting);
    if (!persisted) co_return Response::error(502, persisted.error());
    co_return Response::json(200, {{"enabled", enabled}});
}

asio::awaitable<Response> provider_lease_add(Call& call) {
    auto host = provider_host(call, Modality::Chat);
    if (!host) co_return std::move(host.error());
    const ModelBody body = *read_model_body(call.body);
    engine::Lease lease{.model_id = body.model_id, .quantization = body.quantization};
    if (const auto l = call.body.find("label"); l != call.body.end() && l->is_string()) lease.label = l->get<std::string>();
    const auto until = call.body.find("until_secs");
    lease.until_secs = until != call.body.end() && until->is_number_unsigned() ? until->get<std::uint64_t>()
                                                                              : fennimar_utils::time::now_seconds() + 3600;
    (*host)->add_lease(std::move(lease));
    co_return leases_answer(**host);
}

asio::awaitable<Response> provider_lease_remove(Call& call) {
    auto host = provider_host(call, Modality::Chat);
    if (!host) co_return std::move(host.error());
    const ModelBody body = *read_model_body(call.body);
    (*host)->remove_lease(body.model_id, body.quantization);
    co_return leases_answer(**host);
}

asio::awaitable<Response> provider_lease_list(Call& call) {
    auto host = provider_host(call, Modality::Chat);
    if (!host) co_return std::move(host.error());
    co_return leases_answer(**host);
}

asio::awaitable<Response> provider_lease_clear(Call& call) {
    auto host = provider_host(call, Modality::Chat);
    if (!host) co_return std::move(host.error());
    (*host)->clear_leases();
    co_return leases_answer(**host);
}

Route make(std::string method, std::string pattern, RouteHandler handler, BodyCheck check = {}) {
    Route r;
    r.method = std::move(method);
    r.pattern = std::move(pattern);
    r.key = KeyRule::None;  // checked by the handler, after the modality
    r.handler = std::move(handler);
    if (check) {
        r.body = BodyKind::Json;
        r.check_body = std::move(check);
    }
    return r;
}

}  // namespace

void register_routes(RouteTable& t) {
    const std::string m = "/api/native/mining/{kind}/";
    t.push_back(make("GET", m + "status", status));
    t.push_back(make("POST", m + "start", start));
    t.push_back(make("POST", m + "stop", stop));
    t.push_back(make("POST", m + "mount", mount, check_model_body));
    t.push_back(make("POST", m + "download", download, check_model_body));
    t.push_back(make("POST", m + "unmount", unmount, check_model_body));
    t.push_back(make("POST", m + "delete", delete_weights, check_model_body));
    t.push_back(make("POST", m + "ensure-node", ensure_node, check_model_body));
    t.push_back(make("POST", m + "download/pause", download_pause, check_model_body));
    t.push_back(make("POST", m + "download/resume", download_resume, check_model_body));
    t.push_back(make("POST", m + "download/cancel", download_cancel, check_model_body));
    const std::string p = "/api/native/provider/";
    t.push_back(make("GET", p + "state", provider_state));
    t.push_back(make("GET", p + "config", provider_config_get));
    t.push_back(make("POST", p + "config", provider_config_set, check_config_body));
    t.push_back(make("GET", p + "presets", provider_presets));
    t.push_back(make("POST", p + "reload", provider_reload));
    t.push_back(make("POST", p + "enable", provider_enable, check_enable_body));
    t.push_back(make("POST", p + "lease", provider_lease_add, check_lease_body));
    t.push_back(make("DELETE", p + "lease", provider_lease_remove, check_lease_body));
    t.push_back(make("GET", p + "leases", provider_lease_list));
    t.push_back(make("POST", p + "leases/clear", provider_lease_clear));
}

}  // namespace velantrine::server::provider::routes
