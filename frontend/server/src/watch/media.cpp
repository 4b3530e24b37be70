/*
 * Moves voice recordings and artifacts between a paired watch and the backend's web API. upload
 * wraps the raw body in a multipart form and posts it to the session that resolve_session picks.
 * audio and artifact both load through fetch_artifact; audio can also find the id by workspace
 * path, and converts what is not labelled WAV with ffmpeg on a blocking thread. The three handlers
 * parse the query, then check the pairing, and turn to the backend only after both pass.
 */
#include "watch/media.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/utf8.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/process.hpp"
#include "watch/pairing.hpp"
#include "watch/records.hpp"
#include "watch/relay.hpp"

namespace velantrine::server::watch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace fu = fennimar_utils;
using net::Response;

namespace {

// Passes tab and 0x20 to 0x7e, so CR, LF and bytes from 0x7f up fail. The loop variable must be
// unsigned, or a byte such as 0xC3 could compare as negative. An empty value passes, so callers
// deal with that case themselves.
bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
    return true;
}

// WAV written to a pipe leaves its sizes unknown (all ones): they are set
// from what came. False when it is no WAV of RIFF chunks.
bool set_wav_sizes(std::string& wav) {
    // Writes a little-endian 32-bit number, capped at its maximum: 1000 is 0x3E8 and becomes E8 03
    // 00 00. Neither helper checks bounds; the caller makes sure that at + 4 lies within the text.
    auto put = [&](std::size_t at, std::size_t value) {
        const auto v = static_cast<std::uint32_t>(std::min<std::size_t>(value, 0xFFFFFFFFu));
        for (int i = 0; i < 4; ++i) wav[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // Reads the same layout from the highest byte down. The unsigned cast stops a byte of 0x80 or
    // more from spreading its sign over the upper bits.
    auto get = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(wav[at + i]);
        return v;
    };
    // The length test must come first: compare throws when its start lies past the end of the
    // string.
    if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return false;
    // The RIFF size leaves out its own 8-byte header: an output of 32,044 bytes gets 32,036.
    put(4, wav.size() - 8);
    // Walks the chunks after the 12-byte RIFF header. The loop condition guarantees that a whole
    // 8-byte chunk header can be read at this offset.
    for (std::size_t at = 12; at + 8 <= wav.size();) {
        if (wav.compare(at, 4, "data") == 0) {
            // The samples are taken to run to the end of the output: with "data" at byte 36 of
            // 32,044, the size is 32,000.
            put(at + 4, wav.size() - at - 8);
            return true;
        }
        // RIFF pads odd chunks to an even length: a chunk of 5 bytes moves the offset by 8 + 5 + 1
        // = 14.
        at += 8 + get(at + 4) + (get(at + 4) & 1);
    }
    return false;
}

// The WAV ffmpeg wrote to its output, read through the output cap; none when
// it could not start, failed, ran too long or passed the cap.
std::optional<std::string> run_ffmpeg(const fu::media::Command& command) {
    auto finished = fu::process::run_to_end(
        {.program = "ffmpeg",
         .argv = command.argv(),
         .stdio = {fu::process::kDevNull, fu::process::kDevNull, fu::process::kInherit},
         .media = &command},
        kTranscodeLimit, kWavLimit, fu::process::PastCap::End);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested before it.
    if (!finished || finished->over_cap || !WIFEXITED(finished->wait_status) ||
        WEXITSTATUS(finished->wait_status) != 0)
        return std::nullopt;
    // -fs stops a pipe at its bound too: that output is cut.
    if (finished->out.size() >= kWavLimit || !set_wav_sizes(finished->out)) return std::nullopt;
    // The output is a member and not a local variable, so without the move up to 64 MiB would be
    // copied.
    return std::move(finished->out);
}

}  // namespace

std::optional<std::string> transcode_to_wav(const std::string& bytes) {
    // scratch must stay alive until run_ffmpeg returns, because ffmpeg reads its input from this
    // folder.
    auto scratch = fennimar_utils::fs::ScratchDir::create("vtn-watch-audio");
    if (!scratch) return std::nullopt;
    // The folder is the call's own: a fixed name inside it cannot meet another's.
    const fs::path in = scratch->path() / "audio.in";
    if (!fu::fs::write_new_file(in, bytes)) return std::nullopt;
    // ffmpeg applies options to the next file named, so the order counts: general options, the
    // input, then the output's format.
    auto command = fu::media::Command::ffmpeg().args({"-nostdin", "-y", "-hide_banner", "-loglevel", "error"});
    command.input(in, fu::media::Demuxers::AudioOnly).args({"-f", "wav", "-ac", "1", "-ar", "16000"});
    // At 16,000 two-byte samples a second, 2,200 s would take 70,400,000 bytes, more than the
    // 67,108,864 of kWavLimit, so the size bound is the one a long input meets.
    command.output("pipe:1", {.bytes = kWavLimit, .seconds = kWavSeconds});
    return run_ffmpeg(command);
}

// Looks up the artifact id of a workspace file by its exact path. The strings are taken by value,
// since the coroutine suspends and must not depend on the caller's copies.
asio::awaitable<std::expected<std::string, std::string>> resolve_workspace_artifact(std::string persona_id,
                                                                                    std::string path) {
    auto res = co_await web_get(JsonKind::Workspace, "/api/web/personas/" + seg(persona_id) + "/list-flat/audio");
    if (!res) co_return std::unexpected(res.error());
    if (!is_2xx(res->status)) co_return std::unexpected("workspace list status " + status_phrase(res->status));
    if (!res->body_read) co_return std::unexpected(std::string("workspace list parse: error reading the body"));
    auto doc = fu::http::parse_reply(fu::http::JsonKind::Workspace, res->body);
    if (!doc) co_return std::unexpected("workspace list parse: " + doc.error().message.value_or(""));
    // Points into doc, which must outlive it. "files" wins whenever it is an array, even an empty
    // one; "entries" counts only otherwise.
    const nlohmann::json* list = nullptr;
    if (doc->is_object()) {
        if (auto f = doc->find("files"); f != doc->end() && f->is_array()) list = &*f;
        else if (auto e = doc->find("entries"); e != doc->end() && e->is_array()) list = &*e;
    }
    if (list)
        for (const auto& entry : *list) {
            if (!entry.is_object()) continue;
            auto p = entry.find("path");
            auto a = entry.find("artifact_id");
            // An entry without a usable id is passed over, not treated as an error, so a later
            // entry with the same path can still supply one.
            if (p == entry.end() || *p != path || a == entry.end() || !a->is_string() ||
                a->get_ref<const std::string&>().empty())
                continue;
            co_return a->get<std::string>();
        }
    co_return std::unexpected(std::string("voice file not found"));
}

asio::awaitable<Response> upload(Call& call) {
    auto query = read_relay_query(call.request.query);
    if (!query) co_return bad_query(query.error());
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    // Tested before resolve_session, so an empty recording costs no backend request.
    if (call.request.body.empty()) co_return error(400, "empty body");
    auto session = co_await resolve_session(query->persona_id);
    if (!session) co_return error(502, session.error());
    std::string content_type = "audio/wav";
    // A header with other bytes is ignored and audio/wav stays. An empty header does pass and
    // replaces the default, then fails the check below with 400.
    if (auto ct = call.request.header("Content-Type"); ct && visible_ascii(*ct)) content_type = std::string(*ct);
    if (content_type.empty() || content_type.find('/') == std::string::npos || content_type.find_first_of("\r\n\"") != std::string::npos)
        co_return error(400, "invalid media type `" + content_type + "`");
    // The boundary must not occur inside the recording, so each upload takes a new id instead of a
    // fixed text.
    const std::string boundary = "vtn-watch-" + net_uid();
    std::string form;
    form.reserve(call.request.body.size() + 256);
    form += "--" + boundary + "\r\n";
    form += "Content-Disposition: form-data; name=\"file\"; filename=\"voice.wav\"\r\n";
    form += "Content-Type: " + content_type + "\r\n\r\n";
    form += call.request.body;
    // The line break before the boundary belongs to the delimiter and not to the recording; the
    // two closing dashes end the form.
    form += "\r\n--" + boundary + "--\r\n";
    auto res = co_await web_post_raw(JsonKind::Acknowledgement, "/api/web/personas/" + seg(query->persona_id) + "/sessions/" + seg(*session) +
                                         "/upload",
                                     "multipart/form-data; boundary=" + boundary, std::move(form));
    co_return relay_response(res);
}

namespace {

struct Fetched {
    std::string content_type;  // as sent; empty when absent or not visible ASCII
    std::string body;
};

// The artifact's bytes, or the answer to send instead.
asio::awaitable<std::expected<Fetched, Response>> fetch_artifact(const std::string& id, std::string_view what) {
    auto res = co_await web_get(JsonKind::Forwarded, "/api/web/artifacts/" + seg(id) + "/content");
    if (!res) co_return std::unexpected(error(502, res.error()));
    // The watch gets the backend's status, such as 404, but not the backend's error text.
    if (!is_2xx(res->status)) co_return std::unexpected(passthrough(static_cast<unsigned>(res->status), ""));
    if (!res->body_read)
        co_return std::unexpected(error(502, fmt::format("reading {}: the body could not be read whole (at most {} MiB)",
                                                         what, kArtifactLimit >> 20)));
    Fetched out;
    // A missing or unprintable type stays empty: artifact then answers application/octet-stream,
    // and audio treats the bytes as not yet WAV.
    if (auto ct = fu::http::header_value(res->headers, "content-type"); ct && visible_ascii(*ct))
        out.content_type = std::string(*ct);
    out.body = std::move(res->body);
    co_return out;
}

Response bytes(std::string content_type, std::string body) {
    Response r;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

}  // namespace

asio::awaitable<Response> audio(Call& call) {
    auto query = read_audio_query(call.request.query);
    if (!query) co_return bad_query(query.error());
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    std::string id(fu::utf8::trim_white_space(query->artifact_id));
    // An artifact_id wins over a path; the workspace is searched only when the id is blank after
    // trimming.
    if (id.empty()) {
        const std::string path(fu::utf8::trim_white_space(query->path));
        if (path.empty()) co_return error(400, "missing artifact_id");
        auto found = co_await resolve_workspace_artifact(query->persona_id, path);
        if (!found) co_return error(502, found.error());
        id = std::move(*found);
    }
    auto fetched = co_await fetch_artifact(id, "audio");
    if (!fetched) co_return std::move(fetched.error());
    // The label decides, not the bytes: "audio/X-WAV" matches in lower case, and the body goes out
    // unchanged as audio/wav.
    if (fu::utf8::to_lower(fetched->content_type).find("wav") != std::string::npos)
        co_return bytes("audio/wav", std::move(fetched->body));
    // Transcoding blocks, so it must not run on the coroutine's own thread. The lambda borrows the
    // body, which lives in this frame while co_await waits for the result.
    auto wav = co_await fu::async::run_blocking([&body = fetched->body] { return transcode_to_wav(body); });
    if (!wav) co_return error(502, "audio transcode failed");
    co_return bytes("audio/wav", std::move(*wav));
}

asio::awaitable<Response> artifact(Call& call) {
    auto query = read_audio_query(call.request.query);
    if (!query) co_return bad_query(query.error());
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    const std::string id(fu::utf8::trim_white_space(query->artifact_id));
    if (id.empty()) co_return error(400, "missing artifact_id");
    auto fetched = co_await fetch_artifact(id, "artifact");
    if (!fetched) co_return std::move(fetched.error());
    std::string type = fetched->content_type.empty() ? "application/octet-stream" : fetched->content_type;
    co_return bytes(std::move(type), std::move(fetched->body));
}

}  // namespace velantrine::server::watch
