#include "local/tools/box_command.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "boxes/host/routes.hpp"
#include "boxes/host/ssh_local.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/url.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
namespace http = fennimar_utils::http;
using agent::FailureKind;
using agent::ToolFailure;
using nlohmann::json;

namespace {

// A fs_read reply carries the whole file in base64: room for large files.
constexpr std::size_t kReplyLimit = 512u * 1024 * 1024;

asio::awaitable<std::optional<json>> persona_record(const std::shared_ptr<LocalRuntime>& runtime,
                                                    const std::string& persona_id) {
    if (!runtime) co_return std::nullopt;
    auto record = co_await runtime->store()->get_persona(persona_id);
    if (!record || !*record) co_return std::nullopt;
    co_return std::move(**record);
}

ToolFailure not_granted(std::string_view reference) {
    return {FailureKind::Other,
            fmt::format("Error: this persona is not granted access to box '{}'. Ask the owner to attach it from "
                        "Persona -> Boxes.",
                        reference)};
}

}  // namespace

std::string box_base(const std::shared_ptr<LocalRuntime>& runtime) {
    return runtime ? runtime->server_url() : base_url();
}

asio::awaitable<std::vector<std::string>> box_grants(std::shared_ptr<LocalRuntime> runtime, std::string persona_id) {
    std::vector<std::string> out;
    auto record = co_await persona_record(runtime, persona_id);
    if (!record || !record->is_object()) co_return out;
    const auto ids = record->find("box_ids");
    if (ids == record->end() || !ids->is_array()) co_return out;
    for (const auto& id : *ids)
        if (id.is_string()) out.push_back(id.get<std::string>());
    co_return out;
}

asio::awaitable<std::expected<BoxListReply, ToolFailure>> local_box_list(std::string base) {
    http::CurlClient client(co_await asio::this_coro::executor);
    http::HttpRequest request;
    request.method = "POST";
    request.url = base + "/api/web/tools/boxes/list";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = "{}";
    request.total_timeout = std::chrono::seconds(30);
    request.no_proxy = true;
    auto reply = co_await client.send(std::move(request), kRouteReplyLimit);
    if (!reply) co_return std::unexpected(ToolFailure{FailureKind::Network, "boxes: " + client_error_text(reply.error())});
    co_return BoxListReply{reply->status, json_or_null(reply->body)};
}

asio::awaitable<std::expected<std::string, ToolFailure>> resolve_granted_box(BoxCaller caller, std::string box) {
    const std::string reference(fennimar_utils::utf8::trim_white_space(box));
    const auto grants = co_await box_grants(caller.runtime, caller.persona_id);
    const auto granted = [&](const std::string& id) { return std::ranges::find(grants, id) != grants.end(); };
    if (granted(reference)) co_return reference;
    if (grants.empty()) co_return std::unexpected(not_granted(reference));
    auto list = co_await local_box_list(box_base(caller.runtime));
    if (list && list->status >= 200 && list->status <= 299 && list->body.is_object()) {
        const auto boxes = list->body.find("boxes");
        if (boxes != list->body.end() && boxes->is_array())
            for (const auto& view : *boxes) {
                if (!view.is_object()) continue;
                const auto id = string_member(view, "id").value_or("");
                if (string_member(view, "name").value_or("") == reference && granted(id)) co_return id;
            }
    }
    co_return std::unexpected(not_granted(reference));
}

json complete_working_dir(json arguments, std::string_view dir) {
    if (!arguments.is_object() || dir.empty()) return arguments;
    while (dir.ends_with('/')) dir.remove_suffix(1);
    for (const char* member : {"path", "from", "to", "root"}) {
        const auto it = arguments.find(member);
        if (it == arguments.end() || !it->is_string()) continue;
        const auto& value = it->get_ref<const std::string&>();
        if (value.empty() || value.starts_with('/') || value.starts_with('~')) continue;
        *it = fmt::format("{}/{}", dir, value);
    }
    return arguments;
}

asio::awaitable<std::expected<BoxReply, ToolFailure>> box_call(BoxCaller caller, std::string box, std::string action,
                                                               json arguments) {
    if (fennimar_utils::utf8::trim_white_space(box).empty())
        co_return std::unexpected(ToolFailure{FailureKind::InvalidArguments, "box_id is required"});
    auto box_id = co_await resolve_granted_box(caller, box);
    if (!box_id) co_return std::unexpected(std::move(box_id.error()));

    if (auto record = co_await persona_record(caller.runtime, caller.persona_id); record && record->is_object()) {
        const auto dirs = record->find("box_working_dirs");
        if (dirs != record->end() && dirs->is_object())
            if (const auto dir = dirs->find(*box_id); dir != dirs->end() && dir->is_string())
                arguments = complete_working_dir(std::move(arguments), dir->get_ref<const std::string&>());
    }

    http::CurlClient client(co_await asio::this_coro::executor);
    http::HttpRequest request;
    request.method = "POST";
    request.url = box_base(caller.runtime) + "/api/web/tools/boxes/command";
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back(std::string(boxes::kToolKeyHeader), boxes::tool_key());
    request.body = json{{"action", std::move(action)},
                        {"args", std::move(arguments)},
                        {"box_id", *box_id},
                        {"persona_id", caller.persona_id}}
                       .dump();
    request.total_timeout = std::chrono::seconds(180);
    request.no_proxy = true;
    auto reply = co_await client.send(std::move(request), kReplyLimit);
    if (!reply) co_return std::unexpected(ToolFailure{FailureKind::Network, "box: " + client_error_text(reply.error())});

    json body = json_or_null(reply->body);
    const bool object = body.is_object();
    const bool refused = object && body.contains("ok") && body["ok"].is_boolean() && !body["ok"].get<bool>();
    if (reply->status < 200 || reply->status > 299 || refused) {
        std::string why = "unknown error";
        if (object)
            if (const auto error = body.find("error"); error != body.end() && error->is_string()) why = *error;
        co_return std::unexpected(ToolFailure{FailureKind::Other, "box action failed: " + why});
    }
    json result = object && body.contains("result") ? std::move(body["result"]) : json::object();
    co_return BoxReply{std::move(*box_id), std::move(result)};
}

asio::awaitable<std::expected<json, ToolFailure>> box_command(BoxCaller caller, std::string box, std::string action,
                                                              json arguments) {
    auto reply = co_await box_call(std::move(caller), std::move(box), std::move(action), std::move(arguments));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(reply->result);
}

std::string capture_url(std::string_view base, std::string_view box_id, std::string_view capture_id) {
    return fmt::format("{}/api/web/tools/boxes/captures/{}/{}", base, fennimar_utils::url::percent_encode(box_id),
                       fennimar_utils::url::percent_encode(capture_id));
}

std::string box_path_word(std::string_view path) {
    if (path.starts_with('-')) return boxes::ssh_local::quote(fmt::format("./{}", path));
    return boxes::ssh_local::quote(path);
}

}  // namespace velantrine::server::local::tools
