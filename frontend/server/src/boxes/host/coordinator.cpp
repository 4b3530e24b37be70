#include "boxes/host/coordinator.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "backend/client.hpp"
#include "backend/web_session.hpp"
#include "boxes/host/local_state.hpp"
#include "boxes/host/relay.hpp"
#include "boxes/host/views.hpp"
#include "boxes/vm/vm.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/url.hpp"

namespace velantrine::server::boxes {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
using nlohmann::json;

namespace {

struct Agents {
    std::mutex mutex;
    std::map<std::string, box_agent::LinkHandle> links;
};
Agents& agents() {
    static auto* a = new Agents;
    return *a;
}

// One backend call with a client of its own: 2xx and a JSON body, or why not.
asio::awaitable<fu::Result<json>> backend_get(std::string path, const std::string& web_token, fu::http::JsonKind kind) {
    fu::http::CurlClient client(co_await asio::this_coro::executor);
    fu::http::HttpRequest request;
    request.url = backend::join_url(backend::backend_url(), path);
    request.total_timeout = std::chrono::seconds(15);
    request.headers.emplace_back("cookie", "vtn_web=" + web_token);
    auto reply = co_await client.send(std::move(request), kind);
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->status < 200 || reply->status > 299) co_return fu::err(fmt::format("HTTP {}", reply->status));
    co_return fu::http::parse_reply(kind, reply->body);
}

std::string seg(std::string_view id) { return fu::url::percent_encode(id); }

void close_ineligible(const std::vector<LocalBox>& boxes) {
    auto& a = agents();
    std::vector<std::pair<std::string, box_agent::LinkHandle>> closed;
    {
        std::lock_guard lock(a.mutex);
        for (auto it = a.links.begin(); it != a.links.end();) {
            const bool wanted = std::any_of(boxes.begin(), boxes.end(), [&](const LocalBox& b) {
                return b.id == it->first && b.remote_control;
            });
            if (wanted) {
                ++it;
                continue;
            }
            closed.emplace_back(it->first, std::move(it->second));
            it = a.links.erase(it);
        }
    }
    for (auto& [id, link] : closed) {
        link.abort();
        spdlog::info("box-agent: closed for {} (no eligible persona)", id);
    }
}

asio::awaitable<void> per_box(const LocalBox& box, const std::string& device_id, const std::string& web_token,
                              const CoordinatorConfig& config) {
    const auto& id = box.id;
    if (!local_state::load_meta(id)) (void)local_state::store_meta(id, box.meta());
    if (!local_state::load_token(id)) {
        if (auto token = co_await fetch_agent_token(id, device_id, web_token)) {
            if (auto stored = local_state::store_token(id, *token); !stored)
                spdlog::warn("box-agent: persist token for {}: {}", id, stored.error().to_string());
        }
    }
    if (box.kind == "ssh") {
        if (!box.ssh) co_await refresh_ssh_target(id, web_token);
    } else if (box.kind == "vm") {
        if (auto token = local_state::load_token(id)) {
            vm::VmSpec spec;
            if (box.arch) spec.arch = *box.arch;
            if (box.vm_cpu) spec.vm_cpu = *box.vm_cpu;
            if (box.vm_memory_mb) spec.vm_memory_mb = *box.vm_memory_mb;
            if (box.vm_disk_gb) spec.vm_disk_gb = *box.vm_disk_gb;
            co_await vm::converge(id, box.status, web_token, *token, spec);
        } else {
            spdlog::warn("vm: no agent token for {}", id);
        }
        if (box.remote_control) relay::ensure(id);
    } else if (box.kind == "local" && box.remote_control) {
        {
            std::lock_guard lock(agents().mutex);
            if (agents().links.contains(id)) co_return;
        }
        auto token = co_await fetch_agent_token(id, device_id, web_token);
        if (!token) {
            spdlog::warn("box-agent: no agent token for {}", id);
            co_return;
        }
        auto link = config.start_agent(id, *token);
        std::lock_guard lock(agents().mutex);
        agents().links.insert_or_assign(id, std::move(link));
    }
}

CoordinatorConfig with_defaults(CoordinatorConfig c) {
    if (!c.sleep) c.sleep = [](std::chrono::seconds s) { return fu::async::sleep_for(s); };
    if (!c.start_agent) {
        c.start_agent = [ex = c.executor](std::string id, std::string token) {
            return box_agent::spawn(ex, std::move(id), std::move(token),
                                    box_agent::default_link_config([] { return backend::backend_url(); }));
        };
    }
    return c;
}

}  // namespace

asio::awaitable<fu::Result<json>> fetch_boxes_payload(std::string web_token) {
    auto reply = co_await backend_get("/api/boxes", web_token, fu::http::JsonKind::Boxes);
    if (!reply) co_return reply;
    // Read as an empty list, such a reply would destroy every machine and its disk.
    if (!reply->is_object() || !reply->contains("boxes") || !(*reply)["boxes"].is_array())
        co_return fu::err("box list without a boxes array");
    co_return reply;
}

asio::awaitable<std::optional<std::string>> fetch_agent_token(std::string box_id, std::string device_id,
                                                              std::string web_token) {
    auto reply = co_await backend_get(
        fmt::format("/api/web/boxes/{}/agent-token?device_id={}", seg(box_id), seg(device_id)), web_token,
        fu::http::JsonKind::BoxAccess);
    if (!reply || !reply->is_object()) co_return std::nullopt;
    auto it = reply->find("token");
    if (it == reply->end() || !it->is_string()) co_return std::nullopt;
    co_return it->get<std::string>();
}

asio::awaitable<void> refresh_ssh_target(std::string box_id, std::string web_token) {
    auto reply = co_await backend_get(fmt::format("/api/web/boxes/{}/ssh", seg(box_id)), web_token, fu::http::JsonKind::BoxAccess);
    if (!reply || !reply->is_object()) co_return;
    auto host = reply->find("host");
    if (host == reply->end() || !host->is_string() || host->get_ref<const std::string&>().empty()) co_return;
    json meta = local_state::load_meta(box_id).value_or(json{{"id", box_id}, {"kind", "ssh"}});
    if (!meta.is_object()) meta = json{{"id", box_id}, {"kind", "ssh"}};
    const auto port = reply->find("port");
    const auto user = reply->find("user");
    meta["ssh"] = json{{"host", *host},
                       {"port", port != reply->end() && port->is_number_integer() && port->get<std::int64_t>() >= 0
                                    ? *port
                                    : json(22)},
                       {"user", user != reply->end() && user->is_string() ? *user : json("root")}};
    (void)local_state::store_meta(box_id, meta);
}

std::vector<std::string> running_agents() {
    std::lock_guard lock(agents().mutex);
    std::vector<std::string> out;
    for (const auto& [id, link] : agents().links) out.push_back(id);
    return out;
}

asio::awaitable<std::chrono::seconds> coordinator_tick(const state::StateLock& state,
                                                       const backend::proxy::WebSessionStore& sessions,
                                                       const CoordinatorConfig& given) {
    const auto web_token = sessions.token();
    const auto device_id =
        state.read([](const state::AppState& s) { return s.data.settings.boxes_device_id; });
    if (!web_token || !device_id || device_id->empty()) co_return std::chrono::seconds(5);
    CoordinatorConfig config = given;
    if (!config.executor) config.executor = co_await asio::this_coro::executor;
    config = with_defaults(std::move(config));
    auto payload = co_await fetch_boxes_payload(*web_token);
    if (!payload) {
        spdlog::debug("box coordinator: box-list fetch failed; skipping reconcile this tick");
        co_return std::chrono::seconds(15);
    }
    local_state::write_list_cache(*payload);
    const auto boxes = parse_local_boxes(*payload, *device_id);
    close_ineligible(boxes);
    std::vector<std::string> all, remote;
    for (const auto& b : boxes) {
        all.push_back(b.id);
        if (b.remote_control) remote.push_back(b.id);
    }
    relay::reconcile(remote);
    co_await vm::reconcile(all);
    for (const auto& b : boxes) co_await per_box(b, *device_id, *web_token, config);
    co_return std::chrono::seconds(15);
}

asio::awaitable<void> run_coordinator(state::SharedState state,
                                      std::shared_ptr<backend::proxy::WebSessionStore> sessions,
                                      CoordinatorConfig config) {
    if (!config.executor) config.executor = co_await asio::this_coro::executor;
    config = with_defaults(std::move(config));
    for (;;) {
        const auto wait = co_await coordinator_tick(*state, *sessions, config);
        co_await config.sleep(wait);
    }
}

void spawn(state::SharedState state, std::shared_ptr<backend::proxy::WebSessionStore> sessions,
           CoordinatorConfig config) {
    auto ex = config.executor;
    fu::async::spawn(ex, run_coordinator(std::move(state), std::move(sessions), std::move(config)),
                     "box coordinator");
}

}  // namespace velantrine::server::boxes
