/*
 * Builds two agent tools, one that puts workspace images on a session's canvas and one that
 * empties it, and registers a maker for both in the catalogue. A show call goes from JSON to a
 * struct, then to a list of non-blank paths that are checked before the canvas functions receive
 * them. The count those functions return picks the wording of the reply, and their errors go back
 * to the caller unchanged. The handlers keep no state between calls beyond the workspace and
 * session id captured when the tool is made.
 */
#include "local/tools/canvas_tools.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "fennimar_utils/json.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/canvas.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
using agent::FailureKind;
using agent::ToolFailure;
using agent::ToolOutcome;
using agent::ToolResult;
using nlohmann::json;

namespace {

struct CanvasShowArgs {
    // Absent and empty are treated alike by the handler: either way it falls back to `path`.
    std::optional<std::vector<std::string>> paths;
    std::optional<std::string> path;
    std::optional<bool> append;
};

// All three keys may be missing here; the handler rejects a call that names no image once both
// path forms are merged.
fennimar_utils::Status read_json(const fennimar_utils::json::Value& value, CanvasShowArgs& out) {
    fennimar_utils::json::RecordReader reader(value, "struct CanvasShowArgs");
    reader.optional("paths", out.paths);
    reader.optional("path", out.path);
    reader.optional("append", out.append);
    return reader.finish();
}

agent::Tool canvas_show_tool(const ToolContext& context) {
    const json string{{"type", "string"}};
    return {"canvas_show",
            "Put one or more images on your canvas, the board beside this chat that your user can see. Pass workspace "
            "paths to PNG, JPEG, WebP, GIF, or SVG files: diagrams or charts you rendered, images you generated, or "
            "pictures you downloaded. Several paths become a slideshow the user flips through with arrow keys or the "
            "arrow buttons under the board, so send a whole short sequence in one call. The canvas keeps showing what "
            "you put there until you show something else or clear it. Sending paths replaces the slideshow unless you "
            "set append to true.",
            schema(json{{"paths", {{"type", "array"}, {"items", string}}},
                        {"path", string},
                        {"append", {{"type", "boolean"}}}},
                   {}),
            [workspace = context.workspace, session_id = context.session_id](json args) -> asio::awaitable<ToolOutcome> {
                auto read = read_args<CanvasShowArgs>(args);
                if (!read) co_return std::unexpected(std::move(read.error()));
                std::vector<std::string> paths;
                // A non-empty `paths` wins over `path`: ["a.png"] with path "b.png" shows only
                // a.png, while [] with "b.png" shows b.png. A list of blanks such as [" "] still
                // wins, so the call then fails even if `path` is given.
                if (read->paths && !read->paths->empty()) paths = std::move(*read->paths);
                else if (read->path) paths.push_back(std::move(*read->path));
                // Trimming only decides what counts as blank; the paths that stay keep their own
                // spaces.
                std::erase_if(paths, [](const std::string& p) { return fennimar_utils::utf8::trim_white_space(p).empty(); });
                if (paths.empty())
                    co_return std::unexpected(
                        ToolFailure{FailureKind::InvalidArguments, "pass 'paths' with at least one image"});
                // The whole list is checked before the canvas is touched, so one refused path
                // leaves the current slideshow as it was.
                for (const auto& path : paths)
                    if (auto allowed = ensure_public_path(path); !allowed) co_return std::unexpected(allowed.error());
                // Copied for the reply, since `paths` is moved away below; the empty check above
                // makes front() valid.
                const std::string first = paths.front();
                // Made before the await: g++ 12 destroys temporaries of an
                // awaited call twice.
                auto show = read->append.value_or(false)
                                ? canvas::append_canvas(workspace, session_id, std::move(paths))
                                : canvas::set_canvas(workspace, session_id, std::move(paths));
                // An awaitable is move-only and can be awaited once, hence the move.
                auto shown = co_await std::move(show);
                if (!shown) co_return std::unexpected(std::move(shown.error()));
                if (*shown == 1)
                    co_return ToolResult::text(fmt::format("Showing \"{}\" on your canvas. The user sees it now.", first));
                co_return ToolResult::text(fmt::format(
                    "Showing {} images on your canvas as a slideshow. The user can flip through them now.", *shown));
            }};
}

agent::Tool canvas_clear_tool(const ToolContext& context) {
    return {"canvas_clear", "Empty your canvas so the board beside this chat shows nothing.", schema(json::object(), {}),
            [workspace = context.workspace, session_id = context.session_id](json) -> asio::awaitable<ToolOutcome> {
                // Held in a named variable before the await for the same reason as in canvas_show.
                auto clear = canvas::clear_canvas(workspace, session_id);
                auto cleared = co_await std::move(clear);
                if (!cleared) co_return std::unexpected(std::move(cleared.error()));
                // A count of zero is still a success, so clearing twice gives no error.
                co_return ToolResult::text(*cleared == 0 ? "The canvas is already empty." : "Canvas cleared.");
            }};
}

}  // namespace

void add_canvas_tools(Catalogue& catalogue) {
    catalogue.makers["canvas_show"] = [](const ToolContext& context) { return canvas_show_tool(context); };
    catalogue.makers["canvas_clear"] = [](const ToolContext& context) { return canvas_clear_tool(context); };
}

}  // namespace velantrine::server::local::tools
