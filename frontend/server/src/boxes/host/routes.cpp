#include "boxes/host/routes.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>

#include <fmt/format.h>
#include <mutex>

#include "assets.hpp"
#include "auth.hpp"
#include "backend/client.hpp"
#include "backend/proxy.hpp"
#include "boxes/host/captures.hpp"
#include "boxes/host/handover.hpp"
#include "boxes/host/host.hpp"
#include "boxes/host/local_ops.hpp"
#include "boxes/host/local_state.hpp"
#include "boxes/host/preview.hpp"
#include "boxes/host/ssh_local.hpp"
#include "boxes/host/ssh_tunnel.hpp"
#include "boxes/host/views.hpp"
#include "boxes/vm/box_image.hpp"
#include "boxes/host/vnc.hpp"
#include "config.hpp"
#include "fennimar_utils/json.hpp"
#include "platform.hpp"

namespace velantrine::server::boxes {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
using nlohmann::json;

namespace {

net::Response origin_refused() { return net::Response::error(403, "origin not allowed"); }

Route own_rule(std::string method, std::string pattern, KeyRule key, RouteHandler handler) {
    Route r = make_route(std::move(method), std::move(pattern), key, std::move(handler));
    r.own_origin_rule = true;
    return r;
}

net::Response capture_answer(const std::string& box_id, const std::string& capture_id) {
    auto c = captures::read(box_id, capture_id);
    if (!c) return net::Response::error(404, "capture not found");
    // Read as the connection takes it: each viewer costs a few pieces.
    auto served = net::Response::file(200, c->file, c->mime);
    if (!served && net::out_of_descriptors(served.error()))
        return net::Response::unavailable("too many open files; try again shortly");
    if (!served) return net::Response::error(404, "capture not found");
    return std::move(*served);
}

// The backend's latest release, kept 30 s for the backend that answered it.
struct ReleaseCache {
    std::mutex mutex;
    std::optional<std::pair<std::chrono::steady_clock::time_point, box_image::RemoteImage>> slot;
    std::string base;
    bool supported = false;
};
ReleaseCache& release_cache() {
    static ReleaseCache c;
    return c;
}

struct Offer {
    box_image::RemoteImage image;
    bool supported = false;  // published for this machine's architecture
};

asio::awaitable<std::expected<Offer, std::string>> remote_image() {
    auto& cache = release_cache();
    std::string base = backend::backend_url();
    while (!base.empty() && base.back() == '/') base.pop_back();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.slot && cache.base == base &&
            std::chrono::steady_clock::now() - cache.slot->first < std::chrono::seconds(30))
            co_return Offer{cache.slot->second, cache.supported};
    }
    auto* client = co_await backend::http_client();
    auto reply = co_await client->send(backend::make_request("GET", base + "/api/version/latest"), fennimar_utils::http::JsonKind::Release);
    if (!reply) co_return std::unexpected("release check failed: " + reply.error().message.value_or(""));
    if (reply->status < 200 || reply->status > 299) co_return std::unexpected(fmt::format("release check: HTTP {}", reply->status));
    auto body = fu::http::parse_reply(fennimar_utils::http::JsonKind::Release, reply->body);
    if (!body) co_return std::unexpected("release check parse failed: " + body.error().message.value_or(""));
    if (!body->is_object() || !body->contains("version") || !(*body)["version"].is_string() ||
        (*body)["version"].get<std::string>().empty())
        co_return std::unexpected(std::string("the backend has no published release"));
    const std::string arch(arch_name());
    Offer offer;
    offer.image.version = (*body)["version"].get<std::string>();
    // The version names the image file; whoever answers as the backend picks it.
    if (!box_image::image_path(offer.image.version, arch))
        co_return std::unexpected(std::string("the backend's release version is no usable file name"));
    bool matched = false;
    if (body->contains("assets") && (*body)["assets"].is_array()) {
        for (const auto& a : (*body)["assets"]) {
            if (!a.is_object() || a.value("kind", json()) != json("box_image") || a.value("arch", json()) != json(arch))
                continue;
            matched = true;
            if (a.contains("url") && a["url"].is_string()) offer.image.url = a["url"].get<std::string>();
            if (a.contains("size_bytes") && a["size_bytes"].is_number_unsigned())
                offer.image.size_bytes = a["size_bytes"].get<std::uint64_t>();
            if (a.contains("sha256") && a["sha256"].is_string()) offer.image.sha256 = a["sha256"].get<std::string>();
            break;
        }
    }
    if (!matched)
        offer.image.url = fmt::format("{}/static/release/v{}/boxes/{}/velantrine-box.qcow2", base, offer.image.version, arch);
    if (offer.image.url.empty()) co_return std::unexpected(fmt::format("no VelantrineOS image published for {}", arch));
    offer.supported = matched;
    std::lock_guard lock(cache.mutex);
    cache.slot = {std::chrono::steady_clock::now(), offer.image};
    cache.base = base;
    cache.supported = matched;
    co_return offer;
}

std::shared_ptr<assets::AssetDownload> downloader() {
    static auto d = assets::AssetDownload::create("box_image");
    return d;
}

json image_status_json(const std::optional<Offer>& offer) {
    json s = downloader()->status();
    const auto installed = box_image::installed_image();
    s["supported"] = offer && offer->supported;
    s["arch"] = std::string(arch_name());
    s["installed"] = installed.has_value();
    s["installed_version"] = installed ? json(installed->version) : json(nullptr);
    if (offer) {
        s["required_version"] = offer->image.version;
        s["size_bytes"] = offer->image.size_bytes;
        s["sha256"] = offer->image.sha256;
        s["url"] = offer->image.url;
    }
    s["os"] = "VelantrineOS";
    return s;
}

}  // namespace

const std::string& tool_key() {
    static const std::string key = auth::generate_admin_token();
    return key;
}

asio::awaitable<net::Response> tools_list(Call& call) {
    if (!host::origin_ok(call.request)) co_return origin_refused();
    auto views = local_box_views();
    if (!views) co_return net::Response::json(200, json{{"boxes", json::array()}, {"offline", true}});
    co_return net::Response::json(200, json{{"boxes", *views}});
}

namespace {

// Only our own box tools hold the key: other local processes, and VM guests
// reaching the loopback port, are refused.
std::optional<net::Response> tool_refusal(net::Request& req) {
    if (!host::origin_ok(req)) return origin_refused();
    auto presented = req.header(kToolKeyHeader);
    if (!presented || !host::equal_secret(*presented, tool_key())) return auth::refusal("missing or invalid tool key");
    net::remove_header(req.headers, kToolKeyHeader);
    return std::nullopt;
}

}  // namespace

asio::awaitable<net::Response> tools_command(Call& call) {
    auto& req = call.request;
    if (auto refused = tool_refusal(req)) co_return std::move(*refused);
    auto parsed = fu::json::parse_record<ToolsCommandRequest>(req.body);
    if (!parsed) co_return net::Response::error(400, "invalid body");
    auto kind = cached_kind(parsed->box_id);
    if (!kind) co_return co_await backend::proxy::http_proxy(req, call.ctx, std::nullopt, {}, std::nullopt);
    if (parsed->action == "shell" && cached_shell_enabled(parsed->box_id) == std::optional<bool>(false))
        co_return net::Response::json(200, json{{"ok", false}, {"error", "shell is disabled for this box"}});
    auto ssh = cached_ssh(parsed->box_id);
    fu::Result<json> result = std::unexpected(fu::NetError::from_text("ssh box has no endpoint"));
    if (*kind == "ssh") {
        if (ssh)
            result = co_await ssh_local::execute(parsed->box_id, *ssh, parsed->action, std::move(parsed->args),
                                                 call.ctx.web_sessions);
    } else {
        result = co_await local_ops::execute(*kind == "local", parsed->box_id, parsed->action, std::move(parsed->args));
    }
    if (!result) co_return net::Response::json(200, json{{"ok", false}, {"error", result.error().to_string()}});
    co_return net::Response::json(200, *result);
}

asio::awaitable<net::Response> tools_file(Call& call) {
    if (auto refused = tool_refusal(call.request)) co_return std::move(*refused);
    auto folder = handover::take(call.param("token"));
    if (!folder) co_return net::Response::error(404, "box file not found");
    // Served from the open descriptor: the folder goes now, fetched or not.
    auto served = net::Response::file(200, handover::file_in(*folder), "application/octet-stream");
    handover::drop(*folder);
    // Once taken it is gone: no answer here says to try again.
    if (!served && net::out_of_descriptors(served.error())) co_return net::Response::error(503, "too many open files");
    if (!served) co_return net::Response::error(404, "box file not found");
    co_return std::move(*served);
}

asio::awaitable<net::Response> tools_capture(Call& call) {
    if (!host::origin_ok(call.request)) co_return origin_refused();
    const auto& box_id = call.param("box_id");
    if (local_state::load_meta(box_id)) co_return capture_answer(box_id, call.param("capture_id"));
    call.request.body.clear();
    co_return co_await backend::proxy::http_proxy(call.request, call.ctx, std::nullopt, {}, std::nullopt);
}

// A capture taken by the one who keeps it (a stopped recording on its way to
// the workspace): served from its open file, whose name goes at once, so
// when the copy ends no second one is left. A box of the cloud's answers as
// its plain read.
asio::awaitable<net::Response> tools_capture_take(Call& call) {
    if (!host::origin_ok(call.request)) co_return origin_refused();
    const auto& box_id = call.param("box_id");
    if (!local_state::load_meta(box_id)) {
        call.request.method = "GET";
        call.request.body.clear();
        co_return co_await backend::proxy::http_proxy(call.request, call.ctx, std::nullopt, {}, std::nullopt);
    }
    auto c = captures::read(box_id, call.param("capture_id"));
    if (!c) co_return net::Response::error(404, "capture not found");
    auto served = net::Response::file(200, c->file, c->mime);
    if (!served && net::out_of_descriptors(served.error()))
        co_return net::Response::unavailable("too many open files; try again shortly");
    if (!served) co_return net::Response::error(404, "capture not found");
    std::error_code ignored;
    std::filesystem::remove(c->file, ignored);
    co_return std::move(*served);
}

asio::awaitable<net::Response> capture_native(Call& call) {
    if (!host::origin_ok(call.request)) co_return origin_refused();
    co_return capture_answer(call.param("id"), call.param("capture_id"));
}

asio::awaitable<net::Response> device_info(Call& call) {
    co_return call.ctx.state->write([](state::AppState& s) {
        auto& id = s.data.settings.boxes_device_id;
        if (!id || id->empty()) {
            id = new_window_id();
            (void)s.save();
        }
        const std::string platform(os_name());
        return net::Response::json(200, json{{"arch", std::string(arch_name())},
                                             {"device_id", *id},
                                             {"name", "velantrine-" + platform},
                                             {"platform", platform}});
    });
}

asio::awaitable<net::Response> image_status(Call&) {
    auto offer = co_await remote_image();
    std::optional<Offer> known;
    if (offer) known = *offer;
    if (known && downloader()->is_ready()) box_image::mark_installed(known->image, std::string(arch_name()));
    co_return net::Response::json(200, image_status_json(known));
}

asio::awaitable<net::Response> image_download(Call&) {
    auto offer = co_await remote_image();
    if (!offer) co_return net::Response::error(502, offer.error());
    if (!offer->supported)
        co_return net::Response::json(
            409, json{{"error", fmt::format("VelantrineOS images are not published for {}", arch_name())},
                      {"reason", "unsupported_arch"}});
    const std::string arch(arch_name());
    std::optional<std::string> sha;
    if (!offer->image.sha256.empty()) sha = offer->image.sha256;
    // The offer's size is what the download may write.
    std::optional<std::uint64_t> size;
    if (offer->image.size_bytes > 0) size = offer->image.size_bytes;
    downloader()->start(co_await asio::this_coro::executor, offer->image.url,
                        *box_image::image_path(offer->image.version, arch), sha, size);
    co_return net::Response::json(200, image_status_json(*offer));
}

asio::awaitable<net::Response> image_cancel(Call&) {
    downloader()->cancel();
    co_return net::Response::json(200, downloader()->status());
}

void register_native_routes(RouteTable& t) {
    (void)tool_key();
    t.push_back(make_route("GET", "/api/native/boxes/device", KeyRule::KeyOrWebSession, device_info));
    Route agent = own_rule("GET", "/api/native/boxes/{id}/agent", KeyRule::BoxToken, host::agent_ws);
    agent.guest_ok = true;
    t.push_back(std::move(agent));
    t.push_back(own_rule("GET", "/api/native/boxes/{id}/preview", KeyRule::KeyOrWebSession, preview::handle));
    t.push_back(own_rule("GET", "/api/native/boxes/{id}/captures/{capture_id}", KeyRule::None, capture_native));
    t.push_back(make_route("GET", "/api/native/boxes/image/status", KeyRule::KeyOrWebSession, image_status));
    t.push_back(make_route("POST", "/api/native/boxes/image/download", KeyRule::KeyOrWebSession, image_download));
    t.push_back(make_route("POST", "/api/native/boxes/image/cancel", KeyRule::KeyOrWebSession, image_cancel));
    t.push_back(make_route("POST", "/api/native/boxes/{id}/ssh", KeyRule::KeyOrWebSession, box_ssh::ssh_start));
    t.push_back(make_route("POST", "/api/native/boxes/{id}/ssh/stop", KeyRule::KeyOrWebSession, box_ssh::ssh_stop));
    t.push_back(make_route("GET", "/api/native/boxes/{id}/ssh/status", KeyRule::KeyOrWebSession, box_ssh::ssh_status));
    t.push_back(own_rule("GET", "/api/native/boxes/{id}/vnc", KeyRule::KeyOrWebSession, vnc::handle));
}

void register_tool_routes(RouteTable& t) {
    Route list = own_rule("POST", "/api/web/tools/boxes/list", KeyRule::None, tools_list);
    list.body = BodyKind::Json;
    list.check_body = [](std::string_view body) -> fu::Status {
        auto r = fu::json::parse_record<ToolsListRequest>(body);
        if (!r) return std::unexpected(r.error());
        return {};
    };
    t.push_back(std::move(list));
    Route command = own_rule("POST", "/api/web/tools/boxes/command", KeyRule::None, tools_command);
    command.body = BodyKind::Raw;
    command.body_limit = kCommandBodyLimit;
    t.push_back(std::move(command));
    // What a killed server left on its way to a tool.
    (void)handover::remove_stale();
    t.push_back(own_rule("GET", "/api/web/tools/boxes/files/{token}", KeyRule::None, tools_file));
    t.push_back(own_rule("GET", "/api/web/tools/boxes/captures/{box_id}/{capture_id}", KeyRule::None, tools_capture));
    t.push_back(
        own_rule("POST", "/api/web/tools/boxes/captures/{box_id}/{capture_id}", KeyRule::None, tools_capture_take));
}

}  // namespace velantrine::server::boxes
