// Registration of the speech job routes in the REST route table. Header-only:
// it needs the server's router and state, which link after this library.
#pragma once

#include <memory>
#include <utility>

#include "provider/engine/host.hpp"
#include "provider/speech/routes.hpp"
#include "router.hpp"
#include "state/state.hpp"

namespace velantrine::server::provider::speech {

// The registry of the running provider host; none before it has started.
inline std::shared_ptr<engine::EngineRegistry> job_registry(const Call& call) {
    auto host = call.ctx.state->read([](const state::AppState& s) { return s.provider_host; });
    return host ? host->registry() : nullptr;
}

namespace detail {
template <class Handler>
Route speech_route(std::string pattern, Handler handler) {
    Route r;
    r.method = "POST";
    r.pattern = std::move(pattern);
    r.key = KeyRule::None;  // the mining relay sends no credential we could check
    r.body = BodyKind::Json;
    r.handler = [handler](Call& call) { return handler(job_registry(call), std::move(call.body)); };
    return r;
}
}  // namespace detail

inline RouteTable& configure_tts_job(RouteTable& table) {
    table.push_back(detail::speech_route("/api/tts/speech", &tts_speech));
    table.push_back(detail::speech_route("/v1/audio/speech", &tts_speech));
    return table;
}

inline RouteTable& configure_stt_job(RouteTable& table) {
    table.push_back(detail::speech_route("/api/stt/transcriptions", &stt_transcriptions));
    table.push_back(detail::speech_route("/v1/audio/transcriptions", &stt_transcriptions));
    return table;
}

}  // namespace velantrine::server::provider::speech
