// The small agent framework the persona turns run on: tools the model may
// call, their results and failures, a hook around tool dispatch, and a
// streaming client for OpenAI-compatible chat completions.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/error.hpp"
#include "fennimar_utils/http.hpp"
#include "local/growing_text.hpp"

namespace velantrine::server::local::agent {

enum class FailureKind : std::uint8_t {
    InvalidArguments,
    Timeout,
    Cancelled,
    NotFound,
    PermissionDenied,
    RateLimited,
    Provider,
    Network,
    Other,
};

std::string_view to_string(FailureKind kind);

// The model is shown `message`; the kind is for the code around the call.
struct ToolFailure {
    FailureKind kind = FailureKind::Other;
    std::string message;
    bool operator==(const ToolFailure&) const = default;
};

enum class MediaType : std::uint8_t { Jpeg, Png, Gif, Webp };

std::string_view mime_type(MediaType type);

struct TextPart {
    std::string text;
};
struct ImagePart {
    std::string bytes;
    std::optional<MediaType> media_type;
};
// A structured value beside the text, for the code around the call; the
// model sees only the text and images.
struct JsonPart {
    nlohmann::json value;
};
using ContentPart = std::variant<TextPart, ImagePart, JsonPart>;

class ToolResult {
public:
    ToolResult() = default;  // no parts: an empty text to the model
    static ToolResult text(std::string text);
    // Refuses an empty list, and an image that is not preceded by a text part.
    static std::optional<ToolResult> from_parts(std::vector<ContentPart> parts);

    const std::vector<ContentPart>& parts() const { return parts_; }
    // The text parts joined by newlines: what the model reads in the tool message.
    std::string joined_text() const;
    const ImagePart* first_image() const;
    const nlohmann::json* structured() const;

private:
    explicit ToolResult(std::vector<ContentPart> parts) : parts_(std::move(parts)) {}
    std::vector<ContentPart> parts_;
};

using ToolOutcome = std::expected<ToolResult, ToolFailure>;
// Each call gets its own copy of the arguments; the context lives in the
// handler's captures and is copied per call by the handler itself.
using ToolHandler = std::function<boost::asio::awaitable<ToolOutcome>(nlohmann::json arguments)>;

struct Tool {
    std::string name;
    std::string description;
    nlohmann::json parameters;  // {"type": "object", "properties": ..., "required": [...]}
    ToolHandler handler;

    // The same name, description and schema around another handler, which
    // receives the original tool to call on.
    using Wrapper = std::function<boost::asio::awaitable<ToolOutcome>(const Tool& inner, nlohmann::json arguments)>;
    Tool wrapped(Wrapper wrapper) const;
    // {"type": "function", "function": {"name", "description", "parameters"}}
    nlohmann::json to_openai() const;
};

// One call the model asked for: id and name as sent, arguments as JSON text.
struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
    bool operator==(const ToolCall&) const = default;
};

// Told of every tool call just before it runs; it cannot change or stop it.
class DispatchHook {
public:
    virtual ~DispatchHook() = default;
    virtual boost::asio::awaitable<void> before_dispatch(const ToolCall& call) = 0;
};

// Runs `call` against `tools`: the hooks first, in order, then the handler
// with the parsed arguments. An unknown tool or arguments that are not a JSON
// object are failures the model is shown.
boost::asio::awaitable<ToolOutcome> dispatch(const std::vector<Tool>& tools, const ToolCall& call,
                                             const std::vector<std::shared_ptr<DispatchHook>>& hooks);

// ---- Streaming chat completions ----

struct Usage {
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
    std::optional<std::uint64_t> total_tokens;
    bool operator==(const Usage&) const = default;
};

// A piece of the call's text, and the call's text so far (the piece
// included), shared: whoever shows the text as it grows keeps no copy.
struct TextDelta {
    std::string text;
    std::shared_ptr<const GrowingText> so_far;
};
struct ReasoningDelta {
    std::string text;
    std::shared_ptr<const GrowingText> so_far;
};
// The end of one model call: everything it said, with the calls it asked for
// in the order of their indices.
struct Completion {
    std::string text;
    std::string reasoning;
    std::vector<ToolCall> tool_calls;
    std::optional<Usage> usage;
    std::optional<std::string> finish_reason;
};
struct StreamError {
    std::string message;
};
using ModelItem = std::variant<TextDelta, ReasoningDelta, Completion, StreamError>;

// Splits an event stream into the data of its events. Lines may arrive cut
// anywhere; "\r\n" and "\n" both end a line; comments and other fields are
// skipped; several data lines of one event are joined by "\n".
// A line and an event are bounded: past either the decoder stops, and
// error() says which bound was passed.
class SseDecoder {
public:
    static constexpr std::size_t kMaxLine = 4u * 1024 * 1024;
    static constexpr std::size_t kMaxEvent = 8u * 1024 * 1024;

    std::vector<std::string> feed(std::string_view bytes);
    // The data of an event the stream ended without a blank line after.
    std::optional<std::string> finish();
    const std::optional<std::string>& error() const { return error_; }

private:
    void take_line(std::string_view line, std::vector<std::string>& out);
    std::optional<std::string> error_;
    std::string line_;
    std::string data_;
    bool has_data_ = false;
};

// Folds the chunks of one streamed completion together. Tool-call pieces are
// keyed by their index: the first piece of an index brings id and name,
// later ones append to its arguments.
class CompletionAssembler {
public:
    // The text and reasoning deltas the chunk carries, in that order per choice.
    std::vector<ModelItem> add(const nlohmann::json& chunk);
    Completion finish();

private:
    struct PartialCall {
        std::string id;
        std::string name;
        std::string arguments;
    };
    std::shared_ptr<GrowingText> text_ = std::make_shared<GrowingText>();
    std::shared_ptr<GrowingText> reasoning_ = std::make_shared<GrowingText>();
    std::vector<std::pair<std::uint64_t, PartialCall>> calls_;  // kept sorted by index
    std::optional<Usage> usage_;
    std::optional<std::string> finish_reason_;
};

// One streamed model call. Items come in order and end with exactly one
// Completion or StreamError, after which next() gives nothing.
class ModelStream {
public:
    virtual ~ModelStream() = default;
    virtual boost::asio::awaitable<std::optional<ModelItem>> next() = 0;
};

// An OpenAI-compatible chat-completions endpoint: POST "{base}/chat/completions"
// with "stream": true and the usage asked for in the last chunk.
class ChatClient {
public:
    ChatClient(fennimar_utils::http::HttpClient http, std::string api_key, std::string model);

    const std::string& model() const { return model_; }
    // `messages` and `tools` (already in the wire form) go out as given.
    nlohmann::json request_body(const nlohmann::json& messages, const nlohmann::json& tools) const;
    // Failures to connect and replies outside 2xx come back as a stream
    // holding one StreamError.
    boost::asio::awaitable<std::unique_ptr<ModelStream>> stream(const nlohmann::json& messages,
                                                                const nlohmann::json& tools) const;

private:
    fennimar_utils::http::HttpClient http_;
    std::string api_key_;
    std::string model_;
};

// ---- The agent run ----

// What a run reports, in order: streamed text and reasoning of each model
// call, every tool call just before it runs and its outcome after, and at the
// end one FinalResponse or one StreamError.
struct ToolCallItem {
    ToolCall call;
};
struct ToolResultItem {
    ToolCall call;
    ToolOutcome outcome;
};
struct FinalResponse {
    std::string text;
    std::optional<Usage> usage;  // of the last model call
};
using AgentItem = std::variant<TextDelta, ReasoningDelta, ToolCallItem, ToolResultItem, FinalResponse, StreamError>;

// Takes each item; returning false ends the run at once.
using AgentSink = std::function<boost::asio::awaitable<bool>(AgentItem)>;

struct AgentSpec {
    std::string preamble;  // the system message
    std::vector<Tool> tools;
    std::vector<std::shared_ptr<DispatchHook>> hooks;
    std::size_t max_model_calls = 16;
};

// Model calls until one answers without tool calls. The calls of one answer
// run in order, one at a time; images in their results reach the model as one
// user message after that round. An answer of the last allowed call that
// still asks for tools ends the run with an error naming the limit, its calls
// not run. `history` is an array of wire messages; `prompt` one more.
boost::asio::awaitable<void> run_agent(const ChatClient& client, const AgentSpec& spec, nlohmann::json history,
                                       nlohmann::json prompt, const AgentSink& sink);

// An image as a content part of a wire message (a data address).
nlohmann::json image_content(const ImagePart& image);

// The model's text of a tool outcome: the result's text (its structured
// value as JSON when it has no text), or the failure's message.
std::string model_text(const ToolOutcome& outcome);

}  // namespace velantrine::server::local::agent
