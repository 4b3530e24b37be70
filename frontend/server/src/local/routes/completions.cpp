// POST /api/web/personas/{id}/chat/completions: every model call of a
// persona's agent loop. A local persona's call is served on this computer's
// chat engine when local serving takes it; otherwise it goes to the backend,
// which serves cloud personas on their own path and local ones on its
// general chat-completions endpoint.
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "backend/proxy.hpp"
#include "fennimar_utils/json.hpp"
#include "local/account.hpp"
#include "local/db.hpp"
#include "local/routes/completions.hpp"
#include "local/runtime/runtime.hpp"
#include "local/tunnel.hpp"

namespace velantrine::server::local::routes {

namespace {

constexpr std::string_view kCompletionsPrefix = "/api/web/personas/";
constexpr std::string_view kSuffix = "/chat/completions";

// The OpenAI error shape the model client reads.
Response openai_error(unsigned status, std::string message, std::optional<std::string> type = std::nullopt) {
    Json error{{"message", std::move(message)}};
    if (type) error["type"] = std::move(*type);
    return Response::json(status, Json{{"error", std::move(error)}});
}

std::optional<std::string> persona_id_of(std::string_view raw_path) {
    if (raw_path.size() <= kCompletionsPrefix.size() + kSuffix.size() || !raw_path.starts_with(kCompletionsPrefix) ||
        !raw_path.ends_with(kSuffix))
        return std::nullopt;
    return std::string(raw_path.substr(kCompletionsPrefix.size(), raw_path.size() - kCompletionsPrefix.size() - kSuffix.size()));
}

}  // namespace

Response completions_too_large() { return openai_error(413, "request body too large"); }

asio::awaitable<Response> persona_chat_completions(Call& call, const Api& api) {
    auto rt = require_runtime(api);
    if (!rt) co_return co_await backend::proxy::api(call);
    const auto persona_id = persona_id_of(call.request.path);
    if (!persona_id) co_return co_await backend::proxy::api(call);
    // The stored document answers both whether the persona is local and
    // whether it is a simple chat: one store call instead of two.
    auto reading = (*rt)->store()->get_persona(*persona_id);
    const auto persona = co_await std::move(reading);
    if (!persona || !*persona) co_return co_await backend::proxy::api(call);
    auto owner_reading = (*rt)->store()->persona_owner(*persona_id);
    const auto owner = co_await std::move(owner_reading);
    // Background work decided for one account may reach here after another
    // signed in: a call goes out under the session only while it is the
    // owner's. Asked where it leaves, with nothing awaited in between.
    const auto for_another = [&owner] {
        const auto account = account::signed_in();
        return owner && *owner && !(*owner)->empty() && account && **owner != *account;
    };
    const auto refused = [] { return openai_error(409, "the persona belongs to another account than the one signed in"); };
    const bool simple_chat = flag_of(**persona, "is_simple_chat");
    const std::string query = call.request.target.find('?') != std::string::npos ? "?" + call.request.query : "";

    if (call.request.body_stream) {
        auto read = co_await net::read_body(call.request, std::numeric_limits<std::size_t>::max());
        if (!read) co_return openai_error(400, "request body error: " + read.error().to_string());
        call.request.body = std::move(*read);
        call.request.body_stream.reset();
    }

    auto parsed = fennimar_utils::json::parse_json(call.request.body);
    const Json* model = parsed ? member(*parsed, "model") : nullptr;
    if (api.serving && model && model->is_string() && !model->get_ref<const std::string&>().empty()) {
        const tunnel::Env& env = *api.serving;
        auto planning = tunnel::plan(env, model->get<std::string>());
        if (auto plan = co_await std::move(planning)) {
            plan->persona_id = simple_chat ? std::string() : *persona_id;
            if (for_another()) co_return refused();
            auto serving = tunnel::serve(env, std::move(*plan), std::move(*parsed), simple_chat);
            auto served = co_await std::move(serving);
            if (served) co_return std::move(*served);
            co_return openai_error(502, "inference service unavailable", "service_unavailable");
        }
    }

    net::Headers extra;
    std::string path = simple_chat ? "/api/web/chat/completions/chat" : "/api/web/chat/completions";
    if (!simple_chat) extra.emplace_back("X-Persona-Id", *persona_id);
    if (for_another()) co_return refused();
    auto forwarding = backend::proxy::http_proxy(call.request, call.ctx, path + query, std::move(extra), std::nullopt);
    co_return co_await std::move(forwarding);
}

}  // namespace velantrine::server::local::routes
