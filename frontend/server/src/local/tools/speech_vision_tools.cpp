/*
 * Implements three tools that send work to HTTP routes under one base address and keep their files
 * in the persona's workspace. A handler checks its arguments, takes the first id from a model
 * list, posts the request and turns the reply into a saved file or into text. A failure at any of
 * these steps is returned at once, so later steps run only on good input. Form posts and JSON
 * posts share one send helper, which reports transport errors and leaves the HTTP status to its
 * callers. Handlers own copies of what they need and share no mutable state here.
 */
#include "local/tools/speech_vision_tools.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/url.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/box_command.hpp"
#include "local/tools/media_catalogue.hpp"
#include "local/tools/path_args.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/tools/transcribe.hpp"
#include "local/db.hpp"
#include "local/workspace.hpp"
#include "fennimar_utils/http.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
namespace http = fennimar_utils::http;
using agent::FailureKind;
using agent::ToolFailure;
using agent::ToolOutcome;
using agent::ToolResult;
using fennimar_utils::multipart::FormPart;
using nlohmann::json;

namespace {

struct SpeakArgs {
    std::string text;
};
// An empty `text` is accepted and sent on as it is; the reader checks that the field is there, not
// that it says something.
fennimar_utils::Status read_json(const fennimar_utils::json::Value& value, SpeakArgs& out) {
    return fennimar_utils::json::RecordReader(value, "struct SpeakArgs").required("text", out.text).finish();
}
struct ViewArgs {
    std::string path;
    // Absent and null both leave this unset and select the default prompt, whereas an empty string
    // is a value and is sent empty.
    std::optional<std::string> prompt;
};
fennimar_utils::Status read_json(const fennimar_utils::json::Value& value, ViewArgs& out) {
    return fennimar_utils::json::RecordReader(value, "struct ViewArgs")
        .required("path", out.path)
        .optional("prompt", out.prompt)
        .finish();
}

// An unknown name yields an empty definition rather than an error. It is static so that the
// returned reference stays valid after the call.
const Definition& definition(std::string_view name) {
    for (const auto& row : media_tool_definitions())
        if (row.name == name) return row;
    static const Definition missing{};
    return missing;
}

// Succeeds for any HTTP status, including 404 and 500, so callers must check the status
// themselves. Only a request that got no usable reply becomes a failure, prefixed with `what`. The
// parameters are taken by value because the coroutine keeps using them after it suspends.
asio::awaitable<std::expected<http::HttpResponse, ToolFailure>> send(http::HttpRequest request, std::string what) {
    http::CurlClient client(co_await asio::this_coro::executor);
    // Keeps a configured proxy out of calls to the runtime's server.
    request.no_proxy = true;
    auto reply = co_await client.send(std::move(request), kRouteReplyLimit);
    if (!reply) co_return tool_failure(FailureKind::Network, what + ": " + client_error_text(reply.error()));
    co_return std::move(*reply);
}

// Makes speech in two requests: the post returns an artifact id, and a second request fetches the
// audio under that id. The workspace is written last, after both replies were 2xx, so a failed
// call leaves no file behind.
asio::awaitable<ToolOutcome> speak(Workspace workspace, std::string voice, std::string base, json arguments) {
    auto args = read_args<SpeakArgs>(arguments);
    if (!args) co_return std::unexpected(std::move(args.error()));
    auto model = co_await first_model_id(base, "/api/tts/models");
    if (!model) co_return tool_failure(FailureKind::Other, "speech is unavailable");
    http::HttpRequest request;
    request.method = "POST";
    request.url = base + "/api/web/tts/speech";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json{{"input", std::move(args->text)}, {"model", std::move(*model)}, {"voice", voice}}.dump();
    request.total_timeout = std::chrono::seconds(60);
    auto reply = co_await send(std::move(request), "tts");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!fennimar_utils::http::is_2xx(reply->status)) {
        // The body is made valid UTF-8 before it is cut, and the cut counts characters, so the
        // message never ends in half a character. A body of 1000 letters contributes its first
        // 300.
        const std::string body = fennimar_utils::utf8::lossy(reply->body);
        std::string text = "speech failed: " + std::string(fennimar_utils::utf8::take_chars(body, 300));
        co_return tool_failure(FailureKind::Other, std::move(text));
    }
    auto parsed = fennimar_utils::json::parse_json(reply->body);
    if (!parsed) co_return tool_failure(FailureKind::Other, parsed.error().message.value_or(parsed.error().to_string()));
    const auto id = parsed->is_object() ? parsed->find("artifact_id") : parsed->end();
    // A reply that is not an object, one without the id and one such as {"artifact_id": 5} all end
    // here; the dereference below needs a string.
    if (!parsed->is_object() || id == parsed->end() || !id->is_string())
        co_return tool_failure(FailureKind::Other, "speech returned no artifact");
    const std::string artifact = *id;
    // Stays in force when the reply has no `mime` or one that is not a string, and leads to an mp3
    // file name.
    std::string mime = "audio/mpeg";
    if (const auto given = parsed->find("mime"); given != parsed->end() && given->is_string()) mime = *given;

    http::HttpRequest download;
    // Escaping keeps the id within one path segment: "a/1" is requested as "a%2F1". The method is
    // left unset, since this is a plain GET.
    download.url = fmt::format("{}/api/web/artifacts/{}/content", base, fennimar_utils::url::percent_encode(artifact));
    download.total_timeout = std::chrono::seconds(60);
    auto audio = co_await send(std::move(download), "tts download");
    if (!audio) co_return std::unexpected(std::move(audio.error()));
    // An error page is not speech: saving it would hand the user a broken voice message.
    if (!fennimar_utils::http::is_2xx(audio->status)) {
        std::string text = fmt::format("tts download failed ({})", audio->status);
        co_return tool_failure(FailureKind::Other, std::move(text));
    }
    const std::string path = random_out_path("out/speech/", speech_extension(mime));
    // Must be read before the next line moves the body away.
    const auto size = audio->body.size();
    auto written = co_await workspace.write(path, std::move(audio->body), mime);
    if (!written) co_return std::unexpected(std::move(written.error()));
    // A successful write yields the artifact id, which goes into the record together with the type
    // as the service gave it, parameters included.
    json record = file_attachment(std::move(*written), path, mime, size);
    record["voice"] = true;
    co_return ToolResult::text(json{{"file_attachment", std::move(record)}}.dump());
}

asio::awaitable<ToolOutcome> image_view(Workspace workspace, std::string base, json arguments) {
    auto args = read_args<ViewArgs>(arguments);
    if (!args) co_return std::unexpected(std::move(args.error()));
    // Read before the model lookup, so a bad path fails without any network request.
    auto bytes = co_await workspace.read(args->path);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    auto model = co_await first_model_id(base, "/api/v1/vision/models");
    if (!model) co_return tool_failure(FailureKind::Other, "vision is unavailable");
    const std::string mime = mime_for(args->path);
    // Taken now because the bytes are moved into the form below, while the size is still needed
    // for the text and the metadata.
    const auto size = bytes->size();
    auto reply = co_await post_form(base + "/api/web/tools/vision",
                                    vision_form(std::move(*bytes), last_segment(args->path), mime,
                                                std::move(*model),
                                                args->prompt.value_or("Describe this image in detail.")),
                                    std::chrono::seconds(120), "vision");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!fennimar_utils::http::is_2xx(reply->status)) {
        std::string text = "vision failed: " + reply_error(reply->body);
        co_return tool_failure(FailureKind::Other, std::move(text));
    }
    // The id is a best effort: a store error, a file without a row and a row without a string id
    // all leave it empty, and the view still succeeds.
    std::string artifact;
    if (auto row = co_await workspace.store()->get_artifact_by_path(workspace.persona_id(), args->path); row && *row)
        if (const auto id = (*row)->find("id"); (*row)->is_object() && id != (*row)->end() && id->is_string())
            artifact = *id;
    json media{{"viewed_media",
                {{"artifact_id", std::move(artifact)},
                 {"filename", last_segment(args->path)},
                 {"mime_type", mime},
                 {"path", args->path},
                 {"size_bytes", size}}}};
    std::string text = fmt::format("Image: {} ({}, {} bytes)\n\n{}", args->path, mime, size, reply_text(reply->body));
    // The text and the metadata leave as one JSON result, with `viewed_media` beside `text`.
    co_return tool_output_with_metadata(std::move(text), std::move(media));
}

asio::awaitable<ToolOutcome> audio_transcribe(Workspace workspace, std::string base, json arguments) {
    auto args = read_args<PathArgs>(arguments);
    if (!args) co_return std::unexpected(std::move(args.error()));
    auto bytes = co_await workspace.read(args->path);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    auto model = co_await first_model_id(base, "/api/stt/models");
    if (!model) co_return tool_failure(FailureKind::Other, "transcription is unavailable");
    // Transcription gets the longest limit here, 180 seconds against 120 for vision and 60 for
    // each speech request.
    auto reply = co_await post_form(
        base + "/api/web/tools/stt",
        stt_form(std::move(*bytes), last_segment(args->path), mime_for(args->path), std::move(*model)),
        std::chrono::seconds(180), "stt");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!fennimar_utils::http::is_2xx(reply->status)) {
        std::string text = "transcription failed: " + reply_error(reply->body);
        co_return tool_failure(FailureKind::Other, std::move(text));
    }
    // A 2xx reply without a string `text` still succeeds, for example with the body []: the result
    // is then the heading with nothing after it.
    std::string text = fmt::format("Transcript of {}:\n\n{}", args->path, reply_text(reply->body));
    co_return ToolResult::text(std::move(text));
}

// Joins a catalogue row to its handler, so the name, description and parameters come from the
// shared definitions and not from this code. `name` must match a row there, or the tool gets blank
// fields.
agent::Tool shaped(std::string_view name, agent::ToolHandler handler) {
    const auto& row = definition(name);
    return {row.name, row.description, row.parameters, std::move(handler)};
}

}  // namespace

// Encodes first and sends second, so a part that cannot be encoded never causes a request. The
// status is passed through unjudged: a 500 comes back as a ServiceReply, not as a failure.
asio::awaitable<std::expected<ServiceReply, ToolFailure>> post_form(std::string url, std::vector<FormPart> parts,
                                                                    std::chrono::seconds timeout, std::string what) {
    auto form = fennimar_utils::multipart::encode_form(parts);
    if (!form) {
        // The encoder's failure is put into words here by checking the parts again. If several
        // types are invalid the last one is named; the general sentence remains if none is found.
        std::string refused = "a form part has an invalid content type";
        for (const auto& part : parts)
            if (part.content_type && !fennimar_utils::multipart::is_media_type(*part.content_type))
                refused = fmt::format("invalid content type: \"{}\"", *part.content_type);
        co_return tool_failure(FailureKind::Other, std::move(refused));
    }
    http::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    // The header must come from the same encoding as the body, because it names the boundary that
    // separates the parts.
    request.headers.emplace_back("Content-Type", std::move(form->content_type));
    request.body = std::move(form->body);
    request.total_timeout = timeout;
    auto reply = co_await send(std::move(request), std::move(what));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return ServiceReply{reply->status, json_or_null(reply->body)};
}

// The model and the prompt carry neither file name nor content type, which makes them plain form
// fields next to the one file part.
std::vector<FormPart> vision_form(std::string bytes, std::string file_name, std::string mime, std::string model,
                                  std::string prompt) {
    std::vector<FormPart> parts;
    parts.push_back({.name = "image_file", .filename = std::move(file_name), .content_type = std::move(mime),
                     .data = std::move(bytes)});
    parts.push_back({.name = "model", .data = std::move(model)});
    parts.push_back({.name = "prompt", .data = std::move(prompt)});
    return parts;
}

std::vector<FormPart> stt_form(std::string bytes, std::string file_name, std::string mime, std::string model) {
    std::vector<FormPart> parts;
    parts.push_back({.name = "file", .filename = std::move(file_name), .content_type = std::move(mime),
                     .data = std::move(bytes)});
    parts.push_back({.name = "model", .data = std::move(model)});
    // Asks for JSON because reply_text finds the transcript only in a JSON object.
    parts.push_back({.name = "response_format", .data = "json"});
    return parts;
}

std::string reply_text(const json& body) {
    if (!body.is_object()) return {};
    const auto it = body.find("text");
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An error that is itself an object, such as {"error": {"code": 1}}, also gives "unknown error",
// as does the null body left by a reply that was not JSON.
std::string reply_error(const json& body) {
    if (!body.is_object()) return "unknown error";
    const auto it = body.find("error");
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string("unknown error");
}

// Compares the whole string, so "audio/wav; rate=16000" and "audio/x-wav" fall through to "mp3"
// like any other type.
std::string_view speech_extension(std::string_view mime) {
    if (mime == "audio/wav") return "wav";
    if (mime == "audio/ogg") return "ogg";
    return "mp3";
}

// Fills the catalogue with makers, not tools: a tool is built when a maker is given a context, and
// an existing maker of the same name is replaced. The base address is worked out at that moment
// and kept for later calls.
void add_speech_vision_tools(Catalogue& catalogue) {
    catalogue.makers["speak"] = [](const ToolContext& c) {
        // Captured by value because the context is just a reference that may be gone when the
        // handler runs.
        return shaped("speak", [workspace = c.workspace, voice = c.voice, base = box_base(c.runtime)](json arguments) {
            // The captures are copied into the coroutine's parameters, so a running call does not
            // depend on the handler object staying alive.
            return speak(workspace, voice, base, std::move(arguments));
        });
    };
    catalogue.makers["image_view"] = [](const ToolContext& c) {
        return shaped("image_view", [workspace = c.workspace, base = box_base(c.runtime)](json arguments) {
            return image_view(workspace, base, std::move(arguments));
        });
    };
    catalogue.makers["audio_transcribe"] = [](const ToolContext& c) {
        return shaped("audio_transcribe", [workspace = c.workspace, base = box_base(c.runtime)](json arguments) {
            return audio_transcribe(workspace, base, std::move(arguments));
        });
    };
}

}  // namespace velantrine::server::local::tools
