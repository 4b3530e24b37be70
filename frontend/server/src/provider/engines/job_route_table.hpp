// The engines' job routes as rows of the REST route table, in their order
// (image, video, chat, music, decision). Header-only: the route table types
// belong to the server library, which includes this once.
#pragma once

#include <string>

#include "provider/engine/host.hpp"
#include "provider/engines/job_routes.hpp"
#include "router.hpp"
#include "state.hpp"

namespace velantrine::server::provider::engines {

namespace job_table {

// The host's registry at request time; an empty one while no host runs.
inline std::shared_ptr<engine::EngineRegistry> registry_of(const Call& call) {
    auto registry = call.ctx.state->read([](const state::AppState& s) {
        return s.provider_host ? s.provider_host->registry() : std::shared_ptr<engine::EngineRegistry>();
    });
    return registry ? registry : std::make_shared<engine::EngineRegistry>();
}

using JobHandler = boost::asio::awaitable<net::Response> (*)(std::shared_ptr<engine::EngineRegistry>, std::string);

template <JobHandler handler>
boost::asio::awaitable<net::Response> call_job(Call& call) {
    return handler(registry_of(call), std::move(call.request.body));
}

// Raw bodies one byte past the limit still reach the route, which answers
// with its own 413 text.
inline Route job_route(std::string pattern, RouteHandler handler, std::size_t limit) {
    Route r;
    r.method = "POST";
    r.pattern = std::move(pattern);
    r.key = KeyRule::None;
    r.handler = std::move(handler);
    r.body = BodyKind::Raw;
    r.body_limit = limit + 1;
    return r;
}

}  // namespace job_table

inline void register_job_routes(RouteTable& t) {
    using namespace job_table;
    constexpr std::size_t k64 = 67'108'864;
    t.push_back(job_route("/api/v1/images", call_job<images_generate>, k64));
    t.push_back(job_route("/v1/images/generations", call_job<images_generate>, k64));
    t.push_back(job_route("/api/v1/videos", call_job<videos_generate>, k64));
    t.push_back(job_route("/v1/videos/generations", call_job<videos_generate>, k64));
    t.push_back(job_route("/v1/chat/completions", call_job<chat_completions>, k64));
    t.push_back(job_route("/api/v1/music", call_job<music_generate>, 134'217'728));
    t.push_back(job_route("/v1/decide", call_job<decide>, 16'777'216));
}

}  // namespace velantrine::server::provider::engines
