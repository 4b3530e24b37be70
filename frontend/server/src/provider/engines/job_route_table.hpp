// The engines' job routes as rows of the REST route table, in their order
// (image, video, chat, music, decision). Header-only: the route table types
// belong to the server library, which includes this once.
#pragma once

#include <string>

#include "provider/engine/host.hpp"
#include "provider/engine/routes.hpp"
#include "provider/engines/job_routes.hpp"
#include "router.hpp"
#include "state/state.hpp"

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

// A body above the limit is refused before it is read, with the route's own text.
inline Route job_route(std::string pattern, RouteHandler handler, engine::routes::JobLimit limit) {
    Route r;
    r.method = "POST";
    r.pattern = std::move(pattern);
    r.key = KeyRule::None;
    r.handler = std::move(handler);
    r.body = BodyKind::Raw;
    r.body_limit = limit.bytes;
    r.too_large = [limit] { return engine::routes::too_large(limit); };
    return r;
}

}  // namespace job_table

inline void register_job_routes(RouteTable& t) {
    using namespace job_table;
    using engine::routes::kLimit128;
    using engine::routes::kLimit16;
    using engine::routes::kLimit64;
    t.push_back(job_route("/api/v1/images", call_job<images_generate>, kLimit64));
    t.push_back(job_route("/v1/images/generations", call_job<images_generate>, kLimit64));
    t.push_back(job_route("/api/v1/videos", call_job<videos_generate>, kLimit64));
    t.push_back(job_route("/v1/videos/generations", call_job<videos_generate>, kLimit64));
    t.push_back(job_route("/v1/chat/completions", call_job<chat_completions>, kLimit64));
    t.push_back(job_route("/api/v1/music", call_job<music_generate>, kLimit128));
    t.push_back(job_route("/v1/decide", call_job<decide>, kLimit16));
}

}  // namespace velantrine::server::provider::engines
