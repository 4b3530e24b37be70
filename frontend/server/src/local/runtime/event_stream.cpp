/*
 * Turns session events into JSON text that can be written in bounded pieces. A FramePieces
 * constructor lays the frame out as a list of runs: fixed JSON text held in fixed_, and long texts
 * that stay where they are and are escaped on the way out. append_to then walks the runs, with
 * run_ and offset_ as its position, and rest drains what is left into one string. Fixed text
 * gathers in pending_ until flush makes it a run, so it must be flushed before a text run that
 * comes after it.
 */
#include "local/runtime/event_stream.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "fennimar_utils/utf8.hpp"
#include "local/history_gate.hpp"
#include "local/json_text.hpp"

namespace velantrine::server::local {

using nlohmann::json;

namespace {

// A prefix without a text has no pieces and so ends up as an empty JSON string.
std::vector<std::string_view> pieces_of(const TextPrefix& prefix) {
    return prefix.text ? prefix.text->pieces(prefix.length) : std::vector<std::string_view>{};
}

// Bad UTF-8 is replaced here, where the default error handler would throw.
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

std::string StreamedMessage::frame(const std::function<json(json)>& shape) const { return FramePieces(*this, shape).rest(); }

FramePieces::FramePieces(const SessionEvent& event, bool details, std::size_t piece) : piece_(std::max<std::size_t>(piece, 6)) {
    if (const auto* streamed = event.streamed()) {
        build(*streamed, [details](json message) { return details ? message : gate::stub_message(message); });
        return;
    }
    // Kept as a member because runs still point into its long strings after the constructor
    // returns.
    value_ = gate::apply_frame(*event.value(), details);
    add_value(value_);
    flush();
}

FramePieces::FramePieces(const StreamedMessage& message, const std::function<json(json)>& shape, std::size_t piece)
    : piece_(std::max<std::size_t>(piece, 6)) {
    build(message, shape);
}

void FramePieces::build(const StreamedMessage& streamed, const std::function<json(json)>& shape) {
    json message = streamed.head;
    message["content"] = "";
    message["reasoning"] = streamed.reasoning ? json("") : json(nullptr);
    message = shape(std::move(message));
    // A shape may return something other than an object; that is written as it stands, without the
    // streamed texts.
    if (!message.is_object()) {
        add(dumped(json{{"messages", json::array({std::move(message)})}, {"type", "delta"}}));
        flush();
        return;
    }
    if (const auto it = message.find("reasoning_len"); it != message.end() && streamed.reasoning) {
        // Characters, not bytes: an accented letter stored in two bytes counts once.
        std::size_t chars = 0;
        for (const auto piece : pieces_of(*streamed.reasoning)) chars += fennimar_utils::utf8::count_chars(piece);
        *it = chars;
    }
    // A json object keeps its members in key order, so "messages" stands before "type" just as
    // dump() would write it.
    add(R"({"messages":[{)");
    bool first = true;
    for (const auto& [key, value] : message.items()) {
        if (!std::exchange(first, false)) add(",");
        add(dumped(json(key)));
        add(":");
        // The shape saw the texts as empty strings; one it kept is written from its blocks.
        const bool is_empty_text = value.is_string() && value.get_ref<const std::string&>().empty();
        // Text the shape put in place of the empty string is no longer empty and is dumped as it
        // is.
        if (is_empty_text && key == "content") add_text(streamed.content);
        else if (is_empty_text && key == "reasoning" && streamed.reasoning) add_text(*streamed.reasoning);
        else add(dumped(value));
    }
    add(R"(}],"type":"delta"})");
    flush();
}

void FramePieces::add_value(const json& value) {
    // Written as dump() writes it; a long string is escaped from where it
    // lies, in pieces, unless it needs dump()'s mending of bad UTF-8.
    constexpr std::size_t kLong = 4096;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() < kLong || !fennimar_utils::utf8::valid(text)) {
            add(dumped(value));
            return;
        }
        // The view stays good because this string is part of value_, which lives as long as the
        // runs.
        add_string({text});
    } else if (value.is_object()) {
        add("{");
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!std::exchange(first, false)) add(",");
            add(dumped(json(key)));
            add(":");
            add_value(member);
        }
        add("}");
    } else if (value.is_array()) {
        add("[");
        bool first = true;
        for (const auto& element : value) {
            if (!std::exchange(first, false)) add(",");
            add_value(element);
        }
        add("]");
    } else {
        add(dumped(value));
    }
}

void FramePieces::add_text(const TextPrefix& text) {
    // Keeps the blocks alive for the runs that are about to point into them.
    if (text.text) texts_.push_back(text.text);
    add_string(pieces_of(text));
}

void FramePieces::add_string(const std::vector<std::string_view>& parts) {
    add("\"");
    // Puts the opening quote ahead of the text; the closing one waits in pending_ and joins the
    // fixed text that follows.
    flush();
    for (const auto part : parts) runs_.push_back(Run{part, true});
    add("\"");
}

void FramePieces::flush() {
    if (pending_.empty()) return;
    // A deque leaves its strings in place as it grows at the end; in a vector a short string,
    // whose bytes can lie inside the object, would move away from its run.
    fixed_.push_back(std::exchange(pending_, std::string()));
    runs_.push_back(Run{fixed_.back(), false});
}

bool FramePieces::append_to(std::string& out, std::size_t room) {
    while (run_ < runs_.size() && room > 0) {
        const Run& run = runs_[run_];
        const std::string_view left = run.bytes.substr(offset_);
        const std::size_t before = out.size();
        std::size_t taken = 0;
        if (run.escaped) {
            taken = json_text::append_escaped_within(out, left, room);
        } else {
            taken = std::min(left.size(), room);
            out.append(left.substr(0, taken));
        }
        // Room is counted in bytes written, not read: a newline takes one byte of the run and two
        // of the output.
        room -= out.size() - before;
        offset_ += taken;
        if (taken < left.size()) break;  // no room for the rest, or for its next escape
        ++run_;
        offset_ = 0;
    }
    // False comes together with the last bytes, so the caller still has to write what was
    // appended.
    return run_ < runs_.size();
}

std::size_t FramePieces::size_left() const {
    std::size_t n = 0;
    // The current run counts from offset_, the later ones in full.
    for (std::size_t i = run_; i < runs_.size(); ++i) {
        const std::string_view bytes = runs_[i].bytes.substr(i == run_ ? offset_ : 0);
        n += runs_[i].escaped ? json_text::escaped_size(bytes) : bytes.size();
    }
    return n;
}

std::string FramePieces::rest() {
    std::string out;
    out.reserve(size_left());
    // The largest size_t as room cannot run out, so this single call reaches the end of the frame.
    append_to(out, std::string::npos);
    return out;
}

std::string page_frame(const SessionEvent& event, bool details) { return FramePieces(event, details).rest(); }

}  // namespace velantrine::server::local
