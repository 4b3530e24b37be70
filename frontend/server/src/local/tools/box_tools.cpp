/*
 * Builds the agent's box tools and registers their makers in the catalogue. Each handler reads its
 * JSON arguments into a struct, sends an action to the box through box_command or box_call, and
 * turns the result into text, an image or metadata. Rows with a mapping share one generic handler,
 * while screenshots, recordings, image views and working directories have their own because they
 * also fetch data or write to the workspace or the persona's record. Large bodies are streamed to
 * scratch files beside the workspaces, and working-directory updates queue per persona.
 */
#include "local/tools/box_tools.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>

#include "boxes/command.hpp"
#include "boxes/host/routes.hpp"
#include "boxes/ops.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/multipart.hpp"
#include "fennimar_utils/url.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/box_catalogue.hpp"
#include "local/tools/box_command.hpp"
#include "local/tools/box_texts.hpp"
#include "local/tools/speech_vision_tools.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/tools/transcribe.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"
#include "local/workspace.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
namespace http = fennimar_utils::http;
using agent::FailureKind;
using agent::ToolFailure;
using agent::ToolOutcome;
using agent::ToolResult;
using nlohmann::json;

namespace {

// The size is spelled out, so adding a name means raising it as well.
constexpr std::array<std::string_view, 6> kObservationMcp = {"observe",      "get_screen",   "screenshot",
                                                             "list_windows", "verify_state", "get_window_state"};
// Bounds how many of a result's listed images are decoded and passed to the model.
constexpr std::size_t kMcpImages = 4;

// The persona comes from the workspace, so a tool acts on boxes for the persona whose workspace it
// was made with.
BoxCaller caller_of(const ToolContext& context) { return {context.runtime, context.workspace.persona_id()}; }

// Joins a handler with the name, description and parameters of its table row, so these texts live
// in the table alone. The name must be one that the table holds.
agent::Tool shaped(std::string_view name, agent::ToolHandler handler) {
    const auto& row = box_definition(name);
    return {row.tool.name, row.tool.description, row.tool.parameters, std::move(handler)};
}

// The chat model of the persona; empty when it cannot be read.
asio::awaitable<std::string> chat_model(const std::shared_ptr<LocalStore>& store, std::string persona_id) {
    // No store, a failed read, an unknown persona and a record without a model all end in the same
    // empty name.
    if (!store) co_return std::string();
    auto record = co_await store->get_persona(persona_id);
    if (!record || !*record) co_return std::string();
    co_return string_member(**record, "model").value_or("");
}

// Tells whether the persona's chat model accepts images; callers use it to choose between sending
// pixels and sending text only.
asio::awaitable<bool> takes_images(const std::shared_ptr<LocalStore>& store, std::string persona_id) {
    auto model = co_await chat_model(store, std::move(persona_id));
    co_return co_await model_supports_image(&cloud_model_list, std::move(model));
}

// Needs both sides: 1920 by 1080 gives "Screen: 1920x1080 (screen-space pixels, top-left origin)",
// while a width of 0 or 1920.5 gives no line at all.
std::optional<std::string> screen_line(const json& result) {
    const json* screen = member(result, "screen");
    if (!screen) return std::nullopt;
    const json* width = member(*screen, "width");
    const json* height = member(*screen, "height");
    // Whole numbers above 0 only: a fractional or negative size says nothing.
    const auto positive = [](const json* v) -> std::optional<std::uint64_t> {
        if (!v || !v->is_number_integer()) return std::nullopt;
        // nlohmann::json holds a whole number as signed or unsigned, so both forms are tested. The
        // signed one is compared before the cast, because a negative number cast first would turn
        // into a huge size.
        if (v->is_number_unsigned()) return v->get<std::uint64_t>() > 0 ? std::optional(v->get<std::uint64_t>()) : std::nullopt;
        return v->get<std::int64_t>() > 0 ? std::optional(static_cast<std::uint64_t>(v->get<std::int64_t>())) : std::nullopt;
    };
    const auto w = positive(width);
    const auto h = positive(height);
    if (!w || !h) return std::nullopt;
    return fmt::format("Screen: {}x{} (screen-space pixels, top-left origin)", *w, *h);
}

std::string join_lines(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

// One body fetched from the box's capture route.
struct Fetched {
    int status = 0;
    std::string body;
    // Unset when the reply had no Content-Type header, so the caller can choose its own default.
    std::optional<std::string> content_type;
};
// Holds the whole body in memory, up to 512 MiB, which suits a screenshot; recordings go through
// fetch_to_file instead. A failure here means the transfer itself failed: an error status is
// returned as a normal result, and the caller decides what it means.
asio::awaitable<std::expected<Fetched, ToolFailure>> fetch_capture(std::string url, std::chrono::seconds timeout) {
    http::CurlClient client(co_await asio::this_coro::executor);
    http::HttpRequest request;
    request.url = std::move(url);
    request.total_timeout = timeout;
    request.no_proxy = true;
    auto reply = co_await client.send(std::move(request), 512u * 1024 * 1024);
    if (!reply) co_return tool_failure(FailureKind::Network, "capture: " + client_error_text(reply.error()));
    Fetched out{reply->status, std::move(reply->body), std::nullopt};
    if (auto type = http::header_value(reply->headers, "Content-Type")) out.content_type = std::string(*type);
    co_return out;
}

// The most a box route's body may bring; `exact`: the box stated the size.
struct BodyBound {
    std::uint64_t most;
    bool exact;
};

// A box route's body fetched in pieces into a file beside the workspaces, at
// most `bound.most`: a recording or a file read is handed on by a move, never
// held. No file but for a 2xx read to its end (with `bound.exact`, an end
// short of the size the box stated is cut short); `what` starts the failures.
asio::awaitable<std::expected<IncomingFile, ToolFailure>> fetch_to_file(const Workspace& workspace,
                                                                        http::HttpRequest request, BodyBound bound,
                                                                        std::string what) {
    const std::uint64_t max_bytes = bound.most;
    const std::filesystem::path parent = workspace.root().parent_path();
    std::error_code ec;
    // The error code is not looked at because make_scratch_dir, called next, fails in turn when
    // the parent is not there, and that failure is reported.
    std::filesystem::create_directories(parent, ec);
    auto folder = fennimar_utils::fs::make_scratch_dir(".incoming", parent);
    if (!folder) co_return tool_failure(FailureKind::Other, what + ": " + folder.error().message());
    IncomingFile out;
    // Handed to the result before the request starts, so the folder travels with `out` on each
    // path that returns it.
    out.folder = std::move(*folder);
    http::CurlClient client(co_await asio::this_coro::executor);
    request.no_proxy = true;
    // The body is passed on piece by piece, so the size limit is kept by the loop below, which
    // counts the bytes itself.
    auto stream = co_await client.open(std::move(request), http::ReplyCap::passed_on());
    if (!stream) co_return tool_failure(FailureKind::Network, what + ": " + client_error_text(stream.error()));
    out.reply.status = static_cast<std::uint16_t>((*stream)->status());
    // Not an error for this function: `out` goes back with the status set and no file, and each
    // caller words or handles that case itself. The check comes before the file is created, so an
    // error page is never written to disk.
    if (out.reply.status < 200 || out.reply.status > 299) co_return out;
    auto created = fennimar_utils::fs::NewFile::create(out.folder / "file");
    if (!created) co_return tool_failure(FailureKind::Other, what + ": " + created.error().to_string());
    // next() has three outcomes: an error means the transfer broke, an empty value means the body
    // ended, and anything else is a piece to write.
    for (;;) {
        auto piece = co_await (*stream)->next();
        if (!piece) {
            out.reply.status = 0;  // a body cut short is no file
            co_return out;
        }
        if (!*piece) {
            // Example: the box stated 1000 bytes and the body ends at 900, so the result has
            // status 0 and no file. When the bound is only an upper limit, any end at or below it
            // is accepted.
            if (bound.exact && out.reply.size != max_bytes) {
                out.reply.status = 0;
                co_return out;
            }
            break;
        }
        // Counted before the write, so a piece that goes over the limit is refused without
        // reaching the disk.
        out.reply.size += (*piece)->size();
        if (out.reply.size > max_bytes)
            co_return tool_failure(FailureKind::Network, what + ": " + http::reply_cap_text(max_bytes));
        if (auto written = created->write(**piece); !written)
            co_return tool_failure(FailureKind::Other, what + ": " + written.error().to_string());
    }
    // Closing can still report a failed write, so its result is checked before the file is
    // announced.
    if (auto closed = created->close(); !closed)
        co_return tool_failure(FailureKind::Other, what + ": " + closed.error().to_string());
    // Set last and only here: a non-empty `file` is how callers tell a complete download from an
    // error status or a body cut short.
    out.file = out.folder / "file";
    co_return out;
}

asio::awaitable<std::expected<IncomingFile, ToolFailure>> fetch_capture_file(const Workspace& workspace,
                                                                             std::string url,
                                                                             std::chrono::seconds timeout,
                                                                             BodyBound bound) {
    // Taken: the box's host keeps no copy of a recording it handed on.
    http::HttpRequest request;
    // POST rather than the default method, since the request changes something on the host; it
    // must not be repeated as if it were a plain read.
    request.method = "POST";
    request.url = std::move(url);
    request.total_timeout = timeout;
    co_return co_await fetch_to_file(workspace, std::move(request), bound, "capture");
}

// What a stopped recording may bring: the size the box declares (its host
// took it within the recorder's bound), else the most a recorder makes of an
// hour of 8K.
BodyBound recording_limit(const json& result) {
    // A declared size is taken as exact, so a recording that arrives shorter yields no file.
    // Without one the fallback below is only a ceiling, and a shorter body is the normal case.
    if (const json* size = member(result, "size_bytes"); size && size->is_number_unsigned())
        return {size->get<std::uint64_t>(), true};
    return {box_agent::recording_bound(7680, 4320, 3600, std::numeric_limits<std::uint64_t>::max()), false};
}

// Guards a Content-Type received from outside before it is reused as a MIME type. Bytes from 0x80
// up fail whether char is signed (then they are below 0x20) or unsigned (then above 0x7e). An
// empty string passes.
bool visible_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// Per-persona queue of working-directory updates: each reads, changes and
// writes back the whole member, so two at once would lose one entry.
std::shared_ptr<fennimar_utils::async::Semaphore> working_dir_lock(const std::string& persona_id) {
    // The mutex protects only the map and is released on return, so it is never held across a
    // co_await; callers wait on the semaphore instead.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<fennimar_utils::async::Semaphore>> locks;
    std::lock_guard guard(mutex);
    // Entries are never removed. Dropping one while an update still used it would give the next
    // caller a fresh semaphore, and the two updates would run at the same time.
    auto& lock = locks[persona_id];
    if (!lock) lock = std::make_shared<fennimar_utils::async::Semaphore>(1);
    return lock;
}

// The one handler behind every row with a mapping. It calls row.mapping without a test, so the row
// must have one; add_box_tools checks that before it registers the maker.
agent::Tool box_action_tool(const BoxDefinition& row, BoxCaller caller) {
    return {row.tool.name, row.tool.description, row.tool.parameters,
            [caller = std::move(caller), action = std::string(row.action),
             mapping = row.mapping](json arguments) -> asio::awaitable<ToolOutcome> {
                auto args = read_args<BoxFileArgs>(arguments);
                if (!args) co_return std::unexpected(std::move(args.error()));
                auto result = co_await box_command(caller, args->box, action, mapping(*args));
                if (!result) co_return std::unexpected(std::move(result.error()));
                // File answers name the box and the paths, so they get the box and arguments as
                // the agent wrote them, not the mapped form that was sent. Other actions are
                // described from the result alone.
                if (action.starts_with("fs_"))
                    co_return ToolResult::text(box_fs_result_text(action, args->box, *args, *result));
                co_return ToolResult::text(box_result_text(action, *result));
            }};
}

// Text and JSON files are returned as content; any other type gives only a size and a pointer to
// the media tools, because raw bytes would be of no use in a text answer.
agent::Tool box_fs_read(BoxCaller caller) {
    return shaped("box_file_read", [caller = std::move(caller)](json arguments) -> asio::awaitable<ToolOutcome> {
        auto args = read_args<BoxFileArgs>(arguments);
        if (!args) co_return std::unexpected(std::move(args.error()));
        json action_args{{"path", args->path}};
        auto reply = co_await box_call(caller, args->box, "fs_read", std::move(action_args));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        const std::string mime = string_member(reply->result, "mime").value_or("");
        const auto& content = reply->content;
        if (mime.starts_with("text/") || mime == "application/json") {
            std::string text;
            // A text file without content in the reply gives an empty text; content that cannot be
            // read is a failure.
            if (content) {
                auto bytes = content->bytes();
                if (!bytes) co_return std::unexpected(std::move(bytes.error()));
                text = std::move(*bytes);
            }
            // Valid text is handed on as it is: one copy of a large file, not two.
            if (fennimar_utils::utf8::valid(text)) co_return ToolResult::text(std::move(text));
            // Invalid UTF-8 is repaired rather than refused, since the answer has to be valid
            // text.
            co_return ToolResult::text(fennimar_utils::utf8::lossy(text));
        }
        // Counted from the file: a binary read is never held.
        std::string summary = fmt::format("Read {} bytes of {} from {}. Use a media tool to inspect it.",
                                          content ? content->size : 0, mime, args->path);
        co_return ToolResult::text(std::move(summary));
    });
}

// Shared by click, type, key, scroll and shell. The action name selects both the arguments sent,
// in box_input_arguments, and the wording of the answer.
agent::Tool box_input_tool(std::string_view name, std::string action, BoxCaller caller) {
    return shaped(name, [caller = std::move(caller), action = std::move(action)](json arguments)
                            -> asio::awaitable<ToolOutcome> {
        auto args = read_args<BoxArgs>(arguments);
        if (!args) co_return std::unexpected(std::move(args.error()));
        // Refused before anything is sent. This also catches a `key` made only of separators: "+"
        // splits into nothing, so the list is empty although the field was given.
        if (action == "key" && box_key_list(*args).empty())
            co_return tool_failure(FailureKind::InvalidArguments,
                              "box_key requires 'keys' (for example [\"ctrl\",\"s\"]).");
        auto result = co_await box_command(caller, args->box, action, box_input_arguments(action, *args));
        if (!result) co_return std::unexpected(std::move(result.error()));
        co_return ToolResult::text(box_result_text(action, *result));
    });
}

// Lists the boxes the server knows, cut down to those granted to the persona. Only a failed
// request is a tool failure; an error status becomes a plain sentence, so the model can carry on
// without boxes.
agent::Tool box_list_tool(BoxCaller caller) {
    return shaped("box_list", [caller = std::move(caller)](json) -> asio::awaitable<ToolOutcome> {
        static constexpr std::string_view kNone =
            "No boxes attached to this persona yet. Ask the owner to attach a box from Persona -> Boxes.";
        const auto grants = co_await box_grants(caller.runtime, caller.persona_id);
        auto list = co_await local_box_list(box_base(caller.runtime));
        if (!list) co_return std::unexpected(std::move(list.error()));
        if (list->status < 200 || list->status > 299) co_return ToolResult::text("Boxes are unavailable right now.");
        const json* boxes = member(list->body, "boxes");
        if (!boxes || !boxes->is_array()) co_return ToolResult::text(std::string(kNone));
        std::vector<std::string> lines;
        for (const auto& view : *boxes) {
            const std::string id = string_member(view, "id").value_or("");
            // Boxes outside the persona's grants are left out silently. When nothing remains, the
            // answer is the same kNone text as for a server with no box list, so it does not
            // reveal that other boxes exist.
            if (std::ranges::find(grants, id) == grants.end()) continue;
            // The id is placed right after "box", where the text below tells the model to find it.
            // Id b1, name Desk, kind vm and status online give: - box b1 · "Desk" (vm b1, online).
            lines.push_back(fmt::format("- box {} \u00b7 \"{}\" ({} {}, {})", id, string_member(view, "name").value_or(""),
                                        string_member(view, "kind").value_or(""), id,
                                        string_member(view, "status").value_or("unknown")));
        }
        if (lines.empty()) co_return ToolResult::text(std::string(kNone));
        std::string text = fmt::format(
            "Boxes attached to this persona (use the box id, the value after 'box ', in the `box` argument of box_* "
            "tools):\n{}\n---\nUse box_state to observe a box and box_click/box_type/box_key/box_scroll to act. "
            "Screenshots use screen-space pixels.",
            join_lines(lines));
        co_return ToolResult::text(std::move(text));
    });
}

// Reports the windows text, the screen size or both, whichever the box supplied; with neither, the
// answer is "State read." so it is never empty.
agent::Tool box_state_tool(BoxCaller caller) {
    return shaped("box_state", [caller = std::move(caller)](json arguments) -> asio::awaitable<ToolOutcome> {
        auto args = read_args<BoxArgs>(arguments);
        if (!args) co_return std::unexpected(std::move(args.error()));
        auto result = co_await box_command(caller, args->box, "state", json::object());
        if (!result) co_return std::unexpected(std::move(result.error()));
        std::vector<std::string> lines;
        if (auto windows = string_member(*result, "windows")) lines.push_back("Windows:\n" + *windows);
        if (auto screen = screen_line(*result)) lines.push_back(std::move(*screen));
        co_return ToolResult::text(lines.empty() ? std::string("State read.") : join_lines(lines));
    });
}

// Works in two steps: the action makes the box take the picture and answers with an id, then the
// picture is fetched from the capture route under that id. Without pixels the tool falls back to
// text instead of failing.
agent::Tool box_screenshot_tool(const ToolContext& context) {
    return shaped("box_screenshot", [caller = caller_of(context),
                                     workspace = context.workspace](json arguments) -> asio::awaitable<ToolOutcome> {
        auto args = read_args<BoxFileArgs>(arguments);
        if (!args) co_return std::unexpected(std::move(args.error()));
        auto reply = co_await box_call(caller, args->box, "screenshot", json::object());
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        const json& result = reply->result;
        std::string capture;
        // A capture_id settles the matter even when it is not a string: the id is then empty and
        // the text answer follows. screenshot_id is read only when capture_id is absent.
        if (const json* id = member(result, "capture_id")) capture = id->is_string() ? id->get<std::string>() : "";
        else capture = string_member(result, "screenshot_id").value_or("");
        std::vector<std::string> lines;
        if (auto screen = screen_line(result)) lines.push_back(std::move(*screen));
        // Reads `lines` by reference at the time of the call, so it contains the screen size when
        // one was found and a fixed sentence when not.
        const auto text_only = [&] {
            return ToolResult::text(lines.empty() ? std::string("Screenshot captured (no pixels available).")
                                                  : join_lines(lines));
        };
        if (capture.empty()) co_return text_only();
        // Uses the box id from the reply rather than args->box, which is only the box as the agent
        // wrote it.
        auto fetched = co_await fetch_capture(capture_url(box_base(caller.runtime), reply->box_id, capture),
                                              std::chrono::seconds(60));
        if (!fetched) co_return std::unexpected(std::move(fetched.error()));
        if (fetched->status < 200 || fetched->status > 299) co_return text_only();
        // The header is used only when it is plain printable text; a missing or odd one is
        // replaced by image/png.
        const std::string mime =
            fetched->content_type && visible_ascii(*fetched->content_type) ? *fetched->content_type : "image/png";
        // Taken now because the body is moved into the answer at the end, while the attachment
        // record still needs its size.
        const auto size = fetched->body.size();
        lines.push_back(fmt::format("Screenshot ({} bytes).", size));
        std::optional<json> metadata;
        // Saving is optional: the image is returned either way, and `download` adds a workspace
        // copy and an attachment record. The body is not moved into the write because the answer
        // below still needs it.
        if (args->download) {
            const std::string path = random_out_path("out/screenshots/", "png");
            auto id = co_await workspace.write(path, fetched->body, mime);
            if (!id) co_return std::unexpected(std::move(id.error()));
            lines.push_back("Screenshot saved to workspace at " + path);
            json record = file_attachment(std::move(*id), path, mime, size);
            record["caption"] = args->caption.value_or("");
            metadata = json{{"file_attachment", std::move(record)}};
        }
        co_return tool_output_with_image(join_lines(lines), mime, std::move(fetched->body), std::move(metadata));
    });
}

// Reads an image off the box, saves it to the workspace, has the server's vision model describe it
// and returns the description. The pixels are added only when the persona's chat model accepts
// images.
agent::Tool box_image_view_tool(const ToolContext& context) {
    return shaped("box_image_view", [caller = caller_of(context),
                                     workspace = context.workspace](json arguments) -> asio::awaitable<ToolOutcome> {
        auto args = read_args<BoxFileArgs>(arguments);
        if (!args) co_return std::unexpected(std::move(args.error()));
        json action_args{{"path", args->path}};
        auto read_reply = co_await box_call(caller, args->box, "fs_read", std::move(action_args));
        if (!read_reply) co_return std::unexpected(std::move(read_reply.error()));
        const std::string mime = string_member(read_reply->result, "mime").value_or("image/png");
        // Absent and unreadable content both leave this empty and share one failure message.
        std::optional<std::string> bytes;
        if (read_reply->content)
            if (auto read = read_reply->content->bytes()) bytes = std::move(*read);
        if (!bytes) co_return tool_failure(FailureKind::Other, "could not decode the box image");
        // The file extension is what follows the last slash of the MIME type: image/png gives png.
        // A type without a slash is used whole.
        const auto slash = mime.rfind('/');
        const std::string path =
            random_out_path("out/box/", slash == std::string::npos ? mime : mime.substr(slash + 1));
        // Saved before the vision calls, so the image stays in the workspace even when no model is
        // available or the request fails. The bytes are kept because the form and the answer both
        // use them.
        auto id = co_await workspace.write(path, *bytes, mime);
        if (!id) co_return std::unexpected(std::move(id.error()));
        const std::string base = box_base(caller.runtime);
        auto model = co_await first_model_id(base, "/api/v1/vision/models");
        if (!model) co_return tool_failure(FailureKind::Other, "vision is unavailable");
        auto reply = co_await post_form(base + "/api/web/tools/vision",
                                        vision_form(*bytes, "box-image", mime, std::move(*model),
                                                    args->prompt.value_or("Describe this image in detail.")),
                                        std::chrono::seconds(120), "vision");
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        const std::string description = reply_text(reply->body);
        const bool images = co_await takes_images(workspace.store(), workspace.persona_id());
        // Must be built before the return below moves the bytes out, since it records their size.
        // `filename` is the part of the path after its last slash.
        json media{{"viewed_media",
                    {{"artifact_id", std::move(*id)},
                     {"filename", path.substr(path.rfind('/') + 1)},
                     {"mime_type", mime},
                     {"path", path},
                     {"size_bytes", bytes->size()}}}};
        std::string text = description.empty() ? "Image: " + path : fmt::format("Image: {}\n\n{}", path, description);
        // Without image support the model gets the description and the metadata; sending pixels as
        // well would hand it a type of input it does not take.
        if (images) co_return tool_output_with_image(std::move(text), mime, std::move(*bytes), std::move(media));
        co_return tool_output_with_metadata(std::move(text), std::move(media));
    });
}

// Ends a recording and stores the video in the workspace. The video comes either inside the reply
// or, failing that, from the capture route under its video_id; from there on both forms are saved
// and reported alike.
agent::Tool box_record_stop_tool(const ToolContext& context) {
    return shaped("box_record_stop", [caller = caller_of(context),
                                      workspace = context.workspace](json arguments) -> asio::awaitable<ToolOutcome> {
        auto args = read_args<BoxFileArgs>(arguments);
        if (!args) co_return std::unexpected(std::move(args.error()));
        auto reply = co_await box_call(caller, args->box, "record_stop", json::object());
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        const json& result = reply->result;
        const std::string mime = string_member(result, "mime_type").value_or("video/mp4");
        const std::string filename = string_member(result, "filename").value_or("box-recording.mp4");
        // Used only when a path has to be made up below; any name that does not end in .webm is
        // treated as mp4.
        const char* extension = filename.size() >= 5 && filename.ends_with(".webm") ? "webm" : "mp4";

        std::optional<std::string> video;
        if (reply->content)
            if (auto read = reply->content->bytes()) video = std::move(*read);
        std::optional<IncomingFile> fetched;
        // Content that came with the reply makes the fetch needless, so the route is asked only
        // when there are no bytes and the id is not empty.
        if (!video)
            if (auto id = string_member(result, "video_id"); id && !id->empty()) {
                auto got = co_await fetch_capture_file(workspace,
                                                       capture_url(box_base(caller.runtime), reply->box_id, *id),
                                                       std::chrono::seconds(120), recording_limit(result));
                if (!got) co_return std::unexpected(std::move(got.error()));
                // An empty file means an error status or a body cut short; `fetched` then stays
                // unset and the tool answers with text alone.
                if (!got->file.empty()) fetched.emplace(std::move(*got));
            }
        // Past this point exactly one of `video` and `fetched` is set, which the size and the
        // write below rely on.
        if (!video && !fetched) co_return ToolResult::text(string_member(result, "text").value_or("Recording finalized."));

        // The box names the place only where the file tools may write.
        std::string path = string_member(result, "workspace_path").value_or("");
        if (path.empty() || workspace_target_refusal(path))
            path = random_out_path("out/captures/", extension);
        // Read before the bytes are moved into the write, because both the answer and the
        // attachment record quote it.
        const std::uint64_t size = video ? video->size() : fetched->reply.size;
        // One await a statement: g++ 12 frees twice a result chosen between two.
        std::expected<std::string, ToolFailure> id;
        if (video) id = co_await workspace.write(path, std::move(*video), mime);
        else id = co_await workspace.write_file(path, fetched->file, mime);
        if (!id) co_return std::unexpected(std::move(id.error()));
        std::string text = fmt::format("Recording complete ({} bytes) and saved to the workspace: {}.", size, path);
        // The recording is in the workspace by now in either case; `download` only decides whether
        // it is also attached to the answer.
        if (!args->download) co_return ToolResult::text(std::move(text));
        json record = file_attachment(std::move(*id), path, mime, size);
        record["caption"] = args->caption.value_or("");
        co_return tool_output_with_metadata(std::move(text), json{{"file_attachment", std::move(record)}});
    });
}

// Passes a named tool call with free-form arguments to the box and gathers its text, verdict and
// images into one answer. A failure reported by the called tool stays a normal answer starting
// "Tool failed:", while a failed box command is a tool failure.
agent::Tool box_mcp_tool(const ToolContext& context) {
    return shaped("box_mcp", [caller = caller_of(context),
                              store = context.workspace.store()](json arguments) -> asio::awaitable<ToolOutcome> {
        auto args = read_args<BoxFileArgs>(arguments);
        if (!args) co_return std::unexpected(std::move(args.error()));
        json call{{"arguments", args->arguments}, {"tool", args->tool}};
        auto result = co_await box_command(caller, args->box, "mcp", std::move(call));
        if (!result) co_return std::unexpected(std::move(result.error()));
        const std::string text = string_member(*result, "text").value_or("");
        std::vector<std::string> lines;
        // An error is always stated, even with no text, whereas an empty success adds no line here
        // and is covered by the fallback further down.
        if (const json* error = member(*result, "is_error"); error && *error == true)
            lines.push_back("Tool failed: " + text);
        else if (!text.empty())
            lines.push_back("Tool result:\n" + text);
        if (auto verdict = box_verdict_line(member(*result, "structured"))) lines.push_back(std::move(*verdict));

        std::vector<std::pair<std::string, std::string>> images;
        const json* listed = member(*result, "images");
        // The model is looked up only when the result lists images, which spares plain calls the
        // extra queries.
        if (listed && listed->is_array() &&
            co_await takes_images(store, caller.persona_id)) {
            // Looks at the first four entries, not at the first four that decode. With six listed,
            // entries 0 to 3 are tried and the note says 2 more were not attached; an entry that
            // is skipped as undecodable is not made up for by a later one.
            for (std::size_t i = 0; i < std::min(listed->size(), kMcpImages); ++i) {
                const json& image = (*listed)[i];
                auto encoded = string_member(image, "base64");
                if (!encoded) continue;
                auto bytes = fennimar_utils::base64_decode(*encoded);
                if (!bytes || bytes->empty()) continue;
                images.emplace_back(string_member(image, "mime_type").value_or("image/png"), std::move(*bytes));
            }
            if (listed->size() > kMcpImages)
                lines.push_back(fmt::format("({} more image block(s) not attached)", listed->size() - kMcpImages));
        }
        // Keeps the answer from being empty, also when it consists of images only.
        if (lines.empty()) lines.emplace_back("Tool result: (no text)");
        if (images.empty()) co_return ToolResult::text(join_lines(lines));
        co_return tool_output_with_images(join_lines(lines), std::move(images));
    });
}

// Stores the directory in the persona's record, in a member that maps each box to its path. The
// path is recorded as given; the box itself is not contacted.
agent::Tool box_set_working_dir_tool(const ToolContext& context) {
    return shaped("box_set_working_dir", [caller = caller_of(context)](json arguments) -> asio::awaitable<ToolOutcome> {
        auto args = read_args<BoxFileArgs>(arguments);
        if (!args) co_return std::unexpected(std::move(args.error()));
        // Tested first because the store below is reached through the runtime.
        if (!caller.runtime) co_return tool_failure(FailureKind::Other, "local runtime unavailable");
        const auto lock = working_dir_lock(caller.persona_id);
        // Taken before the record is read and kept until the handler ends. Acquired any later, two
        // calls could read the same old map, and the second write would drop the first one's
        // entry.
        auto permit = co_await lock->acquire();
        const auto& store = caller.runtime->store();
        auto record = co_await store->get_persona(caller.persona_id);
        // Two separate outcomes: the read failed, or it worked and there is no such persona.
        if (!record) co_return tool_failure(FailureKind::Other, record.error().to_string());
        if (!*record) co_return tool_failure(FailureKind::Other, "persona not found");
        json dirs = json::object();
        // Starts from the stored map because the update replaces the whole member. With {"b1":
        // "/a"} held, setting b2 to /w writes both entries; setting b1 again replaces its path. A
        // stored value that is not an object is started afresh.
        if (const json* held = member(**record, "box_working_dirs"); held && held->is_object()) dirs = *held;
        dirs[args->box] = args->path;
        json members{{"box_working_dirs", std::move(dirs)}};
        auto updated = co_await store->update_persona(caller.persona_id, std::move(members));
        if (!updated) co_return tool_failure(FailureKind::Other, updated.error().to_string());
        std::string text = fmt::format("Working directory set to {}.", args->path);
        co_return ToolResult::text(std::move(text));
    });
}

}  // namespace

// Brings a file from a box to this side in one of two forms: as a scratch file, when the host
// offers a token to download it with, or as bytes in memory, when the reply itself carries the
// content. The caller has to handle both.
asio::awaitable<std::expected<BoxFileRead, ToolFailure>> read_box_file(const BoxCaller& caller,
                                                                       const Workspace& workspace,
                                                                       const std::string& box, std::string path) {
    // as_file asks for a token in place of the content, so a large file need not travel inside a
    // JSON reply.
    json read{{"as_file", true}, {"path", std::move(path)}};
    auto reply = co_await box_call(caller, box, "fs_read", std::move(read));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const json& result = reply->result;
    BoxFileRead out;
    out.mime = string_member(result, "mime").value_or("application/octet-stream");
    const auto token = string_member(result, "file_token");
    // Without a token the content in the reply is used. When that is missing or unreadable, both
    // `bytes` and `file` stay unset and the call still succeeds, so the caller must check for this
    // case.
    if (!token) {
        // A box that answers in base64 (over ssh, or another device's).
        if (reply->content)
            if (auto read = reply->content->bytes()) out.bytes = std::move(*read);
        co_return out;
    }
    // At most what the host says it took, within the read's own limit.
    std::uint64_t limit = box_agent::kFsReadLimit;
    // Becomes the bound's `exact` flag: with a stated size the download has to reach the limit,
    // without one it may end anywhere below it.
    bool stated = false;
    // A stated 1000 lowers the limit to 1000 and makes it exact. A statement above kFsReadLimit
    // does not raise the limit, so a body that large fails once it passes it.
    if (const json* size = member(result, "size"); size && size->is_number_unsigned())
        limit = std::min(limit, size->get<std::uint64_t>()), stated = true;
    http::HttpRequest request;
    // The token is encoded because it forms a path segment, where a slash or question mark would
    // change the URL.
    request.url = fmt::format("{}/api/web/tools/boxes/files/{}", box_base(caller.runtime),
                              fennimar_utils::url::percent_encode(*token));
    request.headers.emplace_back(std::string(boxes::kToolKeyHeader), boxes::tool_key());
    request.total_timeout = std::chrono::seconds(120);
    auto fetched = co_await fetch_to_file(workspace, std::move(request), {limit, stated}, "box file");
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    // fetch_to_file sets the status to 0 for a body cut short and keeps the HTTP status otherwise,
    // which is how the two messages are told apart.
    if (fetched->file.empty())
        co_return tool_failure(FailureKind::Network, fetched->reply.status
                                                         ? fmt::format("box file: HTTP {}", fetched->reply.status)
                                                         : std::string("box file: the transfer was cut short"));
    out.file.emplace(std::move(*fetched));
    co_return out;
}

// The string test has to come first: get_ref throws on any other type. The comparison is exact, so
// "Observe" is not a match.
bool is_observation_mcp(const json& tool) {
    if (!tool.is_string()) return false;
    return std::ranges::find(kObservationMcp, tool.get_ref<const std::string&>()) != kObservationMcp.end();
}

// An explicit `keys` list is used as it stands and `key` is then ignored. Otherwise `key` is split
// at plus signs, commas and spaces: "ctrl+s" gives ctrl and s, and "ctrl, s" gives the same, since
// the empty piece between comma and space is skipped. A plus sign as a key of its own can
// therefore only be given through `keys`.
std::vector<std::string> box_key_list(const BoxArgs& args) {
    if (!args.keys.empty()) return args.keys;
    std::vector<std::string> keys;
    if (!args.key) return keys;
    std::string_view rest = *args.key;
    while (true) {
        const auto cut = rest.find_first_of("+, ");
        const auto piece = fennimar_utils::utf8::trim_white_space(rest.substr(0, cut));
        if (!piece.empty()) keys.emplace_back(piece);
        // Without a further separator, substr has already taken the whole rest, so this was the
        // last piece.
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return keys;
}

// Fills in what the agent left out: the left button for a click, and 3 steps down for a scroll. An
// action not named here is sent with an empty object.
json box_input_arguments(std::string_view action, const BoxArgs& args) {
    if (action == "click") return {{"button", args.button.value_or("left")}, {"x", box_mapping::whole(args.x)}, {"y", box_mapping::whole(args.y)}};
    if (action == "type") return {{"text", args.text.value_or("")}};
    if (action == "key") return {{"keys", box_key_list(args)}};
    if (action == "scroll")
        return {{"amount", args.amount.value_or(3)},
                {"direction", args.direction.value_or("down")},
                {"x", box_mapping::whole(args.x)},
                {"y", box_mapping::whole(args.y)}};
    if (action == "shell") return {{"command", args.command.value_or("")}};
    return json::object();
}

// Fills the catalogue with one maker per tool; a tool is built only when its maker is called with
// a context. Makers are assigned by name, so a later assignment would replace an earlier one of
// the same name.
void add_box_tools(Catalogue& catalogue) {
    // Each maker keeps a reference to its row, which requires the table to outlive the catalogue.
    // Rows without a mapping are skipped here because the generic handler cannot serve them; the
    // makers set below cover tools with handlers of their own.
    for (const auto& row : box_tool_definitions())
        if (row.mapping)
            catalogue.makers[row.tool.name] = [&row](const ToolContext& c) { return box_action_tool(row, caller_of(c)); };
    catalogue.makers["box_file_read"] = [](const ToolContext& c) { return box_fs_read(caller_of(c)); };
    catalogue.makers["box_list"] = [](const ToolContext& c) { return box_list_tool(caller_of(c)); };
    catalogue.makers["box_state"] = [](const ToolContext& c) { return box_state_tool(caller_of(c)); };
    // The pairs hold pointers to string literals, which last for the whole program, so the makers
    // may copy the pointers and use them long after this loop has ended.
    for (const auto& [tool, action] : {std::pair{"box_click", "click"}, std::pair{"box_type", "type"},
                                       std::pair{"box_key", "key"}, std::pair{"box_scroll", "scroll"},
                                       std::pair{"box_shell", "shell"}})
        catalogue.makers[tool] = [tool, action](const ToolContext& c) {
            return box_input_tool(tool, action, caller_of(c));
        };
    catalogue.makers["box_screenshot"] = [](const ToolContext& c) { return box_screenshot_tool(c); };
    catalogue.makers["box_image_view"] = [](const ToolContext& c) { return box_image_view_tool(c); };
    catalogue.makers["box_record_stop"] = [](const ToolContext& c) { return box_record_stop_tool(c); };
    catalogue.makers["box_mcp"] = [](const ToolContext& c) { return box_mcp_tool(c); };
    catalogue.makers["box_set_working_dir"] = [](const ToolContext& c) { return box_set_working_dir_tool(c); };
    // The media and transfer tools are defined elsewhere but enter the same catalogue here, so a
    // caller needs only this one function for the box tools.
    add_box_media_tools(catalogue);
    add_box_transfer_tools(catalogue);
}

}  // namespace velantrine::server::local::tools
