/*
 * Registers three studio tools that send a workspace script to the vectors route. The video and
 * GIF tools submit a job through render_job and return its id at once, leaving the polling to the
 * caller. The frame tool goes further: render_frames takes the requested frames one after another,
 * frame_artifact obtains an artifact id for each, and the image is downloaded and stored in the
 * workspace before the next frame starts. A failure at any step ends the call with that failure.
 */
#include "local/tools/vector_tools.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/http.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/url.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/tool_helpers.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
using agent::FailureKind;
using agent::ToolOutcome;
using agent::ToolResult;
using media::invalid;
using media::other;
using nlohmann::json;

namespace {

// Counts status checks, not seconds. With one_second_sleep a frame waits at least 120 s before it
// is given up, and each check can add up to its own 30 s limit.
constexpr int kFramePolls = 120;

// Typed arguments of the frame tool. Unlike the job tools, which pass values on as given, this
// record refuses a negative or fractional frame before anything is sent.
struct VectorFrameArgs {
    std::string path;
    std::vector<std::uint32_t> frames;
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;
};

// A missing path or frames list is an error; width and height may be absent or null, and both
// leave the optional empty. An empty frames array passes here, so render_frames checks for it
// itself.
fennimar_utils::Status read_json(const fennimar_utils::json::Value& value, VectorFrameArgs& out) {
    return fennimar_utils::json::RecordReader(value, "struct VectorFrameArgs")
        .required("path", out.path)
        .required("frames", out.frames)
        .optional("width", out.width)
        .optional("height", out.height)
        .finish();
}

// The member's value as given, null when absent.
json given(const json& args, const char* name) {
    return args.is_object() && args.contains(name) ? args[name] : json(nullptr);
}

// Values are forwarded without a type check, so a start of "2" stays a string. Members other than
// the ones named here are dropped, and an absent one is sent as an explicit null.
json render_body(const std::string& kind, std::string source, const json& args) {
    json overrides = json::object();
    for (const char* name : {"width", "height", "fps"}) overrides[name] = given(args, name);
    json body = json::object();
    body["kind"] = kind;
    body["js_source"] = std::move(source);
    body["start"] = given(args, "start");
    body["end"] = given(args, "end");
    body["overrides"] = std::move(overrides);
    return body;
}

// The size limits go out as null when not given, in the same shape as render_body. There is no
// fps, start or end, since a single frame number selects the image.
json frame_body(const std::string& source, std::uint32_t frame, const VectorFrameArgs& args) {
    json overrides = json::object();
    overrides["width"] = args.width ? json(*args.width) : json(nullptr);
    overrides["height"] = args.height ? json(*args.height) : json(nullptr);
    json body = json::object();
    body["kind"] = "image";
    body["js_source"] = source;
    body["frame"] = frame;
    body["overrides"] = std::move(overrides);
    return body;
}

// The parameters are taken by value because the coroutine outlives the call that created it;
// references into the tool's closure would tie it to that closure's lifetime.
asio::awaitable<ToolOutcome> render_job(std::string kind, Workspace workspace, std::string base, json args) {
    auto path = string_arg(args, "path");
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto bytes = co_await workspace.read(*path);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    // JSON text must be UTF-8, and nlohmann's default dump throws on invalid bytes, so a stray
    // byte in the script becomes U+FFFD instead.
    const json body = render_body(kind, fennimar_utils::utf8::lossy(*bytes), args);
    fennimar_utils::http::Headers headers;
    headers.emplace_back("X-Persona-Id", workspace.persona_id());
    auto reply =
        co_await media::post_json(base + "/api/web/vectors", body, std::move(headers), std::chrono::seconds(60));
    // No reply at all is a Network failure; a reply with a non-2xx status is reported below as
    // Other, with the route's own error text when the body has one.
    if (!reply) co_return media::failure(FailureKind::Network, "vectors: " + media::client_error(reply.error()));
    const json answer = json_or_null(fennimar_utils::http::JsonKind::JobAnswer, reply->body);
    if (!fennimar_utils::http::is_2xx(reply->status))
        co_return other("Vector render failed. The job was not submitted. " +
                        string_member(answer, "error").value_or(""));
    // A 2xx answer counts as submitted even if members are missing: the id then shows as empty and
    // the status as "pending".
    co_return ToolResult::text(fmt::format(
        "Vector render job submitted. job_id: \"{}\". status: \"{}\". Poll with studio_get_job (kind: \"vector\") to "
        "get the result.",
        string_member(answer, "id").value_or(""), string_member(answer, "status").value_or("pending")));
}

// The artifact id of one rendered frame, waiting for its job when it has one.
asio::awaitable<media::Expected<std::string>> frame_artifact(const std::string& base, const json& body,
                                                             std::uint32_t frame, const VectorSleep& sleep) {
    // Frame requests carry no persona header, unlike those of render_job.
    const fennimar_utils::http::Headers none;
    auto reply = co_await media::post_json(base + "/api/web/vectors", body, none, std::chrono::seconds(120));
    if (!reply) co_return media::failure(FailureKind::Network, "vectors: " + media::client_error(reply.error()));
    const json answer = json_or_null(fennimar_utils::http::JsonKind::JobAnswer, reply->body);
    if (!fennimar_utils::http::is_2xx(reply->status))
        co_return other(
            fmt::format("frame {} failed: {}", frame, string_member(answer, "error").value_or("unknown error")));
    // An artifact id in the first answer ends the work without a single sleep. Only without one is
    // the job id needed.
    if (auto artifact = string_member(answer, "artifact_id")) co_return std::move(*artifact);
    const auto job = string_member(answer, "id");
    if (!job) co_return other("frame submit returned no job id");
    // The job id comes from the reply and becomes one path segment, so characters such as a slash
    // have to be encoded.
    const std::string status_url = base + "/api/web/vectors/" + fennimar_utils::url::percent_encode(*job);
    for (int attempt = 0; attempt < kFramePolls; ++attempt) {
        // The wait comes before the check, so n checks cost n sleeps and a job that never finishes
        // costs exactly 120.
        co_await sleep();
        auto status = co_await media::get_status(status_url, std::chrono::seconds(30));
        // A check that got no reply is not fatal; it uses up one attempt and the loop goes on. The
        // HTTP status of a reply is not looked at either: its body alone decides.
        if (!status) continue;
        const json state = json_or_null(fennimar_utils::http::JsonKind::JobPoll, status->body);
        if (auto artifact = string_member(state, "artifact_id")) co_return std::move(*artifact);
        // "failed" is the one state that stops the polling early. Any other status without an
        // artifact, or an unreadable body, means another round.
        if (string_member(state, "status") == "failed") co_return other(fmt::format("frame {} failed", frame));
    }
    co_return other(fmt::format("frame {} produced no image", frame));
}

// Frames run strictly in sequence and each is stored before the next is requested. If frame 5 of
// {3, 5} fails, the file of frame 3 stays in the workspace, but the answer is just the failure of
// frame 5.
asio::awaitable<ToolOutcome> render_frames(Workspace workspace, std::string base, VectorSleep sleep, json arguments) {
    auto args = read_args<VectorFrameArgs>(arguments);
    if (!args) co_return std::unexpected(std::move(args.error()));
    if (args->frames.empty()) co_return invalid("frames is required");
    auto bytes = co_await workspace.read(args->path);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    const std::string source = fennimar_utils::utf8::lossy(*bytes);
    std::vector<std::string> lines;
    for (const auto frame : args->frames) {
        // frame_artifact keeps references to its arguments. The temporary body lives until this
        // full expression ends, so the call must be awaited right here and not stored for later.
        auto artifact = co_await frame_artifact(base, frame_body(source, frame, *args), frame, sleep);
        if (!artifact) co_return std::unexpected(std::move(artifact.error()));
        const std::string content =
            fmt::format("{}/api/web/artifacts/{}/content", base, fennimar_utils::url::percent_encode(*artifact));
        // The folder is scoped to one pass of the loop, so downloads of many frames do not pile up
        // on disk.
        auto scratch = fennimar_utils::fs::ScratchDir::create("vtn-frame");
        if (!scratch) co_return other(media::client_error(scratch.error()));
        const auto file = scratch->path() / "frame";
        // The download is held to the frame size bound and 60 s.
        auto image = co_await media::save(content, file, media::output_bounds().frame, std::chrono::seconds(60));
        if (!image)
            co_return media::failure(FailureKind::Network, "frame download: " + media::client_error(image.error()));
        // An error page is not a frame.
        if (!fennimar_utils::http::is_2xx(image->status))
            co_return other(
                fmt::format("frame {} download failed ({})", frame, fennimar_utils::http::status_text(image->status)));
        // A fresh random name per pass lets a frame listed twice, as in {0, 7, 0}, give two
        // separate files instead of overwriting one.
        const std::string path = random_out_path("out/animations/frames/", "png");
        auto written = co_await workspace.write_file(path, file, "image/png");
        if (!written) co_return std::unexpected(std::move(written.error()));
        lines.push_back(fmt::format("frame {} \u2192 {}", frame, path));
    }
    std::string listed;
    // The newline goes in front of every line but the first, so the list has no trailing break.
    for (const auto& line : lines) listed += (listed.empty() ? "" : "\n") + line;
    co_return ToolResult::text(fmt::format("Rendered {} frame(s) from '{}'. Use image_view to inspect them:\n{}",
                                           lines.size(), args->path, listed));
}

}  // namespace

VectorSleep one_second_sleep() {
    // The lambda is itself a coroutine and captures nothing, so its frame does not depend on the
    // closure staying alive.
    return []() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    };
}

agent::Tool vector_tool(std::string name, std::string kind, Workspace workspace, media::BaseUrl base) {
    // base is called anew for each tool call, so the address is read at that time and not when the
    // tool is built. The lambda is a plain function that copies its captures into render_job's
    // parameters.
    return media::catalogue_tool(name, [kind = std::move(kind), workspace = std::move(workspace), base](json args) {
        return render_job(kind, workspace, base(), std::move(args));
    });
}

void add_vector_tools(Catalogue& catalogue, media::BaseUrl base, VectorSleep sleep) {
    // The pairs hold pointers to string literals, so the copies captured by the makers stay valid
    // after this loop and its list are gone.
    for (const auto& [name, kind] :
         {std::pair<const char*, const char*>{"studio_vectors_video", "video"}, {"studio_vectors_gif", "gif"}})
        catalogue.makers[name] = [name, kind, base](const ToolContext& context) {
            return vector_tool(name, kind, context.workspace, base);
        };
    // The maker copies sleep into each tool, which copies it again into each call; a closure with
    // captures therefore lives as long as the coroutine that awaits it.
    catalogue.makers["studio_vectors_frame"] = [base, sleep](const ToolContext& context) {
        return media::catalogue_tool("studio_vectors_frame", [workspace = context.workspace, base, sleep](json args) {
            return render_frames(workspace, base(), sleep, std::move(args));
        });
    };
}

}  // namespace velantrine::server::local::tools
