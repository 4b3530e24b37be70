/*
 * Turns recorded clips into text through HTTP tool routes, hands text to the persona runtime as
 * turns, and tracks the running calls. A start checks the sign-in, the persona id and the runtime,
 * then either reuses the engine in the map or builds one around a LocalCallBackend and spawns its
 * driver. The engine reaches the tools and the session through that backend, whose failures come
 * back as CallError values. One mutex guards the map and is held just for work on it; driving and
 * stopping an engine happen outside it.
 */
#include "local/call.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

#include "backend/client.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/multipart.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/tools/transcribe.hpp"
#include "local/runtime/turn_queue.hpp"
#include "local/cloud.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"

namespace velantrine::server::local::call {

namespace asio = boost::asio;
namespace http = fennimar_utils::http;
namespace mp = fennimar_utils::multipart;
using nlohmann::json;
using pc::CallError;
using pc::CallResult;

namespace {

// Caps a whole clip request in post_clip; the model lookup that comes before it is not given this
// limit.
constexpr std::chrono::seconds kToolTimeout{90};

// libcurl writes a part's type into the body as given: a line break there
// would forge headers of the part.
bool printable_media_type(std::string_view type) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there, compare
    // below 0x20 and be refused as control characters.
    return mp::is_media_type(type) &&
           std::none_of(type.begin(), type.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// POSTs one clip with `fields` to a tool route and reads the reply's "text".
asio::awaitable<CallResult<std::string>> post_clip(std::string url, std::vector<mp::FormPart> fields,
                                                   std::span<const std::uint8_t> clip, std::string_view file_name,
                                                   std::string_view content_type, std::string_view failed) {
    // Checked before the request is built, so a refused type never reaches the tool route.
    if (!printable_media_type(content_type))
        co_return std::unexpected(CallError::invalid(fmt::format("invalid content type '{}'", content_type)));
    // The clip goes in after the caller's fields and is copied, so the form owns its bytes.
    fields.push_back({.name = "file",
                      .filename = std::string(file_name),
                      .content_type = std::string(content_type),
                      .data = std::string(clip.begin(), clip.end())});
    auto form = mp::encode_form(fields);
    if (!form) co_return std::unexpected(CallError::invalid(fmt::format("invalid content type '{}'", content_type)));

    http::HttpRequest request = backend::make_request("POST", std::move(url));
    // The header carries the boundary that separates the parts, so it must come from the same
    // encode_form result as the body.
    request.headers.emplace_back("Content-Type", std::move(form->content_type));
    request.body = std::move(form->body);
    request.total_timeout = kToolTimeout;
    request.no_proxy = true;
    http::CurlClient* client = co_await backend::http_client();
    auto reply = co_await client->send(std::move(request), fennimar_utils::http::JsonKind::PersonaAnswer);
    if (!reply) co_return std::unexpected(CallError::upstream(reply.error().to_string()));
    // Has to come before the general status check, which would report 402 as an upstream error;
    // callers tell lack of credits apart by the payment kind.
    if (reply->status == 402) co_return std::unexpected(CallError::payment("insufficient credits"));
    if (reply->status < 200 || reply->status > 299)
        co_return std::unexpected(CallError::upstream(fmt::format("{} ({})", failed, reply->status)));
    // Parsed only after a 2xx status. A 200 whose body is plain text fails here and becomes an
    // upstream error.
    auto body = fennimar_utils::http::parse_reply(fennimar_utils::http::JsonKind::PersonaAnswer, reply->body);
    if (!body) co_return std::unexpected(CallError::upstream(body.error().to_string()));
    // A body that is no object gives end() here, so find runs on objects only. A missing or
    // non-string "text" is not an error: {"text": 5} yields an empty string.
    const auto text = body->is_object() ? body->find("text") : body->end();
    co_return text != body->end() && text->is_string() ? text->get<std::string>() : std::string();
}

// Used on each element of a stored session's "tasks". Elements of an unexpected shape count as not
// pending instead of throwing.
bool pending_status(const json& task) {
    if (!task.is_object() || !task.contains("status") || !task["status"].is_string()) return false;
    std::string status = task["status"].get<std::string>();
    // Lowers ASCII letters without the locale: 'P' is 80, and 80 + 32 = 112 is 'p'. Other bytes
    // stay as they are.
    std::transform(status.begin(), status.end(), status.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
    return status == "pending" || status == "in_progress" || status == "inprogress";
}

}  // namespace

// The model is looked up anew for each clip, and a failed lookup ends the work before the clip is
// sent. The two times are unnamed because they are not used. Audio and type are views, so the
// caller must keep their bytes alive until the coroutine finishes.
asio::awaitable<CallResult<std::string>> LocalCallBackend::transcribe(std::span<const std::uint8_t> audio,
                                                                      std::string_view content_type, std::uint64_t,
                                                                      std::uint64_t) {
    auto model = co_await tools::first_model_id(base_url, "/api/stt/models");
    if (!model) co_return std::unexpected(CallError::upstream("speech recognition is unavailable"));
    std::vector<mp::FormPart> fields{{.name = "model", .data = std::move(*model)},
                                     {.name = "response_format", .data = "json"}};
    co_return co_await post_clip(base_url + "/api/web/tools/stt", std::move(fields), audio, "call.wav", content_type,
                                 "speech recognition failed");
}

// Takes the same path as transcribe, with a fixed prompt as the extra field and the same lifetime
// rule for the views.
asio::awaitable<CallResult<std::string>> LocalCallBackend::describe(std::span<const std::uint8_t> video,
                                                                    std::string_view content_type) {
    auto model = co_await tools::first_model_id(base_url, "/api/v1/vision/models");
    if (!model) co_return std::unexpected(CallError::upstream("vision is unavailable"));
    std::vector<mp::FormPart> fields{{.name = "model", .data = std::move(*model)},
                                     {.name = "prompt", .data = std::string(kDescribePrompt)}};
    co_return co_await post_clip(base_url + "/api/web/tools/vision", std::move(fields), video, "call.webm",
                                 content_type, "camera description failed");
}

// Success says that send_tagged accepted the text; the persona's answer does not come back through
// here.
asio::awaitable<CallResult<void>> LocalCallBackend::deliver(std::string text) {
    auto sent = send_tagged(runtime, persona, session_id, std::move(text), std::nullopt, {}, "call");
    if (!sent) co_return std::unexpected(CallError::upstream(sent.error().to_string()));
    co_return CallResult<void>{};
}

asio::awaitable<bool> LocalCallBackend::is_working() { co_return runtime->is_working(persona_id, session_id); }

asio::awaitable<bool> LocalCallBackend::has_pending_work() {
    auto session = co_await runtime->store()->get_session(persona_id, session_id);
    // Two checks: the load may fail, or it may succeed and find no session. Both count as no
    // pending work.
    if (!session || !*session) co_return false;
    const json& doc = **session;
    if (!doc.is_object() || !doc.contains("tasks") || !doc["tasks"].is_array()) co_return false;
    co_return std::any_of(doc["tasks"].begin(), doc["tasks"].end(), pending_status);
}

asio::awaitable<CallResult<void>> LocalCallBackend::continue_turn() {
    // The qualifier is needed: inside this method the plain name would find the method itself.
    auto continued = local::continue_turn(runtime, persona, session_id);
    if (!continued) co_return std::unexpected(CallError::upstream(continued.error().to_string()));
    co_return CallResult<void>{};
}

asio::awaitable<CallResult<bool>> LocalCallBackend::deny_stale_approval(std::chrono::seconds max_age) {
    const auto age = runtime->pending_age(persona_id, session_id);
    // An age equal to the limit counts as stale: with 30 s, an approval aged 25 is left alone and
    // one aged 30 is denied. max_age must not be negative, since the cast would make it a huge
    // limit.
    if (!age || *age < static_cast<std::uint64_t>(max_age.count())) co_return false;
    co_await runtime->deny_pending_for_session(persona_id, session_id);
    spdlog::warn("call: auto-denied a stale approval persona_id={} session_id={}", persona_id, session_id);
    co_return true;
}

// Events go to the debug log and nowhere else. dump runs whatever the log level is and throws on
// invalid UTF-8, so strings in data must be valid.
void LocalCallBackend::record_event(std::string_view name, json data) {
    spdlog::debug("[velantrine::call] local call event kind={} data={}", name, data.dump());
}

std::shared_ptr<Registry> Registry::create(Options options) {
    if (!options.base_url) options.base_url = tools::base_url;
    if (!options.clock) options.clock = pc::system_call_clock();
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<Registry>(new Registry(std::move(options)));
}

std::expected<EnginePtr, std::string> Registry::start(std::shared_ptr<LocalRuntime> runtime, const json& persona,
                                                      const std::string& session_id, bool mic, bool camera) {
    if (!cloud::signed_in()) return std::unexpected("sign in to use call mode");
    // For a persona that is no object, id equals end(), so one comparison below covers both that
    // case and a missing id.
    const auto id = persona.is_object() ? persona.find("id") : persona.end();
    if (id == persona.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
        return std::unexpected("persona id missing");
    const std::string persona_id = id->get<std::string>();
    const auto services = runtime ? runtime->services() : nullptr;
    if (!services || !services->executor) return std::unexpected("the persona runtime is not running");
    // Copied now because runtime is moved into the backend below.
    const asio::any_io_executor executor = services->executor;
    EnginePtr engine;
    {
        // Lookup, creation and insertion under one hold: racing starts share one engine.
        std::lock_guard lock(mutex_);
        Key key{persona_id, session_id};
        if (auto found = calls_.find(key); found != calls_.end()) {
            // An engine that ended by itself still holds its place, so the pair needs a stop
            // before it can start again.
            if (found->second.engine->ended()) return std::unexpected("the call is ending");
            // Just the flags change: the running call keeps the persona and runtime it was started
            // with.
            found->second.engine->set_media(mic, camera);
            return found->second.engine;
        }
        // The address is read once per new call. The callback runs under mutex_, so it must not
        // call back into this registry.
        LocalCallBackend backend{persona_id, session_id, persona, std::move(runtime), options_.base_url()};
        engine = Engine::create(persona_id, session_id, std::move(backend), mic, camera, executor, options_.clock);
        calls_[std::move(key)] = Entry{engine, executor};
    }
    // Reached only by the caller that created the engine, as reuse returns above, so racing starts
    // spawn one driver.
    engine->spawn_driver();
    spdlog::info("local call started persona_id={} session_id={} mic={} camera={}", persona_id, session_id, mic,
                 camera);
    return engine;
}

void Registry::stop(const std::string& persona_id, const std::string& session_id) {
    Key key{persona_id, session_id};
    Entry entry;
    {
        // Gone from the map at once: the page's next look finds no call, and
        // a new one may start while this one winds down.
        std::lock_guard lock(mutex_);
        const auto found = calls_.find(key);
        if (found == calls_.end()) return;
        entry = std::move(found->second);
        calls_.erase(found);
    }
    // Copied first because the order in which arguments are evaluated is not fixed, and entry is
    // moved from in the call below.
    auto executor = entry.executor;
    fennimar_utils::async::spawn(executor, stop_task(std::move(key), std::move(entry)), "call stop");
}

// Static and with parameters by value: the coroutine owns the key and the engine, and needs no
// registry to outlive it.
asio::awaitable<void> Registry::stop_task(Key key, Entry entry) {
    co_await entry.engine->stop();
    spdlog::info("local call stopped persona_id={} session_id={}", key.first, key.second);
}

void Registry::stop_persona(const std::string& persona_id) {
    // Collected first because stop locks the same non-recursive mutex and erases from the map
    // being walked. A call started after this pass is not stopped.
    std::vector<std::string> sessions;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, entry] : calls_)
            if (key.first == persona_id) sessions.push_back(key.second);
    }
    for (const auto& session_id : sessions) stop(persona_id, session_id);
}

EnginePtr Registry::engine_for(const std::string& persona_id, const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    const auto found = calls_.find(Key{persona_id, session_id});
    // The caller shares ownership, so the engine stays valid even if a stop removes it from the
    // map. It may already have ended.
    return found == calls_.end() ? nullptr : found->second.engine;
}

std::optional<pc::CallPrompt> Registry::prompt_for(const std::string& persona_id, const std::string& session_id) const {
    const EnginePtr engine = engine_for(persona_id, session_id);
    if (!engine) return std::nullopt;
    return engine->prompt();
}

std::shared_ptr<Registry> calls() {
    // Initialised once, even with racing first callers; create fills in the empty address
    // function.
    static const std::shared_ptr<Registry> registry = Registry::create({});
    return registry;
}

}  // namespace velantrine::server::local::call
