/*
 * Answers two routes: one returns the device identity from the settings, the other asks an
 * endpoint for its model list. The probe gives 400 for a bad body, 502 when the request fails or
 * its status is not 2xx, and 200 otherwise. A model counts as missing only when a list could be
 * read and lacks it.
 */
#include "mining_device.hpp"

#include "backend/client.hpp"
#include "config.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/json.hpp"
#include "platform.hpp"

namespace velantrine::server::mining {

namespace fu = fennimar_utils;

namespace {

struct ProbeRequest {
    std::string endpoint;
    // Without an id the probe only tests that the endpoint answers, and model_found is true.
    std::optional<std::string> model_id;
};
fu::Status read_json(const fu::json::Value& v, ProbeRequest& out) {
    fu::json::RecordReader r(v, "struct ProbeRequest");
    r.required("endpoint", out.endpoint);
    r.optional("model_id", out.model_id);
    return r.finish();
}

// Unreadable text, a top-level array or an object without a list gives true, since nothing
// disproves the model; {"data":[]} gives false.
bool lists_model(const std::string& body, const std::string& model_id) {
    auto parsed = fu::json::parse_json(body);
    if (!parsed || !parsed->is_object()) return true;
    const nlohmann::json* list = nullptr;
    // "models" is looked at only when "data" is absent or not an array; the two are never merged.
    if (auto it = parsed->find("data"); it != parsed->end() && it->is_array()) list = &*it;
    else if (auto m = parsed->find("models"); m != parsed->end() && m->is_array()) list = &*m;
    if (!list) return true;
    for (const auto& e : *list) {
        // Plain strings in the list are skipped, so ["m2"] does not match the id m2.
        if (!e.is_object()) continue;
        auto id = e.find("id");
        if (id != e.end() && id->is_string() && id->get_ref<const std::string&>() == model_id) return true;
    }
    return false;
}

}  // namespace

// Parses as the probe itself does but keeps only the error.
fu::Status check_probe_body(std::string_view body) {
    auto parsed = fu::json::parse_record<ProbeRequest>(body);
    if (!parsed) return fu::fail(std::move(parsed.error()));
    return {};
}

boost::asio::awaitable<net::Response> device_info(Call& call) {
    // Check and creation share one write lock, so two simultaneous first calls cannot make two
    // ids.
    co_return call.ctx.state->write([](state::AppState& s) {
        auto& st = s.data.settings;
        if (!st.mining_device_id || st.mining_device_id->empty()) {
            st.mining_device_id = new_window_id();
            (void)s.save();
        }
        const std::string platform(os_name());
        // The default name stands in for a missing one only; a stored empty name is returned as it
        // is.
        return net::Response::json(
            200, nlohmann::json{{"auto_connect", st.mining_auto_connect},
                                {"device_id", *st.mining_device_id},
                                {"hardware_tag", hardware_tag()},
                                {"name", st.mining_device_name.value_or("velantrine-" + platform)},
                                {"platform", platform}});
    });
}

boost::asio::awaitable<net::Response> probe_endpoint(Call& call) {
    auto probe = fu::json::read_record<ProbeRequest>(call.body);
    if (!probe) co_return net::Response::error(400, probe.error().message.value_or(""));
    // Joined first, so that the scheme test sees the very address that is requested.
    std::string url = backend::join_url(probe->endpoint, "/api/models");
    // Only web addresses: curl would otherwise read local files for a file:// endpoint.
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        co_return net::Response::error(502, "endpoint not reachable");
    auto* client = co_await backend::http_client();
    auto request = backend::make_request("GET", std::move(url));
    auto res = co_await client->send(std::move(request), fennimar_utils::http::JsonKind::Acknowledgement);
    if (!res) co_return net::Response::error(502, "endpoint not reachable");
    if (res->status < 200 || res->status > 299)
        co_return net::Response::error(502, "endpoint not reachable or does not speak the Velantrine API");
    // With no id the body is not even parsed.
    const bool found = !probe->model_id || lists_model(res->body, *probe->model_id);
    co_return net::Response::json(200, nlohmann::json{{"model_found", found}, {"reachable", true}});
}

}  // namespace velantrine::server::mining
