#include "local/tools/box_catalogue.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/tool_helpers.hpp"

namespace velantrine::server::local::tools {

using nlohmann::json;

namespace box_mapping {

std::int64_t whole(const std::optional<double>& value) {
    if (!value) return 0;
    constexpr double kTop = 9223372036854775808.0;  // 2^63
    if (*value >= kTop) return std::numeric_limits<std::int64_t>::max();
    if (*value < -kTop) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(*value));
}

namespace {

bool blank(const std::string& text) { return fennimar_utils::utf8::trim_white_space(text).empty(); }

}  // namespace

json drag(const BoxFileArgs& args) {
    return {{"from_x", whole(args.from_x)}, {"from_y", whole(args.from_y)}, {"to_x", whole(args.to_x)},
            {"to_y", whole(args.to_y)}};
}
json record(const BoxFileArgs& args) { return {{"duration_seconds", args.duration_seconds.value_or(600)}}; }
json write(const BoxFileArgs& args) {
    return {{"path", args.path}, {"content_base64", fennimar_utils::base64_encode(args.content)}};
}
json path_only(const BoxFileArgs& args) { return {{"path", args.path}}; }
json from_to(const BoxFileArgs& args) { return {{"from", args.from}, {"to", args.to}}; }
json edit(const BoxFileArgs& args) {
    return {{"path", args.path}, {"old_string", args.old_string}, {"new_string", args.new_string}};
}
json glob(const BoxFileArgs& args) {
    json out{{"pattern", args.pattern}};
    if (!blank(args.root)) out["root"] = args.root;
    return out;
}
json grep(const BoxFileArgs& args) {
    json out{{"pattern", args.pattern}};
    if (!blank(args.path)) out["root"] = args.path;
    return out;
}

}  // namespace box_mapping

namespace {

constexpr std::uint8_t W = kNeedsWorkspace;
constexpr std::uint8_t P = kNeedsPersonaId;

json direction() { return json{{"type", "string"}, {"enum", {"push", "pull"}}}; }

// {"box": string} and the given members; "box" first in the required list.
json box_schema(json properties = json::object(), std::vector<std::string> required = {}) {
    properties["box"] = typed("string");
    required.insert(required.begin(), "box");
    return schema(std::move(properties), required);
}
json box_path() { return box_schema(json{{"path", typed("string")}}, {"path"}); }
json box_from_to() {
    return box_schema(json{{"source", typed("string")}, {"destination", typed("string")}}, {"source", "destination"});
}

BoxDefinition own(const char* name, const char* description, json parameters) {
    return {{name, description, std::move(parameters), name, W}};
}
BoxDefinition action(const char* name, const char* description, json parameters, std::string_view box_action,
                     BoxMapping mapping) {
    return {{name, description, std::move(parameters), "box_action", P}, box_action, mapping};
}

std::vector<BoxDefinition> make_box_definitions() {
    namespace m = box_mapping;
    return {
        own("box_list", "List the user's boxes (id, name, kind, online state).", schema(json::object(), {})),
        own("box_state", "Read a box's current screen state (window list + screen size).", box_schema()),
        own("box_screenshot",
            "Capture the current screen of a box as a screenshot. Screenshot pixels are screen-space (top-left "
            "origin). The image is returned to this model (it can see it) and described in text. With `download` the "
            "capture is also saved into your workspace and sent to the user.",
            box_schema(json{{"download", typed("boolean")}, {"caption", typed("string")}})),
        own("box_click", "Click at screen coordinates on a box.",
            box_schema(json{{"x", typed("number")}, {"y", typed("number")}, {"button", typed("string")}}, {"x", "y"})),
        own("box_type", "Type text into the focused window on a box.",
            box_schema(json{{"text", typed("string")}}, {"text"})),
        own("box_key",
            "Press a key or key combination on a box (for example `ctrl+s`, or `[\"ctrl\",\"shift\",\"4\"]`).",
            box_schema(json{{"keys",
                             {{"type", "array"},
                              {"items", typed("string")},
                              {"description",
                               "Key names: modifiers first, then one key (e.g. \"ctrl\", \"shift\", \"c\", \"enter\", "
                               "\"f5\")."}}}},
                       {"keys"})),
        own("box_scroll", "Scroll on a box at a position (direction up/down, amount in steps).",
            box_schema(json{{"x", typed("number")},
                            {"y", typed("number")},
                            {"direction", typed("string")},
                            {"amount", typed("integer")}})),
        own("box_shell", "Run a shell command on a box and return its stdout/stderr.",
            box_schema(json{{"command", typed("string")}}, {"command"})),
        action("box_drag", "Press-drag-release between two screen-pixel points on a box.",
               box_schema(json{{"from_x", typed("number")},
                               {"from_y", typed("number")},
                               {"to_x", typed("number")},
                               {"to_y", typed("number")}},
                          {"from_x", "from_y", "to_x", "to_y"}),
               "drag", m::drag),
        action("box_record",
               "Start recording a box's screen. The recording auto-stops at the duration cap; call box_record_stop to "
               "finalize it (a completed recording is saved to your workspace automatically).",
               box_schema(json{{"duration_seconds", typed("integer")}}), "record_start", m::record),
        own("box_record_stop",
            "Stop a box screen recording: the MP4 is finalized, saved to your workspace, and (unless download is "
            "false) sent to the user.",
            box_schema(json{{"download", typed("boolean")}, {"caption", typed("string")}})),
        own("box_mcp",
            "Call a raw cua-driver MCP tool on a box. This is the element-grounded tier: get_window_state returns the "
            "accessibility tree with stable element indices plus a window screenshot, and click/type by element. Read "
            "the driver verdict in the result (effect, verified, escalation) to decide whether to re-observe, climb "
            "to another rung, or move on. Use it after a simple input action did not confirm.",
            box_schema(json{{"tool", typed("string")}, {"arguments", typed("object")}}, {"tool"})),
        action("box_file_write", "Write a text file on a box.",
               box_schema(json{{"path", typed("string")}, {"content", typed("string")}}, {"path", "content"}),
               "fs_write", m::write),
        action("box_file_list", "List a directory on a box.", box_path(), "fs_list", m::path_only),
        action("box_file_mkdir", "Create a directory on a box.", box_path(), "fs_mkdir", m::path_only),
        action("box_file_delete", "Delete a file or directory on a box.", box_path(), "fs_delete", m::path_only),
        action("box_file_mv", "Move or rename a file on a box.", box_from_to(), "fs_move", m::from_to),
        action("box_file_cp", "Copy a file or directory on a box.", box_from_to(), "fs_copy", m::from_to),
        action("box_file_cpdir", "Recursively copy a directory tree on a box.", box_from_to(), "fs_copy", m::from_to),
        action("box_file_edit", "Edit a text file on a box by replacing a unique substring.",
               box_schema(json{{"path", typed("string")},
                               {"old_string", typed("string")},
                               {"new_string", typed("string")}},
                          {"path", "old_string", "new_string"}),
               "fs_edit", m::edit),
        action("box_file_glob",
               "Find files on a box whose paths match a glob pattern. Absolute patterns are matched against absolute "
               "paths (the walk is scoped to the pattern's directory); relative patterns match paths under `root`.",
               box_schema(json{{"pattern", typed("string")},
                               {"root", described("string",
                                                  "Directory to walk. Defaults to the pattern's directory, else the "
                                                  "box home directory.")}},
                          {"pattern"}),
               "fs_glob", m::glob),
        action("box_file_grep",
               "Regex-search the contents of text files on a box. Searches `path` when given, else the box home "
               "directory.",
               box_schema(json{{"pattern", typed("string")},
                               {"path", described("string", "Directory to search. Defaults to the box home directory.")}},
                          {"pattern"}),
               "fs_grep", m::grep),
        {{"box_file_read", "Read a text file from a box.", box_path(), "box_fs_read", P}},
        own("box_image_view", "Look at an image on a box and describe it.",
            box_schema(json{{"path", typed("string")}, {"prompt", typed("string")}}, {"path"})),
        own("box_audio_transcribe", "Transcribe an audio file on a box to text.", box_path()),
        own("box_scp",
            "Copy a single file between the persona workspace and a box. direction 'push' moves workspace -> box; "
            "'pull' moves box -> workspace. On push, box_path is the destination: an exact file path unless it ends "
            "with '/' (then it is a directory and the file lands inside). workspace_path is the workspace source "
            "file. On pull, dest_path is the workspace destination: an exact file path unless it ends with '/' "
            "(directory), defaulting to out/scp/<filename>.",
            box_schema(json{{"direction", direction()},
                            {"box_path", typed("string")},
                            {"workspace_path", typed("string")},
                            {"dest_path", typed("string")},
                            {"caption", typed("string")}},
                       {"direction", "box_path"})),
        own("box_pdf_read", "Read a PDF on a box and return its extracted text.", box_path()),
        own("box_image_info", "Report size and MIME type of an image on a box.", box_path()),
        own("box_video_info", "Report duration, size and dimensions of a video on a box (ffprobe).", box_path()),
        own("box_set_working_dir", "Set the working directory used for relative paths on a box.", box_path()),
        own("box_rsync",
            "Copy a file or directory tree between the persona workspace and a box (copy only, creating missing "
            "dirs). direction 'push' moves workspace -> box; 'pull' moves box -> workspace. box_path is the absolute "
            "path on the box (source on pull, destination directory on push). workspace_path is the "
            "workspace-relative path: the source directory (or single file) on push, and the destination directory "
            "on pull.",
            box_schema(json{{"direction", direction()},
                            {"box_path", typed("string")},
                            {"workspace_path", typed("string")},
                            {"caption", typed("string")}},
                       {"direction", "box_path"})),
        own("box_video_watch", "Watch a video on a box (samples frames and describes them).", box_path()),
    };
}

}  // namespace

const std::vector<BoxDefinition>& box_tool_definitions() {
    static const std::vector<BoxDefinition> definitions = make_box_definitions();
    return definitions;
}

const BoxDefinition& box_definition(std::string_view name) {
    for (const auto& row : box_tool_definitions())
        if (row.tool.name == name) return row;
    static const BoxDefinition missing{};
    return missing;
}

}  // namespace velantrine::server::local::tools
