#include "local/runtime/event_stream.hpp"

#include <string_view>
#include <vector>

#include "fennimar_utils/utf8.hpp"
#include "local/history_gate.hpp"
#include "local/json_text.hpp"

namespace velantrine::server::local {

using nlohmann::json;

namespace {

std::vector<std::string_view> pieces_of(const TextPrefix& prefix) {
    return prefix.text ? prefix.text->pieces(prefix.length) : std::vector<std::string_view>{};
}

std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

json StreamedMessage::to_json() const {
    json message = head;
    message["content"] = content.copy();
    message["reasoning"] = reasoning ? json(reasoning->copy()) : json(nullptr);
    json messages = json::array();
    messages.push_back(std::move(message));
    json event = json::object();
    event["type"] = "delta";
    event["messages"] = std::move(messages);
    return event;
}

std::string StreamedMessage::frame(const std::function<json(json)>& shape) const {
    json message = head;
    message["content"] = "";
    message["reasoning"] = reasoning ? json("") : json(nullptr);
    message = shape(std::move(message));
    if (!message.is_object()) return dumped(json{{"messages", json::array({std::move(message)})}, {"type", "delta"}});
    const auto content_pieces = pieces_of(content);
    const auto reasoning_pieces = reasoning ? pieces_of(*reasoning) : std::vector<std::string_view>{};
    if (const auto it = message.find("reasoning_len"); it != message.end() && reasoning) {
        std::size_t chars = 0;
        for (const auto piece : reasoning_pieces) chars += fennimar_utils::utf8::count_chars(piece);
        *it = chars;
    }
    // Every member but the texts as it is written, then one allocation.
    std::vector<std::pair<std::string, const std::vector<std::string_view>*>> members;
    std::size_t size = 0;
    for (const auto& [key, value] : message.items()) {
        const bool is_empty_text = value.is_string() && value.get_ref<const std::string&>().empty();
        const std::vector<std::string_view>* text = nullptr;
        if (is_empty_text && key == "content") text = &content_pieces;
        if (is_empty_text && key == "reasoning" && reasoning) text = &reasoning_pieces;
        std::string written = dumped(json(key)) + ':' + (text ? std::string() : dumped(value));
        size += written.size() + 1;
        if (text) {
            size += 2;
            for (const auto piece : *text) size += json_text::escaped_size(piece);
        }
        members.emplace_back(std::move(written), text);
    }
    static constexpr std::string_view kOpen = R"({"messages":[{)", kClose = R"(}],"type":"delta"})";
    std::string out;
    out.reserve(kOpen.size() + size + kClose.size());
    out.append(kOpen);
    bool first = true;
    for (const auto& [written, text] : members) {
        if (!std::exchange(first, false)) out.push_back(',');
        out.append(written);
        if (!text) continue;
        out.push_back('"');
        for (const auto piece : *text) json_text::append_escaped(out, piece);
        out.push_back('"');
    }
    out.append(kClose);
    return out;
}

std::string page_frame(const SessionEvent& event, bool details) {
    if (const auto* streamed = event.streamed())
        return streamed->frame([details](json message) { return details ? message : gate::stub_message(message); });
    return dumped(gate::apply_frame(*event.value(), details));
}

}  // namespace velantrine::server::local
