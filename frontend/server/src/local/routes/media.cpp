// Bytes the web page shows: canvas slide images and artifacts made on this
// device, served from the persona's blob folder; other artifacts come from
// the backend.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "backend/proxy.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/file_name.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/media.hpp"
#include "fennimar_utils/multipart.hpp"
#include "local/db.hpp"
#include "local/routes/api.hpp"
#include "local/routes/handlers.hpp"
#include "local/runtime/files.hpp"
#include "local/runtime/runtime.hpp"
#include "local/tools/media_support.hpp"
#include "provider/engines/common.hpp"

namespace velantrine::server::local::routes {

namespace {

namespace stdfs = std::filesystem;
using provider::engines::parse_unsigned;

constexpr std::string_view kArtifactsPrefix = "/api/web/artifacts/";
constexpr std::string_view kArtifactCache = "private, max-age=300";
// A full descriptor table is a moment's state: the file is there.
constexpr std::string_view kNoDescriptorLeft = "too many open files; try again shortly";

// What follows `prefix` in the first piece of a raw query that begins with it.
std::optional<std::string_view> query_value(std::string_view query, std::string_view prefix) {
    for (std::size_t start = 0; start <= query.size();) {
        const auto end = std::min(query.find('&', start), query.size());
        const std::string_view piece = query.substr(start, end - start);
        if (piece.starts_with(prefix)) return piece.substr(prefix.size());
        start = end + 1;
    }
    return std::nullopt;
}

bool canvas_type(std::string_view mime) {
    static constexpr std::array<std::string_view, 5> allowed{"image/png", "image/gif", "image/jpeg", "image/webp",
                                                             "image/svg+xml"};
    return std::find(allowed.begin(), allowed.end(), mime) != allowed.end();
}

// Types a browser would run script in when shown on our own origin.
bool runs_script(std::string_view mime) {
    std::string type = fennimar_utils::multipart::essence(mime);
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return type == "text/html" || type == "text/xml" || type == "application/xml" || type.ends_with("+xml");
}

// The last piece of the artifact's workspace path, without quotes or control characters.
std::string download_name(const Json& doc) {
    const Json* path = member(doc, "path");
    if (!path || !path->is_string()) return "file";
    const std::string& text = path->get_ref<const std::string&>();
    std::string name = text.substr(text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1);
    std::erase_if(name, [](unsigned char c) { return c == '"' || c < 0x20 || c == 0x7f; });
    return name;
}

// One frame takes a second or two; a file that makes ffmpeg wait (a playlist
// without an end) must not hold a pool thread.
constexpr std::chrono::seconds kThumbnailLimit{5};
// One JPEG frame: a larger one is no thumbnail.
constexpr fennimar_utils::media::OutputBound kThumbnailBound{.bytes = 8 << 20, .seconds = 10};

asio::awaitable<std::optional<std::string>> video_thumbnail(stdfs::path file) {
    // A frame larger than a decoder may hold gets no thumbnail.
    if (tools::media::frame_refusal(co_await tools::media::probe_facts(file))) co_return std::nullopt;
    auto job = [file = std::move(file)] {
        // The file is the persona's: the guard keeps its content from naming other files.
        auto command = fennimar_utils::media::Command::ffmpeg().args({"-ss", "1"});
        command.input(file, fennimar_utils::media::Demuxers::Containers);
        command.args({"-frames:v", "1", "-f", "image2pipe", "-vcodec", "mjpeg"});
        command.output("pipe:1", kThumbnailBound);
        return provider::engines::run_command(command, kThumbnailLimit, kThumbnailBound.bytes);
    };
    auto ran = co_await fennimar_utils::async::run_blocking(std::move(job));
    if (!ran || !ran->success() || ran->out.empty()) co_return std::nullopt;
    co_return std::move(ran->out);
}

}  // namespace

asio::awaitable<Response> canvas_media(Local& local) {
    const std::string_view query = local.call.request.query;
    const auto session_id = query_value(query, "session_id=");
    if (!session_id || session_id->empty()) co_return json_error(400, "session_id is required");
    const std::uint64_t index = parse_unsigned(query_value(query, "index=").value_or("")).value_or(0);

    auto canvas = co_await local.store().get_canvas(local.persona_id, std::string(*session_id));
    if (!canvas) co_return json_error(500, canvas.error().to_string());
    if (!*canvas || !(*canvas)->is_array() || index >= (*canvas)->size() || !(**canvas)[index].is_object())
        co_return json_error(404, "canvas is empty");
    const Json& slide = (**canvas)[index];
    const std::string key = text_of(slide, "blob_key");
    const Json* mime_member = member(slide, "mime");
    const std::string mime = mime_member && mime_member->is_string() ? mime_member->get<std::string>()
                                                                     : "application/octet-stream";
    if (!key.starts_with(".canvas/") || !canvas_type(mime)) co_return json_error(404, "canvas content not available");
    // Opened once, inside the folder; read as the connection takes it.
    const auto file = open_inside(stdfs::path(local.rt->blobs_root()) / local.persona_id, key);
    if (!file && file.error() == OpenFailure::NoDescriptor) co_return Response::unavailable(kNoDescriptorLeft);
    if (!file) co_return json_error(404, "canvas content not available");
    auto served = Response::file(200, *file, mime);
    if (!served && net::out_of_descriptors(served.error())) co_return Response::unavailable(kNoDescriptorLeft);
    if (!served) co_return json_error(404, "canvas content not available");
    Response res = std::move(*served);
    res.headers.emplace_back("Cache-Control", "private, max-age=31536000, immutable");
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (mime == "image/svg+xml")
        res.headers.emplace_back("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; img-src data:");
    co_return res;
}

asio::awaitable<Response> artifact_dispatch(Call& call, const Api& api) {
    std::string_view tail = call.request.path;
    tail = tail.starts_with(kArtifactsPrefix) ? tail.substr(kArtifactsPrefix.size()) : std::string_view();
    tail.remove_prefix(std::min(tail.find_first_not_of('/'), tail.size()));
    const auto slash = tail.find('/');
    const std::string id(tail.substr(0, slash));
    std::string_view view = "content";
    if (slash != std::string_view::npos) {
        view = tail.substr(slash + 1);
        view = view.substr(0, view.find('/'));
    }
    if (id.size() < 7 || !id.starts_with("vtn-la-")) co_return co_await backend::proxy::api(call);

    auto rt = require_runtime(api);
    if (!rt) co_return std::move(rt.error());
    auto doc = co_await (*rt)->store()->get_artifact(id);
    if (!doc || !*doc || !(*doc)->is_object()) co_return json_error(404, "artifact not found");
    const Json* persona_id = member(**doc, "persona_id");
    const Json* blob_hash = member(**doc, "blob_hash");
    // The persona id names its blob folder: one plain piece.
    if (!persona_id || !persona_id->is_string() || !blob_hash || !blob_hash->is_string() ||
        !fennimar_utils::file_name::usable(persona_id->get_ref<const std::string&>()))
        co_return json_error(404, "artifact not found");
    // The blob key is the file's workspace path (folders included), and it
    // must stay inside the persona's blob folder.
    const stdfs::path blobs = stdfs::path((*rt)->blobs_root()) / persona_id->get<std::string>();
    const std::string& key = blob_hash->get_ref<const std::string&>();
    // Opened once, inside the folder, and served from that descriptor: an
    // artifact (a long video) is never held whole.
    const auto opened = open_inside(blobs, key);
    if (!opened && opened.error() == OpenFailure::NoDescriptor) co_return Response::unavailable(kNoDescriptorLeft);
    if (!opened) co_return json_error(404, "artifact content missing");
    auto served = Response::file(200, *opened, "application/octet-stream");
    if (!served && net::out_of_descriptors(served.error())) co_return Response::unavailable(kNoDescriptorLeft);
    if (!served) co_return json_error(404, "artifact content missing");
    const Json* mime_member = member(**doc, "mime");
    const std::string mime = mime_member && mime_member->is_string() ? mime_member->get<std::string>()
                                                                     : "application/octet-stream";

    std::optional<std::string> jpeg;
    if (view == "thumbnail" && mime.starts_with("video/"))
        if (const auto file = resolve_inside(blobs, key)) jpeg = co_await video_thumbnail(*file);
    Response res;
    if (jpeg) {
        res = Response::text(200, std::move(*jpeg), "image/jpeg");
    } else {
        res = std::move(*served);
        net::set_header(res.headers, "Content-Type", mime);
        // Its own images and styles load as the page's (same origin); its
        // scripts, forms and popups stay off.
        if (runs_script(mime)) res.headers.emplace_back("Content-Security-Policy", "sandbox allow-same-origin");
        if (view == "download")
            res.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}\"", download_name(**doc)));
    }
    res.headers.emplace_back("Cache-Control", std::string(kArtifactCache));
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    co_return res;
}

}  // namespace velantrine::server::local::routes
