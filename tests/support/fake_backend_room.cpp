/*
 * Imitates the cloud side of local turns: a list of turns, a claim and a report for each turn, and
 * the artifacts to download. Tests set the answers through the setters and read back what clients
 * posted. Two route handlers share one State with the object, under a single mutex, so a request
 * sees each setter's change as a whole.
 */
#include "support/fake_backend_room.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "fennimar_utils/json.hpp"

namespace vtn::testing {

using nlohmann::json;

struct FakeRoomCloud::State {
    mutable std::mutex mutex;
    json turns = json::array();
    unsigned turns_status = 200;
    // Turn id to the status and body of its claim answer; a null body means an answer without one.
    std::map<std::string, std::pair<unsigned, json>> claims;
    // Turn id to the status of a failing report and how many reports are still to fail.
    std::map<std::string, std::pair<unsigned, int>> failing_reports;
    struct Artifact {
        std::string bytes, content_type;
        unsigned status = 200;
    };
    std::map<std::string, Artifact> artifacts;
    // Bodies in order of arrival, keyed by turn id and action.
    std::map<std::pair<std::string, std::string>, std::vector<json>> posted;
    std::size_t lists = 0;
    std::string last_device;
};

namespace {

constexpr std::string_view kTurns = "/api/web/tools/local-turns";
constexpr std::string_view kArtifacts = "/api/web/artifacts/";

Response turns_answer(FakeRoomCloud::State& state, const Request& request) {
    std::lock_guard lock(state.mutex);
    if (request.method == "GET" && request.path == kTurns) {
        ++state.lists;
        const auto at = request.query.find("device_id=");
        // 10 is the length of "device_id=". The value runs to the end of the query and is not
        // percent-decoded; a list call without it resets the device to empty.
        state.last_device = at == std::string::npos ? "" : request.query.substr(at + 10);
        return Response::json(state.turns_status, {{"turns", state.turns}});
    }
    // /api/web/tools/local-turns/{id}/{action}
    const std::string rest = request.path.substr(std::min(request.path.size(), kTurns.size() + 1));
    // For /api/web/tools/local-turns/t1/claim the rest is "t1/claim", split at its last slash.
    // min() keeps substr in range when the path is no longer than the prefix, which leaves an
    // empty rest and so a 404.
    const auto slash = rest.rfind('/');
    if (request.method != "POST" || slash == std::string::npos) return Response::text(404, "not scripted");
    const std::string id = rest.substr(0, slash);
    const std::string action = rest.substr(slash + 1);
    auto body = fennimar_utils::json::parse_json(request.body);
    // Recorded before the answer is chosen, so refused claims and failed reports show up in
    // posted() too. A body that is not JSON is kept as null.
    state.posted[{id, action}].push_back(body ? std::move(*body) : json());
    if (action == "claim") {
        const auto it = state.claims.find(id);
        // A turn without set_claim counts as taken by someone else.
        if (it == state.claims.end()) return Response::json(409, {{"error", "taken"}});
        return it->second.second.is_null() ? Response::empty(it->second.first)
                                            : Response::json(it->second.first, it->second.second);
    }
    // Each failing report lowers the count: after fail_reports("t1", 503, 2) two reports get 503
    // and the third gets 200.
    if (auto failing = state.failing_reports.find(id); action == "report" && failing != state.failing_reports.end() &&
                                                       failing->second.second > 0) {
        --failing->second.second;
        return Response::json(failing->second.first, {{"error", "not now"}});
    }
    return Response::json(200, {{"ok", true}});
}

Response artifact_answer(FakeRoomCloud::State& state, const Request& request) {
    std::lock_guard lock(state.mutex);
    std::string id = request.path.substr(kArtifacts.size());
    // Anything after the id is ignored, so /api/web/artifacts/a1/raw finds "a1".
    if (const auto slash = id.find('/'); slash != std::string::npos) id.resize(slash);
    const auto it = state.artifacts.find(id);
    if (it == state.artifacts.end()) return Response::text(404, "no such artifact");
    Response response;
    response.status = it->second.status;
    response.body = it->second.bytes;
    if (!it->second.content_type.empty()) response.headers.emplace_back("Content-Type", it->second.content_type);
    return response;
}

}  // namespace

FakeRoomCloud::FakeRoomCloud(FakeBackend& backend) : state_(std::make_shared<State>()) {
    // Takes every method, and with no slash before the star one route covers both the list and the
    // paths below it; turns_answer sorts them out.
    backend.server().on("*", std::string(kTurns) + "*",
                        [state = state_](const Request& request) { return turns_answer(*state, request); });
    backend.server().on("GET", std::string(kArtifacts) + "*",
                        [state = state_](const Request& request) { return artifact_answer(*state, request); });
}

void FakeRoomCloud::set_turns(const json& turns, unsigned status) {
    std::lock_guard lock(state_->mutex);
    state_->turns = turns;
    state_->turns_status = status;
}

void FakeRoomCloud::set_claim(const std::string& turn_id, const json& reply, unsigned status) {
    std::lock_guard lock(state_->mutex);
    // Stays in place after use, so repeated claims of the turn get the same answer until it is set
    // again.
    state_->claims[turn_id] = {status, reply};
}

void FakeRoomCloud::fail_reports(const std::string& turn_id, unsigned status, int times) {
    std::lock_guard lock(state_->mutex);
    state_->failing_reports[turn_id] = {status, times};
}

void FakeRoomCloud::set_artifact(const std::string& artifact_id, std::string bytes, std::string content_type,
                                 unsigned status) {
    std::lock_guard lock(state_->mutex);
    state_->artifacts[artifact_id] = {std::move(bytes), std::move(content_type), status};
}

std::vector<json> FakeRoomCloud::posted(const std::string& turn_id, const std::string& action) const {
    std::lock_guard lock(state_->mutex);
    // find() is used because operator[] would add an entry and cannot be called on a const map.
    const auto it = state_->posted.find({turn_id, action});
    return it == state_->posted.end() ? std::vector<json>{} : it->second;
}

std::size_t FakeRoomCloud::list_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->lists;
}

std::string FakeRoomCloud::last_list_device() const {
    std::lock_guard lock(state_->mutex);
    return state_->last_device;
}

}  // namespace vtn::testing
