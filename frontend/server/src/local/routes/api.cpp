#include "local/routes/api.hpp"

#include <algorithm>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <spdlog/spdlog.h>

#include "backend/proxy.hpp"
#include "config.hpp"
#include "fennimar_utils/file_name.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/persona/skills.hpp"
#include "fennimar_utils/time.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/db.hpp"
#include "local/routes/completions.hpp"
#include "local/routes/handlers.hpp"
#include "local/runtime/runtime.hpp"
#include "local/skills.hpp"
#include "local/workspace.hpp"
#include "velantrine/net/budget.hpp"

namespace velantrine::server::local::routes {

using fennimar_utils::Result;

namespace {

constexpr std::string_view kPrefix = "/api/web/personas";

std::string new_uuid() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

Workspace workspace_of(const LocalRuntime& rt, const std::string& persona_id) {
    return Workspace(rt.store(), persona_id, rt.workspaces_root(), rt.blobs_root());
}

// The `simple` filter: true for simple chats only, false for ordinary
// personas only, none for both.
std::optional<bool> simple_filter(std::string_view query) {
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto end = std::min(query.find('&', start), query.size());
        const auto piece = query.substr(start, end - start);
        if (piece.size() >= 7 && piece.starts_with("simple=")) return piece == "simple=true";
        start = end + 1;
    }
    return std::nullopt;
}

// The main session to reopen: latest last message, then the later created,
// then the first listed.
struct LastSession {
    bool any = false;
    std::string id;
    std::uint64_t last = 0;
    std::uint64_t created = 0;
    void offer(const SessionFacts& f) {
        if (f.sub) return;
        if (!any || f.last_message_at > last || (f.last_message_at == last && f.created_at > created)) {
            any = true;
            id = f.id;
            last = f.last_message_at;
            created = f.created_at;
        }
    }
};

// A new local persona's document.
Json persona_document(const std::string& id, const std::string& owner, const std::string& name,
                      const std::string& model, std::uint64_t now, bool simple,
                      const std::vector<std::string>& skill_ids, const Json& body, bool cloud_identity,
                      bool cloud_sync, const std::string& device) {
    return Json{{"id", id},
                {"user_address", owner},
                {"name", name},
                {"model", model},
                {"created_at", now},
                {"last_active_at", now},
                {"last_message_at", 0},
                {"last_session_id", nullptr},
                {"turn_count", 0},
                {"is_simple_chat", simple},
                {"mode", "normal"},
                {"tts_voice", copy_or(body, "tts_voice", "af_heart")},
                {"main_session_id", nullptr},
                {"role", copy_or(body, "role", "Assistant")},
                {"description", copy_or(body, "description", "")},
                {"avatar", copy_or(body, "avatar", nullptr)},
                {"memory_bytes", 0},
                {"installed_platform_skills", skill_ids},
                {"state", "idle"},
                {"pinned", false},
                {"has_unread", false},
                {"kind", "local"},
                {"cloud_identity", cloud_identity},
                {"cloud_sync", cloud_sync},
                {"host_device_id", device},
                {"box_ids", Json::array()},
                {"has_computer_use_box", false},
                {"box_working_dirs", Json::object()},
                {"last_memory_review_at", 0}};
}

Json session_document(const std::string& persona_id, std::string name, std::uint64_t now) {
    return Json{{"id", new_uuid()},
                {"persona_id", persona_id},
                {"name", std::move(name)},
                {"created_at", now},
                {"updated_at", now},
                {"message_count", 0},
                {"task_count", 0},
                {"messages", Json::array()},
                {"tasks", Json::array()},
                {"turn_count", 0},
                {"read_upto", 0},
                {"permission_mode", "neutral"}};
}

// A streamed body for the backend waits on disk beside the workspaces, as a
// local upload's parts do, and goes out from there in pieces.
asio::awaitable<Response> forward_from_disk(Call& call, std::size_t limit, const std::filesystem::path& parent) {
    const auto failed = [](const fennimar_utils::NetError& e) {
        return json_error(500, e.message.value_or("upload write failed"));
    };
    const auto slot = upload_slots().take();
    if (!slot) co_return uploads_busy();
    std::error_code made;
    std::filesystem::create_directories(parent, made);
    auto scratch = fennimar_utils::fs::ScratchDir::create(".upload", parent);
    if (!scratch) co_return failed(scratch.error());
    const auto file = scratch->path() / "body";
    auto out = fennimar_utils::fs::NewFile::create(file);
    if (!out) co_return failed(out.error());
    std::size_t size = 0;
    for (;;) {
        auto piece = co_await call.request.body_stream->next();
        if (!piece) co_return json_error(400, "request body read failed");
        if (!*piece) break;
        if ((*piece)->size() > limit - size) co_return json_error(413, "request body too large");
        size += (*piece)->size();
        if (auto w = out->write(**piece); !w) co_return failed(w.error());
    }
    if (auto c = out->close(); !c) co_return failed(c.error());
    call.request.body_stream.reset();
    // The transfer holds the file open: the scratch may go once it has begun.
    co_return co_await backend::proxy::api_from_file(call, file);
}

asio::awaitable<Response> forward(Call& call, std::size_t limit, const LocalRuntime* rt) {
    if (call.request.body_stream && rt) co_return co_await forward_from_disk(call, limit,
                                                                               scratch_parent(rt->workspaces_root()));
    // Without the runtime there are no workspaces: the body is gathered in
    // the budget, as it arrives, and held until it is sent.
    net::Hold hold(*net::Budget::process(), net::Share::Local);
    if (call.request.body_stream) {
        std::string body;
        for (;;) {
            auto piece = co_await call.request.body_stream->next();
            if (!piece) co_return json_error(400, "request body read failed");
            if (!*piece) break;
            if ((*piece)->size() > limit - body.size()) co_return json_error(413, "request body too large");
            if (body.size() + (*piece)->size() > body.capacity()) {
                const std::size_t grown = std::max(body.size() + (*piece)->size(), body.capacity() * 2);
                if (!hold.grow_to(grown))
                    co_return net::Response::unavailable("the server holds too many request bodies; try again shortly");
                body.reserve(grown);
            }
            body += **piece;
        }
        call.request.body = std::move(body);
        call.request.body_stream.reset();
    }
    co_return co_await backend::proxy::api(call);
}

}  // namespace

void configure(RouteTable& routes, std::shared_ptr<const Api> api, std::size_t raw_body_limit) {
    routes.push_back(make_route("GET", std::string(kPrefix), KeyRule::None,
                                [api](Call& call) { return list_merged(call, *api); }));
    Route completions = make_route("POST", std::string(kPrefix) + "/{id}/chat/completions", KeyRule::None,
                                   [api](Call& call) { return persona_chat_completions(call, *api); });
    completions.body = BodyKind::Raw;
    completions.body_limit = raw_body_limit;
    completions.too_large = completions_too_large;
    routes.push_back(std::move(completions));
    Route tail = make_route("*", std::string(kPrefix) + "/{tail:.*}", KeyRule::None,
                            [api, raw_body_limit](Call& call) { return dispatch(call, *api, raw_body_limit); });
    tail.body = BodyKind::Raw;
    tail.body_limit = raw_body_limit;
    // Uploads and call media are read as they arrive; each part has its own limit.
    tail.stream_limit = [](const net::Request& r) -> std::optional<std::size_t> {
        const auto seg = persona_segments(r.path);
        if (r.method != "POST" || seg.size() < 4 || seg[0] == "new" || seg[0] == "chat" || seg[1] != "sessions")
            return std::nullopt;
        if (seg.size() == 4 && seg[3] == "upload") return std::numeric_limits<std::size_t>::max();
        // Call media: the multipart reader caps each part and the body.
        if (seg.size() == 5 && seg[3] == "call" && (seg[4] == "audio" || seg[4] == "video"))
            return std::numeric_limits<std::size_t>::max();
        return std::nullopt;
    };
    routes.push_back(std::move(tail));
    routes.push_back(make_route("GET", "/api/native/personas/ws", KeyRule::None,
                                [api](Call& call) { return state_ws(call, *api); }));
    Route artifacts = make_route("*", "/api/web/artifacts/{tail:.*}", KeyRule::None,
                                 [api](Call& call) { return artifact_dispatch(call, *api); });
    artifacts.body = BodyKind::Raw;
    artifacts.body_limit = raw_body_limit;
    routes.push_back(std::move(artifacts));
}

std::vector<std::string> persona_segments(std::string_view raw_path) {
    std::vector<std::string> out;
    if (raw_path.empty()) raw_path = "/";
    if (!raw_path.starts_with(kPrefix)) return out;
    std::string_view rest = raw_path.substr(kPrefix.size());
    std::size_t start = 0;
    while (start <= rest.size()) {
        const auto end = std::min(rest.find('/', start), rest.size());
        if (end > start) out.emplace_back(rest.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

asio::awaitable<Response> dispatch(Call& call, const Api& api, std::size_t forward_limit) {
    auto rt = require_runtime(api);
    if (!rt) co_return co_await forward(call, forward_limit, nullptr);
    auto segments = persona_segments(call.request.path);
    if (segments.empty()) co_return co_await list_merged(call, api);
    const std::string selector = segments.front();
    if (selector == "chat" || selector == "new") co_return co_await create(call, api, *rt);
    if (!co_await (*rt)->store()->is_local(selector)) co_return co_await forward(call, forward_limit, rt->get());
    segments.erase(segments.begin());
    co_return co_await handle_local(call, api, selector, std::move(segments), *rt);
}

asio::awaitable<Json> decorate_persona(Json persona, const LocalRuntime& rt) {
    const std::string id = text_of(persona, "id");
    auto listed = co_await rt.store()->list_sessions(id);
    std::vector<Json> sessions = listed ? std::move(*listed) : std::vector<Json>{};
    bool has_unread = false;
    bool working = false;
    std::uint64_t last_message_at = 0;
    LastSession best;
    for (const auto& session : sessions) {
        const auto f = session_facts(session);
        if (f.unread > 0 && !f.sub) has_unread = true;
        working = working || rt.is_working(id, f.id);
        last_message_at = std::max(last_message_at, f.last_message_at);
        best.offer(f);
    }
    if (!persona.is_object()) co_return persona;
    persona["has_unread"] = has_unread;
    persona["state"] = working ? "working" : "idle";
    persona["last_message_at"] = last_message_at;
    persona["last_session_id"] = best.any ? Json(best.id) : Json(nullptr);
    persona.erase("canvas");
    Json canvases = Json::object();
    if (auto pairs = co_await rt.store()->list_canvases(id))
        for (auto& [session_id, doc] : *pairs) canvases[session_id] = std::move(doc);
    persona["canvases"] = std::move(canvases);
    co_return persona;
}

asio::awaitable<Response> list_merged(Call& call, const Api& api) {
    const auto filter = simple_filter(call.request.query);
    std::vector<Json> list;
    if (auto cloud = co_await cloud_get(fennimar_utils::http::JsonKind::Personas, "/api/web/personas"); cloud && cloud->status >= 200 && cloud->status < 300) {
        if (const Json* personas = member(cloud->body, "personas"); personas && personas->is_array())
            list = personas->get<std::vector<Json>>();
    }
    auto answer = [&list] { return Response::json(200, Json{{"personas", list}}); };
    auto rt = require_runtime(api);
    if (!rt) co_return answer();
    const auto owner = address();
    if (!owner) co_return answer();
    auto local = co_await (*rt)->store()->list_personas(*owner);
    if (!local) co_return answer();
    for (auto& persona : *local) {
        const bool simple = flag_of(persona, "is_simple_chat");
        if (filter && *filter != simple) continue;
        const std::string id = text_of(persona, "id");
        std::erase_if(list, [&id](const Json& entry) { return text_of(entry, "id") == id; });
        list.push_back(co_await decorate_persona(std::move(persona), **rt));
    }
    co_return answer();
}

asio::awaitable<Result<Json>> create_session(const LocalStore& store, std::string persona_id, std::string name) {
    const auto now = fennimar_utils::time::now_seconds();
    Json doc = session_document(persona_id, std::move(name), now);
    FU_CO_CHECK(co_await store.upsert_session(persona_id, doc));
    co_return doc;
}

asio::awaitable<Result<Json>> ensure_session(const LocalStore& store, std::string persona_id) {
    if (auto listed = co_await store.list_sessions(persona_id); listed && !listed->empty())
        co_return std::move(listed->front());
    co_return co_await create_session(store, std::move(persona_id), "Main");
}

asio::awaitable<Response> create(Call& call, const Api& api, std::shared_ptr<LocalRuntime> rt) {
    const bool marker = call.request.path.ends_with("/chat");
    auto read = read_json(call.request.body);
    if (!read) co_return std::move(read.error());
    Json body = std::move(*read);
    const Json* kind = member(body, "kind");
    if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != "local") {
        std::string path = marker ? "/api/web/personas/chat" : "/api/web/personas/new";
        auto reply = co_await cloud_post(std::move(path), body);
        if (!reply) co_return std::move(reply.error());
        const unsigned status = reply->status >= 100 && reply->status <= 999 ? reply->status : 200;
        co_return Response::json(status, reply->body);
    }

    const std::string name(fennimar_utils::utf8::trim_white_space(text_of(body, "name")));
    if (name.empty()) co_return json_error(400, "name is required");
    const std::string model = text_of(body, "model");
    if (model.empty()) co_return json_error(400, "model is required");
    const bool cloud_identity = flag_of(body, "cloud_identity");
    const bool cloud_sync = cloud_identity && flag_of(body, "cloud_sync");
    const auto owner = address();
    if (!owner) co_return json_error(401, "not signed in");

    auto read_device = device_id();
    if (!read_device) co_return json_error(500, read_device.error().to_string());
    const std::string device = std::move(*read_device);
    std::string id = new_uuid();
    if (cloud_identity) {
        Json registration = body;
        if (registration.is_object()) {
            registration["kind"] = "local";
            registration["cloud_sync"] = cloud_sync;
            registration["host_device_id"] = device;
        }
        auto reply = co_await register_persona(std::move(registration), "backend rejected the persona");
        if (!reply) co_return std::move(reply.error());
        if (const Json* given = member(reply->body, "id"); given && given->is_string()) {
            // The id names the persona's folders: it must be one plain entry.
            if (!fennimar_utils::file_name::usable(given->get_ref<const std::string&>()))
                co_return json_error(502, "backend returned an invalid persona id");
            id = given->get<std::string>();
        }
    }

    const auto now = fennimar_utils::time::now_seconds();
    const bool simple = marker || flag_of(body, "is_simple_chat");
    namespace catalogue = fennimar_utils::persona::skills;
    const auto skill_ids =
        simple ? catalogue::default_chat_installed_platform_skills() : catalogue::default_installed_platform_skills();
    // An id the cloud echoed may be one stored here: that persona stays whole.
    auto taken = co_await rt->store()->get_persona(id);
    if (!taken) co_return json_error(500, taken.error().to_string());
    if (*taken) co_return json_error(409, "a persona with this id already exists");
    Json doc = persona_document(id, *owner, name, model, now, simple, skill_ids, body, cloud_identity, cloud_sync, device);
    if (auto stored = co_await rt->store()->insert_persona(doc); !stored)
        co_return json_error(500, stored.error().to_string());

    const Workspace workspace = workspace_of(*rt, id);
    // A memory left in the folder is the user's: the template never replaces it.
    if (!simple) co_await skills::write_memory_template(workspace);
    for (const auto& skill_id : skill_ids) {
        const auto* skill = catalogue::platform_skill_by_id(skill_id);
        if (!skill) continue;
        if (auto done = co_await skills::install(workspace, *skill); !done)
            spdlog::warn("seed skills for {}: {}", id, done.error().to_string());
    }
    if (simple) {
        if (auto first = co_await ensure_session(*rt->store(), id); !first)
            co_return json_error(500, first.error().to_string());
        if (auto listed = co_await rt->store()->list_sessions(id); listed && !listed->empty()) {
            const Json* sid = member(listed->front(), "id");
            doc["main_session_id"] = sid ? *sid : Json(nullptr);
            Json patch = Json::object();
            patch["main_session_id"] = doc["main_session_id"];
            (void)co_await rt->store()->update_persona(id, std::move(patch));
        }
    }
    if (cloud_sync) api.services.spawn_push(rt->store(), id);
    co_return Response::json(200, doc);
}

}  // namespace velantrine::server::local::routes
