// Looking into media files that stay on a box: transcription and PDF text
// through the server's routes, image and video facts through the box's shell.
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <chrono>

#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/box_command.hpp"
#include "local/tools/box_tools.hpp"
#include "local/tools/speech_vision_tools.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/tools/transcribe.hpp"
#include "local/workspace.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
namespace http = fennimar_utils::http;
using agent::FailureKind;
using agent::ToolFailure;
using agent::ToolOutcome;
using agent::ToolResult;
using nlohmann::json;

namespace {

// Reads the file off the box with fs_read, asks the server for its first speech model, then posts
// the bytes as a form to the server's speech route. The unnamed Workspace is there for the handler
// signature shared by the tools of this kind; nothing is saved to it.
asio::awaitable<ToolOutcome> transcribe_box_audio(BoxCaller caller, Workspace, BoxFileArgs args) {
    json read{{"path", args.path}};
    auto read_reply = co_await box_call(caller, args.box, "fs_read", std::move(read));
    if (!read_reply) co_return std::unexpected(std::move(read_reply.error()));
    const std::string mime = string_member(read_reply->result, "mime").value_or("audio/mpeg");
    // A reply without content is turned into a blank failure, so missing and undecodable audio
    // meet in the one check below and give the same message.
    auto audio = read_reply->content ? read_reply->content->bytes() : std::unexpected(ToolFailure{});
    if (!audio) co_return tool_failure(FailureKind::Other, "could not decode the box audio");
    const std::string base = box_base(caller.runtime);
    // Looked up only once the audio is in hand, so an unreadable file costs no request for the
    // model list.
    auto model = co_await first_model_id(base, "/api/stt/models");
    if (!model) co_return tool_failure(FailureKind::Other, "transcription is unavailable");
    auto reply = co_await post_form(base + "/api/web/tools/stt",
                                    stt_form(std::move(*audio), "box-audio", mime, std::move(*model)),
                                    std::chrono::seconds(180), "stt");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // An error status is a failure here too, as for workspace audio.
    if (reply->status < 200 || reply->status > 299) {
        std::string text = "transcription failed: " + reply_error(reply->body);
        co_return tool_failure(FailureKind::Other, std::move(text));
    }
    std::string text = fmt::format("Transcript of {}:\n\n{}", args.path, reply_text(reply->body));
    co_return ToolResult::text(std::move(text));
}

// Same course as the audio tool, but the PDF goes out as the raw request body, with no form and no
// model to choose.
asio::awaitable<ToolOutcome> read_box_pdf(BoxCaller caller, Workspace, BoxFileArgs args) {
    json read{{"path", args.path}};
    auto read_reply = co_await box_call(caller, args.box, "fs_read", std::move(read));
    if (!read_reply) co_return std::unexpected(std::move(read_reply.error()));
    auto pdf = read_reply->content ? read_reply->content->bytes() : std::unexpected(ToolFailure{});
    if (!pdf) co_return tool_failure(FailureKind::Other, "could not decode the PDF");
    http::CurlClient client(co_await asio::this_coro::executor);
    http::HttpRequest request;
    request.method = "POST";
    request.url = box_base(caller.runtime) + "/api/web/tools/pdf";
    request.body = std::move(*pdf);
    request.total_timeout = std::chrono::seconds(120);
    request.no_proxy = true;
    auto reply = co_await client.send(std::move(request), kRouteReplyLimit);
    if (!reply) {
        // Uses the client's own message where it has one, else its general error text.
        std::string text = "pdf: " + reply.error().message.value_or(reply.error().to_string());
        co_return tool_failure(FailureKind::Network, std::move(text));
    }
    // A body that is not JSON becomes null instead of an error here, so the status check below
    // still decides the outcome, and a failed status can be reported whatever the body was.
    auto parsed = fennimar_utils::json::parse_json(reply->body);
    const json body = parsed ? std::move(*parsed) : json();
    if (reply->status < 200 || reply->status > 299) {
        std::string text = "pdf extraction failed: " + reply_error(body);
        co_return tool_failure(FailureKind::Other, std::move(text));
    }
    std::uint64_t pages = 0;
    // Only a whole, non-negative number is taken as the page count; anything else, such as 2.5 or
    // "3", leaves it at 0. The type check also keeps the conversion from throwing.
    if (body.is_object())
        if (const auto it = body.find("pages"); it != body.end() && it->is_number_unsigned()) pages = *it;
    std::string text = fmt::format("PDF ({} pages):\n\n{}", pages, string_member(body, "text").value_or(""));
    co_return ToolResult::text(std::move(text));
}

// Both streams are stored trimmed, so the callers' empty() checks also hold for output that was
// only whitespace or line ends.
struct ShellOutput {
    std::string out;
    std::string err;
};
// Box and command are taken by value because a coroutine keeps its parameters in its own frame;
// references could dangle across the co_await.
asio::awaitable<std::expected<ShellOutput, ToolFailure>> run_shell(BoxCaller caller, std::string box,
                                                                   std::string command) {
    json shell{{"command", std::move(command)}};
    auto result = co_await box_command(std::move(caller), std::move(box), "shell", std::move(shell));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return ShellOutput{
        std::string(fennimar_utils::utf8::trim_white_space(string_member(*result, "stdout").value_or(""))),
        std::string(fennimar_utils::utf8::trim_white_space(string_member(*result, "stderr").value_or("")))};
}

// Counts lines from 0 and accepts both line endings. For "123\r\nimage/png", index 0 gives "123",
// index 1 gives "image/png", and index 2 gives an empty string because the text has ended.
std::string line_at(std::string_view text, std::size_t index) {
    for (std::size_t i = 0;; ++i) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (i == index) return std::string(fennimar_utils::utf8::trim_white_space(line));
        if (end == std::string_view::npos) return {};
        text.remove_prefix(end + 1);
    }
}

asio::awaitable<ToolOutcome> box_image_info(BoxCaller caller, Workspace, BoxFileArgs args) {
    // The prepared word goes into the command line, while the answers below show args.path as it
    // was given.
    const std::string quoted = box_path_word(args.path);
    auto shell = co_await run_shell(caller, args.box,
                                    fmt::format("stat -c %s {} && file -b --mime-type {}", quoted, quoted));
    if (!shell) co_return std::unexpected(std::move(shell.error()));
    std::string text;
    // Standard output wins over standard error. A path that stat cannot read leaves only an error
    // text, which is returned as an ordinary answer, not as a tool failure, so the model sees the
    // reason.
    if (!shell->out.empty())
        text = fmt::format("{}: {} bytes, {}", args.path, line_at(shell->out, 0), line_at(shell->out, 1));
    else if (!shell->err.empty())
        text = fmt::format("Could not read image info for {}: {}", args.path, shell->err);
    else
        text = fmt::format("Could not read image info for {}.", args.path);
    co_return ToolResult::text(std::move(text));
}

asio::awaitable<ToolOutcome> box_video_info(BoxCaller caller, Workspace, BoxFileArgs args) {
    // The JSON that ffprobe prints is handed on unchanged. `-v error` limits its log to errors, so
    // text on standard error with no output is shown as the reason for the failure.
    auto shell = co_await run_shell(
        caller, args.box,
        "ffprobe -v error -show_entries format=duration,size:stream=width,height,codec_name -of json " +
            box_path_word(args.path));
    if (!shell) co_return std::unexpected(std::move(shell.error()));
    std::string text = !shell->out.empty()   ? shell->out
                       : !shell->err.empty() ? "ffprobe failed: " + shell->err
                                             : std::string("No metadata returned for this video.");
    co_return ToolResult::text(std::move(text));
}

}  // namespace

// Called at the end of add_box_tools. Each tool's name is written twice, as the catalogue key and
// as the name given to box_file_tool, and the two must agree.
void add_box_media_tools(Catalogue& catalogue) {
    catalogue.makers["box_audio_transcribe"] = [](const ToolContext& c) {
        return box_file_tool("box_audio_transcribe", c, transcribe_box_audio);
    };
    catalogue.makers["box_pdf_read"] = [](const ToolContext& c) { return box_file_tool("box_pdf_read", c, read_box_pdf); };
    catalogue.makers["box_image_info"] = [](const ToolContext& c) {
        return box_file_tool("box_image_info", c, box_image_info);
    };
    catalogue.makers["box_video_info"] = [](const ToolContext& c) {
        return box_file_tool("box_video_info", c, box_video_info);
    };
}

}  // namespace velantrine::server::local::tools
