// The handlers of the local persona route table, one request each.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local/routes/common.hpp"

namespace velantrine::server::local {
class Workspace;
}

namespace velantrine::server::local::routes {

// One request to a local persona.
struct Local {
    Call& call;
    const Api& api;
    std::shared_ptr<LocalRuntime> rt;
    std::string persona_id;
    std::vector<std::string> tail;

    const LocalStore& store() const;
    // The body read as JSON, {} when that fails.
    Json body() const { return read_json_or_empty(call.request.body); }
    // The session id of the .../sessions/{sid}/... rows.
    const std::string& sid() const { return tail.at(1); }
    Workspace workspace() const;
    // Starts the cloud push when the document's cloud_sync is true.
    void push_if_synced(const Json& persona) const;
};

using LocalHandler = asio::awaitable<Response> (*)(Local&);

asio::awaitable<Response> unknown_route(Local&);

// Uploads, media and the session's live socket.
inline constexpr std::size_t kUploadFileLimit = 104'857'600;

// Streamed uploads in flight, in total: each may leave its limit on disk
// while it lasts, so past the bound a newcomer is asked to come back.
class UploadSlots {
public:
    explicit UploadSlots(std::size_t limit) : limit_(limit) {}
    // Held while an upload lasts; its place is free again when it goes.
    class Slot {
    public:
        Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (owner_) owner_->taken_.fetch_sub(1);
        }

    private:
        friend class UploadSlots;
        explicit Slot(UploadSlots* owner) : owner_(owner) {}
        UploadSlots* owner_;
    };
    // None when all are taken.
    std::optional<Slot> take();

private:
    std::atomic<std::size_t> taken_{0};
    std::size_t limit_;
};
inline constexpr std::size_t kUploadsInFlight = 16;
// The process's: uploads to local personas and those passed on to the backend.
UploadSlots& upload_slots();
// 503 with Retry-After: every place is taken.
Response uploads_busy();
// Letters, digits, space, "-", "." and "_" stay, anything else becomes "_";
// trimmed, leading dots dropped, "file" when nothing is left.
std::string sanitize_filename(std::string_view name);
asio::awaitable<Response> upload(Local&);
// "user/images", "user/audio", "user/videos" by the type's head, else "user/files".
std::string_view folder_for_mime(std::string_view mime);
asio::awaitable<Response> canvas_media(Local&);
asio::awaitable<Response> chat_ws(Local&);

// Workspace files to and from the cloud's artifacts.
asio::awaitable<Response> mirror_to_cloud(Local&);
asio::awaitable<Response> attach_blob(Local&);

// A session's live call and its media chunks.
asio::awaitable<Response> call_state(Local&);
asio::awaitable<Response> call_toggle(Local&);
asio::awaitable<Response> call_heartbeat(Local&);
asio::awaitable<Response> call_audio(Local&);
asio::awaitable<Response> call_video(Local&);

// The persona document and profile.
asio::awaitable<Response> get_persona(Local&);
asio::awaitable<Response> delete_persona(Local&);
asio::awaitable<Response> list_routines(Local&);
asio::awaitable<Response> profile_field(Local&);
asio::awaitable<Response> convert(Local&);
asio::awaitable<Response> sync_settings(Local&);

// Sessions and turns.
asio::awaitable<Json> session_summary(const LocalRuntime& rt, const std::string& persona_id, const Json& session);
asio::awaitable<Response> list_sessions(Local&);
asio::awaitable<Response> new_session(Local&);
asio::awaitable<Response> delete_session(Local&);
asio::awaitable<Response> rename_session(Local&);
asio::awaitable<Response> messages(Local&);
asio::awaitable<Response> tasks(Local&);
asio::awaitable<Response> turn_status(Local&);
asio::awaitable<Response> continue_turn(Local&);
asio::awaitable<Response> interrupt(Local&);
asio::awaitable<Response> compact(Local&);
asio::awaitable<Response> tool_details(Local&);

// Permissions, approvals, postures and skills.
asio::awaitable<Response> permissions_overview(Local&);
asio::awaitable<Response> grant_or_revoke(Local&);
asio::awaitable<Response> permission_mode(Local&);
asio::awaitable<Response> permissions_noop(Local&);
asio::awaitable<Response> approve(Local&);
asio::awaitable<Response> posture(Local&);
asio::awaitable<Response> list_skills(Local&);
asio::awaitable<Response> skill_action(Local&);

// Detail, usage, listings and boxes.
asio::awaitable<Response> persona_detail(Local&);
asio::awaitable<Response> local_usage(Local&);
asio::awaitable<Json> usage_payload(const LocalRuntime& rt, const std::string& persona_id);
asio::awaitable<std::uint64_t> workspace_dir_bytes(std::filesystem::path folder);
asio::awaitable<Response> workspace_list(Local&);
asio::awaitable<Response> workspace_list_flat(Local&);
asio::awaitable<Response> boxes_list(Local&);
asio::awaitable<Response> box_attach(Local&);
asio::awaitable<Response> box_detach(Local&);
asio::awaitable<Response> box_grant(Local&, std::string box_id, bool attach);

}  // namespace velantrine::server::local::routes
