/*
 * Builds and sends HTTP requests to the backend and turns the replies into model ids or a policy
 * object. Both fetchers go through backend_request, which joins the address, attaches the
 * credential and awaits the HTTP client. That helper leaves the status unjudged, so each fetcher
 * checks for 2xx before it parses the body. The id list reports failures as errors, while the
 * policy fetch folds them into an empty optional.
 */
#include "provider/engine/register.hpp"

#include <fmt/format.h>

#include "fennimar_utils/http.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::provider::engine {

namespace http = fennimar_utils::http;
using fennimar_utils::err;
using fennimar_utils::extend_err;
using fennimar_utils::fail;
using fennimar_utils::Result;

namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace

std::string backend_address(std::string_view base_url, std::string_view path) {
    const auto end = base_url.find_last_not_of('/');
    base_url = end == std::string_view::npos ? std::string_view{} : base_url.substr(0, end + 1);
    return fmt::format("{}{}", base_url, path);
}

std::optional<std::pair<std::string, std::string>> auth_headers(const std::optional<std::string>& token,
                                                                const SessionTokenSource& sessions) {
    std::optional<std::string> credential = token;
    // The session source is asked only when no explicit token is present. Testing it first matters
    // because calling an empty std::function throws.
    if (!credential && sessions) credential = sessions();
    if (!credential) return std::nullopt;
    // The prefix decides for explicit tokens too: "mly-m-own" becomes the cookie value
    // "vtn_web=mly-m-own".
    if (credential->starts_with("mly-m-")) return std::pair<std::string, std::string>{"cookie", "vtn_web=" + *credential};
    return std::pair<std::string, std::string>{"Authorization", "Bearer " + *credential};
}

boost::asio::awaitable<Result<http::HttpResponse>> backend_request(BackendAccess access, std::string method,
                                                                   std::string path,
                                                                   std::optional<nlohmann::ordered_json> body) {
    http::HttpRequest request;
    request.method = std::move(method);
    request.url = backend_address(access.base_url, path);
    if (auto header = auth_headers(access.auth_token, access.sessions)) request.headers.push_back(std::move(*header));
    if (body) {
        request.headers.emplace_back("content-type", "application/json");
        request.body = fennimar_utils::json::to_compact(*body);
    }
    auto response = co_await access.http->send(std::move(request), fennimar_utils::http::JsonKind::Mining);
    // Uses the path again after the address was built from it, so the path must not be moved into
    // the request.
    if (!response) co_return fail(extend_err(std::move(response.error()), fmt::format("mining REST call {}", path)));
    co_return std::move(*response);
}

boost::asio::awaitable<Result<std::vector<std::string>>> list_minable_model_ids(BackendAccess access) {
    auto sent = backend_request(std::move(access), "GET", "/api/mining/models", std::nullopt);
    auto response = co_await std::move(sent);
    if (!response) co_return fail(std::move(response.error()));
    // Checked before parsing, so a 503 with a plain text body is reported by its status and not as
    // a parse error.
    if (!is_success(response->status))
        co_return err(fmt::format("GET /api/mining/models -> HTTP {}", http::status_text(response->status)));
    auto parsed = fennimar_utils::http::parse_reply(fennimar_utils::http::JsonKind::Mining, response->body);
    if (!parsed) co_return fail(extend_err(std::move(parsed.error()), "parsing minable models response"));

    std::vector<std::string> ids;
    const auto models = parsed->find("models");
    // A reply without a "models" array counts as success with no ids. Elements that don't fit are
    // skipped below, and the rest keep their order and any duplicates.
    if (models == parsed->end() || !models->is_array()) co_return ids;
    for (const auto& model : *models) {
        if (!model.is_object()) continue;
        const auto id = model.find("id");
        if (id != model.end() && id->is_string()) ids.push_back(id->get<std::string>());
    }
    co_return ids;
}

boost::asio::awaitable<std::optional<nlohmann::json>> fetch_mining_policy(BackendAccess access) {
    auto sent = backend_request(std::move(access), "GET", "/api/mining/policy", std::nullopt);
    auto response = co_await std::move(sent);
    // Transport errors, other statuses and unusable bodies all end as nullopt, so the caller can't
    // tell them apart. An empty "policy" object is still returned as a value.
    if (!response || !is_success(response->status)) co_return std::nullopt;
    auto parsed = fennimar_utils::http::parse_reply(fennimar_utils::http::JsonKind::Mining, response->body);
    if (!parsed || !parsed->is_object()) co_return std::nullopt;
    const auto policy = parsed->find("policy");
    if (policy == parsed->end() || !policy->is_object()) co_return std::nullopt;
    co_return *policy;
}

}  // namespace velantrine::server::provider::engine
