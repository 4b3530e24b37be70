/*
 * Sorts message records by role: an assistant record keeps its text but loses its reasoning and
 * the arguments of calls outside a short list, a tool record is rebuilt as an empty shell, and
 * other records pass as they came. stub_message makes that choice, and stub_messages and
 * apply_frame run it over a list or over a frame's messages. No state is held between calls.
 */
#include "local/history_gate.hpp"

#include <array>
#include <string_view>

#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::local::gate {

using nlohmann::json;

namespace {

// Calls whose arguments are what the user reads.
bool keeps_arguments(const json& call) {
    // Names match exactly, case included. A call without a function object or a string name counts
    // as unlisted.
    static constexpr std::array<std::string_view, 3> names{"done", "speak", "respond"};
    const auto fn = call.find("function");
    if (fn == call.end() || !fn->is_object()) return false;
    const auto name = fn->find("name");
    return name != fn->end() && name->is_string() &&
           std::find(names.begin(), names.end(), name->get_ref<const std::string&>()) != names.end();
}

// The fallback stands in for an absent key only; a key present with null gives null.
json member_or(const json& record, const char* key, json fallback) {
    const auto it = record.find(key);
    return it == record.end() ? std::move(fallback) : *it;
}

json stub_assistant(json copy) {
    if (const auto it = copy.find("reasoning"); it != copy.end()) {
        // Counts characters, not bytes, and gives 0 for reasoning that is not a string, such as
        // null.
        const std::size_t chars = it->is_string() ? fennimar_utils::utf8::count_chars(it->get_ref<const std::string&>()) : 0;
        // The count is taken before this, as erasing ends the iterator's life.
        copy.erase(it);
        copy["reasoning_len"] = chars;
    }
    copy.erase("reasoning_details");
    copy.erase("tool_metadata");
    copy["image_attachments"] = json::array();
    if (const auto calls = copy.find("tool_calls"); calls != copy.end() && calls->is_array()) {
        for (auto& call : *calls) {
            if (!call.is_object() || keeps_arguments(call)) continue;
            // A string holding an empty JSON object, so a client that parses arguments still can;
            // it is added even where the call had none.
            if (const auto fn = call.find("function"); fn != call.end() && fn->is_object()) (*fn)["arguments"] = "{}";
        }
    }
    return copy;
}

json stub_tool(const json& record) {
    // The key's presence decides, not its value: {"inline_site": null} keeps the whole record.
    if (const auto meta = record.find("tool_metadata");
        meta != record.end() && meta->is_object() && (meta->contains("file_attachment") || meta->contains("inline_site")))
        return record;
    // Built from nothing instead of trimmed, so a key not listed here is dropped from the stub.
    return json{{"id", member_or(record, "id", nullptr)},
                {"role", "tool"},
                {"content", ""},
                {"tool_call_id", member_or(record, "tool_call_id", nullptr)},
                {"tool_name", member_or(record, "tool_name", nullptr)},
                {"tool_calls", nullptr},
                {"input_mode", nullptr},
                {"speech_artifact_id", nullptr},
                {"image_attachments", json::array()},
                {"tool_metadata", nullptr},
                {"reasoning", nullptr},
                {"reasoning_len", nullptr},
                {"reasoning_details", nullptr},
                {"prompt_tokens", nullptr},
                {"completion_tokens", nullptr},
                {"total_tokens", nullptr},
                {"created_at", member_or(record, "created_at", 0)}};
}

}  // namespace

json stub_message(const json& message) {
    if (!message.is_object()) return message;
    const auto role = message.find("role");
    if (role == message.end() || !role->is_string()) return message;
    if (*role == "assistant") return stub_assistant(message);
    if (*role == "tool") return stub_tool(message);
    return message;
}

std::vector<json> stub_messages(const std::vector<json>& messages, bool details_visible) {
    if (details_visible) return messages;
    std::vector<json> out;
    out.reserve(messages.size());
    for (const auto& m : messages) out.push_back(stub_message(m));
    return out;
}

json apply_frame(json frame, bool details_visible) {
    if (details_visible || !frame.is_object()) return frame;
    const auto type = frame.find("type");
    if (type == frame.end() || !(*type == "history" || *type == "delta")) return frame;
    const auto messages = frame.find("messages");
    if (messages == frame.end() || !messages->is_array()) return frame;
    // The frame is this function's own value, so its messages can be replaced in place.
    for (auto& m : *messages) m = stub_message(m);
    return frame;
}

}  // namespace velantrine::server::local::gate
