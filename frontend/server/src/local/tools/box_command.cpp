#include "local/tools/box_command.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "boxes/host/routes.hpp"
#include "boxes/host/ssh_local.hpp"
#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/url.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
namespace http = fennimar_utils::http;
using agent::FailureKind;
using agent::ToolFailure;
using nlohmann::json;

namespace {

// A fs_read reply carries the whole file in base64 (a recording's its
// video): it goes to a file, never whole in memory.
constexpr std::uint64_t kReplyFileLimit = 512u << 20;
// What its base64 may decode to.
constexpr std::uint64_t kContentLimit = kReplyFileLimit / 4 * 3;

asio::awaitable<std::optional<json>> persona_record(const std::shared_ptr<LocalRuntime>& runtime,
                                                    const std::string& persona_id) {
    if (!runtime) co_return std::nullopt;
    auto record = co_await runtime->store()->get_persona(persona_id);
    if (!record || !*record) co_return std::nullopt;
    co_return std::move(**record);
}

ToolFailure not_granted(std::string_view reference) {
    return {FailureKind::Other,
            fmt::format("Error: this persona is not granted access to box '{}'. Ask the owner to attach it from "
                        "Persona -> Boxes.",
                        reference)};
}

}  // namespace

std::string box_base(const std::shared_ptr<LocalRuntime>& runtime) {
    return runtime ? runtime->server_url() : base_url();
}

asio::awaitable<std::vector<std::string>> box_grants(std::shared_ptr<LocalRuntime> runtime, std::string persona_id) {
    std::vector<std::string> out;
    auto record = co_await persona_record(runtime, persona_id);
    if (!record || !record->is_object()) co_return out;
    const auto ids = record->find("box_ids");
    if (ids == record->end() || !ids->is_array()) co_return out;
    for (const auto& id : *ids)
        if (id.is_string()) out.push_back(id.get<std::string>());
    co_return out;
}

asio::awaitable<std::expected<BoxListReply, ToolFailure>> local_box_list(std::string base) {
    http::CurlClient client(co_await asio::this_coro::executor);
    http::HttpRequest request;
    request.method = "POST";
    request.url = base + "/api/web/tools/boxes/list";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = "{}";
    request.total_timeout = std::chrono::seconds(30);
    request.no_proxy = true;
    auto reply = co_await client.send(std::move(request), kRouteReplyLimit);
    if (!reply) co_return std::unexpected(ToolFailure{FailureKind::Network, "boxes: " + client_error_text(reply.error())});
    co_return BoxListReply{reply->status, json_or_null(reply->body)};
}

asio::awaitable<std::expected<std::string, ToolFailure>> resolve_granted_box(BoxCaller caller, std::string box) {
    const std::string reference(fennimar_utils::utf8::trim_white_space(box));
    const auto grants = co_await box_grants(caller.runtime, caller.persona_id);
    const auto granted = [&](const std::string& id) { return std::ranges::find(grants, id) != grants.end(); };
    if (granted(reference)) co_return reference;
    if (grants.empty()) co_return std::unexpected(not_granted(reference));
    auto list = co_await local_box_list(box_base(caller.runtime));
    if (list && list->status >= 200 && list->status <= 299 && list->body.is_object()) {
        const auto boxes = list->body.find("boxes");
        if (boxes != list->body.end() && boxes->is_array())
            for (const auto& view : *boxes) {
                if (!view.is_object()) continue;
                const auto id = string_member(view, "id").value_or("");
                if (string_member(view, "name").value_or("") == reference && granted(id)) co_return id;
            }
    }
    co_return std::unexpected(not_granted(reference));
}

json complete_working_dir(json arguments, std::string_view dir) {
    if (!arguments.is_object() || dir.empty()) return arguments;
    while (dir.ends_with('/')) dir.remove_suffix(1);
    for (const char* member : {"path", "from", "to", "root"}) {
        const auto it = arguments.find(member);
        if (it == arguments.end() || !it->is_string()) continue;
        const auto& value = it->get_ref<const std::string&>();
        if (value.empty() || value.starts_with('/') || value.starts_with('~')) continue;
        *it = fmt::format("{}/{}", dir, value);
    }
    return arguments;
}

asio::awaitable<std::expected<BoxReply, ToolFailure>> box_call(BoxCaller caller, std::string box, std::string action,
                                                               json arguments) {
    if (fennimar_utils::utf8::trim_white_space(box).empty())
        co_return std::unexpected(ToolFailure{FailureKind::InvalidArguments, "box_id is required"});
    auto box_id = co_await resolve_granted_box(caller, box);
    if (!box_id) co_return std::unexpected(std::move(box_id.error()));

    if (auto record = co_await persona_record(caller.runtime, caller.persona_id); record && record->is_object()) {
        const auto dirs = record->find("box_working_dirs");
        if (dirs != record->end() && dirs->is_object())
            if (const auto dir = dirs->find(*box_id); dir != dirs->end() && dir->is_string())
                arguments = complete_working_dir(std::move(arguments), dir->get_ref<const std::string&>());
    }

    auto folder = fennimar_utils::fs::ScratchDir::create("vtn-box-reply");
    if (!folder) co_return std::unexpected(ToolFailure{FailureKind::Other, "box: " + client_error_text(folder.error())});
    auto content = std::make_shared<BoxContent>(std::move(*folder));
    const auto reply_file = content->folder.path() / "reply";
    content->file = content->folder.path() / "content";

    http::CurlClient client(co_await asio::this_coro::executor);
    http::HttpRequest request;
    request.method = "POST";
    request.url = box_base(caller.runtime) + "/api/web/tools/boxes/command";
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back(std::string(boxes::kToolKeyHeader), boxes::tool_key());
    request.body = json{{"action", std::move(action)},
                        {"args", std::move(arguments)},
                        {"box_id", *box_id},
                        {"persona_id", caller.persona_id}}
                       .dump();
    request.total_timeout = std::chrono::seconds(180);
    request.no_proxy = true;
    auto reply = co_await client.save(std::move(request), reply_file, kReplyFileLimit);
    if (!reply) co_return std::unexpected(ToolFailure{FailureKind::Network, "box: " + client_error_text(reply.error())});

    json body = json_or_null(reply->body);
    bool carried = false;
    if (reply->status >= 200 && reply->status <= 299) {
        auto split = split_content(reply_file, content->file);
        std::error_code ignored;
        std::filesystem::remove(reply_file, ignored);
        if (!split)
            co_return std::unexpected(ToolFailure{FailureKind::Network, "box: " + client_error_text(split.error())});
        body = std::move(split->body);
        carried = split->carried && split->decoded;
        content->size = split->size;
    }
    const bool object = body.is_object();
    const bool refused = object && body.contains("ok") && body["ok"].is_boolean() && !body["ok"].get<bool>();
    if (reply->status < 200 || reply->status > 299 || refused) {
        std::string why = "unknown error";
        if (object)
            if (const auto error = body.find("error"); error != body.end() && error->is_string()) why = *error;
        co_return std::unexpected(ToolFailure{FailureKind::Other, "box action failed: " + why});
    }
    json result = object && body.contains("result") ? std::move(body["result"]) : json::object();
    co_return BoxReply{std::move(*box_id), std::move(result), carried ? std::move(content) : nullptr};
}

std::expected<std::string, ToolFailure> BoxContent::bytes() const {
    auto read = fennimar_utils::fs::read_file_bytes(file, kContentLimit);
    if (!read) return std::unexpected(ToolFailure{FailureKind::Other, "read: " + read.error().message()});
    return std::move(*read);
}

namespace {

// Decodes base64 handed over in pieces to a new file; a piece's text is
// decoded in whole quads, the last one with its padding.
class Base64ToFile {
public:
    explicit Base64ToFile(fennimar_utils::fs::NewFile file) : file_(std::move(file)) {}
    void add(std::string_view text) {
        if (!ok_) return;
        pending_ += text;
        if (pending_.size() >= kBatch) flush(false);
    }
    void fail() { ok_ = false; }
    // The end of the text: what is left, then the file closed.
    fennimar_utils::Result<bool> finish() {
        flush(true);
        if (written_ && !*written_) return std::unexpected(written_->error());
        if (!ok_) return false;
        if (auto closed = file_.close(); !closed) return std::unexpected(closed.error());
        return true;
    }
    std::uint64_t size() const { return size_; }

private:
    static constexpr std::size_t kBatch = 1u << 20;  // a multiple of 4
    void flush(bool last) {
        if (!ok_) return;
        const std::size_t whole = last ? pending_.size() : pending_.size() / 4 * 4;
        auto bytes = fennimar_utils::base64_decode(std::string_view(pending_).substr(0, whole));
        pending_.erase(0, whole);
        if (!bytes || size_ + bytes->size() > kContentLimit) return fail();
        size_ += bytes->size();
        if (auto put = file_.write(*bytes); !put) {
            written_ = put;
            fail();
        }
    }
    fennimar_utils::fs::NewFile file_;
    std::string pending_;
    std::uint64_t size_ = 0;
    bool ok_ = true;
    std::optional<fennimar_utils::Status> written_;
};

}  // namespace

fennimar_utils::Result<SplitReply> split_content(const std::filesystem::path& file,
                                                 const std::filesystem::path& content) {
    // A file read's content, a recording's video.
    constexpr std::string_view kKeys[] = {"content_base64", "video_base64"};
    constexpr std::size_t kLongest = 14;
    const auto is_key = [&](const std::string& text) { return std::ranges::find(kKeys, text) != std::end(kKeys); };
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (!in) return fennimar_utils::err(fmt::format("reply file: {}", std::strerror(errno)));
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(in, &std::fclose);
    SplitReply out;
    std::optional<Base64ToFile> decoding;
    std::string rest;  // the document without the base64 text
    const auto keep = [&rest](std::string_view bytes) -> fennimar_utils::Status {
        if (!http::append_within(rest, bytes, http::kHeldWholeLimit))
            return fennimar_utils::err(http::reply_cap_text(http::kHeldWholeLimit));
        return {};
    };
    // Only the lexer's string boundaries matter here: a key is a string
    // followed by ':', the value the string after it.
    enum class At { Outside, Text, TextEscape, Value, ValueEscape } at = At::Outside;
    std::string token;  // the current string, up to one past the key's length
    bool key_closed = false, key_seen = false;
    std::string buffer(std::size_t{1} << 20, '\0');
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
        if (n == 0) break;
        const std::string_view piece(buffer.data(), n);
        std::size_t kept = 0;  // where the bytes to keep start in this piece
        for (std::size_t i = 0; i < n; ++i) {
            const char c = piece[i];
            switch (at) {
                case At::Text:
                    if (c == '\\') at = At::TextEscape;
                    else if (c == '"') at = At::Outside, key_closed = is_key(token);
                    else if (token.size() <= kLongest) token += c;
                    break;
                case At::TextEscape:
                    token += '\\';  // an escaped key is not the key
                    at = At::Text;
                    break;
                case At::Value: {
                    // The base64 text up to its end or an escape, at once.
                    const auto stop = piece.find_first_of("\"\\", i);
                    const auto last = stop == std::string_view::npos ? n : stop;
                    decoding->add(piece.substr(i, last - i));
                    i = last;
                    if (i == n) break;
                    if (piece[i] == '\\') {
                        at = At::ValueEscape;
                        break;
                    }
                    auto finished = decoding->finish();
                    if (!finished) return std::unexpected(finished.error());
                    out.decoded = *finished;
                    out.size = decoding->size();
                    at = At::Outside;
                    kept = i;  // the closing quote on
                    break;
                }
                case At::ValueEscape:
                    if (c == '/') decoding->add("/");
                    else decoding->fail();
                    at = At::Value;
                    break;
                case At::Outside:
                    if (c == '"' && key_seen) {
                        FU_CHECK(keep(piece.substr(kept, i + 1 - kept)));
                        kept = n;
                        FU_TRY(auto made, fennimar_utils::fs::NewFile::create(content));
                        decoding.emplace(std::move(made));
                        out.carried = true;
                        at = At::Value;
                        key_seen = false;
                    } else if (c == '"') {
                        at = At::Text;
                        token.clear();
                    } else if (c == ':' && key_closed && !out.carried) {
                        key_seen = true;
                        key_closed = false;
                    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                        key_closed = key_seen = false;
                    }
                    break;
            }
        }
        if (at != At::Value && at != At::ValueEscape) FU_CHECK(keep(piece.substr(std::min(kept, n))));
    }
    if (std::ferror(in)) return fennimar_utils::err(fmt::format("reply file: {}", std::strerror(errno)));
    if (at == At::Value || at == At::ValueEscape) return fennimar_utils::err("reply ended inside content_base64");
    out.body = json_or_null(rest);
    return out;
}

asio::awaitable<std::expected<json, ToolFailure>> box_command(BoxCaller caller, std::string box, std::string action,
                                                              json arguments) {
    auto reply = co_await box_call(std::move(caller), std::move(box), std::move(action), std::move(arguments));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(reply->result);
}

std::string capture_url(std::string_view base, std::string_view box_id, std::string_view capture_id) {
    return fmt::format("{}/api/web/tools/boxes/captures/{}/{}", base, fennimar_utils::url::percent_encode(box_id),
                       fennimar_utils::url::percent_encode(capture_id));
}

std::string box_path_word(std::string_view path) {
    if (path.starts_with('-')) return boxes::ssh_local::quote(fmt::format("./{}", path));
    return boxes::ssh_local::quote(path);
}

}  // namespace velantrine::server::local::tools
