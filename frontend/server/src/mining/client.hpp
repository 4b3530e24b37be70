// The one process-wide record of mining state (MiningClient), the records it
// keeps, and the small helpers the node and device WebSockets share.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/byte_budget.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/json.hpp"
#include "mining/task.hpp"
#include "provider/engine/mining_link.hpp"
#include "velantrine/net/ws_client.hpp"

namespace velantrine::server::mining {

// One mining node as the backend describes it.
struct NodeRecord {
    std::string node_id;
    std::string model_id;
    std::optional<std::string> quantization;
    std::string endpoint;  // empty: never started
    std::optional<std::string> endpoint_key;
    std::string device_id;
    bool operator==(const NodeRecord&) const = default;
};
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, NodeRecord& out);

struct NodeHandle {
    TaskHandle task;
};

using ResidencyAuthority = provider::engine::ResidencyAuthority;
using ResidencyTest = provider::engine::ResidencyTest;
// The web session's current token (MiningAuth::token); asked anew per attempt.
using TokenSource = std::function<std::optional<std::string>()>;

// Every wait of the loops and relays; tests shorten them.
struct MiningTimings {
    std::chrono::milliseconds backoff_unit{2000};  // waits of 2, 4, 8, 16, 32 s ...
    std::chrono::milliseconds backoff_cap{60000};  // ... then 60 s
    std::chrono::milliseconds ping{30000};
    std::chrono::milliseconds inflight{60000};
    std::chrono::milliseconds idle{90000};
    std::chrono::milliseconds device_no_identity{5000};
    std::chrono::milliseconds device_disabled{10000};
    std::chrono::milliseconds descriptor{600'000};
    std::chrono::milliseconds head{4'200'000};
    std::chrono::milliseconds first_piece{4'200'000};
    std::chrono::milliseconds piece_idle{900'000};
    std::chrono::milliseconds stream_total{21'600'000};
};

// The largest base64 job body the job routes accept (128 MB of music) plus room
// for the descriptor's other members; a longer descriptor is refused.
inline constexpr std::size_t kDescriptorCap = (128u * 1024 * 1024 + 2) / 3 * 4 + 1024 * 1024;

// The descriptors being gathered, of every job of every node, share this
// many bytes: room for two at the cap.
inline constexpr std::size_t kDescriptorBudget = 2 * kDescriptorCap;

using fennimar_utils::ByteBudget;

// The jobs at once of a node this run did not register (one from an earlier
// run, until it is registered again): the most a node announces by default.
inline constexpr std::uint32_t kUnannouncedJobs = 16;

struct MiningEnv {
    std::function<std::string()> backend_url;  // read for each connection attempt
    MiningTimings timings;
    std::size_t descriptor_cap = kDescriptorCap;
    std::uint32_t unannounced_jobs = kUnannouncedJobs;
    std::size_t descriptor_budget = kDescriptorBudget;
    std::string extra_ca_file;  // tests: a further trust anchor for wss://
};

// This server's own REST application. A job whose endpoint is this server's
// address runs through it in process: the same frame and routes as over
// HTTP, without a socket between the relay and the route.
struct LocalApp {
    // The address jobs name it by: scheme, host and port ("http://127.0.0.1:8080").
    std::string origin;
    std::uint16_t port = 0;
    std::function<boost::asio::awaitable<net::Response>(net::Request&)> handle;
    // Request body bytes the route takes, and its answer above them.
    std::function<std::size_t(const net::Request&)> body_limit;
    std::function<net::Response(const net::Request&)> too_large;
};
// Set once the REST server is bound; node loops that are already running see it.
using LocalAppSlot = fennimar_utils::async::RwLock<std::shared_ptr<const LocalApp>>;

class MiningClient {
public:
    // Every member as at start: enabled, everything else empty.
    static std::shared_ptr<MiningClient> create(boost::asio::any_io_executor executor, MiningEnv env);

    fennimar_utils::async::RwLock<std::map<std::string, NodeHandle>> running;
    fennimar_utils::async::RwLock<bool> enabled{true};
    fennimar_utils::async::RwLock<std::optional<TokenSource>> web_session;
    fennimar_utils::async::RwLock<std::map<std::string, NodeRecord>> known_nodes;
    fennimar_utils::async::RwLock<std::set<std::string>> paused;
    fennimar_utils::async::RwLock<std::vector<ResidencyAuthority>> authorities;
    fennimar_utils::async::RwLock<std::optional<std::string>> current_device_id;
    // The concurrency each node announced when this run registered it.
    fennimar_utils::async::RwLock<std::map<std::string, std::uint32_t>> announced_jobs;
    const std::shared_ptr<LocalAppSlot> local_app = std::make_shared<LocalAppSlot>();
    // What the descriptors being gathered hold together (env().descriptor_budget).
    const std::shared_ptr<ByteBudget> descriptors;

    const boost::asio::any_io_executor& executor() const { return executor_; }
    const MiningEnv& env() const { return env_; }
    // The jobs a node runs at once: what it announced, else unannounced_jobs; at least 1.
    std::uint32_t job_cap(const std::string& node_id) const {
        const std::uint32_t cap = announced_jobs.read([&](const auto& jobs) {
            auto it = jobs.find(node_id);
            return it == jobs.end() ? env_.unannounced_jobs : it->second;
        });
        return std::max<std::uint32_t>(cap, 1);
    }
    // The one client of every relayed job (LOCAL_MINER_CLIENT): kept-alive connections.
    const std::shared_ptr<fennimar_utils::http::CurlClient>& local_http() const { return local_http_; }

private:
    MiningClient(boost::asio::any_io_executor executor, MiningEnv env);
    boost::asio::any_io_executor executor_;
    MiningEnv env_;
    std::shared_ptr<fennimar_utils::http::CurlClient> local_http_;
};

// The process-wide client: set once; later calls are ignored. Weak, so the
// server run that owns the client ends it with its runtime.
void set_global_client(std::shared_ptr<MiningClient> client);
std::shared_ptr<MiningClient> global_client();

// Whether an unpaused node loop serves the model here (false without a client).
bool node_online_for(std::string_view model_id);
bool node_online_for(const MiningClient& client, std::string_view model_id);

std::string derive_ws_base(std::string_view base);
// The upgrade request: the URL and the credential header ("mly-m-" tokens as
// the cookie vtn_web, others as a bearer token); none for a URL that does not
// parse or a header value that cannot be sent.
std::optional<net::WsConnectOptions> build_ws_request(std::string_view url, const std::optional<std::string>& token);
bool endpoint_is_loopback(std::string_view endpoint);

struct DeviceIdentity {
    std::string device_id;
    std::string name;
    std::string platform;
};
// From the settings: the id (empty when unset), the name (default
// "velantrine-{platform}", an empty name stays empty) and the platform.
DeviceIdentity device_identity(const std::optional<std::string>& device_id, const std::optional<std::string>& name,
                               std::string_view platform);


// The text with every trailing "/" removed.
std::string_view trim_slashes(std::string_view text);

// min(unit * 2^(n-1), cap), a count of 0 counting as 1.
std::chrono::milliseconds backoff(const MiningTimings& timings, unsigned failures);

}  // namespace velantrine::server::mining
