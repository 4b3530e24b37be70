/*
 * Turns audio bytes into text in two requests: the model list gives the first model's id, then a
 * form with the bytes and that id goes to the speech endpoint. Failures along the way become
 * nullopt, so a caller cannot tell a refused request from a recording without speech.
 */
#include "local/agent/transcribe.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/multipart.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/agent/speech_vision_tools.hpp"
#include "local/agent/tool_helpers.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
using nlohmann::json;

// Takes a bare array, or an object with the array under "data" or else "models":
// {"data":[{"id":"a"},{"id":"b"}]} gives "a". Only the front entry counts; if it has no string id,
// later entries are not tried.
std::optional<std::string> first_model_in(const json& body) {
    const json* list = &body;
    if (body.is_object()) {
        const auto key = body.contains("data") ? "data" : "models";
        if (!body.contains(key)) return std::nullopt;
        list = &body[key];
    }
    if (!list->is_array() || list->empty() || !list->front().is_object()) return std::nullopt;
    const auto id = list->front().find("id");
    if (id == list->front().end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

asio::awaitable<std::optional<std::string>> first_model_id(std::string base, std::string list_path) {
    auto body = co_await http_model_list(base + list_path)();
    if (!body) co_return std::nullopt;
    co_return first_model_in(*body);
}

asio::awaitable<std::optional<std::string>> transcribe_bytes(std::string base, std::string bytes,
                                                             std::string file_name, std::string mime) {
    auto model = co_await first_model_id(base, "/api/stt/models");
    if (!model) co_return std::nullopt;
    auto form = fennimar_utils::multipart::encode_form(
        stt_form(std::move(bytes), std::move(file_name), std::move(mime), std::move(*model)));
    if (!form) co_return std::nullopt;

    fennimar_utils::http::CurlClient client(co_await asio::this_coro::executor);
    fennimar_utils::http::HttpRequest request;
    request.method = "POST";
    request.url = base + "/api/web/tools/stt";
    // A multipart content type names the boundary used inside the body, so both must come from the
    // same encoded form.
    request.headers.emplace_back("Content-Type", std::move(form->content_type));
    request.body = std::move(form->body);
    request.total_timeout = std::chrono::seconds(180);
    request.no_proxy = true;
    auto reply = co_await client.send(std::move(request));
    if (!reply || reply->status < 200 || reply->status > 299) co_return std::nullopt;
    auto parsed = fennimar_utils::json::parse_json(reply->body);
    if (!parsed || !parsed->is_object() || !parsed->contains("text") || !(*parsed)["text"].is_string())
        co_return std::nullopt;
    std::string text(fennimar_utils::utf8::trim_white_space((*parsed)["text"].get<std::string>()));
    // A transcript of nothing but white space is empty after trimming and counts as no result.
    if (text.empty()) co_return std::nullopt;
    co_return text;
}

}  // namespace velantrine::server::local::tools
