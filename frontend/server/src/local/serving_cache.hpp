// What local serving of a persona's model call needs to know from the cloud:
// the user's serving settings (kept a minute) and each model's profile (kept
// ten minutes). A failed refresh falls back as each reader says; locks are
// held for the lookup or the store only, never across a request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "fennimar_utils/error.hpp"
#include "local/cloud.hpp"

namespace velantrine::server::local::serving_cache {

struct Routing {
    bool own_only = false;
    bool use_my_nodes = false;
    bool operator==(const Routing&) const = default;
};

struct Profile {
    std::optional<std::uint64_t> max_output_tokens;
    std::string model;
    bool supports_tools = false;
    bool supports_thinking = false;
    bool operator==(const Profile&) const = default;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;
// A GET of a backend path with the web session.
using Fetch = std::function<boost::asio::awaitable<fennimar_utils::Result<cloud::JsonReply>>(std::string path)>;

// cloud::get_json of a models reply: the mining settings and model profiles are both.
boost::asio::awaitable<fennimar_utils::Result<cloud::JsonReply>> fetch_models(std::string path);

inline constexpr std::chrono::seconds kRoutingFresh{60};
inline constexpr std::chrono::seconds kProfileFresh{600};

class Caches {
public:
    explicit Caches(Fetch fetch = fetch_models, Clock clock = std::chrono::steady_clock::now);

    // A fresh entry, else GET /api/mining/settings; a failed or non-2xx
    // fetch keeps using the last settings, however old.
    boost::asio::awaitable<std::optional<Routing>> routing();
    // A fresh entry, else GET /api/models/{model}; a non-2xx answer keeps
    // the cached profile, a failed request gives none.
    boost::asio::awaitable<std::optional<Profile>> profile(std::string model);

private:
    using Instant = std::chrono::steady_clock::time_point;
    Fetch fetch_;
    Clock clock_;
    std::shared_mutex routing_mutex_;
    std::optional<std::pair<Instant, Routing>> routing_;
    std::shared_mutex profiles_mutex_;
    std::map<std::string, std::pair<Instant, Profile>, std::less<>> profiles_;
};

// The process's caches, made on first use.
Caches& process_caches();
boost::asio::awaitable<std::optional<Routing>> routing();
boost::asio::awaitable<std::optional<Profile>> profile(std::string model);

}  // namespace velantrine::server::local::serving_cache
