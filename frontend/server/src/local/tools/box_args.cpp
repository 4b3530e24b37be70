#include "local/tools/box_args.hpp"

namespace velantrine::server::local::tools {

fennimar_utils::Status read_json(const fennimar_utils::json::Value& value, BoxArgs& out) {
    fennimar_utils::json::RecordReader reader(value, "struct BoxArgs");
    reader.defaulted("box", out.box).alias("box_id");
    reader.optional("x", out.x);
    reader.optional("y", out.y);
    reader.optional("text", out.text);
    reader.defaulted("keys", out.keys);
    reader.optional("key", out.key);
    reader.optional("command", out.command);
    reader.optional("direction", out.direction);
    reader.optional("amount", out.amount);
    reader.optional("button", out.button);
    return reader.finish();
}

fennimar_utils::Status read_json(const fennimar_utils::json::Value& value, BoxFileArgs& out) {
    fennimar_utils::json::RecordReader reader(value, "struct BoxFileArgs");
    reader.defaulted("box", out.box).alias("box_id");
    reader.defaulted("path", out.path);
    reader.defaulted("content", out.content);
    reader.defaulted("from", out.from).alias("source");
    reader.defaulted("to", out.to).alias("destination");
    reader.defaulted("old_string", out.old_string);
    reader.defaulted("new_string", out.new_string);
    reader.defaulted("pattern", out.pattern);
    reader.defaulted("root", out.root);
    reader.defaulted("tool", out.tool);
    reader.defaulted("arguments", out.arguments);
    reader.defaulted("direction", out.direction);
    reader.defaulted("local_path", out.local_path);
    reader.defaulted("box_path", out.box_path);
    reader.optional("from_x", out.from_x);
    reader.optional("from_y", out.from_y);
    reader.optional("to_x", out.to_x);
    reader.optional("to_y", out.to_y);
    reader.optional("duration_seconds", out.duration_seconds);
    reader.optional("prompt", out.prompt);
    reader.optional("start", out.start);
    reader.optional("end", out.end);
    reader.defaulted("download", out.download);
    reader.optional("caption", out.caption);
    reader.defaulted("workspace_path", out.workspace_path);
    reader.defaulted("dest_path", out.dest_path);
    return reader.finish();
}

}  // namespace velantrine::server::local::tools
