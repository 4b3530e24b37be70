// A live call of a session: start, stop and observe it, keep it alive, and
// take the page's audio and camera chunks into its engine.
#include <charconv>
#include <span>

#include "local/call.hpp"
#include "local/db.hpp"
#include "local/routes/handlers.hpp"
#include "velantrine/net/multipart.hpp"

namespace velantrine::server::local::routes {

namespace {

using fennimar_utils::persona::call::CallError;

constexpr std::size_t kAudioPartLimit = 8'388'608;
constexpr std::size_t kVideoPartLimit = 16'777'216;

// The persona document, or the answer that ends the request.
asio::awaitable<std::expected<Json, Response>> call_persona(const Local& local) {
    auto persona = co_await local.store().get_persona(local.persona_id);
    if (!persona) co_return std::unexpected(json_error(500, persona.error().to_string()));
    if (!*persona) co_return std::unexpected(json_error(404, "persona not found"));
    if (flag_of(**persona, "is_simple_chat"))
        co_return std::unexpected(json_error(400, "call mode is not available for simple chats"));
    co_return std::move(**persona);
}

Response call_error(const CallError& e) {
    switch (e.kind) {
        case CallError::Kind::Invalid: return json_error(400, e.text());
        case CallError::Kind::Upstream: return json_error(502, e.text());
        case CallError::Kind::Payment: return json_error(402, e.text());
        case CallError::Kind::Ended: return json_error(409, e.text());
    }
    return json_error(500, e.text());
}

// Digits with an optional leading "+", within 64 bits; anything else is none.
std::optional<std::uint64_t> unsigned_field(const std::map<std::string, std::string>& fields, const std::string& name) {
    const auto found = fields.find(name);
    if (found == fields.end()) return std::nullopt;
    std::string_view text = found->second;
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint64_t field_or_zero(const net::BufferedForm& form, const std::string& name) {
    return unsigned_field(form.fields, name).value_or(0);
}

std::span<const std::uint8_t> bytes_of(const std::string& data) {
    return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

// The guarded persona's running call, or the answer that ends the request.
asio::awaitable<std::expected<call::EnginePtr, Response>> running_call(const Local& local) {
    if (auto persona = co_await call_persona(local); !persona) co_return std::unexpected(std::move(persona.error()));
    auto engine = local.api.calls->engine_for(local.persona_id, local.sid());
    if (!engine) co_return std::unexpected(json_error(404, "no active call"));
    co_return engine;
}

Json call_state_json(const call::EnginePtr& engine, const std::string& session_id) {
    if (!engine) return Json{{"active", false}, {"session_id", session_id}};
    const auto s = engine->snapshot();
    return Json{{"active", s.active},
                {"stopping", s.ended},
                {"session_id", session_id},
                {"started_at_ms", s.started_ms},
                {"mic", s.mic},
                {"camera", s.camera},
                {"silent_secs", s.silent_secs},
                {"working", s.working},
                {"chunks", s.chunks},
                {"failed", s.error ? Json(*s.error) : Json(nullptr)}};
}

}  // namespace

asio::awaitable<Response> call_state(Local& local) {
    if (auto persona = co_await call_persona(local); !persona) co_return std::move(persona.error());
    co_return Response::json(200, call_state_json(local.api.calls->engine_for(local.persona_id, local.sid()), local.sid()));
}

asio::awaitable<Response> call_toggle(Local& local) {
    auto persona = co_await call_persona(local);
    if (!persona) co_return std::move(persona.error());
    const Json body = local.body();
    const Json* enabled = member(body, "enabled");
    if (enabled && enabled->is_boolean() && !enabled->get<bool>()) {
        local.api.calls->stop(local.persona_id, local.sid());
        co_return Response::json(200, Json{{"active", false}, {"session_id", local.sid()}});
    }
    const Json* mic = member(body, "mic");
    const Json* camera = member(body, "camera");
    auto started = local.api.calls->start(local.rt, *persona, local.sid(),
                                          !(mic && mic->is_boolean() && !mic->get<bool>()),
                                          camera && camera->is_boolean() && camera->get<bool>());
    if (!started) co_return json_error(409, started.error());
    co_return Response::json(200, call_state_json(*started, local.sid()));
}

asio::awaitable<Response> call_heartbeat(Local& local) {
    auto engine = co_await running_call(local);
    if (!engine) co_return std::move(engine.error());
    (*engine)->touch();
    co_return Response::json(200, Json{{"ok", true}});
}

asio::awaitable<Response> call_audio(Local& local) {
    auto engine = co_await running_call(local);
    if (!engine) co_return std::move(engine.error());
    auto form = co_await net::read_buffered(local.call.request, kAudioPartLimit);
    if (!form) co_return json_error(400, form.error());
    if (form->files.empty()) co_return json_error(400, "missing audio file");
    const auto& file = form->files.front();
    const std::uint64_t start_ms = field_or_zero(*form, "start_ms");
    const std::uint64_t end_ms = unsigned_field(form->fields, "end_ms").value_or(start_ms);
    const std::uint64_t voiced_ms = field_or_zero(*form, "voiced_ms");
    auto heard = co_await (*engine)->ingest_audio(bytes_of(file.data), file.content_type, field_or_zero(*form, "seq"),
                                                  start_ms, end_ms, voiced_ms);
    if (!heard) co_return call_error(heard.error());
    co_return Response::json(
        200, Json{{"text", *heard}, {"start_ms", start_ms}, {"end_ms", end_ms}, {"voiced_ms", voiced_ms}});
}

asio::awaitable<Response> call_video(Local& local) {
    auto engine = co_await running_call(local);
    if (!engine) co_return std::move(engine.error());
    auto form = co_await net::read_buffered(local.call.request, kVideoPartLimit);
    if (!form) co_return json_error(400, form.error());
    if (form->files.empty()) co_return json_error(400, "missing video file");
    auto& file = form->files.front();
    const auto data = bytes_of(file.data);
    auto accepted = (*engine)->ingest_video(std::vector<std::uint8_t>(data.begin(), data.end()),
                                            std::move(file.content_type), field_or_zero(*form, "seq"),
                                            field_or_zero(*form, "at_ms"));
    if (!accepted) co_return call_error(accepted.error());
    co_return Response::json(202, Json{{"accepted", true}});
}

}  // namespace velantrine::server::local::routes
