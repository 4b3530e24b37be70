#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include <sys/stat.h>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/persona/policy.hpp"
#include "fennimar_utils/persona/skills.hpp"
#include "fennimar_utils/url.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/db.hpp"
#include "local/routes/handlers.hpp"
#include "local/runtime/runtime.hpp"
#include "local/skills.hpp"
#include "local/workspace.hpp"

namespace velantrine::server::local::routes {

namespace policy = fennimar_utils::persona::policy;
namespace stdfs = std::filesystem;

namespace {

std::string_view strip_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

std::string joined_rest(const std::vector<std::string>& tail) {
    std::string out;
    for (std::size_t i = 1; i < tail.size(); ++i) {
        if (i > 1) out += '/';
        out += tail[i];
    }
    return out;
}

bool hidden(std::string_view path) { return path == ".agent" || path.starts_with(".agent/"); }

}  // namespace

asio::awaitable<std::uint64_t> workspace_dir_bytes(stdfs::path folder) {
    std::vector<stdfs::path> stack{std::move(folder)};
    std::uint64_t total = 0;
    while (!stack.empty()) {
        stdfs::path next = std::move(stack.back());
        stack.pop_back();
        // One folder per trip to the blocking pool; links are never followed.
        auto read = [dir = std::move(next)] {
            std::pair<std::vector<stdfs::path>, std::uint64_t> out{{}, 0};
            std::error_code ec;
            stdfs::directory_iterator it(dir, ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                std::error_code entry_ec;
                const auto status = it->symlink_status(entry_ec);
                if (entry_ec) continue;
                if (status.type() == stdfs::file_type::directory) {
                    out.first.push_back(it->path());
                } else if (status.type() == stdfs::file_type::symlink) {
                    struct stat st {};
                    if (::lstat(it->path().c_str(), &st) == 0) out.second += static_cast<std::uint64_t>(st.st_size);
                } else {
                    const auto size = it->file_size(entry_ec);
                    if (!entry_ec) out.second += size;
                }
            }
            return out;
        };
        auto [dirs, bytes] = co_await fennimar_utils::async::run_blocking(std::move(read));
        total += bytes;
        for (auto& d : dirs) stack.push_back(std::move(d));
    }
    co_return total;
}

asio::awaitable<Json> usage_payload(const LocalRuntime& rt, const std::string& persona_id) {
    const Workspace workspace(rt.store(), persona_id, rt.workspaces_root(), rt.blobs_root());
    const std::uint64_t bytes = co_await workspace_dir_bytes(workspace.root());
    auto reply = co_await cloud::get_json(fennimar_utils::http::JsonKind::Usage, "/api/web/tools/persona-usage?persona_id=" +
                                          fennimar_utils::url::percent_encode(persona_id));
    if (reply && reply->status >= 200 && reply->status < 300 && (reply->body.is_object() || reply->body.is_null())) {
        Json out = reply->body.is_object() ? reply->body : Json::object();
        out["memory_bytes"] = bytes;
        co_return out;
    }
    co_return Json{{"memory_bytes", bytes},     {"spend_24h", 0},         {"spend_7d", 0},
                   {"tokens_24h_input", 0},     {"tokens_24h_output", 0}, {"tokens_7d_input", 0},
                   {"tokens_7d_output", 0}};
}

asio::awaitable<Response> local_usage(Local& local) {
    co_return Response::json(200, co_await usage_payload(*local.rt, local.persona_id));
}

asio::awaitable<Response> persona_detail(Local& local) {
    auto doc = co_await persona_or_none(local.store(), local.persona_id);
    if (!doc) co_return json_error(404, "persona not found");
    auto listed = co_await local.store().list_sessions(local.persona_id);
    const std::vector<Json> sessions = listed ? std::move(*listed) : std::vector<Json>{};
    const auto skills = texts_of(*doc, "installed_platform_skills");
    const bool simple = flag_of(*doc, "is_simple_chat");

    struct Summary {
        Json doc;
        std::uint64_t last;
        std::uint64_t created;
        bool sub;
    };
    std::vector<Summary> summaries;
    Json permission_entries = Json::array();
    bool has_unread = false;
    for (const auto& session : sessions) {
        const Json* id = member(session, "id");
        if (!id || !id->is_string()) continue;
        const auto f = session_facts(session);
        if (f.unread > 0 && !f.sub) has_unread = true;
        const auto pending = local.rt->pending_for_session(local.persona_id, f.id);
        Json summary{{"id", f.id},
                     {"name", f.name},
                     {"message_count", f.message_count},
                     {"turn_count", copy_or(session, "turn_count", 0)},
                     {"created_at", copy_or(session, "created_at", 0)},
                     {"last_message_at", f.last_message_at},
                     {"kind", session_kind(f.name)},
                     {"parent_name", session_parent_name(f.name)},
                     {"state", local.rt->is_working(local.persona_id, f.id) ? "working" : "idle"},
                     {"pending_approval", pending ? Json{{"id", pending->id},
                                                         {"tool_name", pending->tool},
                                                         {"args_summary", pending->summary}}
                                                  : Json(nullptr)},
                     {"read_upto", f.read_upto},
                     {"unread", f.unread},
                     {"permission_mode", copy_or(session, "permission_mode", "neutral")},
                     {"coding_posture", copy_or(session, "coding_posture", "plan")}};
        summaries.push_back({std::move(summary), f.last_message_at, f.created_at, f.sub});
        permission_entries.push_back(
            Json{{"session_id", f.id},
                 {"session_name", f.name},
                 {"permission_mode", copy_or(session, "permission_mode", "neutral")},
                 {"granted_tools", copy_or(session, "granted_tool_permissions", Json::array())}});
    }
    // Latest last message first, then the later created; ties keep the store's order.
    std::stable_sort(summaries.begin(), summaries.end(), [](const Summary& a, const Summary& b) {
        if (a.last != b.last) return a.last > b.last;
        return a.created > b.created;
    });
    Json last_session = nullptr;
    for (const auto& s : summaries)
        if (!s.sub) {
            last_session = s.doc["id"];
            break;
        }
    const Json usage = co_await usage_payload(*local.rt, local.persona_id);
    if (doc->is_object()) {
        Json list = Json::array();
        for (auto& s : summaries) list.push_back(std::move(s.doc));
        (*doc)["sessions"] = std::move(list);
        (*doc)["has_unread"] = has_unread;
        (*doc)["last_session_id"] = last_session;
        if (usage.is_object())
            for (const auto& [key, value] : usage.items()) (*doc)[key] = value;
        (*doc)["permissions"] = Json{{"gated_tools", policy::gated_tool_names(skills, simple)},
                                     {"permissionable_tools", policy::permissionable_tool_names(skills, simple)},
                                     {"sessions", std::move(permission_entries)}};
    }
    co_return Response::json(200, *doc);
}

asio::awaitable<Response> workspace_list(Local& local) {
    const std::string folder(strip_slashes(joined_rest(local.tail)));
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    auto records = co_await local.store().list_artifacts(local.persona_id);
    if (!records) co_return json_error(500, records.error().to_string());
    std::map<std::string, Json> entries;
    for (const auto& record : *records) {
        const Json* path = member(record, "path");
        if (!path || !path->is_string()) continue;
        const std::string& p = path->get_ref<const std::string&>();
        if (hidden(p) || !p.starts_with(prefix)) continue;
        const std::string rest = p.substr(prefix.size());
        if (rest.empty()) continue;
        if (const auto slash = rest.find('/'); slash != std::string::npos) {
            const std::string name = rest.substr(0, slash);
            const std::string key = prefix + name;
            if (!entries.contains(key))
                entries[key] = Json{{"name", name},          {"path", key},         {"is_dir", true},
                                    {"size_bytes", 0},       {"updated_at", 0},     {"artifact_id", nullptr},
                                    {"mime", nullptr}};
            continue;
        }
        const bool is_dir = flag_of(record, "is_dir");
        entries[p] = Json{{"name", rest},
                          {"path", p},
                          {"is_dir", is_dir},
                          {"size_bytes", copy_or(record, "size_bytes", 0)},
                          {"updated_at", copy_or(record, "updated_at", 0)},
                          {"artifact_id", is_dir ? Json(nullptr) : copy_or(record, "id", nullptr)},
                          {"mime", copy_or(record, "mime", nullptr)}};
    }
    std::vector<std::pair<std::string, Json>> sorted;
    for (auto& [key, entry] : entries) {
        (void)key;
        sorted.emplace_back(fennimar_utils::utf8::to_lower(entry["name"].get<std::string>()), std::move(entry));
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        const bool a_dir = a.second["is_dir"].template get<bool>();
        const bool b_dir = b.second["is_dir"].template get<bool>();
        if (a_dir != b_dir) return a_dir;
        return a.first < b.first;
    });
    Json out = Json::array();
    for (auto& [name, entry] : sorted) out.push_back(std::move(entry));
    co_return Response::json(200, Json{{"entries", std::move(out)}});
}

asio::awaitable<Response> workspace_list_flat(Local& local) {
    const std::string filter = fennimar_utils::utf8::to_lower(strip_slashes(joined_rest(local.tail)));
    auto records = co_await local.store().list_artifacts(local.persona_id);
    if (!records) co_return json_error(500, records.error().to_string());
    auto admitted = [&filter](std::string_view mime) {
        if (filter == "image") return mime.starts_with("image/");
        if (filter == "video") return mime.starts_with("video/");
        if (filter == "audio") return mime.starts_with("audio/");
        if (filter == "pdf") return mime == "application/pdf";
        return true;
    };
    std::vector<std::pair<std::uint64_t, Json>> kept;
    for (const auto& record : *records) {
        if (flag_of(record, "is_dir")) continue;
        const Json* path = member(record, "path");
        const Json* mime = member(record, "mime");
        if (!path || !path->is_string() || path->get_ref<const std::string&>().starts_with(".agent/")) continue;
        if (!mime || !mime->is_string() || !admitted(mime->get_ref<const std::string&>())) continue;
        const std::string& p = path->get_ref<const std::string&>();
        const auto slash = p.rfind('/');
        kept.emplace_back(count_or_zero(record, "updated_at"),
                          Json{{"name", slash == std::string::npos ? p : p.substr(slash + 1)},
                               {"path", p},
                               {"is_dir", false},
                               {"size_bytes", copy_or(record, "size_bytes", 0)},
                               {"updated_at", copy_or(record, "updated_at", 0)},
                               {"artifact_id", copy_or(record, "id", nullptr)},
                               {"mime", *mime}});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Json out = Json::array();
    for (auto& [at, entry] : kept) out.push_back(std::move(entry));
    co_return Response::json(200, Json{{"entries", std::move(out)}, {"flat", true}});
}

asio::awaitable<Response> boxes_list(Local& local) {
    const auto doc = co_await persona_or_none(local.store(), local.persona_id);
    if (!doc) co_return json_error(404, "persona not found");
    const auto granted = texts_of(*doc, "box_ids");
    const auto all = local.api.services.local_box_views().value_or(std::vector<Json>{});
    Json mine = Json::array();
    for (const auto& view : all)
        if (const Json* id = member(view, "id"); id && id->is_string() && holds(granted, id->get_ref<const std::string&>()))
            mine.push_back(view);
    co_return Response::json(200, Json{{"boxes", std::move(mine)}, {"all", all}});
}

asio::awaitable<Response> box_attach(Local& local) {
    const std::string box_id = text_of(local.body(), "box_id");
    if (box_id.empty()) co_return json_error(400, "box_id is required");
    co_return co_await box_grant(local, box_id, true);
}

asio::awaitable<Response> box_detach(Local& local) {
    const std::string box_id = text_of(local.body(), "box_id");
    if (box_id.empty()) co_return json_error(400, "box_id is required");
    co_return co_await box_grant(local, box_id, false);
}

asio::awaitable<Response> box_grant(Local& local, std::string box_id, bool attach) {
    // Grant changes of one persona run one at a time, so none is lost.
    auto permit = co_await local.api.locks->lock(local.persona_id);
    const auto doc = co_await persona_or_none(local.store(), local.persona_id);
    if (!doc) co_return json_error(404, "persona not found");
    if (flag_of(*doc, "is_simple_chat")) co_return json_error(403, "boxes are not available for simple chats");
    auto granted = texts_of(*doc, "box_ids");
    auto views = local.api.services.local_box_views().value_or(std::vector<Json>{});
    auto knows = [&box_id](const std::vector<Json>& list) {
        return std::any_of(list.begin(), list.end(), [&box_id](const Json& v) { return text_of(v, "id") == box_id; });
    };
    if (attach && !knows(views)) {
        Json ask = Json::object();
        ask["persona_id"] = local.persona_id;
        auto reply = co_await cloud::post_json(fennimar_utils::http::JsonKind::Boxes, "/api/web/tools/boxes/list", std::move(ask));
        if (reply && reply->status >= 200 && reply->status < 300)
            if (const Json* boxes = member(reply->body, "boxes"); boxes && boxes->is_array())
                views = boxes->get<std::vector<Json>>();
        if (!knows(views)) co_return json_error(404, "box not found");
    }
    if (attach) {
        if (!holds(granted, box_id)) granted.push_back(box_id);
    } else {
        std::erase(granted, box_id);
    }
    const bool computer_use = std::any_of(views.begin(), views.end(), [&granted](const Json& v) {
        return holds(granted, text_of(v, "id")) && text_of(v, "kind") != "ssh";
    });
    auto installed = texts_of(*doc, "installed_platform_skills");
    if (attach && !holds(installed, "boxes")) {
        if (const auto* skill = fennimar_utils::persona::skills::platform_skill_by_id("boxes")) {
            (void)co_await skills::install(local.workspace(), *skill);
            installed.emplace_back("boxes");
        }
    }
    Json patch = Json::object();
    patch["box_ids"] = granted;
    patch["has_computer_use_box"] = computer_use;
    patch["installed_platform_skills"] = installed;
    auto updated = co_await local.store().update_persona(local.persona_id, std::move(patch));
    if (!updated) co_return json_error(500, updated.error().to_string());
    local.api.services.spawn_push(local.rt->store(), local.persona_id);
    co_return Response::json(200, Json{{"ok", true}, {"box_ids", granted}});
}

}  // namespace velantrine::server::local::routes
