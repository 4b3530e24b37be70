/*
 * Answers the requests that read, change, convert, sync or delete one local persona. The handlers
 * that change it first check the request, then collect the new values in a JSON patch and hand
 * that to merge, which gives back either the stored persona or a finished error response. Work
 * that needs the new state, such as a push to the cloud, comes after the merge, so a failed write
 * is never announced. Where the cloud has to agree, it is asked before the local row changes.
 */
#include <spdlog/spdlog.h>

#include <filesystem>
#include <system_error>

#include "config.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/file_name.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/persona/skills.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/db.hpp"
#include "local/routes/handlers.hpp"
#include "local/runtime/runtime.hpp"
#include "local/skills.hpp"
#include "local/workspace.hpp"

namespace velantrine::server::local::routes {

namespace {

// The answer to a merge of `patch` into the stored persona.
asio::awaitable<std::expected<Json, Response>> merge(const Local& local, Json patch) {
    // The result has two layers: an outer error means the store failed and gives 500, an empty
    // inner value means there is no such persona and gives 404. The patch is taken by value and
    // lives in the coroutine, but local is a reference, so callers have to await the result while
    // it is alive.
    auto updated = co_await local.store().update_persona(local.persona_id, std::move(patch));
    if (!updated) co_return std::unexpected(json_error(500, updated.error().to_string()));
    if (!*updated) co_return std::unexpected(json_error(404, "persona not found"));
    co_return std::move(**updated);
}

// Removes root/{id}: only for an id that is one plain entry, and never
// through a link (remove_all removes links, not what they point at).
void remove_persona_folder(const std::filesystem::path& root, const std::string& id) {
    // Without this check an id of ".." would remove the parent of root, and an absolute id would
    // replace root altogether when joined with "/". The error_code form doesn't throw on file
    // system errors, and a folder that is already gone is no error.
    if (!fennimar_utils::file_name::usable(id)) return;
    std::error_code ec;
    std::filesystem::remove_all(root / id, ec);
}

}  // namespace

asio::awaitable<Response> get_persona(Local& local) {
    auto got = co_await local.store().get_persona(local.persona_id);
    if (!got) co_return json_error(500, got.error().to_string());
    if (!*got) co_return json_error(404, "persona not found");
    co_return Response::json(200, **got);
}

// The persona is read first because its cloud_identity flag is lost once the row is deleted. A
// persona that isn't found gives no 404 here; the cloud step is skipped and the rest still runs.
// The reply of the cloud is ignored, so the local delete goes on when the backend can't be
// reached.
asio::awaitable<Response> delete_persona(Local& local) {
    const auto doc = co_await persona_or_none(local.store(), local.persona_id);
    local.api.services.stop_persona_calls(local.persona_id);
    if (doc && flag_of(*doc, "cloud_identity"))
        (void)co_await cloud::del(fmt::format("/api/web/personas/{}", local.persona_id));
    // The folders go only with the row: a failed delete leaves the persona whole.
    if (auto gone = co_await local.store().delete_persona(local.persona_id); !gone)
        co_return json_error(500, gone.error().to_string());
    // The lambda holds its own copies of both roots and the id, so it doesn't depend on local
    // while it runs. Removing whole trees can take long, hence run_blocking.
    auto remove = [roots = std::array{std::filesystem::path(local.rt->workspaces_root()),
                                      std::filesystem::path(local.rt->blobs_root())},
                   id = local.persona_id] {
        for (const auto& root : roots) remove_persona_folder(root, id);
    };
    co_await fennimar_utils::async::run_blocking(std::move(remove));
    co_return Response::json(200, Json{{"deleted", true}});
}

asio::awaitable<Response> list_routines(Local& local) {
    auto routines = co_await local.store().list_routines(local.persona_id);
    if (!routines) co_return json_error(500, routines.error().to_string());
    co_return Response::json(200, Json{{"routines", *routines}});
}

// Needs a non-empty tail, whose first part names the field. The key in the body and the key in the
// row can both differ from it: "notifications" reads "enabled" and stores "notifications_enabled".
// A missing value or one of the wrong type isn't reported at once but leaves the patch empty,
// which ends in the 400 below.
asio::awaitable<Response> profile_field(Local& local) {
    const std::string& field = local.tail.front();
    const Json body = local.body();
    Json patch = Json::object();
    const Json* value = member(body, field == "voice" ? "voice" : field == "notifications" ? "enabled"
                                                       : field == "pin"                    ? "pinned"
                                                       : field == "rename"                 ? "name"
                                                                                           : field);
    if (field == "pin") {
        if (value && value->is_boolean()) patch["pinned"] = *value;
    } else if (field == "role" || field == "model" || field == "avatar" || field == "description") {
        if (value) patch[field] = *value;
    } else if (field == "voice") {
        if (value && value->is_string()) patch["tts_voice"] = *value;
    } else if (field == "notifications") {
        if (value && value->is_boolean()) patch["notifications_enabled"] = *value;
    } else if (field == "rename") {
        if (value && value->is_string()) {
            const std::string name(fennimar_utils::utf8::trim_white_space(value->get_ref<const std::string&>()));
            // Length is counted after trimming: "  Ada  " is stored as "Ada" and counts 3, while a
            // name of spaces alone counts 0 and is refused.
            const auto chars = fennimar_utils::utf8::count_chars(name);
            if (chars == 0 || chars > 64) co_return json_error(400, "name must be 1 to 64 characters");
            patch["name"] = name;
        }
    } else if (field == "mode") {
        const std::string mode = text_of(body, "mode");
        if (mode != "normal" && mode != "coding") co_return json_error(400, "mode must be 'normal' or 'coding'");
        if (mode == "coding") {
            const auto doc = co_await persona_or_none(local.store(), local.persona_id);
            // A persona that can't be read also ends here with 409, as its list of skills is
            // unknown.
            if (!doc || !holds(texts_of(*doc, "installed_platform_skills"), "coding"))
                co_return json_error(409, "the coding skill is not installed on this persona");
        } else {
            // Runs on each request for "normal", also when the persona is in that mode already.
            co_await reset_coding_postures(local.rt->store(), local.persona_id);
        }
        patch["mode"] = mode;
    }
    if (patch.empty()) co_return json_error(400, "no supported fields");
    // Has to be read before the patch is moved into merge, after which its content can't be relied
    // on.
    const bool pinned = flag_of(patch, "pinned");
    auto updated = co_await merge(local, std::move(patch));
    if (!updated) co_return std::move(updated.error());
    if (pinned) {
        // At most one pinned persona per user; failures here change nothing else.
        if (const auto owner = address()) {
            if (auto personas = co_await local.store().list_personas(*owner)) {
                for (const auto& other : *personas) {
                    const std::string other_id = text_of(other, "id");
                    // Skipping the persona itself matters: its new pin is already stored, and the
                    // loop would take it off again. If A was pinned and B is the one requested, B
                    // is written first and A is then set to false.
                    if (other_id == local.persona_id || !flag_of(other, "pinned")) continue;
                    Json unpin = Json::object();
                    unpin["pinned"] = false;
                    (void)co_await local.store().update_persona(other_id, std::move(unpin));
                }
            }
        }
    }
    local.push_if_synced(*updated);
    co_return Response::json(200, *updated);
}

asio::awaitable<Response> convert(Local& local) {
    const auto doc = co_await persona_or_none(local.store(), local.persona_id);
    if (!doc) co_return json_error(404, "persona not found");
    // Also stops a second run, because a successful conversion stores false for this flag.
    if (!flag_of(*doc, "is_simple_chat")) co_return json_error(400, "persona is not a simple chat");
    const Workspace workspace = local.workspace();
    co_await skills::write_memory_template(workspace);
    auto installed = texts_of(*doc, "installed_platform_skills");
    for (const auto& skill : fennimar_utils::persona::skills::catalogue()) {
        if (holds(installed, skill.id)) continue;
        // A skill that fails to install is logged and left off the list, and the conversion goes
        // on: with a, b and c in the catalogue and b failing, a and c are recorded.
        if (auto done = co_await skills::install(workspace, skill); !done) {
            spdlog::warn("convert {}: install {}: {}", local.persona_id, skill.id, done.error().to_string());
            continue;
        }
        installed.emplace_back(skill.id);
    }
    // Written only after the installs, so the list names what is really in place. If the merge
    // fails, the row is still a simple chat and the conversion can be asked for again.
    Json patch = Json::object();
    patch["is_simple_chat"] = false;
    patch["main_session_id"] = nullptr;
    patch["installed_platform_skills"] = installed;
    auto updated = co_await merge(local, std::move(patch));
    if (!updated) co_return std::move(updated.error());
    local.push_if_synced(*updated);
    co_return Response::json(200, *updated);
}

asio::awaitable<Response> sync_settings(Local& local) {
    const Json body = local.body();
    const auto doc = co_await persona_or_none(local.store(), local.persona_id);
    if (!doc) co_return json_error(404, "persona not found");
    const bool had = flag_of(*doc, "cloud_identity");
    const bool want = flag_of(body, "cloud_sync");
    const Json* identity = member(body, "cloud_identity");
    // Registering and unregistering happen only on a change. Asking for an identity that exists,
    // or dropping one that doesn't, falls through to the last branch, which sets cloud_sync alone.
    const bool register_it = identity && identity->is_boolean() && identity->get<bool>() && !had;
    const bool unregister = identity && identity->is_boolean() && !identity->get<bool>() && had;
    Json patch;
    if (register_it) {
        auto device = device_id();
        if (!device) co_return json_error(500, device.error().to_string());
        Json registration{{"id", local.persona_id},
                          {"name", copy_or(*doc, "name", "")},
                          {"model", copy_or(*doc, "model", "")},
                          {"role", copy_or(*doc, "role", "Assistant")},
                          {"description", copy_or(*doc, "description", "")},
                          {"avatar", copy_or(*doc, "avatar", nullptr)},
                          {"is_simple_chat", copy_or(*doc, "is_simple_chat", false)},
                          {"kind", "local"},
                          {"cloud_sync", want},
                          {"host_device_id", *device}};
        // The backend has to accept the persona before the row says it has an identity; a refusal
        // returns here with the row unchanged. Unregistering below keeps the same order.
        auto reply = co_await register_persona(std::move(registration), "backend rejected the identity");
        if (!reply) co_return std::move(reply.error());
        patch = Json{{"cloud_identity", true}, {"cloud_sync", want}};
    } else if (unregister) {
        if (auto gone = co_await cloud_delete(fmt::format("/api/web/personas/{}", local.persona_id)); !gone)
            co_return std::move(gone.error());
        // Sync can't outlast the identity, so it is switched off whatever cloud_sync the body
        // asked for.
        patch = Json{{"cloud_identity", false}, {"cloud_sync", false}};
    } else {
        if (!had && want) co_return json_error(409, "add a cloud identity before enabling sync");
        patch = Json{{"cloud_sync", want}};
    }
    auto updated = co_await merge(local, std::move(patch));
    if (!updated) co_return std::move(updated.error());
    // Comes after the merge, so that the new flags are stored first. The push isn't awaited, and
    // its outcome doesn't affect the answer.
    if (want && !unregister) local.api.services.spawn_push(local.rt->store(), local.persona_id);
    co_return Response::json(200, *updated);
}

}  // namespace velantrine::server::local::routes
