// Files dropped into a local persona's chat: each stored in the persona's
// workspace in a folder chosen by its type, voice recordings described by
// their transcript, and one user message queued that names them all.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/multipart.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/db.hpp"
#include "local/routes/handlers.hpp"
#include "local/runtime/runtime.hpp"
#include "local/workspace.hpp"
#include "velantrine/net/multipart.hpp"

namespace velantrine::server::local::routes {

namespace {

// One part already in the workspace, kept until the message is built. The id is the one write_file
// returned for the path.
struct Stored {
    std::string path;
    std::string mime;
    std::uint64_t size = 0;
    std::string artifact_id;
};

// Tells a body that stopped arriving from one that arrived malformed. Both are answered 400.
Response reader_error(const net::MultipartReader::Error& e) {
    return json_error(400, e.kind == net::MultipartReader::Error::Kind::Read ? "upload read failed" : "invalid upload");
}

Response write_failed(const fennimar_utils::NetError& e) {
    return json_error(500, e.message.value_or("upload write failed"));
}

}  // namespace

// Takes a place without a lock. When another thread changes the count first, compare_exchange_weak
// reloads "n" and the loop tests the limit again, so the count cannot pass it. With a limit of 2
// and one place left, two racing callers get one Slot and one nullopt.
std::optional<UploadSlots::Slot> UploadSlots::take() {
    std::size_t n = taken_.load();
    while (n < limit_)
        if (taken_.compare_exchange_weak(n, n + 1)) return Slot(this);
    return std::nullopt;
}

UploadSlots& upload_slots() {
    // One counter for the whole process, created on first use.
    static UploadSlots slots(kUploadsInFlight);
    return slots;
}

Response uploads_busy() { return net::Response::unavailable("too many uploads in progress; try again shortly"); }

std::string_view folder_for_mime(std::string_view mime) {
    // All three prefixes are six characters long. A shorter type, even an empty one, is compared
    // whole and falls through to user/files.
    const std::string_view head = mime.substr(0, 6);
    if (head == "image/") return "user/images";
    if (head == "audio/") return "user/audio";
    if (head == "video/") return "user/videos";
    return "user/files";
}

// Replaces each character outside a small ASCII set with one underscore, then trims spaces and
// leading dots. "../../etc/passwd" first becomes ".._.._etc_passwd" and then "_.._etc_passwd": no
// slash is left to leave the folder with, and no leading dot to hide the file.
std::string sanitize_filename(std::string_view name) {
    std::string out;
    for (std::size_t pos = 0; pos < name.size();) {
        const std::size_t start = pos;
        fennimar_utils::utf8::next_char(name, pos);
        if (pos == start) ++pos;  // never stall on a byte the decoder refuses
        const unsigned char c = static_cast<unsigned char>(name[start]);
        // A character longer than one byte is never kept, so "é" becomes a single underscore and
        // not two. isalnum needs the unsigned value, as a negative char is undefined behaviour.
        const bool keep = pos - start == 1 && (std::isalnum(c) || c == ' ' || c == '-' || c == '.' || c == '_');
        out += keep ? static_cast<char>(c) : '_';
    }
    const auto first = out.find_first_not_of(" \t\r\n");
    out = first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of(" \t\r\n") - first + 1);
    // For a name made of dots alone the search gives npos, which erases everything; the name then
    // falls back to "file".
    out.erase(0, out.find_first_not_of('.'));
    if (out.find_first_not_of('.') == std::string::npos) out.clear();
    return out.empty() ? "file" : out;
}

// Stores every part first and only then builds the message. An error part way queues nothing, but
// parts already moved into the workspace stay there.
asio::awaitable<Response> upload(Local& local) {
    // The outer check covers a store that failed, the inner one a persona that does not exist;
    // both are answered 404.
    auto persona = co_await local.store().get_persona(local.persona_id);
    if (!persona || !*persona) co_return json_error(404, "persona not found");
    const Workspace workspace = local.workspace();

    auto reader = net::MultipartReader::open(local.call.request);
    if (!reader) co_return reader_error(reader.error());
    // Held in a local until the coroutine ends, so each return below gives the place back. Taken
    // before anything is written to disk.
    const auto slot = upload_slots().take();
    if (!slot) co_return uploads_busy();
    // Each part goes to a private file as it arrives and is then moved into
    // the workspace: an upload costs a piece of memory, not its size. Beside
    // the workspaces, on their file system: never the system's temporary
    // folder, which may be held in memory, and a move, not a copy.
    const std::filesystem::path parent = scratch_parent(workspace.root().parent_path());
    std::error_code made;
    std::filesystem::create_directories(parent, made);
    auto scratch = fennimar_utils::fs::ScratchDir::create(".upload", parent);
    if (!scratch) co_return write_failed(scratch.error());
    std::vector<Stored> stored;
    for (;;) {
        auto head = co_await reader->next_part();
        if (!head) co_return reader_error(head.error());
        if (!*head) break;
        // Named by number, so the client's file name plays no part here. An empty part does not
        // grow "stored", and the next part uses the same number again.
        const auto file = scratch->path() / std::to_string(stored.size());
        auto out = fennimar_utils::fs::NewFile::create(file);
        if (!out) co_return write_failed(out.error());
        std::uint64_t size = 0;
        for (;;) {
            auto chunk = co_await reader->next_chunk();
            if (!chunk) co_return reader_error(chunk.error());
            if (!*chunk) break;
            size += (*chunk)->size();
            // Checked before the chunk is written, so no more than the limit reaches the disk. A
            // file of exactly the limit passes.
            if (size > kUploadFileLimit) co_return json_error(413, "file too large");
            if (auto w = out->write(**chunk); !w) co_return write_failed(w.error());
        }
        if (size == 0) continue;  // the empty file goes with `out`
        if (auto c = out->close(); !c) co_return write_failed(c.error());
        // The type is stored and later served: only one that parses as a media type.
        std::string mime = (*head)->content_type.value_or("");
        // A missing type and one such as text/plain with a stray quote both become
        // application/octet-stream. This must come before the folder is chosen from the type.
        if (!fennimar_utils::multipart::is_media_type(mime)) mime = "application/octet-stream";
        // Two parts with the same folder and cleaned name share one path: the later bytes replace
        // the earlier, and both attachments name the same artifact.
        std::string path = fmt::format("{}/{}", folder_for_mime(mime), sanitize_filename((*head)->filename.value_or("file")));
        auto written = co_await workspace.write_file(path, file, mime);
        if (!written) co_return json_error(500, written.error().message);
        stored.push_back({std::move(path), std::move(mime), size, std::move(*written)});
    }
    if (stored.empty()) co_return json_error(400, "no files uploaded");

    const bool pixels = co_await local.api.services.model_supports_image(text_of(**persona, "model"));
    std::string text;
    std::vector<Json> attachments;
    for (const auto& file : stored) {
        if (!text.empty()) text += ' ';
        const std::string_view kind = std::string_view(file.mime).substr(0, 6);
        std::optional<std::string> heard;
        if (kind == "audio/") {
            // The bytes were not kept in memory, so the recording is read back. If that or the
            // transcription fails, "heard" stays empty and the recording is named as a plain file.
            if (auto bytes = co_await workspace.read(file.path))
                heard = co_await local.api.services.transcribe(std::move(*bytes),
                                                               file.path.substr(file.path.rfind('/') + 1), file.mime);
        }
        if (kind == "image/") {
            text += fmt::format("[image {}]", file.path);
        } else if (heard) {
            // The transcript is put between double quotes, so its own become single ones: say "hi"
            // now turns into say 'hi' now.
            std::replace(heard->begin(), heard->end(), '"', '\'');
            text += fmt::format("[voice message {}]: \"{}\"", file.path, *heard);
        } else {
            text += fmt::format("[file {}]", file.path);
        }
        Json attachment{{"path", file.path},
                                   {"mime", file.mime},
                                   {"size_bytes", file.size},
                                   {"artifact_id", file.artifact_id},
                                   {"workspace_path", file.path},
                                   {"attach_pixels", kind == "image/" && pixels}};
        attachments.push_back(std::move(attachment));
    }
    auto queued = local.api.services.send_message(local.rt, **persona, local.sid(), std::move(text),
                                                  std::move(attachments));
    if (!queued) co_return json_error(500, queued.error().to_string());
    const Json ok{{"ok", true}};
    co_return Response::json(200, ok);
}

}  // namespace velantrine::server::local::routes
