#include "domains/routes.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <optional>

#include "domains/protocol.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"
#include "state/state.hpp"

namespace velantrine::server::domains {

namespace asio = boost::asio;
namespace json = fennimar_utils::json;
using net::Response;

namespace {

struct ReserveRequest {
    std::string subdomain;
};
fennimar_utils::Status read_json(const json::Value& v, ReserveRequest& out) {
    return json::RecordReader(v, "struct ReserveRequest").required("subdomain", out.subdomain).finish();
}

struct AssignPortRequest {
    std::uint16_t port = 0;
};
fennimar_utils::Status read_json(const json::Value& v, AssignPortRequest& out) {
    return json::RecordReader(v, "struct AssignPortRequest").required("port", out.port).finish();
}

// An id that, once percent-encoded again, could still name another backend path.
bool invalid_id(const std::string& id) { return id.empty() || id == "." || id == ".."; }

Response invalid_id_answer() { return Response::error(400, "invalid domain id"); }

// The local port the user assigned to each domain on this device, kept in the
// data folder: a tunnel publishes that port and no other the backend names.
std::mutex& ports_mutex() {
    static std::mutex m;
    return m;
}

std::optional<std::string> ports_path() {
    auto dir = state::get_runtime_path();
    if (!dir) return std::nullopt;
    return *dir + "/domain_ports.json";
}

// Far more than any device's domains need; a larger file is not read.
constexpr std::size_t kPortsFileLimit = std::size_t{1} << 20;

std::map<std::string, std::uint16_t> load_ports_locked(const std::string& path) {
    std::map<std::string, std::uint16_t> ports;
    auto text = fennimar_utils::fs::read_file_bytes(path, kPortsFileLimit + 1);
    if (!text) return ports;
    if (text->size() > kPortsFileLimit) {
        spdlog::warn("the domains' assigned ports file is over {} bytes: not read", kPortsFileLimit);
        return ports;
    }
    auto doc = json::parse_json(*text);
    if (!doc || !doc->is_object()) return ports;
    for (const auto& [id, port] : doc->items())
        if (port.is_number_unsigned() && port.get<std::uint64_t>() > 0 && port.get<std::uint64_t>() <= 65535)
            ports.emplace(id, static_cast<std::uint16_t>(port.get<std::uint64_t>()));
    return ports;
}

std::optional<std::uint16_t> assigned_port(const std::string& id) {
    const auto path = ports_path();
    if (!path) return std::nullopt;
    std::lock_guard lock(ports_mutex());
    const auto ports = load_ports_locked(*path);
    const auto it = ports.find(id);
    return it == ports.end() ? std::nullopt : std::optional<std::uint16_t>(it->second);
}

// Records `port` for `id`; none forgets the domain.
void remember_port(const std::string& id, std::optional<std::uint16_t> port) {
    const auto path = ports_path();
    if (!path) return;
    std::lock_guard lock(ports_mutex());
    auto ports = load_ports_locked(*path);
    if (port) ports.insert_or_assign(id, *port);
    else if (ports.erase(id) == 0) return;
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [name, p] : ports) doc[name] = p;
    if (auto saved = fennimar_utils::fs::write_string_to_file(*path, doc.dump(2)); !saved)
        spdlog::warn("could not save the domains' assigned ports: {}", saved.error().to_string());
}

bool is_2xx(const Response& r) { return r.status >= 200 && r.status <= 299; }


}  // namespace

fennimar_utils::Status check_reserve_body(std::string_view body) {
    auto parsed = json::parse_record<ReserveRequest>(body);
    if (!parsed) return fennimar_utils::fail(std::move(parsed.error()));
    return {};
}

fennimar_utils::Status check_assign_body(std::string_view body) {
    auto parsed = json::parse_record<AssignPortRequest>(body);
    if (!parsed) return fennimar_utils::fail(std::move(parsed.error()));
    return {};
}

asio::awaitable<Response> reserve_domain(const DomainsApp& app, const nlohmann::json& body) {
    auto req = json::read_record<ReserveRequest>(body);
    if (!req) co_return Response::error(400, "Json deserialize error: " + req.error().message.value_or(""));
    nlohmann::json forward = nlohmann::json::object();
    forward["subdomain"] = req->subdomain;
    co_return co_await app.backend.proxy_post_json(std::string("/api/domains/reserve"), std::move(forward));
}

asio::awaitable<Response> release_domain(const DomainsApp& app, const nlohmann::json& body) {
    if (body.is_object()) {
        if (auto id = body.find("domain_id"); id != body.end() && id->is_string())
        {
            const auto domain_id = id->get<std::string>();
            if (stop_tunnel(*app.tunnels, domain_id))
                spdlog::info("Disconnected tunnel for released domain '{}'", domain_id);
            auto res = co_await app.backend.proxy_post_json(std::string("/api/domains/release"), body);
            if (is_2xx(res)) remember_port(domain_id, std::nullopt);
            co_return res;
        }
    }
    co_return co_await app.backend.proxy_post_json(std::string("/api/domains/release"), body);
}

asio::awaitable<Response> list_domains(const DomainsApp& app) {
    co_return co_await app.backend.proxy_get(std::string("/api/domains"));
}

Response tunnel_status(const DomainsApp& app) {
    auto tunnels = app.tunnels->entries.read([](const auto& entries) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [id, handle] : entries) {
            list.push_back({{"domain_id", id},
                            {"subdomain", handle.subdomain},
                            {"local_port", handle.local_port},
                            {"connected", true}});
        }
        return list;
    });
    return Response::json(200, {{"tunnels", std::move(tunnels)}});
}

asio::awaitable<Response> get_domain(const DomainsApp& app, std::string id) {
    if (invalid_id(id)) co_return invalid_id_answer();
    co_return co_await app.backend.proxy_get(domain_path(id));
}

asio::awaitable<Response> assign_port(const DomainsApp& app, std::string id, const nlohmann::json& body) {
    if (invalid_id(id)) co_return invalid_id_answer();
    auto req = json::read_record<AssignPortRequest>(body);
    if (!req) co_return Response::error(400, "Json deserialize error: " + req.error().message.value_or(""));
    nlohmann::json forward = nlohmann::json::object();
    forward["port"] = req->port;
    auto res = co_await app.backend.proxy_post_json(domain_path(id, "/assign"), std::move(forward));
    if (is_2xx(res) && req->port != 0) remember_port(id, req->port);
    co_return res;
}

asio::awaitable<Response> unassign_port(const DomainsApp& app, std::string id) {
    if (invalid_id(id)) co_return invalid_id_answer();
    if (stop_tunnel(*app.tunnels, id)) spdlog::info("Disconnected tunnel for unassigned domain '{}'", id);
    auto res = co_await app.backend.proxy_post_json(domain_path(id, "/unassign"), nlohmann::json::object());
    if (is_2xx(res)) remember_port(id, std::nullopt);
    co_return res;
}

asio::awaitable<Response> connect_tunnel(const DomainsApp& app, std::string id) {
    if (invalid_id(id)) co_return invalid_id_answer();
    auto& map = *app.tunnels;
    const auto registered = [&] {
        return map.entries.read([&](const auto& entries) { return entries.contains(id); });
    };
    if (registered()) co_return Response::error(409, "tunnel already connected for this domain");

    auto answer = co_await app.backend.post(domain_path(id, "/tunnel-token"), nlohmann::json::object());
    if (!answer) co_return Response::error(502, "failed to get tunnel token: " + answer.error());
    if (answer->status < 200 || answer->status > 299) {
        const unsigned status = answer->status >= 100 && answer->status <= 999 ? answer->status : 502;
        co_return Response::json_text(status, answer->body_read ? answer->body : std::string());
    }
    nlohmann::json doc = fennimar_utils::http::parse_reply(fennimar_utils::http::JsonKind::Domains, answer->body).value_or(nlohmann::json());
    if (!doc.is_object()) doc = nlohmann::json::object();

    TunnelStart start;
    start.domain_id = id;
    const auto token = doc.find("tunnel_token");
    if (token == doc.end() || !token->is_string())
        co_return Response::error(500, "backend did not return a tunnel token");
    start.token = token->get<std::string>();
    const auto sub = doc.find("subdomain");
    start.subdomain = sub != doc.end() && sub->is_string() ? sub->get<std::string>() : "unknown";
    // 0 is no port, and a number above 65535 must not wrap to another one.
    const auto port = doc.find("local_port");
    if (port == doc.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() == 0 ||
        port->get<std::uint64_t>() > 65535)
        co_return Response::error(400, "no port assigned to this domain");
    start.local_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
    // The public internet must not reach this server's own keyless routes.
    if (map.is_own_port(start.local_port))
        co_return Response::error(400, "cannot tunnel to the local server's own port");
    const auto assigned = assigned_port(id);
    if (!assigned) co_return Response::error(400, "assign a local port to this domain on this device first");
    if (*assigned != start.local_port)
        co_return Response::error(400, fmt::format("the backend names local port {} for this domain, but port {} "
                                                   "is assigned to it on this device",
                                                   start.local_port, *assigned));

    if (auto setting = app.backend.domains_server_url()) start.ws_base = std::move(*setting);
    else start.ws_base = derive_domains_ws_url(app.backend.backend_url());

    const std::string subdomain = start.subdomain;
    const std::uint16_t local_port = start.local_port;
    auto task = make_tunnel(app.tunnels, app.backend.post, std::move(start), co_await asio::this_coro::executor);
    const bool inserted = map.entries.write([&](auto& entries) {
        if (entries.contains(id)) return false;
        entries.emplace(id, TunnelHandle{subdomain, task, local_port});
        run_tunnel(task);
        return true;
    });
    if (!inserted) co_return Response::error(409, "tunnel already connected for this domain");
    nlohmann::json out = nlohmann::json::object();
    out["status"] = "connected";
    out["subdomain"] = subdomain;
    out["local_port"] = local_port;
    co_return Response::json(200, out);
}

asio::awaitable<Response> disconnect_tunnel(const DomainsApp& app, std::string id) {
    if (invalid_id(id)) co_return invalid_id_answer();
    if (!stop_tunnel(*app.tunnels, id)) co_return Response::error(404, "no active tunnel for this domain");
    spdlog::info("Disconnected tunnel for '{}'", id);
    nlohmann::json out = nlohmann::json::object();
    out["status"] = "disconnected";
    co_return Response::json(200, out);
}

namespace {

using Handler = asio::awaitable<Response> (*)(const DomainsApp&, Call&);

asio::awaitable<Response> invoke(Handler handler, Call& call) {
    if (!call.ctx.domains) co_return Response::error(500, "domains are not available");
    co_return co_await handler(*call.ctx.domains, call);
}

Route row(std::string method, std::string pattern, Handler handler, BodyCheck check = {}, bool json_body = false) {
    Route r;
    r.method = std::move(method);
    r.pattern = std::move(pattern);
    r.key = KeyRule::Key;
    r.handler = [handler](Call& call) { return invoke(handler, call); };
    if (json_body || check) r.body = BodyKind::Json;
    r.check_body = std::move(check);
    return r;
}

std::string id_of(const Call& call) { return call.params.at("id"); }

}  // namespace

void add_routes(RouteTable& t) {
    t.push_back(row(
        "POST", "/api/domains/reserve", [](const DomainsApp& a, Call& c) { return reserve_domain(a, c.body); },
        check_reserve_body));
    t.push_back(row(
        "POST", "/api/domains/release", [](const DomainsApp& a, Call& c) { return release_domain(a, c.body); }, {},
        true));
    t.push_back(row("GET", "/api/domains", [](const DomainsApp& a, Call&) { return list_domains(a); }));
    t.push_back(row("GET", "/api/domains/tunnels/status", [](const DomainsApp& a, Call&) -> asio::awaitable<Response> {
        co_return tunnel_status(a);
    }));
    t.push_back(row("GET", "/api/domains/{id}", [](const DomainsApp& a, Call& c) { return get_domain(a, id_of(c)); }));
    t.push_back(row(
        "POST", "/api/domains/{id}/assign",
        [](const DomainsApp& a, Call& c) { return assign_port(a, id_of(c), c.body); }, check_assign_body));
    t.push_back(row("POST", "/api/domains/{id}/unassign",
                    [](const DomainsApp& a, Call& c) { return unassign_port(a, id_of(c)); }));
    t.push_back(row("POST", "/api/domains/{id}/connect",
                    [](const DomainsApp& a, Call& c) { return connect_tunnel(a, id_of(c)); }));
    t.push_back(row("POST", "/api/domains/{id}/disconnect",
                    [](const DomainsApp& a, Call& c) { return disconnect_tunnel(a, id_of(c)); }));
}

}  // namespace velantrine::server::domains
