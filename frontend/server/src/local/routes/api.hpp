// The persona routes of the local server: their registration, the dispatcher
// under /api/web/personas/, the merged persona list and persona creation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "local/routes/common.hpp"
#include "router.hpp"

namespace velantrine::server::local::routes {

// Adds the persona routes in their matching order; rows that forward to the
// backend take raw bodies up to `raw_body_limit`, as the catch-all does.
void configure(RouteTable& routes, std::shared_ptr<const Api> api, std::size_t raw_body_limit);

// The segments after "/api/web/personas" of a raw path: empty pieces dropped.
std::vector<std::string> persona_segments(std::string_view raw_path);

// Requests to personas that do not live here go to the backend, their bodies
// up to `forward_limit` bytes.
asio::awaitable<Response> dispatch(Call& call, const Api& api,
                                   std::size_t forward_limit = std::numeric_limits<std::size_t>::max());
// Artifacts made on this device from the blob folder; the others from the backend.
asio::awaitable<Response> artifact_dispatch(Call& call, const Api& api);
// The live snapshot of the signed-in user's local personas.
asio::awaitable<Response> state_ws(Call& call, const Api& api);
asio::awaitable<Response> list_merged(Call& call, const Api& api);
// The local persona with its session facts and canvases.
asio::awaitable<Json> decorate_persona(Json persona, const LocalRuntime& rt);
asio::awaitable<Response> create(Call& call, const Api& api, std::shared_ptr<LocalRuntime> rt);

// A new empty session document, stored.
asio::awaitable<fennimar_utils::Result<Json>> create_session(const LocalStore& store, std::string persona_id,
                                                             std::string name);
// The first listed session, or a new "Main" one.
asio::awaitable<fennimar_utils::Result<Json>> ensure_session(const LocalStore& store, std::string persona_id);

// The local persona route table.
asio::awaitable<Response> handle_local(Call& call, const Api& api, std::string persona_id,
                                       std::vector<std::string> tail, std::shared_ptr<LocalRuntime> rt);

}  // namespace velantrine::server::local::routes
