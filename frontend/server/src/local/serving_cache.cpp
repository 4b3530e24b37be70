/*
 * Looks up serving settings and model profiles in memory first, and asks the backend when an entry
 * is absent or too old. Both readers run the same steps: look up under a shared lock, release it,
 * await the fetch, then store under an exclusive lock. Callers that miss together each send their
 * own request, and the last store wins. The free functions at the end share one process-wide
 * instance.
 */
#include "local/serving_cache.hpp"

#include <mutex>

namespace velantrine::server::local::serving_cache {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

bool ok(const cloud::JsonReply& reply) { return reply.status >= 200 && reply.status <= 299; }

// A missing, null or non-boolean field, such as 1 or "true", reads as false.
bool flag(const json& body, const char* name) {
    if (!body.is_object()) return false;
    const auto it = body.find(name);
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

// Gives nullopt for a negative, fractional or non-numeric value: -1 and 4096.0 both count as
// absent.
std::optional<std::uint64_t> count(const json& body, const char* name) {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find(name);
    if (it == body.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<fennimar_utils::Result<cloud::JsonReply>> fetch_models(std::string path) {
    co_return co_await cloud::get_json(fennimar_utils::http::JsonKind::Models, std::move(path));
}

Caches::Caches(Fetch fetch, Clock clock) : fetch_(std::move(fetch)), clock_(std::move(clock)) {}

asio::awaitable<std::optional<Routing>> Caches::routing() {
    std::optional<Routing> cached;
    {
        std::shared_lock lock(routing_mutex_);
        if (routing_) {
            // The limit is exclusive: at 59 s the entry is served, at exactly 60 s it is fetched
            // again.
            if (clock_() - routing_->first < kRoutingFresh) co_return routing_->second;
            cached = routing_->second;
        }
    }
    auto reply = co_await fetch_("/api/mining/settings");
    if (!reply || !ok(*reply)) co_return cached;
    const Routing fresh{flag(reply->body, "own_only"), flag(reply->body, "use_my_nodes")};
    {
        std::unique_lock lock(routing_mutex_);
        // Timed after the reply arrives, so a slow request doesn't shorten the entry's life.
        // Failures never get here, so the next call tries again.
        routing_ = std::pair(clock_(), fresh);
    }
    co_return fresh;
}

asio::awaitable<std::optional<Profile>> Caches::profile(std::string model) {
    std::optional<Profile> cached;
    {
        std::shared_lock lock(profiles_mutex_);
        if (const auto it = profiles_.find(model); it != profiles_.end()) {
            if (clock_() - it->second.first < kProfileFresh) co_return it->second.second;
            cached = it->second.second;
        }
    }
    // The id goes into the path as it is: the backend's model ids hold "/".
    auto reply = co_await fetch_("/api/models/" + model);
    // Unlike routing(), a failed request drops even the stale copy; an 11-minute-old profile
    // survives a 500 but not a failed request.
    if (!reply) co_return std::nullopt;
    if (!ok(*reply)) co_return cached;
    Profile fresh{count(reply->body, "max_output_tokens"), model, flag(reply->body, "supports_tools"),
                  flag(reply->body, "supports_thinking")};
    {
        std::unique_lock lock(profiles_mutex_);
        // Replaces the expired entry; emplace would leave the old one in place.
        profiles_.insert_or_assign(model, std::pair(clock_(), fresh));
    }
    co_return fresh;
}

Caches& process_caches() {
    // Initialization of a local static is thread-safe, so concurrent first callers get the same
    // object.
    static Caches caches;
    return caches;
}

asio::awaitable<std::optional<Routing>> routing() { return process_caches().routing(); }

asio::awaitable<std::optional<Profile>> profile(std::string model) {
    return process_caches().profile(std::move(model));
}

}  // namespace velantrine::server::local::serving_cache
