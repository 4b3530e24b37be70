// Copies between the persona's workspace and a box, one file per box action:
// pushed as base64 inside the action's JSON, pulled as a file the host hands
// over (or as base64 from a box that answers so).
#include <fmt/format.h>

#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/box_catalogue.hpp"
#include "local/tools/box_command.hpp"
#include "local/tools/box_texts.hpp"
#include "local/tools/box_tools.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/db.hpp"
#include "local/workspace.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
using agent::FailureKind;
using agent::ToolFailure;
using agent::ToolOutcome;
using agent::ToolResult;
using nlohmann::json;

namespace {

// The most one "fs_write" carries: its Base64 (4 bytes for 3) fits the box
// command route's 32 MiB body limit, with 64 KiB left for the JSON around it.
constexpr std::size_t kPushLimit = (32u * 1024 * 1024 - 64 * 1024) / 4 * 3;

// A workspace file to push, read no further than one byte past the limit: a
// larger one is refused before it costs its size.
asio::awaitable<std::expected<std::string, ToolFailure>> push_bytes(const Workspace& workspace, std::string path) {
    auto bytes = co_await workspace.read(path, kPushLimit + 1);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (bytes->size() > kPushLimit)
        co_return std::unexpected(ToolFailure{
            FailureKind::InvalidArguments,
            fmt::format("Error: '{}' is too large to copy to a box (at most {} bytes).", path, kPushLimit)});
    co_return std::move(*bytes);
}

std::string without_trailing_slashes(std::string path) {
    while (path.ends_with('/')) path.pop_back();
    return path;
}

bool blank(const std::string& text) { return fennimar_utils::utf8::trim_white_space(text).empty(); }

// A pulled box file into the workspace at `target`: moved there when the
// host handed it over as a file, else its bytes written. Its size.
asio::awaitable<std::expected<std::pair<std::string, std::uint64_t>, ToolFailure>> keep_pulled(
    const Workspace& workspace, std::string target, BoxFileRead pulled) {
    std::expected<std::string, ToolFailure> id;
    std::uint64_t size = 0;
    // One await a statement: g++ 12 frees twice a result chosen between two.
    if (pulled.file) {
        size = pulled.file->reply.size;
        id = co_await workspace.write_file(std::move(target), pulled.file->file, pulled.mime);
    } else {
        size = pulled.bytes->size();
        id = co_await workspace.write(std::move(target), std::move(*pulled.bytes), pulled.mime);
    }
    if (!id) co_return std::unexpected(std::move(id.error()));
    co_return std::pair{std::move(*id), size};
}

asio::awaitable<std::expected<void, ToolFailure>> push_file(const BoxCaller& caller, const std::string& box,
                                                            std::string path, std::string_view bytes) {
    json write{{"content_base64", fennimar_utils::base64_encode(bytes)}, {"path", std::move(path)}};
    auto result = co_await box_command(caller, box, "fs_write", std::move(write));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return std::expected<void, ToolFailure>();
}

asio::awaitable<ToolOutcome> scp(BoxCaller caller, Workspace workspace, BoxFileArgs args) {
    const std::string box_name = last_segment(args.box_path);
    if (args.direction != "pull") {
        if (blank(args.workspace_path))
            co_return tool_failure(FailureKind::InvalidArguments,
                              "Error: box_scp/box_rsync push requires 'workspace_path'.");
        auto bytes = co_await push_bytes(workspace, args.workspace_path);
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        const std::string destination =
            args.box_path.ends_with('/') ? args.box_path + last_segment(args.workspace_path) : args.box_path;
        auto pushed = co_await push_file(caller, args.box, destination, *bytes);
        if (!pushed) co_return std::unexpected(std::move(pushed.error()));
        std::string text = fmt::format("Transferred 1 file(s) to box '{}' at:\n{}", args.box, destination);
        co_return ToolResult::text(std::move(text));
    }
    auto file = co_await read_box_file(caller, workspace, args.box, args.box_path);
    if (!file) co_return std::unexpected(std::move(file.error()));
    if (!file->file && !file->bytes) co_return tool_failure(FailureKind::Other, "could not decode the box file");
    const std::string destination = blank(args.dest_path)         ? "out/scp/" + box_name
                                    : args.dest_path.ends_with('/') ? args.dest_path + box_name
                                                                    : args.dest_path;
    // The file's name comes from the box: it must not reach the agent's own files.
    if (auto refused = workspace_target_refusal(destination)) co_return std::unexpected(std::move(*refused));
    const std::string mime = file->mime;
    auto kept = co_await keep_pulled(workspace, destination, std::move(*file));
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    std::string text = fmt::format("Transferred 1 file(s) from box '{}' to workspace at:\n{}", args.box, destination);
    if (!args.caption) co_return ToolResult::text(std::move(text));
    json record = file_attachment(std::move(kept->first), destination, mime, kept->second);
    record["caption"] = *args.caption;
    co_return tool_output_with_metadata(std::move(text), json{{"file_attachment", std::move(record)}});
}

asio::awaitable<ToolOutcome> rsync(BoxCaller caller, Workspace workspace, BoxFileArgs args) {
    const std::string local_folder = without_trailing_slashes(args.workspace_path);
    const std::string box_folder = without_trailing_slashes(args.box_path);
    std::uint64_t files = 0;
    if (args.direction != "pull") {
        auto rows = co_await workspace.store()->list_artifacts(workspace.persona_id());
        if (!rows) co_return tool_failure(FailureKind::Other, rows.error().to_string());
        for (const auto& row : *rows) {
            const auto path = row.is_object() ? row.find("path") : row.end();
            if (!row.is_object() || path == row.end() || !path->is_string()) continue;
            const auto& name = path->get_ref<const std::string&>();
            std::string destination;
            if (name == local_folder) {
                // One file: it lands in the box folder under its own name.
                destination = fmt::format("{}/{}", box_folder, last_segment(name));
            } else if (name.starts_with(local_folder + "/")) {
                std::string_view relative(name);
                relative.remove_prefix(local_folder.size());
                while (relative.starts_with('/')) relative.remove_prefix(1);
                destination = fmt::format("{}/{}", box_folder, relative);
            } else {
                continue;
            }
            auto bytes = co_await push_bytes(workspace, name);
            if (!bytes) co_return std::unexpected(std::move(bytes.error()));
            auto pushed = co_await push_file(caller, args.box, std::move(destination), *bytes);
            if (!pushed) co_return std::unexpected(std::move(pushed.error()));
            ++files;
        }
    } else {
        json listing{{"command", fmt::format("find {} -type f -printf '%P\\n'", box_path_word(box_folder))}};
        auto result = co_await box_command(caller, args.box, "shell", std::move(listing));
        if (!result) co_return std::unexpected(std::move(result.error()));
        const std::string out = shell_stdout(*result);
        std::string_view rest = out;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string relative(fennimar_utils::utf8::trim_white_space(rest.substr(0, end)));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (relative.empty()) continue;
            const std::string target = fmt::format("{}/{}", local_folder, relative);
            auto file = co_await read_box_file(caller, workspace, args.box, fmt::format("{}/{}", box_folder, relative));
            if (!file) co_return std::unexpected(std::move(file.error()));
            // Names come from the box's listing: the agent's own files are not
            // the box's to write, so such entries are left out.
            if ((!file->file && !file->bytes) || workspace_target_refusal(target)) continue;
            auto kept = co_await keep_pulled(workspace, target, std::move(*file));
            if (!kept) co_return std::unexpected(std::move(kept.error()));
            ++files;
        }
    }
    json answer{{"files", files}, {"ok", true}};
    co_return ToolResult::text(answer.dump());
}

}  // namespace

void add_box_transfer_tools(Catalogue& catalogue) {
    catalogue.makers["box_scp"] = [](const ToolContext& c) { return box_file_tool("box_scp", c, scp); };
    catalogue.makers["box_rsync"] = [](const ToolContext& c) { return box_file_tool("box_rsync", c, rsync); };
}

}  // namespace velantrine::server::local::tools
