// Files between a local persona's workspace and the user's cloud artifacts:
// a workspace file mirrored and published, cloud artifacts fetched into the
// workspace for a new turn.
#include <fmt/format.h>

#include "fennimar_utils/url.hpp"
#include "local/cloud.hpp"
#include "local/db.hpp"
#include "local/routes/handlers.hpp"
#include "local/workspace.hpp"

namespace velantrine::server::local::routes {

namespace {

// The whole string must match: "image/png" gives "png", while "text/plain" is not in the table and
// gives "bin". The returned views point at string literals, so they stay valid after the call.
std::string_view extension_for(std::string_view mime) {
    static constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
        {"application/pdf", "pdf"}, {"image/jpeg", "jpg"}, {"image/webp", "webp"}, {"audio/mpeg", "mp3"},
        {"image/png", "png"},       {"image/gif", "gif"},  {"audio/ogg", "ogg"},   {"video/mp4", "mp4"},
    };
    for (const auto& [type, extension] : kExtensions)
        if (type == mime) return extension;
    return "bin";
}

}  // namespace

// Works in two steps that must keep their order: the file's bytes go up first, and the publish
// call then names the same path, so it runs only after a 2xx upload.
asio::awaitable<Response> mirror_to_cloud(Local& local) {
    const std::string path = text_of(local.body(), "path");
    if (path.empty()) co_return json_error(400, "missing or invalid 'path'");
    // The path travels inside a query string, so it is encoded: "notes/plan b.md" becomes
    // "notes/plan%20b.md", with its slash kept.
    std::string upload_path =
        fmt::format("/api/web/personas/{}/sync/file?path={}", local.persona_id, sync::encode_path(path));
    auto uploaded = co_await local.workspace().upload(path, std::move(upload_path), mime_for(path));
    // A missing file and a path outside the workspace both end here as 404. This check comes
    // first, so the next one sees network failures alone and can pass their message on as a 502.
    if (!uploaded && uploaded.error().kind != agent::FailureKind::Network)
        co_return json_error(404, "artifact not found");
    if (!uploaded) co_return json_error(502, uploaded.error().message);
    // The cloud's status is kept but its body is replaced: an upload refused with 413 is answered
    // 413 with this fixed message.
    if (uploaded->status < 200 || uploaded->status > 299) co_return json_error(uploaded->status, "mirror upload failed");

    // Named: g++ 12 miscompiles a braced temporary inside co_await.
    std::string publish_path = fmt::format("/api/web/personas/{}/artifacts-from-workspace", local.persona_id);
    Json publish{{"path", path}};
    auto published = co_await cloud::post_json(fennimar_utils::http::JsonKind::Acknowledgement, std::move(publish_path), std::move(publish));
    if (!published) co_return json_error(502, published.error().to_string());
    // The publish answer passes through with its own status, such as 201. A value that is not a
    // three-digit status, such as 0, becomes 502.
    const unsigned status = published->status < 100 || published->status > 999 ? 502 : published->status;
    co_return Response::json(status, published->body);
}

// Fetches the artifacts one after another and queues a single message for those that landed. One
// that cannot be fetched or stored is left out, and the request fails only when none is left.
asio::awaitable<Response> attach_blob(Local& local) {
    const Json body = local.body();
    // A present "artifact_ids" wins, even empty or of another type.
    const auto ids = texts_of(body, member(body, "artifact_ids") ? "artifact_ids" : "blob_ids");
    if (ids.empty()) co_return json_error(400, "no artifacts provided");
    const auto persona = co_await persona_or_none(local.store(), local.persona_id);
    if (!persona) co_return json_error(404, "persona not found");

    const Workspace workspace = local.workspace();
    // Asked once, before the loop, as the answer depends on the persona's model and not on the
    // artifact.
    const bool vision = co_await local.api.services.model_supports_image(text_of(*persona, "model"));
    std::string text;
    std::vector<Json> attachments;
    for (const auto& id : ids) {
        std::string content_path = fmt::format("/api/web/artifacts/{}/content", fennimar_utils::url::percent_encode(id));
        // Fetched to a file and moved into place: never whole in memory.
        auto fetched = co_await workspace.fetch(std::move(content_path), kCloudFileLimit);
        // An empty body counts as a failed fetch, like a 404.
        if (!fetched || fetched->reply.status < 200 || fetched->reply.status > 299 || fetched->reply.size == 0) continue;
        // Without a content type the artifact is filed under user/files with the extension "bin".
        const std::string mime = fetched->reply.content_type.value_or("application/octet-stream");
        const bool image = mime.starts_with("image/");
        std::string path = fmt::format("{}/{}.{}", folder_for_mime(mime), id, extension_for(mime));
        const auto size = fetched->reply.size;
        if (!co_await workspace.write_file(path, fetched->file, mime)) continue;
        if (!text.empty()) text += ' ';
        text += fmt::format("[{} {}]", image ? "image" : "file", path);
        attachments.push_back(Json{{"path", path},
                                   {"mime", mime},
                                   {"size_bytes", size},
                                   {"artifact_id", id},
                                   {"workspace_path", path},
                                   {"attach_pixels", image && vision}});
    }
    // Each stored artifact adds a bracketed name, so an empty text means that nothing was stored.
    if (text.empty()) co_return json_error(502, "could not fetch the selected artifacts");
    auto queued = local.api.services.send_message(local.rt, *persona, local.sid(), std::move(text), std::move(attachments));
    if (!queued) co_return json_error(500, queued.error().to_string());
    co_return Response::json(200, Json{{"ok", true}});
}

}  // namespace velantrine::server::local::routes
