#include "local/tools/transcribe.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/multipart.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/speech_vision_tools.hpp"
#include "local/tools/tool_helpers.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
using nlohmann::json;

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
    auto reply =
        co_await post_form(base + "/api/web/tools/stt",
                           stt_form(std::move(bytes), std::move(file_name), std::move(mime), std::move(*model)),
                           std::chrono::seconds(180), "transcription");
    if (!reply || reply->status < 200 || reply->status > 299) co_return std::nullopt;
    const json& body = reply->body;
    if (!body.is_object() || !body.contains("text") || !body["text"].is_string()) co_return std::nullopt;
    std::string text(fennimar_utils::utf8::trim_white_space(body["text"].get<std::string>()));
    if (text.empty()) co_return std::nullopt;
    co_return text;
}

}  // namespace velantrine::server::local::tools
