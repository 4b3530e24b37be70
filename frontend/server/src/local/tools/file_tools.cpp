/*
 * Builds the file tools a persona's model can call and registers a maker for each in the
 * catalogue. A maker copies what its tool needs out of the ToolContext into a coroutine, which
 * parses the JSON arguments, checks the paths and then works through the captured Workspace, or
 * passes the call to the group bridge. Several tools first ask the bridge to intercept the call,
 * and an outcome from it ends the call there. Recorded files have a row in the store beside the
 * bytes on disk, so tree copies and removals walk the rows rather than the folders. Direct disk
 * work goes through run_blocking to keep it off the coroutine's own path. Refusals for the memory
 * file are returned as ordinary text, while other refused paths become failures.
 */
#include "local/tools/file_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <array>
#include <system_error>
#include <utility>

#include "backend/client.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/url.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/persona/memory.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/cloud_tools.hpp"
#include "local/tools/group_bridge.hpp"
#include "local/tools/path_args.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using agent::FailureKind;
using agent::ToolFailure;
using agent::ToolOutcome;
using agent::ToolResult;
using fennimar_utils::json::RecordReader;
using nlohmann::json;

// Arguments of file_write. The content is moved out into the workspace write, so it must not be
// read after that call.
struct WriteArgs {
    std::string path;
    std::string content;
};
// Arguments of file_edit. `old` is the exact text to look for, compared byte by byte with no
// trimming or case folding.
struct EditArgs {
    std::string path;
    std::string old;
    std::string replacement;
};

// Both fields are required, so a call that leaves one out fails in read_args before any path is
// checked or any file touched.
fennimar_utils::Status read_json(const fennimar_utils::json::Value& value, WriteArgs& out) {
    return RecordReader(value, "struct WriteArgs").required("path", out.path).required("content", out.content).finish();
}
// The JSON key is "new", a reserved word in C++, so the value lands in the field `replacement`.
// The keys here must stay in step with the schema in file_edit_tool.
fennimar_utils::Status read_json(const fennimar_utils::json::Value& value, EditArgs& out) {
    return RecordReader(value, "struct EditArgs")
        .required("path", out.path)
        .required("old", out.old)
        .required("new", out.replacement)
        .finish();
}

namespace {

// 512 * 1024 = 524288 bytes, the largest file that file_read returns. The tool's failure text
// states the same limit in words, so change both together.
constexpr std::size_t kReadLimit = 512 * 1024;

json string_property() { return json{{"type", "string"}}; }

// The memory file's refusal text, or the guard's error, for a path the tool
// would change; nothing when the path may be changed.
std::optional<ToolOutcome> guard(const std::string& path) {
    // memory_guard takes a list of paths, hence the array of one.
    const std::array<std::string, 1> paths{path};
    // The memory file's refusal is a normal text result that the model can read and act on, not a
    // failure. It is tested first, so it wins when both checks would refuse the path.
    if (const auto refusal = fennimar_utils::persona::memory::memory_guard(paths))
        return ToolOutcome(ToolResult::text(std::string(*refusal)));
    // The error is wrapped as an unexpected value inside ToolOutcome, so a caller can return the
    // outcome as it is without looking at which check refused.
    if (auto allowed = ensure_public_path(path); !allowed) return ToolOutcome(std::unexpected(allowed.error()));
    return std::nullopt;
}

// The sorted names in one folder, folders marked with "/".
std::expected<std::string, ToolFailure> list_folder(const stdfs::path& folder) {
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) return tool_failure(FailureKind::Other, "list: " + ec.message());
    std::vector<std::string> names;
    // The increment that takes an error code reports a problem without throwing. On an error the
    // iterator becomes the end iterator, so the loop stops and the check after it turns the error
    // into a failure instead of a cut-off listing.
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        // A file name on disk may hold bytes that are not valid UTF-8. The listing is text, so
        // such a name can be shown differently from its stored form.
        std::string name = fennimar_utils::utf8::lossy(it->path().filename().string());
        std::error_code type_ec;
        // symlink_status does not follow links, so a link to a folder is listed without a slash.
        // An entry whose type cannot be read is also listed plainly and does not fail the whole
        // listing.
        if (it->symlink_status(type_ec).type() == stdfs::file_type::directory && !type_ec) name += "/";
        names.push_back(std::move(name));
    }
    if (ec) return tool_failure(FailureKind::Other, ec.message());
    // Names are compared byte by byte with the slash already added. A folder "a" is therefore
    // sorted as "a/" and comes after "a.txt", since '.' is lower than '/'.
    std::ranges::sort(names);
    std::string out;
    for (const auto& name : names) {
        // The newline goes between names only, so the text has none at the end.
        if (!out.empty()) out += '\n';
        out += name;
    }
    return out;
}

// Cuts slashes at both ends and leaves inner ones, so "/docs/a/" becomes "docs/a" and "//" becomes
// empty. The result is a view into the caller's text, which must outlive it; the coroutines here
// copy it into a string before their first suspension.
std::string_view trim_slashes(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    return path;
}

// A file is copied whole; otherwise every recorded file below the source
// folder is copied to the same place below the destination.
asio::awaitable<std::expected<std::size_t, ToolFailure>> copy_tree_or_file(Workspace workspace, std::string source,
                                                                         std::string destination) {
    const std::string from(trim_slashes(source));
    const std::string to(trim_slashes(destination));
    // g++ 12 frees temporaries inside a co_await expression twice: every
    // argument is named first.
    auto whole = co_await workspace.read(from);
    // The read decides between file and folder: if it succeeds the source is a single file. Every
    // read failure, whatever its cause, falls through to the search for rows below the source, so
    // the read's own error is not reported.
    if (whole) {
        std::string mime = mime_for(from);
        auto written = co_await workspace.write(to, std::move(*whole), std::move(mime));
        if (!written) co_return std::unexpected(std::move(written.error()));
        co_return 1;
    }
    // The rows are fetched once, before the first write. Files that the loop itself creates are
    // thus not visited, even when the destination lies below the source.
    auto rows = co_await workspace.store()->list_artifacts(workspace.persona_id());
    if (!rows)
        co_return tool_failure(FailureKind::Other, fennimar_utils::NetError::from_text(
                            "list local artifacts: " + rows.error().message.value_or(rows.error().to_string()))
                            .to_string());
    // The slash at the end keeps the match on whole folder names: "docs/" matches "docs/a.txt" but
    // not "docs2/a.txt".
    const std::string prefix = from + "/";
    std::size_t copied = 0;
    for (const auto& row : *rows) {
        const std::string* path = text_member(row, "path");
        // Rows without a text path are skipped, as are those outside the source folder.
        if (!path || !path->starts_with(prefix)) continue;
        const std::string* row_mime = text_member(row, "mime");
        // A tree copy keeps the type recorded with each row, unlike the single-file branch above,
        // which derives it from the source name. Rows without one get the generic binary type.
        std::string mime = row_mime ? *row_mime : "application/octet-stream";
        // With source "docs" and destination "old/docs", the row "docs/a/b.txt" loses the five
        // characters of "docs/" and becomes "old/docs/a/b.txt".
        std::string target = fmt::format("{}/{}", to, path->substr(prefix.size()));
        auto bytes = co_await workspace.read(*path);
        // The first failure ends the copy. Files already written stay at the destination, as
        // nothing is rolled back.
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        auto written = co_await workspace.write(std::move(target), std::move(*bytes), std::move(mime));
        if (!written) co_return std::unexpected(std::move(written.error()));
        ++copied;
    }
    // Zero matches mean that the source was neither a readable file nor a folder with recorded
    // files below it. A folder that holds no recorded files ends here too, because only rows are
    // looked at.
    if (copied == 0) co_return tool_failure(FailureKind::Other, "source path does not exist in the workspace");
    co_return copied;
}

// Removes the recorded file at `path` and every recorded file below it, with
// their rows and mirror copies; folders stay. Failures are passed over.
asio::awaitable<void> remove_tree_or_file(Workspace workspace, std::string path) {
    const std::string target(trim_slashes(path));
    const std::string prefix = target + "/";
    auto rows = co_await workspace.store()->list_artifacts(workspace.persona_id());
    if (!rows) co_return;
    for (const auto& row : *rows) {
        const std::string* row_path = text_member(row, "path");
        // Matches the exact path for a single file, or the prefix for files below a folder. The
        // slash in the prefix spares neighbours such as "docs2/a.txt" when "docs" is removed.
        if (!row_path || (*row_path != target && !row_path->starts_with(prefix))) continue;
        if (const std::string* id = text_member(row, "id")) (void)co_await workspace.store()->delete_artifact(*id);
        // A row's path passes the same rules as a tool's before anything is removed.
        const auto file = workspace.resolve(*row_path);
        if (!file) continue;
        // The job owns copies of both paths, so it does not depend on the row or on the loop
        // variables while it runs.
        auto job = [file = *file, mirror = workspace.resolve_blob(*row_path)] {
            std::error_code ec;
            // The error code overload keeps a missing or locked file from throwing. The code is
            // not looked at, so the loop goes on to the next row.
            stdfs::remove(file, ec);
            if (mirror) stdfs::remove(*mirror, ec);
        };
        co_await fennimar_utils::async::run_blocking(std::move(job));
    }
}

// The cloud copy of a deleted file goes too when the persona syncs to the
// cloud; its outcome does not matter to the tool.
asio::awaitable<void> delete_cloud_copy(std::shared_ptr<LocalRuntime> runtime, Workspace workspace, std::string id) {
    if (!runtime || !runtime->store()) co_return;
    auto persona = co_await runtime->store()->get_persona(workspace.persona_id());
    // Only a JSON true counts as syncing. A missing key gives null, and a value such as 1 or
    // "true" does not compare equal to it, so none of these send a request.
    if (!persona || !*persona || !(**persona).is_object() || (**persona).value("cloud_sync", json()) != json(true))
        co_return;
    // For a local id "a1" the key is "artifact_map:a1". It must match the form under which the
    // mapping was stored.
    const std::string key = "artifact_map:" + id;
    auto mapped = co_await workspace.store()->get_setting(key);
    if (!mapped || !*mapped) co_return;
    fennimar_utils::http::HttpRequest request;
    request.method = "DELETE";
    // The mapped id is percent-encoded so that a slash or other special character in it cannot
    // change the path of the request.
    request.url = fmt::format("{}/api/web/artifacts/{}", base_url(), fennimar_utils::url::percent_encode(**mapped));
    // The delete tool awaits this request, so the limit also bounds how long a slow service can
    // hold up its answer.
    request.total_timeout = std::chrono::seconds(30);
    fennimar_utils::http::CurlClient* client = co_await backend::http_client();
    (void)co_await client->send(std::move(request), fennimar_utils::http::JsonKind::Acknowledgement);
}

// Checks several paths in one call, so that a move or copy is refused if the memory file is at
// either end.
std::optional<std::string> memory_refusal(std::initializer_list<std::string> paths) {
    const std::vector<std::string> list(paths);
    if (const auto refusal = fennimar_utils::persona::memory::memory_guard(list)) return std::string(*refusal);
    return std::nullopt;
}

// `source` and `destination`, each trimmed and required.
std::expected<std::pair<std::string, std::string>, ToolFailure> source_and_destination(const json& args) {
    auto source = string_arg(args, "source");
    if (!source) return std::unexpected(std::move(source.error()));
    auto destination = string_arg(args, "destination");
    if (!destination) return std::unexpected(std::move(destination.error()));
    return std::pair{std::move(*source), std::move(*destination)};
}

// The two paths of a move or copy once the guards pass, or the tool's answer:
// the memory file's refusal text, or a path the model may not touch (the
// source too when `source_public`).
std::expected<std::pair<std::string, std::string>, ToolOutcome> guarded_paths(const json& args, bool source_public) {
    auto paths = source_and_destination(args);
    if (!paths) return std::unexpected(ToolOutcome(std::unexpected(std::move(paths.error()))));
    // These names refer into `paths`, so they must not be used once the pair is moved out by the
    // last line.
    const auto& [source, destination] = *paths;
    if (auto refusal = memory_refusal({source, destination}))
        return std::unexpected(ToolOutcome(ToolResult::text(*refusal)));
    // The loop goes over addresses, so the source is recognised by identity and not by text. When
    // both paths are the same string, the destination is still checked.
    for (const auto* path : {&source, &destination}) {
        if (path == &source && !source_public) continue;
        if (auto allowed = ensure_public_path(*path); !allowed)
            return std::unexpected(ToolOutcome(std::unexpected(std::move(allowed.error()))));
    }
    return std::move(*paths);
}

json two_paths_schema() {
    return schema(json{{"source", string_property()}, {"destination", string_property()}}, {"source", "destination"});
}

// Every check on the path comes before the first change, so a refused call leaves rows, disk and
// cloud as they were. The row then goes first, the cloud copy second and the file with its mirror
// last.
agent::Tool file_delete_tool(const ToolContext& context) {
    return {"file_delete",
            "Delete a file, or a directory and everything under it. A path ending in \"/\", or a path that is not an "
            "exact file, deletes recursively. This is permanent.",
            schema(json{{"path", string_property()}}, {"path"}),
            [workspace = context.workspace, bridge = bridge_of(context),
             runtime = context.runtime](json args) -> asio::awaitable<ToolOutcome> {
                // An outcome from the bridge is the final answer, and the local steps below do not
                // run.
                if (auto forwarded = co_await bridge.intercept("file_delete", args)) co_return std::move(*forwarded);
                auto read = read_args<PathArgs>(args);
                if (!read) co_return std::unexpected(std::move(read.error()));
                if (auto refused = guard(read->path)) co_return std::move(*refused);
                // Resolving comes before the row is deleted, so a path the workspace rejects
                // cannot lose its row.
                auto file = workspace.resolve(read->path);
                if (!file) co_return std::unexpected(std::move(file.error()));
                auto row = co_await workspace.store()->get_artifact_by_path(workspace.persona_id(), read->path);
                // A failed lookup or a missing row does not stop the tool, so a file that was
                // never recorded can still be removed from disk.
                if (row && *row) {
                    const std::string* id = text_member(**row, "id");
                    // The id is copied because it is needed after the row is deleted, when it
                    // serves as the key to the cloud mapping. A row without a text id gives an
                    // empty string, which skips the cloud step.
                    const std::string row_id = id ? *id : std::string();
                    (void)co_await workspace.store()->delete_artifact(row_id);
                    if (!row_id.empty()) co_await delete_cloud_copy(runtime, workspace, row_id);
                }
                auto job = [file = *file, mirror = workspace.resolve_blob(read->path)] {
                    std::error_code ec;
                    if (!stdfs::is_directory(stdfs::symlink_status(file, ec))) stdfs::remove(file, ec);
                    if (mirror && !stdfs::is_directory(stdfs::symlink_status(*mirror, ec))) stdfs::remove(*mirror, ec);
                };
                co_await fennimar_utils::async::run_blocking(std::move(job));
                co_return ToolResult::text("Deleted: " + read->path);
            }};
}

// Whether `destination` is `source` or lies below it.
bool into_itself(std::string_view source, std::string_view destination) {
    // Brings both sides to one spelling before they are compared: " ./docs/ " becomes "docs".
    // Spaces go first, as they would hide a leading "./".
    const auto plain = [](std::string_view path) {
        path = fennimar_utils::utf8::trim_white_space(path);
        while (path.starts_with("./")) path.remove_prefix(2);
        return trim_slashes(path);
    };
    const std::string_view from = plain(source);
    const std::string_view to = plain(destination);
    return to == from || (to.size() > from.size() && to.starts_with(from) && to[from.size()] == '/');
}

// A move is a copy followed by a removal, not a rename on disk, so that the rows move along with
// the bytes. The source is removed only after the whole copy succeeded; a copy that fails partway
// leaves the source complete and may leave some files at the destination.
agent::Tool file_mv_tool(const ToolContext& context) {
    return {"file_mv",
            "Move or rename a file, or a whole directory tree, within your workspace. Overwrites any existing "
            "destination. Use this instead of copy+delete when you just want to relocate something. The .agent/ "
            "directory cannot be the source or destination.",
            two_paths_schema(),
            [workspace = context.workspace, bridge = bridge_of(context)](json args) -> asio::awaitable<ToolOutcome> {
                if (auto forwarded = co_await bridge.intercept("file_mv", args)) co_return std::move(*forwarded);
                // A move deletes its source, so the source has to pass the public path check as
                // well.
                auto paths = guarded_paths(args, true);
                if (!paths) co_return std::move(paths.error());
                const auto& [source, destination] = *paths;
                // Copying a folder into itself would chase its own new files.
                if (into_itself(source, destination))
                    co_return tool_failure(FailureKind::Other, "cannot move a path into itself");
                const auto resolved = workspace.resolve(source);
                std::error_code ec;
                // Looked up before the move, since the source may be gone afterwards. It only
                // picks the word in the reply; an unresolved path or a disk error counts as
                // "file".
                const bool folder = resolved && stdfs::is_directory(*resolved, ec);
                auto copied = co_await copy_tree_or_file(workspace, source, destination);
                if (!copied) co_return std::unexpected(std::move(copied.error()));
                // The removal lists the rows again and so sees the files just copied. A
                // destination equal to or below the source would be deleted here, which is why
                // into_itself must be checked before the copy.
                co_await remove_tree_or_file(workspace, source);
                co_return ToolResult::text(fmt::format("Moved {} {} \u2192 {}.", folder ? "directory" : "file", source,
                                                       destination));
            }};
}

// Copies one file by reading it whole and writing it anew. There is no fallback to a folder as in
// copy_tree_or_file, so a source that cannot be read as a file fails with the read's own error.
agent::Tool file_cp_tool(const ToolContext& context) {
    return {"file_cp",
            "Copy a single file to a new path in your workspace, leaving the original in place. Overwrites any "
            "existing destination. For a whole directory tree, use file_cpdir instead. The destination cannot be "
            "inside .agent/.",
            two_paths_schema(),
            [workspace = context.workspace](json args) -> asio::awaitable<ToolOutcome> {
                auto paths = guarded_paths(args, false);
                if (!paths) co_return std::move(paths.error());
                const auto& [source, destination] = *paths;
                auto bytes = co_await workspace.read(source);
                if (!bytes) co_return std::unexpected(std::move(bytes.error()));
                // The type follows the source name, so copying "a.png" to "b.txt" keeps the type
                // derived from "a.png".
                std::string mime = mime_for(source);
                auto written = co_await workspace.write(destination, std::move(*bytes), std::move(mime));
                if (!written) co_return std::unexpected(std::move(written.error()));
                co_return ToolResult::text(fmt::format("Copied {} \u2192 {}.", source, destination));
            }};
}

// Shares copy_tree_or_file with file_mv_tool but leaves the source in place, so the into_itself
// check is not needed: nothing is removed afterwards.
agent::Tool file_cpdir_tool(const ToolContext& context) {
    return {"file_cpdir",
            "Recursively copy a whole directory tree to a new path in your workspace, leaving the originals in place. "
            "Overwrites any existing files at the destination. The destination cannot be inside .agent/.",
            two_paths_schema(),
            [workspace = context.workspace, bridge = bridge_of(context)](json args) -> asio::awaitable<ToolOutcome> {
                if (auto forwarded = co_await bridge.intercept("file_cpdir", args)) co_return std::move(*forwarded);
                auto paths = guarded_paths(args, false);
                if (!paths) co_return std::move(paths.error());
                const auto& [source, destination] = *paths;
                auto copied = co_await copy_tree_or_file(workspace, source, destination);
                if (!copied) co_return std::unexpected(std::move(copied.error()));
                co_return ToolResult::text(fmt::format("Copied directory {} \u2192 {}.", source, destination));
            }};
}

// Changes the selection in two places: the flag taken from the context, and the runtime's mode for
// this persona and session. Either may be absent and is then skipped, yet the reply is the same.
agent::Tool switch_workspace_tool(const ToolContext& context) {
    return {
        "switch_workspace",
        "Switch which workspace your file tools (file_read, file_write, file_edit, file_list, file_glob, file_grep, "
        "zip_archive, zip_extract, image_view, video_watch, pdf_read, web_download, send_file, studio_get_job, "
        "box_scp, box_rsync, etc.) operate on. \"mine\" is your own persona workspace, and is the default. "
        "\"group\" is the shared workspace of this group, shared by all member personas. The selection stays "
        "active until you switch again. Skills (load_skill) always load from your own workspace, regardless of "
        "the switch.",
        schema(json{{"workspace",
                     {{"type", "string"},
                      {"enum", {"mine", "group"}},
                      {"description",
                       "Which workspace to make active for subsequent file tools: \"mine\" (your own) or "
                       "\"group\" (the shared workspace of the group you are chatting in)."}}}},
               {"workspace"}),
        [flag = context.group_flag, runtime = context.runtime, persona = context.workspace.persona_id(),
         session = context.session_id, room = context.conversation_name](json args) -> asio::awaitable<ToolOutcome> {
            // find is called only on an object. For other JSON the iterator is set to the end, so
            // a malformed call takes the same way as a missing key.
            const auto given = args.is_object() ? args.find("workspace") : args.end();
            const std::string text = given != args.end() && given->is_string() ? given->get<std::string>() : "";
            // Spaces and case are forgiven, so " Group " is read as "group". A missing or non-text
            // value is empty here and is refused by the next check.
            const std::string mode = fennimar_utils::utf8::to_lower(fennimar_utils::utf8::trim_white_space(text));
            // The refusal is a text result and comes before either store, so a bad value keeps the
            // current selection.
            if (mode != "mine" && mode != "group")
                co_return ToolResult::text("Error: switch_workspace requires 'workspace' to be \"mine\" or \"group\".");
            if (flag) flag->store(mode == "group");
            if (runtime) runtime->set_workspace_mode(persona, session, mode);
            if (mode == "mine") co_return ToolResult::text("Active workspace: your own.");
            co_return ToolResult::text(
                fmt::format("Active workspace: the \"{}\" group's shared workspace (shared by all members).",
                            room.empty() ? std::string("group") : room));
        }};
}

// Makes both tools that copy between workspaces. They do no path checks or file work here: the
// arguments go unchanged to the bridge under the given tool name, which is what tells a file copy
// from a folder copy. The name is copied into the coroutine as a string because it is used on
// every call.
agent::Tool copy_between_tool(const ToolContext& context, const char* name, const char* description) {
    const json side{{"type", "string"}, {"enum", {"mine", "group"}}};
    return {name, description,
            schema(json{{"from", side}, {"to", side}, {"src", string_property()}, {"dest", string_property()}},
                   {"from", "to", "src", "dest"}),
            [persona = context.workspace.persona_id(), tool = std::string(name),
             room = context.conversation_id](json args) -> asio::awaitable<ToolOutcome> {
                auto reply = co_await bridge_persona_tool(persona, tool, std::move(args), room, "mine");
                co_return bridge_result(std::move(reply));
            }};
}

// Reads without the guard used by the tools that change files, since nothing is written. Invalid
// arguments and failed reads come back as failures.
agent::Tool file_read_tool(const ToolContext& context) {
    return {"file_read",
            "Read a text file from your workspace. Binary files return a short placeholder instead of content. Use "
            "image_view for images and video_watch for videos, and pdf_read for PDFs.",
            schema(json{{"path", string_property()}}, {"path"}),
            [workspace = context.workspace, bridge = bridge_of(context)](json args) -> asio::awaitable<ToolOutcome> {
                if (auto forwarded = co_await bridge.intercept("file_read", args)) co_return std::move(*forwarded);
                auto read = read_args<PathArgs>(args);
                if (!read) co_return std::unexpected(std::move(read.error()));
                // One byte past the limit is enough to tell a file that is too large.
                auto bytes = co_await workspace.read(read->path, kReadLimit + 1);
                if (!bytes) co_return std::unexpected(std::move(bytes.error()));
                // The read asked for at most 524289 bytes. A file of exactly 524288 passes, and
                // one more byte is refused without the rest ever being loaded.
                if (bytes->size() > kReadLimit)
                    co_return tool_failure(FailureKind::Other, "file is larger than 512 KB; read a smaller file");
                co_return ToolResult::text(fennimar_utils::utf8::lossy(*bytes));
            }};
}

// The guard runs before the write, so a refused path never replaces an existing file. The type
// recorded with the file is derived from its name, not from the content.
agent::Tool file_write_tool(const ToolContext& context) {
    return {"file_write",
            "Create or overwrite a text file in your workspace (max 512 KB, text only). Writing code to a file just "
            "stores the text. You cannot run or compile it.",
            schema(json{{"path", string_property()}, {"content", string_property()}}, {"path", "content"}),
            [workspace = context.workspace](json args) -> asio::awaitable<ToolOutcome> {
                auto read = read_args<WriteArgs>(args);
                if (!read) co_return std::unexpected(std::move(read.error()));
                if (auto refused = guard(read->path)) co_return std::move(*refused);
                std::string mime = mime_for(read->path);
                auto written = co_await workspace.write(read->path, std::move(read->content), std::move(mime));
                if (!written) co_return std::unexpected(std::move(written.error()));
                co_return ToolResult::text("File written: " + read->path);
            }};
}

// Reads the whole file into memory, changes it there and writes it back in full. A failure before
// the write, such as a missing `old`, leaves the stored file unchanged.
agent::Tool file_edit_tool(const ToolContext& context) {
    return {"file_edit",
            "Replace one exact, unique occurrence of a string in a text file. Fails if the old string is missing or "
            "appears more than once. Include enough surrounding context to make it unique.",
            schema(json{{"path", string_property()}, {"old", string_property()}, {"new", string_property()}},
                   {"path", "old", "new"}),
            [workspace = context.workspace](json args) -> asio::awaitable<ToolOutcome> {
                auto read = read_args<EditArgs>(args);
                if (!read) co_return std::unexpected(std::move(read.error()));
                if (auto refused = guard(read->path)) co_return std::move(*refused);
                // No size limit is passed here, unlike in file_read: a cut-off read would be
                // written back and lose the rest of the file.
                auto bytes = co_await workspace.read(read->path);
                if (!bytes) co_return std::unexpected(std::move(bytes.error()));
                // On the raw bytes, so that a stray invalid sequence elsewhere survives the edit.
                const auto at = bytes->find(read->old);
                if (at == std::string::npos)
                    co_return tool_failure(FailureKind::Other, "`old` was not found in the file; read it first");
                // The replacement may be longer or shorter than `old`; the bytes after it shift to
                // fit. With "x=1;", `old` "=1" and `new` "=42", the result is "x=42;".
                bytes->replace(at, read->old.size(), read->replacement);
                std::string mime = mime_for(read->path);
                auto written = co_await workspace.write(read->path, std::move(*bytes), std::move(mime));
                if (!written) co_return std::unexpected(std::move(written.error()));
                co_return ToolResult::text("File edited: " + read->path);
            }};
}

agent::Tool file_list_tool(const ToolContext& context) {
    return {"file_list",
            "List the immediate contents of a workspace directory (directories are shown with a trailing \"/\"). Use "
            "path=\"\" for the root.",
            schema(json{{"path", string_property()}}, {"path"}),
            [workspace = context.workspace, bridge = bridge_of(context)](json args) -> asio::awaitable<ToolOutcome> {
                if (auto forwarded = co_await bridge.intercept("file_list", args)) co_return std::move(*forwarded);
                auto read = read_args<PathArgs>(args);
                if (!read) co_return std::unexpected(std::move(read.error()));
                // The trimmed text only decides whether the root is meant, so "", "  " and "." all
                // list it. Other paths are resolved as given, without trimming.
                const auto trimmed = fennimar_utils::utf8::trim_white_space(read->path);
                auto folder =
                    trimmed.empty() || trimmed == "." ? workspace.resolve(".") : workspace.resolve(read->path);
                if (!folder) co_return std::unexpected(std::move(folder.error()));
                // The folder path is copied into the job, and list_folder reports disk errors as
                // failures, which are passed on below.
                auto job = [target = *folder] { return list_folder(target); };
                auto listed = co_await fennimar_utils::async::run_blocking(std::move(job));
                if (!listed) co_return std::unexpected(std::move(listed.error()));
                co_return ToolResult::text(std::move(*listed));
            }};
}

agent::Tool file_mkdir_tool(const ToolContext& context) {
    return {"file_mkdir",
            "Create a directory in your workspace. It persists even while empty and shows up in file_list. Creating a "
            "directory that already exists succeeds without changing anything; a path occupied by a file fails. "
            "Writing a file into a new directory with file_write also creates the directory, so call this when you "
            "want a folder ready before its files exist.",
            schema(json{{"path", string_property()}}, {"path"}),
            [workspace = context.workspace, bridge = bridge_of(context)](json args) -> asio::awaitable<ToolOutcome> {
                if (auto forwarded = co_await bridge.intercept("file_mkdir", args)) co_return std::move(*forwarded);
                auto read = read_args<PathArgs>(args);
                if (!read) co_return std::unexpected(std::move(read.error()));
                if (auto refused = guard(read->path)) co_return std::move(*refused);
                auto folder = workspace.resolve(read->path);
                if (!folder) co_return std::unexpected(std::move(folder.error()));
                // The return type is spelled out because the two returns differ: one gives a
                // failure, the other an empty success.
                auto job = [target = *folder]() -> std::expected<void, ToolFailure> {
                    std::error_code ec;
                    // Missing parents are created too, so "a/b/c" works when not even "a" exists.
                    // A folder that is already there sets no error and counts as success. No row
                    // is written for a folder.
                    stdfs::create_directories(target, ec);
                    if (ec) return tool_failure(FailureKind::Other, "mkdir: " + ec.message());
                    return {};
                };
                auto made = co_await fennimar_utils::async::run_blocking(std::move(job));
                if (!made) co_return std::unexpected(std::move(made.error()));
                co_return ToolResult::text("Directory created: " + read->path);
            }};
}

}  // namespace

// Only stores makers; no tool is built until a maker is called with a ToolContext, so tools made
// for different contexts hold their own captured values. Each key equals the name inside the tool
// it makes, and the two must be changed together. A later assignment to the same key replaces the
// earlier maker.
void add_file_tools(Catalogue& catalogue) {
    catalogue.makers["switch_workspace"] = [](const ToolContext& c) { return switch_workspace_tool(c); };
    // The name is passed a second time because copy_between_tool forwards it to the bridge. A
    // mismatch with the key would make the catalogue offer one tool and run another.
    catalogue.makers["copy_file_to_workspace"] = [](const ToolContext& c) {
        return copy_between_tool(
            c, "copy_file_to_workspace",
            "Copy a single file from one workspace to another, leaving the original in place. from/to select the "
            "workspaces: \"mine\" is your own persona workspace, \"group\" is the shared workspace of the group or "
            "team you are chatting in (only valid inside a room). from and to must differ; to copy within one "
            "workspace use file_cp. src is the source path in the from workspace; dest is the destination path in "
            "the to workspace. Overwrites an existing destination. The destination cannot be inside .agent/.");
    };
    catalogue.makers["copy_dir_to_workspace"] = [](const ToolContext& c) {
        return copy_between_tool(
            c, "copy_dir_to_workspace",
            "Recursively copy a whole directory tree from one workspace to another, leaving the originals in place. "
            "from/to select the workspaces: \"mine\" is your own persona workspace, \"group\" is the shared "
            "workspace of the group or team you are chatting in (only valid inside a room). from and to must "
            "differ; to copy within one workspace use file_cpdir. src is the source directory path in the from "
            "workspace; dest is the destination directory path in the to workspace. Overwrites any existing files at "
            "the destination. The destination cannot be inside .agent/.");
    };
    catalogue.makers["file_read"] = [](const ToolContext& c) { return file_read_tool(c); };
    catalogue.makers["file_write"] = [](const ToolContext& c) { return file_write_tool(c); };
    catalogue.makers["file_edit"] = [](const ToolContext& c) { return file_edit_tool(c); };
    catalogue.makers["file_list"] = [](const ToolContext& c) { return file_list_tool(c); };
    catalogue.makers["file_delete"] = [](const ToolContext& c) { return file_delete_tool(c); };
    catalogue.makers["file_mkdir"] = [](const ToolContext& c) { return file_mkdir_tool(c); };
    catalogue.makers["file_mv"] = [](const ToolContext& c) { return file_mv_tool(c); };
    catalogue.makers["file_cp"] = [](const ToolContext& c) { return file_cp_tool(c); };
    catalogue.makers["file_cpdir"] = [](const ToolContext& c) { return file_cpdir_tool(c); };
}

}  // namespace velantrine::server::local::tools
