#include "boxes/host/local_ops.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "boxes/command.hpp"
#include "boxes/host/captures.hpp"
#include "boxes/host/handover.hpp"
#include "boxes/host/host.hpp"
#include "boxes/host/views.hpp"
#include "boxes/link.hpp"
#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::boxes::local_ops {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
using nlohmann::json;
using Answer = fu::Result<json>;

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(120);
// File operations whose reply is passed on as it is.
constexpr std::array<std::string_view, 9> kPassthrough = {"fs_edit", "fs_list",  "fs_stat",  "fs_move",  "fs_copy",
                                                          "fs_glob", "fs_grep", "fs_mkdir", "fs_delete"};

fu::NetError text_error(std::string text) { return fu::NetError::from_text(std::move(text)); }

// The reply document beside a call's bytes: its JSON and the agent's framing.
constexpr std::uint64_t kDocumentSlack = 1 << 20;
// The desktop driver answers in lines of up to 64 MiB; an mcp reply carries one.
constexpr std::uint64_t kMcpReply = (std::uint64_t{64} << 20) + kDocumentSlack;

std::mutex g_mutex;
LocalRpc g_local;

asio::awaitable<std::expected<Reply, std::string>> real_local(json request, std::string payload,
                                                             std::chrono::steady_clock::duration timeout,
                                                             fu::boxes::ReplyBound bound) {
    auto r = co_await box_agent::local_rpc(std::move(request), std::move(payload), timeout, std::move(bound));
    if (!r) co_return std::unexpected(r.error());
    co_return Reply{std::move(r->meta), std::move(r->body), r->file_bytes};
}

LocalRpc local_rpc() {
    std::lock_guard lock(g_mutex);
    return g_local ? g_local : LocalRpc(real_local);
}

// The bound of each box's running recording, as the recorder computes it
// from what record_start asked.
std::unordered_map<std::string, std::uint64_t> g_recordings;

void remember_recording(const std::string& box_id, std::uint64_t bound) {
    std::lock_guard lock(g_mutex);
    g_recordings[box_id] = bound;
}

// The free space in `folder` (none known: no limit).
std::uint64_t free_at(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto space = std::filesystem::space(folder, ec);
    return ec ? std::numeric_limits<std::uint64_t>::max() : space.available;
}

// The free space where the box's captures go.
std::uint64_t capture_space(const std::string& box_id) {
    auto file = captures::incoming(box_id);
    return file ? free_at(file->parent_path()) : std::numeric_limits<std::uint64_t>::max();
}

// What a stopped recording may bring: its bound as the recorder computes it,
// with half of the free space here at the start, and no more than fits now
// twice: it is copied once on its way to the workspace (which takes it and
// removes this one), so both must fit while the copy runs (an hour of 8K
// within half of the free space when this server did not start it).
std::uint64_t recording_reply_bound(const std::string& box_id, const std::filesystem::path& file) {
    const std::uint64_t free_now = free_at(file.parent_path());
    std::uint64_t bound = box_agent::recording_bound(7680, 4320, 3600, free_now);
    {
        std::lock_guard lock(g_mutex);
        if (auto it = g_recordings.find(box_id); it != g_recordings.end()) {
            bound = std::min(it->second, free_now / 2);
            g_recordings.erase(it);
        }
    }
    return bound + kDocumentSlack;
}

json ok_result(json result) { return json{{"ok", true}, {"result", std::move(result)}}; }

json verdict_or_null(const Reply& r) { return verdict(r.value).value_or(json(nullptr)); }

std::optional<std::string> text_member(const json& args, const char* name) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A JSON whole number that fits a signed 64-bit integer.
std::optional<std::int64_t> opt_int(const json& args, const char* name) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

std::uint32_t dimension(const json& reply, const char* name) {
    auto v = opt_int(reply, name);
    return v && *v >= 0 && *v <= UINT32_MAX ? static_cast<std::uint32_t>(*v) : 0;
}

json member_or_null(const json& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? json(nullptr) : *it;
}

std::string trim(std::string_view s) {
    const auto* ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// A file read asked for as a file: gathered from the agent into a hand-over
// folder of its own and named by a token for one fetch, never held whole.
asio::awaitable<Answer> fs_read_handed_over(const Chan& chan, std::string path) {
    auto folder = handover::make_folder();
    if (!folder) co_return std::unexpected(folder.error());
    struct Dropped {
        std::optional<std::filesystem::path> folder;
        ~Dropped() {
            if (folder) handover::drop(*folder);
        }
    } dropped{*folder};
    json request{{"path", path}};
    auto r = co_await fs_op(chan, "fs_read", std::move(request),
                            Chan::Bound(box_agent::kFsReadLimit + kDocumentSlack, handover::file_in(*folder)));
    if (!r) co_return std::unexpected(r.error());
    std::string token = handover::offer(co_await asio::this_coro::executor, std::move(*dropped.folder));
    dropped.folder.reset();
    co_return ok_result(json{{"size", r->file_bytes}, {"mime", mime_for_path(path)}, {"file_token", std::move(token)}});
}

asio::awaitable<Answer> shot_answer(const Chan& chan, bool with_windows) {
    auto size = co_await screen_size(chan);
    const auto [w, h] = size ? *size : std::pair<std::uint32_t, std::uint32_t>{0, 0};
    auto png = co_await screenshot(chan);
    if (!png) co_return std::unexpected(png.error());
    auto id = captures::persist(chan.box_id, *png, "png");
    if (!id) co_return std::unexpected(text_error("persist capture: " + id.error().message.value_or(std::string(""))));
    json r{{"screenshot_id", *id},
           {"image_base64", fu::base64_encode(*png)},
           {"mime_type", "image/png"},
           {"screen", {{"width", w}, {"height", h}}}};
    if (with_windows) {
        auto windows = co_await window_list(chan);
        r["windows"] = windows ? *windows : std::string();
    }
    co_return ok_result(std::move(r));
}

}  // namespace

bool Reply::ok() const {
    if (!value.is_object()) return true;
    auto it = value.find("ok");
    return !(it != value.end() && it->is_boolean() && !it->get<bool>());
}

std::optional<std::string> Reply::error() const {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("error");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void set_local_rpc(LocalRpc rpc) {
    std::lock_guard lock(g_mutex);
    g_local = std::move(rpc);
}

asio::awaitable<fu::Result<Reply>> Chan::rpc(json request, std::string payload, Bound bound) const {
    co_return co_await rpc_timeout(std::move(request), std::move(payload), kDefaultTimeout, std::move(bound));
}

asio::awaitable<fu::Result<Reply>> Chan::rpc_timeout(json request, std::string payload,
                                                    std::chrono::steady_clock::duration timeout, Bound bound) const {
    if (kind == Kind::Local) {
        auto r = co_await local_rpc()(std::move(request), std::move(payload), timeout, std::move(bound));
        if (!r) co_return std::unexpected(text_error(r.error()));
        // As over an agent's link: a reply that says what failed is a failure,
        // not a success with nothing done (a box without its desktop driver).
        if (auto error = r->error()) co_return std::unexpected(text_error("agent error: " + *error));
        co_return std::move(*r);
    }
    fennimar_utils::boxes::Bytes bytes(payload.begin(), payload.end());
    auto r = co_await host::HOST().rpc_timeout(box_id, std::move(request), std::move(bytes), timeout, std::move(bound));
    if (!r) co_return std::unexpected(text_error(r.error()));
    co_return Reply{std::move(r->value), std::string(r->bytes.begin(), r->bytes.end()), r->file_bytes};
}

namespace {

struct Removed {
    std::filesystem::path path;
    ~Removed() {
        if (path.empty()) return;
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

}  // namespace

asio::awaitable<fu::Result<std::filesystem::path>> screenshot_file(const Chan& chan) {
    // Into a file in pieces: what the agent sends is never gathered in memory
    // on its own word.
    auto file = captures::incoming(chan.box_id);
    if (!file) co_return std::unexpected(file.error());
    Removed removed{*file};
    json request{{"op", "screenshot"}};
    auto r = co_await chan.rpc(std::move(request), {}, Chan::Bound(kScreenshotBound, *file));
    if (!r) co_return std::unexpected(r.error());
    if (!r->ok() || (r->file_bytes == 0 && r->bytes.empty())) {
        std::string message = r->error().value_or(std::string("screen capture failed on the box"));
        co_return std::unexpected(text_error(std::move(message)));
    }
    if (!r->bytes.empty()) {
        std::error_code ignored;
        std::filesystem::remove(*file, ignored);
        if (auto written = fu::fs::write_new_file(*file, r->bytes); !written)
            co_return std::unexpected(text_error("keep capture: " + written.error().message.value_or("")));
    }
    removed.path.clear();
    co_return std::move(*file);
}

asio::awaitable<fu::Result<std::string>> screenshot(const Chan& chan) {
    auto file = co_await screenshot_file(chan);
    if (!file) co_return std::unexpected(file.error());
    Removed removed{*file};
    auto png = fu::fs::read_file_bytes(*file, kScreenshotBound);
    if (!png) co_return std::unexpected(text_error("read capture: " + png.error().message()));
    co_return std::move(*png);
}

asio::awaitable<fu::Result<std::pair<std::uint32_t, std::uint32_t>>> screen_size(const Chan& chan) {
    json request{{"op", "screen_size"}};
    auto r = co_await chan.rpc(std::move(request));
    if (!r) co_return std::unexpected(r.error());
    const auto side = [](std::uint32_t n) { return std::min(n, kMaxScreenSide); };
    co_return std::pair{side(dimension(r->value, "width")), side(dimension(r->value, "height"))};
}

asio::awaitable<fu::Result<std::string>> window_list(const Chan& chan) {
    json request{{"op", "windows"}};
    auto r = co_await chan.rpc(std::move(request));
    if (!r) co_return std::unexpected(r.error());
    co_return text_member(r->value, "windows").value_or(std::string(""));
}

asio::awaitable<fu::Result<Reply>> fs_op(const Chan& chan, std::string op, json args, Chan::Bound bound) {
    json request = args.is_object() ? std::move(args) : json::object();
    request["op"] = std::move(op);
    auto r = co_await chan.rpc(std::move(request), {}, std::move(bound));
    if (!r) co_return std::unexpected(r.error());
    if (!r->ok()) co_return std::unexpected(text_error(r->error().value_or(std::string("box filesystem operation failed"))));
    co_return std::move(*r);
}

asio::awaitable<Answer> execute(bool this_computer, std::string box_id, std::string action, json args) {
    Chan chan{this_computer ? Chan::Kind::Local : Chan::Kind::Agent, std::move(box_id)};
    co_return co_await execute_agent(std::move(chan), std::move(action), std::move(args));
}

asio::awaitable<Answer> execute_agent(Chan chan, std::string action, json args) {
    if (action == "screenshot") co_return co_await shot_answer(chan, false);
    if (action == "state") co_return co_await shot_answer(chan, true);
    if (action == "windows") {
        auto w = co_await window_list(chan);
        if (!w) co_return std::unexpected(w.error());
        co_return ok_result(json{{"windows", *w}});
    }
    if (action == "click") {
        auto x = i64_from(args, "x");
        if (!x) co_return std::unexpected(x.error());
        auto y = i64_from(args, "y");
        if (!y) co_return std::unexpected(y.error());
        const std::string button = text_member(args, "button").value_or(std::string("left"));
        json request{{"op", "click"}, {"x", *x}, {"y", *y}, {"button", button}};
        auto r = co_await chan.rpc(std::move(request));
        if (!r) co_return std::unexpected(r.error());
        co_return ok_result(json{{"x", *x}, {"y", *y}, {"window", text_member(r->value, "window").value_or(std::string(""))},
                                 {"verdict", verdict_or_null(*r)}});
    }
    if (action == "type") {
        auto text = text_member(args, "text");
        if (!text) co_return std::unexpected(text_error("type requires 'text'"));
        json request{{"op", "type_text"}, {"text", *text}};
        auto r = co_await chan.rpc(std::move(request));
        if (!r) co_return std::unexpected(r.error());
        co_return ok_result(json{{"verdict", verdict_or_null(*r)}});
    }
    if (action == "key") {
        if (!args.is_object() || !args.contains("keys") || !args["keys"].is_array())
            co_return std::unexpected(text_error("key requires 'keys' array"));
        json keys = json::array();
        for (const auto& k : args["keys"])
            if (k.is_string()) keys.push_back(normalize_key(k.get<std::string>()));
        json request{{"op", "hotkey"}, {"keys", std::move(keys)}};
        auto r = co_await chan.rpc(std::move(request));
        if (!r) co_return std::unexpected(r.error());
        co_return ok_result(json{{"verdict", verdict_or_null(*r)}});
    }
    if (action == "drag") {
        json request{{"op", "drag"}};
        for (const char* k : {"from_x", "from_y", "to_x", "to_y"}) {
            auto v = i64_from(args, k);
            if (!v) co_return std::unexpected(v.error());
            request[k] = *v;
        }
        auto r = co_await chan.rpc(std::move(request));
        if (!r) co_return std::unexpected(r.error());
        co_return ok_result(json{{"verdict", verdict_or_null(*r)}});
    }
    if (action == "scroll") {
        const std::string direction = text_member(args, "direction").value_or(std::string("down"));
        const std::int64_t amount = opt_int(args, "amount").value_or(3);
        const auto [sx, sy] = scroll_xy(direction, amount);
        auto x = opt_int(args, "x");
        auto y = opt_int(args, "y");
        if (!x || !y) {
            auto size = co_await screen_size(chan);
            const auto [w, h] = size ? *size : std::pair<std::uint32_t, std::uint32_t>{1280, 800};
            x = w / 2;
            y = h / 2;
        }
        json request{{"op", "scroll"}, {"x", *x}, {"y", *y}, {"direction", direction},
                                        {"amount", amount}, {"scroll_x", sx}, {"scroll_y", sy}};
        auto r = co_await chan.rpc(std::move(request));
        if (!r) co_return std::unexpected(r.error());
        co_return ok_result(json{{"verdict", verdict_or_null(*r)}});
    }
    if (action == "shell") {
        auto command = text_member(args, "command");
        if (!command) co_return std::unexpected(text_error("shell requires 'command'"));
        auto t = opt_int(args, "timeout");
        const std::int64_t timeout = t && *t >= 0 ? std::min<std::int64_t>(*t, 300) : 60;
        json request{{"op", "run_command"}, {"command", *command}, {"timeout", timeout}};
        auto r = co_await chan.rpc_timeout(std::move(request), {},
                                           std::chrono::seconds(timeout + 15));
        if (!r) co_return std::unexpected(r.error());
        co_return ok_result(json{{"stdout", text_member(r->value, "stdout").value_or(std::string(""))},
                                 {"stderr", text_member(r->value, "stderr").value_or(std::string(""))},
                                 {"return_code", opt_int(r->value, "code").value_or(-1)}});
    }
    if (action == "mcp") {
        auto tool = text_member(args, "tool");
        if (!tool) co_return std::unexpected(text_error("mcp requires 'tool'"));
        json arguments = args.is_object() && args.contains("arguments") ? args["arguments"] : json::object();
        json request{{"op", "mcp"}, {"tool", *tool}, {"arguments", std::move(arguments)}};
        auto r = co_await chan.rpc(std::move(request), {}, Chan::Bound(kMcpReply));
        if (!r) co_return std::unexpected(r.error());
        // The agent puts the tool's result in the reply body; the meta only says ok.
        json result = json::object();
        if (!r->bytes.empty()) result = fu::json::parse_json(r->bytes).value_or(json::object());
        if (!result.is_object()) result = json::object();
        json is_error = member_or_null(result, "is_error");
        json text = member_or_null(result, "text");
        co_return ok_result(json{{"is_error", is_error.is_boolean() ? is_error : json(false)},
                                 {"text", text.is_string() ? text : json("")},
                                 {"images", member_or_null(result, "images")},
                                 {"structured", member_or_null(result, "structured")},
                                 {"verdict", verdict(result).value_or(verdict_or_null(*r))}});
    }
    if (action == "record_start") {
        auto d = opt_int(args, "duration_seconds");
        std::int64_t duration = d && *d >= 0 ? *d : 600;
        if (duration == 0) duration = 1;
        auto size = co_await screen_size(chan);
        const auto [w, h] = size ? *size : std::pair<std::uint32_t, std::uint32_t>{1280, 800};
        json request{{"op", "record_start"}, {"duration", duration}, {"width", w}, {"height", h}};
        auto r = co_await chan.rpc(std::move(request));
        if (!r) co_return std::unexpected(r.error());
        remember_recording(chan.box_id, box_agent::recording_bound(w, h, static_cast<std::uint64_t>(duration),
                                                                   capture_space(chan.box_id)));
        co_return json{{"ok", true}};
    }
    if (action == "record_stop") {
        // The recording goes from the agent to its capture file in pieces.
        auto scratch = captures::incoming(chan.box_id);
        if (!scratch) co_return std::unexpected(text_error("persist recording: " + scratch.error().message.value_or(std::string(""))));
        json request{{"op", "record_stop"}};
        auto r = co_await chan.rpc(std::move(request), {}, Chan::Bound(recording_reply_bound(chan.box_id, *scratch), *scratch));
        if (!r) co_return std::unexpected(r.error());
        if (r->file_bytes <= 7) {
            std::error_code ignored;
            std::filesystem::remove(*scratch, ignored);
            co_return std::unexpected(text_error("the recording came back invalid"));
        }
        auto id = captures::adopt(chan.box_id, *scratch, "mp4");
        if (!id) co_return std::unexpected(text_error("persist recording: " + id.error().message.value_or(std::string(""))));
        co_return ok_result(json{{"video_id", *id},
                                 {"mime", "video/mp4"},
                                 {"filename", "box-recording.mp4"},
                                 {"size_bytes", r->file_bytes},
                                 {"workspace_path", ""}});
    }
    if (action == "fs_read") {
        auto path = text_member(args, "path");
        if (!path) co_return std::unexpected(text_error("fs_read requires 'path'"));
        if (args.is_object() && args.value("as_file", json()) == json(true))
            co_return co_await fs_read_handed_over(chan, std::move(*path));
        json request{{"path", *path}};
        auto r = co_await fs_op(chan, "fs_read", std::move(request), Chan::Bound(box_agent::kFsReadLimit + kDocumentSlack));
        if (!r) co_return std::unexpected(r.error());
        co_return ok_result(json{{"size", r->bytes.size()},
                                 {"mime", mime_for_path(*path)},
                                 {"content_base64", fu::base64_encode(r->bytes)}});
    }
    if (action == "fs_write") {
        auto path = text_member(args, "path");
        if (!path) co_return std::unexpected(text_error("fs_write requires 'path'"));
        auto content = text_member(args, "content_base64");
        if (!content) co_return std::unexpected(text_error("fs_write requires 'content_base64'"));
        auto bytes = fu::base64_decode(trim(*content));
        if (!bytes) co_return std::unexpected(text_error("invalid content_base64: " + bytes.error().message.value_or(std::string(""))));
        const auto size = bytes->size();
        json request{{"op", "fs_write"}, {"path", *path}};
        auto r = co_await chan.rpc(std::move(request), std::move(*bytes));
        if (!r) co_return std::unexpected(r.error());
        if (!r->ok()) co_return std::unexpected(text_error(r->error().value_or(std::string("fs_write failed"))));
        co_return ok_result(json{{"size", size}});
    }
    for (auto op : kPassthrough) {
        if (action != op) continue;
        auto r = co_await fs_op(chan, action, std::move(args));
        if (!r) co_return std::unexpected(r.error());
        json result = json::object();
        if (r->value.is_object())
            for (auto it = r->value.begin(); it != r->value.end(); ++it)
                if (it.key() != "ok") result[it.key()] = it.value();
        if (!r->bytes.empty())
            if (auto body = fu::json::parse_json(r->bytes); body && !body->is_null()) result["body"] = std::move(*body);
        co_return ok_result(std::move(result));
    }
    co_return std::unexpected(text_error("unsupported action '" + action + "'"));
}

}  // namespace velantrine::server::boxes::local_ops
