#include "local/sync.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "config.hpp"
#include "fennimar_utils/file_name.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/url.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/runtime/turn_queue.hpp"
#include "local/account.hpp"
#include "local/db.hpp"
#include "local/mod.hpp"
#include "local/runtime/runtime.hpp"
#include "local/workspace.hpp"

namespace velantrine::server::local::sync {

namespace asio = boost::asio;
using fennimar_utils::NetError;
using fennimar_utils::Status;
using nlohmann::json;

namespace {

constexpr const char* kOctetStream = "application/octet-stream";

// The persona members the cloud's profile copy holds.
constexpr const char* kProfileMembers[] = {
    "name",          "avatar",          "role",      "description",    "model",
    "tts_voice",     "mode",            "pinned",    "is_simple_chat", "main_session_id",
    "turn_count",    "last_active_at",  "installed_platform_skills", "box_ids", "box_working_dirs",
};

const json& member(const json& object, const char* name) {
    static const json kNull;
    if (!object.is_object()) return kNull;
    const auto it = object.find(name);
    return it == object.end() ? kNull : *it;
}

bool is_true(const json& object, const char* name) {
    const json& value = member(object, name);
    return value.is_boolean() && value.get<bool>();
}

const std::string* text_of(const json& object, const char* name) {
    const json& value = member(object, name);
    return value.is_string() ? value.get_ptr<const std::string*>() : nullptr;
}

std::string text_or(const json& object, const char* name, std::string fallback) {
    const std::string* text = text_of(object, name);
    return text && !text->empty() ? *text : std::move(fallback);
}

std::uint64_t unsigned_or_zero(const json& object, const char* name) {
    const json& value = member(object, name);
    return value.is_number_unsigned() ? value.get<std::uint64_t>() : 0;
}

bool ok_status(std::uint16_t status) { return status >= 200 && status < 300; }

// The two places a message names an artifact: each image attachment, and the
// file attachment of a tool's metadata. `visit` gets each such id value.
template <class Json, class Visit>
void each_artifact_id(Json& session, Visit visit) {
    if (!session.is_object()) return;
    auto messages = session.find("messages");
    if (messages == session.end() || !messages->is_array()) return;
    for (auto& message : *messages) {
        if (!message.is_object()) continue;
        if (auto images = message.find("image_attachments"); images != message.end() && images->is_array()) {
            for (auto& image : *images) {
                if (!image.is_object()) continue;
                if (auto id = image.find("artifact_id"); id != image.end() && id->is_string()) visit(*id);
            }
        }
        auto metadata = message.find("tool_metadata");
        if (metadata == message.end() || !metadata->is_object()) continue;
        auto file = metadata->find("file_attachment");
        if (file == metadata->end() || !file->is_object()) continue;
        if (auto id = file->find("artifact_id"); id != file->end() && id->is_string()) visit(*id);
    }
}

// The persona's blob folder as a workspace, so stored paths are read with the
// workspace's rules: nothing absolute, no "..", no link leading out.
Workspace blob_files(const std::shared_ptr<LocalStore>& store, const std::string& persona_id,
                     const std::filesystem::path& blobs_root) {
    return Workspace(store, persona_id, blobs_root, blobs_root);
}

// Checked as each cloud write leaves, not once per push: another account may
// sign in while the push uploads.
bool owner_signed_in(const PushContext& context) { return !context.owner || account::signed_in() == context.owner; }

asio::awaitable<fennimar_utils::Result<std::map<std::string, std::string>>> sync_artifacts(
    std::shared_ptr<LocalStore> store, std::string persona_id, std::set<std::string> referenced,
    PushContext context) {
    std::map<std::string, std::string> ids;
    if (!context.blobs_root) co_return ids;
    FU_CO_TRY(auto artifacts, co_await store->list_artifacts(persona_id));
    const Workspace files = blob_files(store, persona_id, *context.blobs_root);
    for (const auto& artifact : artifacts) {
        const std::string* id = text_of(artifact, "id");
        const std::string* path = text_of(artifact, "path");
        if (!id || !referenced.contains(*id) || !path || member(artifact, "is_dir") == true) continue;
        const std::string setting = "artifact_map:" + *id;
        FU_CO_TRY(auto known, co_await store->get_setting(setting));
        if (known) {
            ids.emplace(*id, std::move(*known));
            continue;
        }
        const std::string request = fmt::format("/api/web/personas/{}/sync/file?path={}", persona_id, encode_path(*path));
        if (!owner_signed_in(context)) co_return fennimar_utils::err("another account signed in during the push");
        auto upload = files.upload(*path, request, text_or(artifact, "mime", kOctetStream));
        auto reply = co_await std::move(upload);
        if (!reply || !ok_status(reply->status)) continue;
        const std::string* cloud_id = text_of(reply->body, "artifact_id");
        if (!cloud_id) continue;
        (void)co_await store->set_setting(setting, *cloud_id);
        ids.emplace(*id, *cloud_id);
    }
    co_return ids;
}

struct CanvasSync {
    json items = json::array();
    std::string cache_key;
};

asio::awaitable<CanvasSync> sync_canvas(std::shared_ptr<LocalStore> store, std::string persona_id,
                                        std::string session_id, PushContext context) {
    CanvasSync out;
    out.cache_key = fmt::format("canvas_blobs:{}:{}", persona_id, session_id);
    json cache = json::object();
    if (auto stored = co_await store->get_setting(out.cache_key); stored && *stored) {
        if (auto parsed = fennimar_utils::json::parse_json(**stored); parsed && parsed->is_object())
            cache = std::move(*parsed);
    }
    json slides = json::array();
    if (auto doc = co_await store->get_canvas(persona_id, session_id); doc && *doc && (*doc)->is_array())
        slides = std::move(**doc);

    std::set<std::string> on_canvas;
    for (const auto& slide : slides) {
        const std::string* key = text_of(slide, "blob_key");
        if (!key || key->empty()) continue;
        const std::string mime = text_or(slide, "mime", kOctetStream);
        const std::string* path = text_of(slide, "path");
        const std::uint64_t updated_at = unsigned_or_zero(slide, "updated_at");
        std::string hash;
        if (const std::string* cached = text_of(cache, key->c_str()); cached && !cached->empty()) {
            hash = *cached;
        } else {
            if (!context.blobs_root) continue;
            const Workspace files = blob_files(store, persona_id, *context.blobs_root);
            const std::string request = fmt::format(
                "/api/web/personas/{}/canvas/sync?device_id={}&session_id={}&path={}&updated_at={}", persona_id,
                context.device_id, encode_path(session_id), encode_path(path ? *path : std::string()), updated_at);
            if (!owner_signed_in(context)) continue;
            auto upload = files.upload(*key, request, mime);
            auto reply = co_await std::move(upload);
            if (!reply || !ok_status(reply->status)) continue;
            const std::string* blob_hash = text_of(reply->body, "blob_hash");
            if (!blob_hash || blob_hash->empty()) continue;
            hash = *blob_hash;
            cache[*key] = hash;
        }
        on_canvas.insert(*key);
        out.items.push_back(json{{"path", path ? *path : std::string()},
                                 {"mime", mime},
                                 {"size_bytes", unsigned_or_zero(slide, "size_bytes")},
                                 {"updated_at", updated_at},
                                 {"blob_hash", std::move(hash)}});
    }
    for (auto it = cache.begin(); it != cache.end();) {
        if (on_canvas.contains(it.key())) ++it;
        else it = cache.erase(it);
    }
    (void)co_await store->set_setting(out.cache_key, fennimar_utils::json::to_compact(cache));
    co_return out;
}

}  // namespace

fennimar_utils::Result<PushContext> process_context() {
    const auto* blobs = process_startup().blobs_root();
    FU_TRY(std::string device, device_id());
    return PushContext{blobs ? std::optional(*blobs) : std::nullopt, std::move(device)};
}

bool is_linked(const json& persona) { return is_true(persona, "cloud_identity") && is_true(persona, "cloud_sync"); }

std::set<std::string> referenced_artifacts(const std::vector<json>& sessions) {
    std::set<std::string> ids;
    for (const auto& session : sessions)
        each_artifact_id(session, [&](const json& id) { ids.insert(id.get<std::string>()); });
    return ids;
}

void rewrite_media_ids(json& session, const std::map<std::string, std::string>& ids) {
    if (ids.empty()) return;
    each_artifact_id(session, [&](json& id) {
        if (auto it = ids.find(id.get_ref<const std::string&>()); it != ids.end()) id = it->second;
    });
}

std::shared_ptr<fennimar_utils::async::Semaphore> push_lock(const std::string& persona_id) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<fennimar_utils::async::Semaphore>> locks;
    std::lock_guard guard(mutex);
    auto& lock = locks[persona_id];
    if (!lock) lock = std::make_shared<fennimar_utils::async::Semaphore>(1);
    return lock;
}

asio::awaitable<Status> push(std::shared_ptr<LocalStore> store, std::string persona_id, PushContext context) {
    // The mirror is written under the session: only its owner's carries it.
    // Another account's change waits for the owner's next sign-in, which
    // pushes every linked persona of theirs again.
    const auto signed_in = account::signed_in();
    if (!signed_in) co_return fennimar_utils::err("not signed in");
    if (co_await account::owner_of(*store, persona_id, signed_in) == account::Owner::Other) co_return Status{};
    context.owner = *signed_in;
    FU_CO_TRY(auto persona, co_await store->get_persona(persona_id));
    if (!persona || !is_linked(*persona)) co_return Status{};
    json profile = json::object();
    for (const char* name : kProfileMembers)
        if (auto it = persona->find(name); it != persona->end()) profile[name] = *it;

    FU_CO_TRY(auto sessions, co_await store->list_sessions(persona_id));
    auto artifacts = sync_artifacts(store, persona_id, referenced_artifacts(sessions), context);
    FU_CO_TRY(const auto ids, co_await std::move(artifacts));

    json list = json::array();
    std::vector<std::string> cache_keys;
    for (auto& session : sessions) {
        const std::string* id = text_of(session, "id");
        auto canvas = sync_canvas(store, persona_id, id ? *id : std::string(), context);
        CanvasSync synced = co_await std::move(canvas);
        cache_keys.push_back(std::move(synced.cache_key));
        json entry{{"id", member(session, "id")},
                   {"name", member(session, "name")},
                   {"read_upto", member(session, "read_upto")},
                   {"canvas", std::move(synced.items)}};
        rewrite_media_ids(session, ids);
        entry["doc"] = std::move(session);
        list.push_back(std::move(entry));
    }

    json document{{"device_id", context.device_id}, {"profile", std::move(profile)}, {"sessions", std::move(list)}};
    // The owner's next sign-in pushes it again.
    if (!owner_signed_in(context)) co_return Status{};
    auto send = cloud::post_json(fennimar_utils::http::JsonKind::Acknowledgement, fmt::format("/api/web/personas/{}/sync", persona_id), std::move(document));
    auto sent = co_await std::move(send);
    if (sent && ok_status(sent->status)) co_return Status{};
    // Refused: when the session itself is gone, that signs the device out.
    if (sent && sent->status == 401) (void)co_await account::session_still_valid(true);
    // The cloud may not hold the images this push took as known: upload them again next time.
    for (const auto& key : cache_keys) (void)co_await store->set_setting(key, "");
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return std::unexpected(NetError::from_text(
        fmt::format("sync push failed ({}): {}", sent->status, fennimar_utils::json::to_compact(sent->body))));
}

asio::awaitable<Status> push_locked(std::shared_ptr<LocalStore> store, std::string persona_id, PushContext context) {
    auto lock = push_lock(persona_id);
    auto permit = co_await lock->acquire();
    co_return co_await push(std::move(store), std::move(persona_id), std::move(context));
}

namespace {

asio::awaitable<void> push_task(std::shared_ptr<LocalStore> store, std::string persona_id, PushContext context) {
    auto pushed = co_await push_locked(std::move(store), persona_id, std::move(context));
    if (!pushed) spdlog::warn("local persona push {}: {}", persona_id, pushed.error().to_string());
}

}  // namespace

void spawn_push(asio::any_io_executor executor, std::shared_ptr<LocalStore> store, std::string persona_id,
                PushContext context) {
    fennimar_utils::async::spawn(std::move(executor), push_task(std::move(store), std::move(persona_id), std::move(context)),
                                 "persona push");
}

void spawn_push(std::shared_ptr<LocalStore> store, std::string persona_id) {
    const auto runtime = process_startup().runtime();
    const auto services = runtime ? runtime->services() : nullptr;
    if (!services || !services->executor) {
        spdlog::debug("local persona push {}: the persona runtime is not running", persona_id);
        return;
    }
    auto context = process_context();
    if (!context) {
        spdlog::warn("local persona push {}: {}", persona_id, context.error().to_string());
        return;
    }
    spawn_push(services->executor, std::move(store), std::move(persona_id), std::move(*context));
}

asio::awaitable<Status> push_all(std::shared_ptr<LocalStore> store, PushContext context) {
    const auto signed_in = account::signed_in();
    if (!signed_in) co_return fennimar_utils::err("not signed in");
    FU_CO_TRY(auto personas, co_await store->list_personas(*signed_in));
    for (const auto& persona : personas) {
        const std::string* id = text_of(persona, "id");
        if (!id || !is_linked(persona)) continue;
        auto one = push_locked(store, *id, context);
        FU_CO_CHECK(co_await std::move(one));
    }
    co_return Status{};
}

namespace {

constexpr const char* kAcceptedPrefix = "inbox_item:";

// An inbox item, kept from before its acknowledgement until its turn stored
// the message.
struct KeptItem {
    std::string persona_id;
    std::string session_id;
    std::string id;
    std::string content;
    std::uint64_t order = 0;  // of arrival, also across a restart
};

void to_json(nlohmann::ordered_json& j, const KeptItem& k) {
    j = nlohmann::ordered_json{{"persona_id", k.persona_id},
                               {"session_id", k.session_id},
                               {"id", k.id},
                               {"content", k.content},
                               {"order", k.order}};
}

Status read_json(const fennimar_utils::json::Value& v, KeptItem& out) {
    fennimar_utils::json::RecordReader r(v, "struct KeptItem");
    r.required("persona_id", out.persona_id);
    r.required("session_id", out.session_id);
    r.required("id", out.id);
    r.required("content", out.content);
    r.required("order", out.order);
    return r.finish();
}

std::string accepted_key(const std::string& persona_id, const std::string& item_id) {
    return fmt::format("{}{}:{}", kAcceptedPrefix, persona_id, item_id);
}

// Why an item is not run: its session id must name one plain entry, as a
// local one does, and its text must fit a typed chat message.
std::optional<std::string> refusal(const std::string& session_id, const std::string& content) {
    if (!fennimar_utils::file_name::usable(session_id)) return "its session id is not one plain path segment";
    if (content.size() > kMaxInboxText)
        return fmt::format("its message of {} bytes is over the {}-byte limit", content.size(), kMaxInboxText);
    return std::nullopt;
}

// Once per item for the life of the process: the cloud lists a refused item
// again until an acknowledgement gets through.
void log_refused(const std::string& persona_id, const std::string& item_id, const std::string& why) {
    static std::mutex mutex;
    static std::set<std::string> logged;
    std::lock_guard guard(mutex);
    if (!logged.insert(accepted_key(persona_id, item_id)).second) return;
    spdlog::warn("local persona inbox: item {:?} of {} refused: {}", item_id, persona_id, why);
}

// Items naming a session of another persona, by "{persona}:{item}": judged
// once and left unacknowledged for the cloud, forgotten once it stops
// listing them.
struct ForeignItems {
    std::mutex mutex;
    std::set<std::string> ids;
};
ForeignItems& foreign_items() {
    static ForeignItems items;
    return items;
}

bool judged_foreign(const std::string& persona_id, const std::string& item_id) {
    auto& items = foreign_items();
    std::lock_guard guard(items.mutex);
    return items.ids.contains(accepted_key(persona_id, item_id));
}

// Keeps of the persona's remembered items those the cloud still lists.
void keep_listed_foreign(const std::string& persona_id, const std::set<std::string>& listed) {
    auto& items = foreign_items();
    std::lock_guard guard(items.mutex);
    const std::string head = accepted_key(persona_id, "");
    std::erase_if(items.ids, [&](const std::string& key) {
        return key.starts_with(head) && !listed.contains(key.substr(head.size()));
    });
}

// Whether the session id is held by another persona (a store failure: not
// known, so the item waits for the next pass).
asio::awaitable<std::optional<bool>> of_another_persona(const LocalStore& store, const std::string& persona_id,
                                                        const std::string& session_id) {
    auto owner = co_await store.session_owner(session_id);
    if (!owner) co_return std::nullopt;
    co_return *owner && **owner != persona_id;
}

void remember_foreign(const std::string& persona_id, const std::string& item_id, const std::string& session_id) {
    {
        auto& items = foreign_items();
        std::lock_guard guard(items.mutex);
        if (!items.ids.insert(accepted_key(persona_id, item_id)).second) return;
    }
    spdlog::warn("local persona inbox: item {:?} of {} names session {:?} of another persona; left unacknowledged",
                 item_id, persona_id, session_id);
}

asio::awaitable<void> acknowledge(const std::string& persona_id, const std::string& item_id, const std::string& device) {
    auto ack = cloud::post_empty(fennimar_utils::http::JsonKind::Acknowledgement, fmt::format("/api/web/personas/{}/inbox/{}/ack?device_id={}", persona_id,
                                             fennimar_utils::url::percent_encode(item_id), device));
    (void)co_await std::move(ack);
}

bool holds_message(const json& session, const std::string& message_id) {
    const json& messages = member(session, "messages");
    if (!messages.is_array()) return false;
    return std::ranges::any_of(messages, [&](const json& m) {
        const std::string* id = text_of(m, "id");
        return id && *id == message_id;
    });
}

// Whether the item is kept or its message stored already. The kept record
// goes only after the message is stored, so looking in that order never
// misses both.
asio::awaitable<fennimar_utils::Result<bool>> taken_before(const LocalStore& store, const std::string& persona_id,
                                                           const std::string& session_id, const std::string& item_id) {
    FU_CO_TRY(auto kept, co_await store.get_setting(accepted_key(persona_id, item_id)));
    if (kept) co_return true;
    FU_CO_TRY(auto session, co_await store.get_session(persona_id, session_id));
    co_return session && holds_message(*session, item_id);
}

asio::awaitable<void> forget_accepted(std::shared_ptr<LocalStore> store, std::string key) {
    if (auto gone = co_await store->delete_setting(key); !gone)
        spdlog::warn("local persona inbox: {}", gone.error().to_string());
}

// Arrival order of kept items, also across a restart.
std::uint64_t next_accepted_order() {
    static std::atomic<std::uint64_t> last{0};
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::uint64_t seen = last.load();
    std::uint64_t order = std::max(now, seen + 1);
    while (!last.compare_exchange_weak(seen, order)) order = std::max(now, seen + 1);
    return order;
}

fennimar_utils::Result<std::string> queue_kept(const InboxOptions& options, const std::shared_ptr<LocalStore>& store,
                                               json persona, std::string session_id, std::string content,
                                               std::string item_id, std::string key) {
    OnRecorded recorded = [store, key = std::move(key)] { return forget_accepted(store, key); };
    return options.enqueue(std::move(persona), std::move(session_id), std::move(content), std::move(item_id),
                           std::move(recorded));
}

// Keeps the item, then queues it; false (nothing kept) when either fails.
asio::awaitable<bool> accept(std::shared_ptr<LocalStore> store, const InboxOptions& options, const json& persona,
                             const std::string& persona_id, const std::string& session_id, const std::string& content,
                             const std::string& item_id) {
    const std::string key = accepted_key(persona_id, item_id);
    const KeptItem item{persona_id, session_id, item_id, content, next_accepted_order()};
    const std::string text = fennimar_utils::json::to_compact(nlohmann::ordered_json(item));
    if (auto kept = co_await store->set_setting(key, text); !kept) {
        spdlog::debug("local persona inbox: {}", kept.error().to_string());
        co_return false;
    }
    if (queue_kept(options, store, persona, session_id, content, item_id, key)) co_return true;
    (void)co_await store->delete_setting(key);
    co_return false;
}

}  // namespace

asio::awaitable<Status> pull(std::shared_ptr<LocalStore> store, const InboxOptions& options) {
    const std::string& device = options.context.device_id;
    // Another account's inbox is not ours to read: its items wait for its owner.
    const auto signed_in = account::signed_in();
    if (!signed_in) co_return Status{};
    FU_CO_TRY(auto personas, co_await store->list_personas(*signed_in));
    for (const auto& persona : personas) {
        const std::string* id = text_of(persona, "id");
        if (!id || !is_true(persona, "cloud_sync")) continue;
        // The rest waits for its owner's next cycle.
        if (account::signed_in() != signed_in) co_return Status{};
        auto fetch = cloud::get_json(fennimar_utils::http::JsonKind::Inbox, fmt::format("/api/web/personas/{}/inbox?device_id={}", *id, device));
        auto inbox = co_await std::move(fetch);
        if (!inbox || !ok_status(inbox->status)) continue;
        const json& items = member(inbox->body, "items");
        if (!items.is_array()) continue;
        std::set<std::string> listed;
        for (const auto& item : items)
            if (const std::string* item_id = text_of(item, "id")) listed.insert(*item_id);
        keep_listed_foreign(*id, listed);
        for (const auto& item : items) {
            const std::string* item_id = text_of(item, "id");
            const std::string* session_id = text_of(item, "session_id");
            const std::string* content = text_of(item, "content");
            if (!item_id || !session_id || !content || fennimar_utils::utf8::trim_white_space(*content).empty())
                continue;
            if (account::signed_in() != signed_in) co_return Status{};
            if (const auto why = refusal(*session_id, *content)) {
                log_refused(*id, *item_id, *why);
                co_await acknowledge(*id, *item_id, device);
                continue;
            }
            if (!options.enqueue || judged_foreign(*id, *item_id)) continue;
            // Stored only where it belongs: another persona's session is refused
            // before any acknowledgement, so the cloud keeps the item.
            const auto foreign = co_await of_another_persona(*store, *id, *session_id);
            if (!foreign) continue;
            if (*foreign) {
                remember_foreign(*id, *item_id, *session_id);
                continue;
            }
            // Listed again after a lost acknowledgement: acknowledged, not run again.
            auto taken = co_await taken_before(*store, *id, *session_id, *item_id);
            if (!taken) continue;
            if (!*taken && !co_await accept(store, options, persona, *id, *session_id, *content, *item_id)) continue;
            co_await acknowledge(*id, *item_id, device);
        }
    }
    co_return Status{};
}

asio::awaitable<void> resume_accepted(std::shared_ptr<LocalStore> store, const InboxOptions& options) {
    if (!options.enqueue) co_return;
    auto listed = co_await store->settings_with_prefix(kAcceptedPrefix);
    if (!listed) {
        spdlog::warn("local persona inbox: {}", listed.error().to_string());
        co_return;
    }
    std::vector<std::pair<std::string, KeptItem>> kept;
    for (auto& [key, value] : *listed) {
        auto item = fennimar_utils::json::parse_record<KeptItem>(value);
        if (item) kept.emplace_back(std::move(key), std::move(*item));
        else co_await forget_accepted(store, key);
    }
    std::ranges::stable_sort(kept, {}, [](const auto& entry) { return entry.second.order; });
    const auto signed_in = account::signed_in();
    for (auto& [key, item] : kept) {
        // Another account's item stays kept until its owner is signed in.
        if (co_await account::owner_of(*store, item.persona_id, signed_in) == account::Owner::Other) continue;
        auto persona = co_await store->get_persona(item.persona_id);
        auto session = co_await store->get_session(item.persona_id, item.session_id);
        if (!persona || !session) continue;  // the store is in trouble: left for the next start
        const auto foreign = co_await of_another_persona(*store, item.persona_id, item.session_id);
        if (!foreign) continue;
        // Gone with its persona, stored just before the process ended, or
        // kept by an older version for a session it can never be stored in.
        if (!*persona || (*session && holds_message(**session, item.id)) || *foreign) {
            co_await forget_accepted(store, key);
            continue;
        }
        auto queued = queue_kept(options, store, std::move(**persona), item.session_id, item.content, item.id, key);
        if (!queued)
            spdlog::warn("local persona inbox: item {:?} of {}: {}", item.id, item.persona_id, queued.error().to_string());
    }
}

asio::awaitable<bool> inbox_cycle(std::shared_ptr<LocalStore> store, const InboxOptions& options, bool converged) {
    if (!account::signed_in()) co_return false;
    if (!converged) {
        auto pushed = co_await push_all(store, options.context);
        if (pushed) converged = true;
        else spdlog::debug("local persona mirror convergence: {}", pushed.error().to_string());
    }
    if (auto pulled = co_await pull(store, options); !pulled)
        spdlog::debug("local persona inbox: {}", pulled.error().to_string());
    co_return converged;
}

namespace {

// Where the loop stands: the account of its last cycle, and the accounts
// whose kept items it queued again.
struct InboxPlace {
    std::optional<std::string> account;
    std::set<std::string> resumed;
};

// A kept item's turn speaks to the cloud as its owner: it waits for the
// owner's session, and runs once per process so its message is not stored
// twice. A new account's personas are pushed again from the start.
asio::awaitable<void> follow_account(const std::shared_ptr<LocalStore>& store, const InboxOptions& options,
                                     InboxPlace& place, bool& converged) {
    auto signed_in = account::signed_in();
    if (signed_in != place.account) converged = false;
    place.account = signed_in;
    if (!signed_in || !place.resumed.insert(*signed_in).second) co_return;
    co_await resume_accepted(store, options);
}

}  // namespace

asio::awaitable<void> inbox_loop(std::shared_ptr<LocalStore> store, InboxOptions options) {
    InboxPlace place;
    bool converged = false;
    co_await follow_account(store, options, place, converged);
    for (;;) {
        co_await fennimar_utils::async::sleep_for(converged ? options.converged_wait : options.idle_wait);
        // Without this device's id nothing is pushed or fetched: tried again each cycle.
        if (options.context.device_id.empty() && options.device_context) {
            auto context = options.device_context();
            if (!context) {
                spdlog::warn("local persona inbox: {}", context.error().to_string());
                continue;
            }
            options.context = std::move(*context);
        }
        co_await follow_account(store, options, place, converged);
        converged = co_await inbox_cycle(store, options, converged);
    }
}

EnqueueTurn runtime_enqueue(std::shared_ptr<LocalRuntime> runtime) {
    return [runtime](json persona, std::string session_id, std::string text, std::string turn_id,
                     OnRecorded recorded) {
        return local::enqueue(runtime, std::move(persona), std::move(session_id), std::move(text), std::move(turn_id),
                              {}, std::nullopt, true, std::move(recorded), TurnKind::Background);
    };
}

void spawn_inbox_loop(std::shared_ptr<LocalStore> store, std::shared_ptr<LocalRuntime> runtime) {
    const auto services = runtime->services();
    if (!services->executor) {
        spdlog::warn("local persona inbox: the persona runtime has no executor");
        return;
    }
    InboxOptions options;
    options.device_context = &process_context;
    options.enqueue = runtime_enqueue(runtime);
    fennimar_utils::async::spawn(services->executor, inbox_loop(std::move(store), std::move(options)),
                                 "persona inbox");
}

}  // namespace velantrine::server::local::sync
