#include "local/tools/deliver_tools.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/multipart.hpp"
#include "local/tools/group_bridge.hpp"
#include "local/tools/speech_vision_tools.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/db.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
using agent::FailureKind;
using agent::ToolFailure;
using agent::ToolOutcome;
using agent::ToolResult;
using fennimar_utils::json::RecordReader;
using nlohmann::json;

struct SendFileArgs {
    std::string path;
    std::optional<std::string> caption;
};

fennimar_utils::Status read_json(const fennimar_utils::json::Value& value, SendFileArgs& out) {
    return RecordReader(value, "struct SendFileArgs")
        .required("path", out.path)
        .optional("caption", out.caption)
        .finish();
}

namespace {

json row_member(const json& row, const char* name, json fallback) {
    const auto it = row.is_object() ? row.find(name) : row.end();
    return it != row.end() ? *it : fallback;
}

agent::Tool send_file_tool(const ToolContext& context) {
    return {"send_file",
            "Send a file from your workspace to the user so they can download or view it. Use this for images, "
            "documents, audio, or any other file you want to deliver. Do NOT write any prose in the same step. Put any "
            "accompanying words in the `caption` argument, and use `respond` separately for conversation.",
            schema(json{{"path", {{"type", "string"}}}, {"caption", {{"type", "string"}}}}, {"path"}),
            [store = context.workspace.store(), persona = context.workspace.persona_id(),
             bridge = bridge_of(context)](json args) -> asio::awaitable<ToolOutcome> {
                if (auto forwarded = co_await bridge.intercept("send_file", args)) co_return std::move(*forwarded);
                auto read = read_args<SendFileArgs>(args);
                if (!read) co_return std::unexpected(std::move(read.error()));
                // The row is the file as the workspace knows it: the path must
                // match the stored one byte for byte, and the file is not read.
                auto row = co_await store->get_artifact_by_path(persona, read->path);
                if (!row) co_return tool_failure(FailureKind::Other, row.error().to_string());
                if (!*row) co_return tool_failure(FailureKind::NotFound, "file not found in the workspace");
                const json& doc = **row;
                json attachment{
                    {"artifact_id", row_member(doc, "id", "")},
                    {"caption", read->caption.value_or("")},
                    {"filename", last_segment(read->path)},
                    {"mime", row_member(doc, "mime", "application/octet-stream")},
                    {"path", read->path},
                    {"size_bytes", row_member(doc, "size_bytes", 0)},
                    {"workspace_path", read->path},
                };
                co_return ToolResult::text(json{{"file_attachment", std::move(attachment)}}.dump());
            }};
}

}  // namespace

asio::awaitable<std::expected<std::string, ToolFailure>> upload_artifact_bytes_to(std::string base, std::string name,
                                                                                  std::string bytes, std::string mime) {
    if (!fennimar_utils::multipart::is_media_type(mime))
        co_return tool_failure(FailureKind::InvalidArguments, fmt::format("invalid MIME type `{}`", mime));
    std::vector<fennimar_utils::multipart::FormPart> parts;
    parts.push_back({.name = "file", .filename = last_segment(name), .content_type = mime, .data = std::move(bytes)});
    auto reply = co_await post_form(base + "/api/web/artifacts", std::move(parts), std::chrono::seconds(180),
                                    "artifact upload");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const json& answer = reply->body;
    if (reply->status < 200 || reply->status > 299) {
        const auto error = answer.is_object() ? answer.find("error") : answer.end();
        co_return tool_failure(FailureKind::Other,
                          fmt::format("Error exporting artifact: {}", error != answer.end() && error->is_string()
                                                                          ? error->get<std::string>()
                                                                          : std::string("upload failed")));
    }
    const auto list = answer.is_object() ? answer.find("artifacts") : answer.end();
    if (list != answer.end() && list->is_array() && !list->empty() && list->front().is_object()) {
        const auto id = list->front().find("id");
        if (id != list->front().end() && id->is_string()) co_return id->get<std::string>();
    }
    co_return tool_failure(FailureKind::Other, "Error parsing export response: no artifact id");
}

asio::awaitable<std::expected<std::string, ToolFailure>> upload_artifact_bytes(std::string name, std::string bytes,
                                                                               std::string mime) {
    return upload_artifact_bytes_to(base_url(), std::move(name), std::move(bytes), std::move(mime));
}

agent::Tool artifacts_create_tool(const ToolContext& context, std::string base) {
    return {"artifacts_create",
            "Export a file from your workspace to the user's artifacts library. The file becomes a persistent artifact "
            "that the user can access in the web app's Studio gallery and use as a reference for image/video "
            "generation. Useful for sharing generated content with the user outside the persona workspace.",
            schema(json{{"path", {{"type", "string"}}}}, {"path"}),
            [workspace = context.workspace, bridge = bridge_of(context),
             base = std::move(base)](json args) -> asio::awaitable<ToolOutcome> {
                if (auto forwarded = co_await bridge.intercept("artifacts_create", args))
                    co_return std::move(*forwarded);
                auto path = string_arg(args, "path");
                if (!path) co_return std::unexpected(std::move(path.error()));
                std::string_view inner = *path;
                while (inner.starts_with('/')) inner.remove_prefix(1);
                while (inner.ends_with('/')) inner.remove_suffix(1);
                if (inner.starts_with(".agent/"))
                    co_return tool_failure(FailureKind::InvalidArguments,
                                      "Error: cannot export files from the platform-managed .agent/ directory.");
                auto bytes = co_await workspace.read(*path);
                if (!bytes) co_return std::unexpected(std::move(bytes.error()));
                const std::size_t size = bytes->size();
                std::string mime = mime_for(*path);
                // Named: g++ 12 destroys temporaries inside co_await twice.
                std::string target = base.empty() ? base_url() : base;
                std::string name = *path;
                std::string type = mime;
                auto id = co_await upload_artifact_bytes_to(std::move(target), std::move(name), std::move(*bytes),
                                                            std::move(type));
                if (!id) co_return std::unexpected(std::move(id.error()));
                co_return ToolResult::text(fmt::format(
                    "Exported '{}' to user artifacts (id: {}, {}, {} bytes). The user can now access this in the "
                    "Studio gallery.",
                    *path, *id, mime, size));
            }};
}

void add_deliver_tools(Catalogue& catalogue) {
    catalogue.makers["send_file"] = [](const ToolContext& c) { return send_file_tool(c); };
    catalogue.makers["artifacts_create"] = [](const ToolContext& c) { return artifacts_create_tool(c); };
}

}  // namespace velantrine::server::local::tools
