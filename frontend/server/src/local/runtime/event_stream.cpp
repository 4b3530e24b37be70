#include "local/runtime/event_stream.hpp"

#include <string_view>
#include <vector>

#include "fennimar_utils/utf8.hpp"
#include "local/history_gate.hpp"

namespace velantrine::server::local {

using nlohmann::json;

namespace {

// A character JSON text cannot carry as it is.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Escaped as nlohmann writes strings. The texts are valid UTF-8: they are
// pieces of parsed JSON.
std::size_t escaped_size(std::string_view text) {
    std::size_t n = text.size();
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!needs_escape(c)) continue;
        const bool short_form = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
        n += short_form ? 1 : 5;
    }
    return n;
}

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    while (!text.empty()) {
        std::size_t plain = 0;
        while (plain < text.size() && !needs_escape(static_cast<unsigned char>(text[plain]))) ++plain;
        out.append(text.substr(0, plain));
        if (plain == text.size()) return;
        const auto c = static_cast<unsigned char>(text[plain]);
        out.push_back('\\');
        switch (c) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '\b': out.push_back('b'); break;
            case '\f': out.push_back('f'); break;
            case '\n': out.push_back('n'); break;
            case '\r': out.push_back('r'); break;
            case '\t': out.push_back('t'); break;
            default:
                out.append("u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
        text.remove_prefix(plain + 1);
    }
}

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
            for (const auto piece : *text) size += escaped_size(piece);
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
        for (const auto piece : *text) append_escaped(out, piece);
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
