#include "mining/client.hpp"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace velantrine::server::mining {

namespace json = fennimar_utils::json;

fennimar_utils::Status read_json(const json::Value& v, NodeRecord& out) {
    json::RecordReader r(v, "struct NodeRecord");
    r.required("node_id", out.node_id);
    r.defaulted("model_id", out.model_id);
    r.optional("quantization", out.quantization);
    r.defaulted("endpoint", out.endpoint);
    r.optional("endpoint_key", out.endpoint_key);
    r.defaulted("device_id", out.device_id);
    return r.finish();
}

MiningClient::MiningClient(boost::asio::any_io_executor executor, MiningEnv env)
    : descriptors(std::make_shared<ByteBudget>(env.descriptor_budget)),
      executor_(std::move(executor)),
      env_(std::move(env)),
      local_http_(std::make_shared<fennimar_utils::http::CurlClient>(executor_)) {}

std::shared_ptr<MiningClient> MiningClient::create(boost::asio::any_io_executor executor, MiningEnv env) {
    return std::shared_ptr<MiningClient>(new MiningClient(std::move(executor), std::move(env)));
}

namespace {
std::mutex global_mutex;
std::weak_ptr<MiningClient> global;
bool global_set = false;
}  // namespace

void set_global_client(std::shared_ptr<MiningClient> client) {
    std::lock_guard lock(global_mutex);
    if (global_set && !global.expired()) return;
    global = std::move(client);
    global_set = true;
}

std::shared_ptr<MiningClient> global_client() {
    std::lock_guard lock(global_mutex);
    return global.lock();
}

bool node_online_for(const MiningClient& client, std::string_view model_id) {
    std::vector<std::string> ids = client.known_nodes.read([&](const auto& nodes) {
        std::vector<std::string> out;
        for (const auto& [id, record] : nodes)
            if (record.model_id == model_id && !record.endpoint.empty()) out.push_back(id);
        return out;
    });
    if (ids.empty()) return false;
    return client.paused.read([&](const std::set<std::string>& paused) {
        return client.running.read([&](const std::map<std::string, NodeHandle>& running) {
            return std::any_of(ids.begin(), ids.end(),
                               [&](const std::string& id) { return running.contains(id) && !paused.contains(id); });
        });
    });
}

bool node_online_for(std::string_view model_id) {
    auto client = global_client();
    return client && node_online_for(*client, model_id);
}

std::string_view trim_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

std::string derive_ws_base(std::string_view base) {
    base = trim_slashes(base);
    if (base.starts_with("https://")) return fmt::format("wss://{}", base.substr(8));
    if (base.starts_with("http://")) return fmt::format("ws://{}", base.substr(7));
    return fmt::format("ws://{}", base);
}

std::optional<net::WsConnectOptions> build_ws_request(std::string_view url, const std::optional<std::string>& token) {
    if (!boost::urls::parse_uri(url)) return std::nullopt;
    net::WsConnectOptions options;
    options.url = std::string(url);
    if (token && !token->empty()) {
        // Header values cannot carry line breaks or other control characters.
        if (std::any_of(token->begin(), token->end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; }) ||
            token->find('\x7f') != std::string::npos)
            return std::nullopt;
        if (token->starts_with("mly-m-"))
            options.headers.emplace_back("cookie", fmt::format("vtn_web={}", *token));
        else
            options.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
    }
    return options;
}

bool endpoint_is_loopback(std::string_view endpoint) {
    while (!endpoint.empty() && std::isspace(static_cast<unsigned char>(endpoint.front()))) endpoint.remove_prefix(1);
    for (std::string_view prefix : {"http://127.0.0.1", "http://localhost", "https://127.0.0.1", "https://localhost",
                                    "http://[::1]", "https://[::1]"})
        if (endpoint.starts_with(prefix)) return true;
    return false;
}

DeviceIdentity device_identity(const std::optional<std::string>& device_id, const std::optional<std::string>& name,
                               std::string_view platform) {
    return DeviceIdentity{device_id.value_or(""), name ? *name : fmt::format("velantrine-{}", platform),
                          std::string(platform)};
}


std::chrono::milliseconds backoff(const MiningTimings& timings, unsigned failures) {
    const unsigned n = std::clamp(failures, 1u, 10u);
    const auto wait = timings.backoff_unit * (1ll << (n - 1));
    return std::min<std::chrono::milliseconds>(wait, timings.backoff_cap);
}

}  // namespace velantrine::server::mining
