/*
 * One wildcard route sends every request under the persona prefix through a coroutine that counts
 * it in, waits out the set delay and asks a single function for the answer. That function picks
 * the reply from the method and the end of the path, using whatever the setters have scripted by
 * then. The state is shared between the route and the FakePersonaCloud object, so the route keeps
 * working after the object is gone. One mutex guards all of it and is never held across a
 * suspension.
 */
#include "support/fake_backend_sync.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

namespace vtn::testing {

namespace asio = boost::asio;

struct FakePersonaCloud::State {
    std::mutex mutex;
    std::map<std::string, unsigned> refused_files;
    // Called with the mutex held, so a hook must not call back into the FakePersonaCloud, which
    // would wait for the same mutex.
    std::function<void()> on_upload;
    std::map<std::string, std::pair<unsigned, nlohmann::json>> inboxes;
    std::map<std::string, unsigned> sync_status;  // "" for every persona
    std::vector<unsigned> ack_statuses{200};       // in turn; the last repeats
    std::chrono::milliseconds delay{0};
    // File and canvas uploads draw on this one counter: a file and then a canvas get "cloud-1" and
    // "hash-2".
    std::size_t next_id = 1;
    std::size_t in_flight = 0;
    std::size_t most = 0;
};

namespace {

constexpr std::string_view kPrefix = "/api/web/personas/";

// What an answer depends on; the body is left out (a sync document is large).
struct Asked {
    std::string method, path, query;
};

// Holds the mutex for the whole answer, so scripted statuses and ids are handed out one request at
// a time.
Response answer(FakePersonaCloud::State& state, const Asked& request) {
    const std::string& path = request.path;
    std::lock_guard lock(state.mutex);
    // The hook runs before the refusal check, so it also fires for files that are then refused.
    if (request.method == "POST" && state.on_upload && (path.ends_with("/sync/file") || path.ends_with("/canvas/sync")))
        state.on_upload();
    if (request.method == "POST" && path.ends_with("/sync/file")) {
        // A refused file returns before the counter moves and uses up no id.
        if (auto it = state.refused_files.find(query_value(request.query, "path")); it != state.refused_files.end())
            return Response::json(it->second, {{"error", "refused"}});
        return Response::json(200, {{"artifact_id", "cloud-" + std::to_string(state.next_id++)}});
    }
    // This has to come before the plain "/sync" test, since "/canvas/sync" ends that way too and
    // would be taken for a sync document.
    if (request.method == "POST" && path.ends_with("/canvas/sync"))
        return Response::json(200, {{"blob_hash", "hash-" + std::to_string(state.next_id++)}});
    if (request.method == "POST" && path.ends_with("/sync")) {
        // Cuts the persona out between the prefix and the 5 characters of "/sync": for
        // "/api/web/personas/p1/sync", 25 characters with a prefix of 18, that leaves 2, "p1".
        const std::string persona = path.substr(kPrefix.size(), path.size() - kPrefix.size() - 5);
        auto it = state.sync_status.find(persona);
        // The persona's own status wins, then the one stored under "", then 200.
        if (it == state.sync_status.end()) it = state.sync_status.find("");
        const unsigned status = it == state.sync_status.end() ? 200 : it->second;
        if (status >= 200 && status < 300) return Response::json(status, {{"ok", true}});
        return Response::json(status, {{"error", "refused"}});
    }
    if (request.method == "GET" && path.ends_with("/inbox")) {
        const std::string persona = path.substr(kPrefix.size(), path.size() - kPrefix.size() - 6);
        auto it = state.inboxes.find(persona);
        if (it == state.inboxes.end()) return Response::json(200, {{"items", nlohmann::json::array()}});
        return Response::json(it->second.first, {{"items", it->second.second}});
    }
    if (request.method == "POST" && path.ends_with("/ack")) {
        // With {500, 200} the first ack gets 500 and all later ones 200. The last entry is never
        // erased, which keeps front() valid.
        const unsigned status = state.ack_statuses.front();
        if (state.ack_statuses.size() > 1) state.ack_statuses.erase(state.ack_statuses.begin());
        return Response::json(status, {{"ok", status == 200}});
    }
    return Response::text(404, "not scripted");
}

// Both parameters are taken by value so that they live in the coroutine frame; references could
// dangle once the timer suspends it.
asio::awaitable<Response> serve(std::shared_ptr<FakePersonaCloud::State> state, Asked request) {
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(state->mutex);
        delay = state->delay;
        // Counted before the delay, so requests that are only waiting count as in flight; a delay
        // is what makes overlap easy to see.
        state->most = std::max(state->most, ++state->in_flight);
    }
    if (delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        // as_tuple returns a timer error as a value instead of throwing, so the count is still
        // brought down below.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    Response response = answer(*state, request);
    {
        std::lock_guard lock(state->mutex);
        --state->in_flight;
    }
    co_return response;
}

}  // namespace

std::string query_value(const std::string& query, const std::string& name) {
    std::size_t start = 0;
    while (start <= query.size()) {
        // For the last pair find gives npos, which min turns into the query's length; start then
        // becomes length + 1 and ends the loop.
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view pair(query.data() + start, end - start);
        // Comparing with the "=" included keeps "path" from matching "pathname=x". The first match
        // wins: "a=1&path=x%2Fy" gives "x%2Fy" for "path".
        if (pair.starts_with(name + "=")) return std::string(pair.substr(name.size() + 1));
        start = end + 1;
    }
    return {};
}

FakePersonaCloud::FakePersonaCloud(FakeBackend& backend) : state_(std::make_shared<State>()) {
    backend.server().on_async("*", "/api/web/personas/*",
                               [state = state_](const Request& request) {
                                   return serve(state, Asked{request.method, request.path, request.query});
                               });
}

void FakePersonaCloud::refuse_file(const std::string& path, unsigned status) {
    std::lock_guard lock(state_->mutex);
    state_->refused_files[path] = status;
}

void FakePersonaCloud::on_upload(std::function<void()> hook) {
    std::lock_guard lock(state_->mutex);
    state_->on_upload = std::move(hook);
}

void FakePersonaCloud::accept_files() {
    std::lock_guard lock(state_->mutex);
    state_->refused_files.clear();
}

void FakePersonaCloud::set_sync_status(unsigned status, const std::string& persona_id) {
    std::lock_guard lock(state_->mutex);
    state_->sync_status[persona_id] = status;
}

void FakePersonaCloud::set_inbox(const std::string& persona_id, const nlohmann::json& items, unsigned status) {
    std::lock_guard lock(state_->mutex);
    state_->inboxes[persona_id] = {status, items};
}

void FakePersonaCloud::set_ack_statuses(std::vector<unsigned> statuses) {
    std::lock_guard lock(state_->mutex);
    // An empty list is ignored and the earlier statuses stay, because an ack reads front() without
    // checking.
    if (!statuses.empty()) state_->ack_statuses = std::move(statuses);
}

void FakePersonaCloud::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    state_->delay = delay;
}

std::size_t FakePersonaCloud::most_in_flight() const {
    std::lock_guard lock(state_->mutex);
    // A high-water mark over the object's whole life; nothing resets it.
    return state_->most;
}

}  // namespace vtn::testing
