/*
 * Runs a conversation with a streaming chat-completions model and carries out the tool calls it
 * asks for. run_agent builds the message list, opens one stream per model call and passes the
 * items on to a sink. Below it, the reply's bytes go through SseDecoder, which cuts them into
 * events, and CompletionAssembler, which folds the events' JSON into deltas and one closing
 * Completion. Tool calls in that Completion go through dispatch, and their outcomes are appended
 * to the messages before the next model call. Failures travel as values: a StreamError ends the
 * run, while a ToolFailure becomes text the model can react to.
 */
#include "local/agent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::local::agent {

namespace asio = boost::asio;
using nlohmann::json;

std::string_view to_string(FailureKind kind) {
    switch (kind) {
        case FailureKind::InvalidArguments: return "invalid arguments";
        case FailureKind::Timeout: return "timeout";
        case FailureKind::Cancelled: return "cancelled";
        case FailureKind::NotFound: return "not found";
        case FailureKind::PermissionDenied: return "permission denied";
        case FailureKind::RateLimited: return "rate limited";
        case FailureKind::Provider: return "provider";
        case FailureKind::Network: return "network";
        case FailureKind::Other: return "other";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, compilers
    // can warn when a new kind is left out.
    return "other";
}

std::string_view mime_type(MediaType type) {
    switch (type) {
        case MediaType::Jpeg: return "image/jpeg";
        case MediaType::Png: return "image/png";
        case MediaType::Gif: return "image/gif";
        case MediaType::Webp: return "image/webp";
    }
    return "application/octet-stream";
}

ToolResult ToolResult::text(std::string text) { return ToolResult({TextPart{std::move(text)}}); }

// The order of the parts matters, not just their presence: text then image is accepted, image then
// text is refused, and so is a JSON part followed by an image. A lone JSON part is accepted.
std::optional<ToolResult> ToolResult::from_parts(std::vector<ContentPart> parts) {
    if (parts.empty()) return std::nullopt;
    bool seen_text = false;
    for (const auto& part : parts) {
        if (std::holds_alternative<TextPart>(part)) seen_text = true;
        if (std::holds_alternative<ImagePart>(part) && !seen_text) return std::nullopt;
    }
    return ToolResult(std::move(parts));
}

std::string ToolResult::joined_text() const {
    std::string out;
    // A flag rather than a test for empty `out`, so an empty first text still counts as a line: ""
    // and "b" join to "\nb".
    bool first = true;
    for (const auto& part : parts_) {
        const auto* text = std::get_if<TextPart>(&part);
        if (!text) continue;
        if (!first) out += '\n';
        out += text->text;
        first = false;
    }
    return out;
}

// The pointer leads into this result's own parts, so it must not outlive the result. The same
// holds for structured().
const ImagePart* ToolResult::first_image() const {
    for (const auto& part : parts_)
        if (const auto* image = std::get_if<ImagePart>(&part)) return image;
    return nullptr;
}

const json* ToolResult::structured() const {
    for (const auto& part : parts_)
        if (const auto* value = std::get_if<JsonPart>(&part)) return &value->value;
    return nullptr;
}

Tool Tool::wrapped(Wrapper wrapper) const {
    Tool outer{name, description, parameters, {}};
    // The lambda holds a copy of the original tool, so the wrapped one does not depend on the tool
    // it was made from. As a coroutine it reads its captures through the closure, so the outer
    // handler must stay alive until the call has finished. When wrapped twice, the last wrapper
    // added runs first.
    outer.handler = [inner = *this, wrapper = std::move(wrapper)](json arguments) -> asio::awaitable<ToolOutcome> {
        co_return co_await wrapper(inner, std::move(arguments));
    };
    return outer;
}

json Tool::to_openai() const {
    return json{{"type", "function"},
                {"function", json{{"name", name}, {"description", description}, {"parameters", parameters}}}};
}

asio::awaitable<ToolOutcome> dispatch(const std::vector<Tool>& tools, const ToolCall& call,
                                      const std::vector<std::shared_ptr<DispatchHook>>& hooks) {
    // Hooks run before the name and arguments are checked, so they also see calls that then fail
    // as unknown or malformed.
    for (const auto& hook : hooks) co_await hook->before_dispatch(call);
    const auto tool = std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return t.name == call.name; });
    if (tool == tools.end())
        co_return std::unexpected(ToolFailure{FailureKind::NotFound, fmt::format("unknown tool `{}`", call.name)});
    // Models send "" for a call without arguments.
    auto parsed = call.arguments.empty() ? fennimar_utils::Result<json>(json::object())
                                         : fennimar_utils::json::parse_json(call.arguments);
    // Text that does not parse becomes a JSON null, so it fails the same object check as valid
    // JSON of the wrong type. For example, "" gives {} and runs, while "[1]" and "{oops" both give
    // InvalidArguments.
    json arguments = parsed ? std::move(*parsed) : json();
    if (!arguments.is_object())
        co_return std::unexpected(ToolFailure{FailureKind::InvalidArguments,
                                              fmt::format("arguments of `{}` are not a JSON object", call.name)});
    co_return co_await tool->handler(std::move(arguments));
}

// ---- event streams ----

std::vector<std::string> SseDecoder::feed(std::string_view bytes) {
    std::vector<std::string> out;
    // An error set by take_line() stops the loop before the next line. Events completed earlier in
    // the same bytes are still returned, so the caller handles those first and asks error()
    // afterwards.
    while (!bytes.empty() && !error_) {
        const auto end = bytes.find('\n');
        const auto piece = bytes.substr(0, end);
        // line_ never grows past kMaxLine, so the subtraction cannot wrap around. Comparing before
        // appending keeps an endless line from being buffered.
        if (piece.size() > kMaxLine - line_.size()) {
            error_ = fmt::format("model stream sent a line over {} bytes", kMaxLine);
            break;
        }
        line_ += piece;
        // No newline yet: the piece stays in line_ and the next feed() continues it.
        if (end == std::string_view::npos) break;
        bytes.remove_prefix(end + 1);
        // Stripped once the whole line is there, so a "\r\n" cut between two feeds still ends one
        // line. "data: a\r\ndata: b\n\n" gives the single event "a\nb".
        if (line_.ends_with('\r')) line_.pop_back();
        take_line(line_, out);
        line_.clear();
    }
    return out;
}

std::optional<std::string> SseDecoder::finish() {
    std::vector<std::string> out;
    if (error_) return std::nullopt;
    // The last line may lack its newline; the empty line passed after it then closes the open
    // event. A non-empty line closes none, so at most one event comes out.
    if (!line_.empty()) take_line(line_, out);
    line_.clear();
    take_line("", out);
    if (out.empty()) return std::nullopt;
    return std::move(out.front());
}

void SseDecoder::take_line(std::string_view line, std::vector<std::string>& out) {
    if (line.empty()) {
        // has_data_ tells an event with an empty "data:" line, which is delivered as "", from a
        // blank line with no data before it, which delivers nothing.
        if (has_data_) out.push_back(std::move(data_));
        data_.clear();
        has_data_ = false;
        return;
    }
    if (!line.starts_with("data:")) return;  // comments, "event:", "id:", "retry:"
    line.remove_prefix(5);
    // One space after the colon belongs to the framing, and further ones are data: "data:x" and
    // "data: x" both give "x".
    if (line.starts_with(' ')) line.remove_prefix(1);
    // The extra 1 counts the newline that may join this line to the data before it.
    if (data_.size() + line.size() + 1 > kMaxEvent) {
        error_ = fmt::format("model stream sent an event over {} bytes", kMaxEvent);
        return;
    }
    if (has_data_) data_ += '\n';
    data_ += line;
    has_data_ = true;
}

namespace {

// Negative numbers, fractions and strings count as absent, so a malformed count is dropped rather
// than converted.
std::optional<std::uint64_t> count_member(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// Points into `object`, so the result is valid only while that JSON value lives unchanged.
const std::string* string_member(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace

std::vector<ModelItem> CompletionAssembler::add(const json& chunk) {
    std::vector<ModelItem> items;
    if (!chunk.is_object()) return items;
    // Read before the choices, because the chunk carrying the usage may have an empty choices
    // list. A null usage in other chunks leaves an earlier value in place.
    if (const auto usage = chunk.find("usage"); usage != chunk.end() && usage->is_object())
        usage_ = Usage{count_member(*usage, "prompt_tokens"), count_member(*usage, "completion_tokens"),
                       count_member(*usage, "total_tokens")};
    const auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array()) return items;
    for (const auto& choice : *choices) {
        if (!choice.is_object()) continue;
        if (const auto* reason = string_member(choice, "finish_reason")) finish_reason_ = *reason;
        const auto delta = choice.find("delta");
        if (delta == choice.end() || !delta->is_object()) continue;
        if (const auto* text = string_member(*delta, "reasoning_content"); text && !text->empty()) {
            reasoning_->append(*text);
            items.emplace_back(ReasoningDelta{*text, reasoning_});
        }
        if (const auto* text = string_member(*delta, "content"); text && !text->empty()) {
            text_->append(*text);
            items.emplace_back(TextDelta{*text, text_});
        }
        const auto calls = delta->find("tool_calls");
        if (calls == delta->end() || !calls->is_array()) continue;
        for (const auto& piece : *calls) {
            if (!piece.is_object()) continue;
            // Some servers leave out the index of a lone call.
            const std::uint64_t index = count_member(piece, "index").value_or(0);
            auto at = std::lower_bound(calls_.begin(), calls_.end(), index,
                                       [](const auto& entry, std::uint64_t i) { return entry.first < i; });
            // Inserting at the lower bound keeps calls_ sorted even when pieces arrive out of
            // order: index 1 and then 0 ends as 0, 1. An insertion can move the entries, so the
            // reference taken below is good only for this piece.
            if (at == calls_.end() || at->first != index) at = calls_.insert(at, {index, PartialCall{}});
            auto& call = at->second;
            // The first non-empty id is kept, as is the first non-empty name, so repeats in later
            // pieces change nothing. Arguments are appended instead: "{\"a\"" and then ":1}" make
            // "{\"a\":1}".
            if (const auto* id = string_member(piece, "id"); id && call.id.empty()) call.id = *id;
            const auto function = piece.find("function");
            if (function == piece.end() || !function->is_object()) continue;
            if (const auto* name = string_member(*function, "name"); name && call.name.empty()) call.name = *name;
            if (const auto* arguments = string_member(*function, "arguments")) call.arguments += *arguments;
        }
    }
    return items;
}

Completion CompletionAssembler::finish() {
    // Copied once, at its length: the blocks go when the last reader lets go.
    Completion done{text_->copy(text_->size()), reasoning_->copy(reasoning_->size()), {}, usage_, finish_reason_};
    // Fresh buffers rather than cleared ones: deltas already handed out share the old buffers and
    // must keep their text.
    text_ = std::make_shared<GrowingText>();
    reasoning_ = std::make_shared<GrowingText>();
    for (auto& [index, call] : calls_)
        done.tool_calls.push_back(ToolCall{std::move(call.id), std::move(call.name), std::move(call.arguments)});
    calls_.clear();
    return done;
}

namespace {

// The plain text of a transport failure: the turn wraps the error it ends
// with into its display form, once.
std::string cause_of(const fennimar_utils::NetError& error) { return error.message.value_or(error.to_string()); }

// A whole model answer, its events' framing included, stays far below this.
constexpr std::size_t kMaxModelStream = 256u * 1024 * 1024;

// Lets a request that failed before any stream opened be read like any other: one StreamError,
// then nothing.
class ErrorStream final : public ModelStream {
public:
    explicit ErrorStream(std::string message) : message_(std::move(message)) {}
    asio::awaitable<std::optional<ModelItem>> next() override {
        if (!message_) co_return std::nullopt;
        ModelItem item = StreamError{std::move(*message_)};
        message_.reset();
        co_return item;
    }

private:
    std::optional<std::string> message_;
};

// Turns the HTTP body into model items on demand. One read may yield several items or none, so
// they queue in pending_. Once ended_ is set, body_ is gone and no further read happens, but items
// already queued are still given out.
class SseModelStream final : public ModelStream {
public:
    SseModelStream(fennimar_utils::http::HttpClient http, std::unique_ptr<fennimar_utils::http::HttpStream> body)
        : http_(std::move(http)), body_(std::move(body)) {}

    asio::awaitable<std::optional<ModelItem>> next() override {
        while (pending_.empty() && !ended_) co_await read_more();
        if (pending_.empty()) co_return std::nullopt;
        ModelItem item = std::move(pending_.front());
        pending_.pop_front();
        co_return item;
    }

private:
    asio::awaitable<void> read_more() {
        auto piece = co_await body_->next();
        // Items queued by earlier reads come out before this error.
        if (!piece) co_return end_with_error(fmt::format("model stream failed: {}", cause_of(piece.error())));
        if (!*piece) {
            // The final event may be "[DONE]" without its blank line, so the decoder is flushed
            // before the stream is judged incomplete. A body that closes without the marker is an
            // error even if text has arrived.
            if (auto last = decoder_.finish()) take_event(*last);
            if (!ended_) end_with_error("model stream ended before its end marker");
            co_return;
        }
        for (auto& event : decoder_.feed(**piece)) {
            // Whatever follows the end in the same bytes is dropped, which keeps the closing item
            // the last one. feed() returned its own strings, so take_event() may release body_
            // during this loop.
            if (ended_) break;
            take_event(event);
        }
        // The connection goes with the stream.
        if (const auto& error = decoder_.error(); error && !ended_) end_with_error(*error);
    }

    void take_event(const std::string& data) {
        if (data == "[DONE]") {
            pending_.emplace_back(assembler_.finish());
            ended_ = true;
            body_.reset();
            return;
        }
        auto parsed = fennimar_utils::json::parse_json(data);
        if (!parsed) {
            constexpr std::size_t kShown = 200;
            return end_with_error(fmt::format("model stream sent a chunk that is not JSON: {}{}", data.substr(0, kShown),
                                              data.size() > kShown ? "…" : ""));
        }
        const json chunk = std::move(*parsed);
        // Servers report failures met mid-stream as an "error" chunk.
        if (const auto error = chunk.find("error"); error != chunk.end() && !error->is_null()) {
            // {"error": {"message": "busy"}} gives busy. Any other shape is shown as its JSON, so
            // {"error": "busy"} gives "busy" with its quotes.
            const auto* message = error->is_object() ? string_member(*error, "message") : nullptr;
            return end_with_error(message ? *message : error->dump());
        }
        for (auto& item : assembler_.add(chunk)) pending_.push_back(std::move(item));
    }

    void end_with_error(std::string message) {
        pending_.emplace_back(StreamError{std::move(message)});
        ended_ = true;
        body_.reset();
    }

    // Declared before body_, so it is also destroyed after it.
    fennimar_utils::http::HttpClient http_;  // keeps the transport alive under the body
    std::unique_ptr<fennimar_utils::http::HttpStream> body_;
    SseDecoder decoder_;
    CompletionAssembler assembler_;
    std::deque<ModelItem> pending_;
    bool ended_ = false;
};

}  // namespace

ChatClient::ChatClient(fennimar_utils::http::HttpClient http, std::string api_key, std::string model)
    : http_(std::move(http)), api_key_(std::move(api_key)), model_(std::move(model)) {}

json ChatClient::request_body(const json& messages, const json& tools) const {
    json body{{"model", model_},
              {"messages", messages},
              {"stream", true},
              {"stream_options", json{{"include_usage", true}}}};
    // With no tools the member is left out instead of being sent as an empty array.
    if (tools.is_array() && !tools.empty()) body["tools"] = tools;
    return body;
}

asio::awaitable<std::unique_ptr<ModelStream>> ChatClient::stream(const json& messages, const json& tools) const {
    fennimar_utils::http::Headers extra{{"accept", "text/event-stream"}};
    // An empty key sends no authorization header at all, for endpoints that need none.
    if (!api_key_.empty()) extra.emplace_back("authorization", fmt::format("Bearer {}", api_key_));
    auto body = co_await http_.post_stream("/chat/completions", request_body(messages, tools).dump(),
                                           fennimar_utils::http::ReplyCap::at_most(kMaxModelStream), std::move(extra));
    // The failure becomes a stream, so the caller has a single path for errors before and during
    // the answer.
    if (!body) {
        co_return std::make_unique<ErrorStream>(cause_of(body.error()));
    }
    co_return std::make_unique<SseModelStream>(http_, std::move(*body));
}

// The bytes travel inside the message itself: a PNG part holding "Man" becomes
// "data:image/png;base64,TWFu". An image of unknown type is labelled application/octet-stream.
json image_content(const ImagePart& image) {
    const std::string_view mime = image.media_type ? mime_type(*image.media_type) : "application/octet-stream";
    return json{{"type", "image_url"},
                {"image_url", json{{"url", fmt::format("data:{};base64,{}", mime,
                                                       fennimar_utils::base64_encode(image.bytes))}}}};
}

// A result with neither text nor a structured value gives an empty string, so the tool message is
// still sent and the call still answered.
std::string model_text(const ToolOutcome& outcome) {
    if (!outcome) return outcome.error().message;
    std::string text = outcome->joined_text();
    if (text.empty())
        if (const auto* value = outcome->structured()) text = value->dump();
    return text;
}

namespace {

// Arguments go back as the exact text the model sent, even if it did not parse, so the model sees
// its own call beside the failure.
json tool_calls_wire(const std::vector<ToolCall>& calls) {
    json out = json::array();
    for (const auto& call : calls)
        out.push_back(json{{"id", call.id},
                           {"type", "function"},
                           {"function", json{{"name", call.name}, {"arguments", call.arguments}}}});
    return out;
}

}  // namespace

// Items are named before they are handed over: g++ 12 copies a temporary
// built inside a co_await expression bitwise.
asio::awaitable<void> run_agent(const ChatClient& client, const AgentSpec& spec, json history, json prompt,
                                const AgentSink& sink) {
    json messages = json::array();
    if (!spec.preamble.empty()) messages.push_back(json{{"role", "system"}, {"content", spec.preamble}});
    if (history.is_array())
        for (auto& message : history) messages.push_back(std::move(message));
    messages.push_back(std::move(prompt));
    json tools = json::array();
    for (const auto& tool : spec.tools) tools.push_back(tool.to_openai());

    // Each round sends the whole list again; `messages` grows by the answer and its tool results,
    // and that is how the model learns the outcomes.
    for (std::size_t call_no = 1;; ++call_no) {
        auto stream = co_await client.stream(messages, tools);
        std::optional<Completion> done;
        while (auto item = co_await stream->next()) {
            if (auto* completion = std::get_if<Completion>(&*item)) {
                done = std::move(*completion);
                break;
            }
            if (auto* error = std::get_if<StreamError>(&*item)) {
                AgentItem failed = std::move(*error);
                co_await sink(std::move(failed));
                co_return;
            }
            // Completion and StreamError were handled above, so an item that is not a TextDelta
            // must be a ReasoningDelta.
            AgentItem out = std::holds_alternative<TextDelta>(*item) ? AgentItem(std::get<TextDelta>(std::move(*item)))
                                                                    : AgentItem(std::get<ReasoningDelta>(std::move(*item)));
            if (!co_await sink(std::move(out))) co_return;
        }
        // Guards the read of `done` below against a stream that gives nothing more without having
        // sent its closing item.
        if (!done) {
            AgentItem failed = StreamError{"model stream ended without a completion"};
            co_await sink(std::move(failed));
            co_return;
        }
        // The calls themselves decide, not finish_reason, so an answer carrying calls gets them
        // run whatever reason the server gave.
        if (done->tool_calls.empty()) {
            AgentItem final = FinalResponse{std::move(done->text), done->usage};
            co_await sink(std::move(final));
            co_return;
        }
        // Checked after the answer, so the last allowed call may still finish the run with plain
        // text. With a limit of 16, tools run after calls 1 to 15; if call 16 asks for more, the
        // run stops here. A limit of 0 still makes one call.
        if (call_no >= spec.max_model_calls) {
            AgentItem limit = StreamError{fmt::format(
                "stopped after {} model calls, the most one run may make; send a message to let it go on",
                spec.max_model_calls)};
            co_await sink(std::move(limit));
            co_return;
        }
        json assistant{{"role", "assistant"}, {"tool_calls", tool_calls_wire(done->tool_calls)}};
        assistant["content"] = done->text.empty() ? json(nullptr) : json(done->text);
        // The assistant message must come before the tool messages, since each of those refers by
        // tool_call_id to a call listed in it.
        messages.push_back(std::move(assistant));
        // Collected over the whole round: the protocol wants the tool messages directly after the
        // assistant's, so a user message with images may not come between them.
        json images = json::array();
        for (auto& call : done->tool_calls) {
            AgentItem announced = ToolCallItem{call};
            if (!co_await sink(std::move(announced))) co_return;
            ToolOutcome outcome = co_await dispatch(spec.tools, call, spec.hooks);
            // Failed calls get a tool message too, as every call id in the assistant message needs
            // its answer.
            messages.push_back(json{{"role", "tool"}, {"tool_call_id", call.id}, {"content", model_text(outcome)}});
            if (outcome)
                for (const auto& part : outcome->parts())
                    if (const auto* image = std::get_if<ImagePart>(&part)) images.push_back(image_content(*image));
            // Moved only now, because the tool message needed call.id and the image scan needed
            // the outcome's parts.
            AgentItem result = ToolResultItem{std::move(call), std::move(outcome)};
            if (!co_await sink(std::move(result))) co_return;
        }
        if (!images.empty()) {
            json content = json::array({json{{"type", "text"}, {"text", "Images returned by the tool calls above:"}}});
            for (auto& image : images) content.push_back(std::move(image));
            messages.push_back(json{{"role", "user"}, {"content", std::move(content)}});
        }
    }
}

}  // namespace velantrine::server::local::agent
