/*
 * Lets the model read and change the mining router's settings over the server's provider routes. A
 * call enters run(), which answers the two reading actions itself and passes the changing ones to
 * change(). That one holds a process-wide lock while it reads the configuration, applies edited()
 * to a copy and posts the whole document back. Each request goes through exchange(), and
 * successful answers end in format_mining_router_result().
 */
#include "local/tools/router_tool.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/tool_helpers.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
namespace http = fennimar_utils::http;
using agent::FailureKind;
using agent::ToolFailure;
using agent::ToolOutcome;
using agent::ToolResult;
using nlohmann::json;

namespace {

constexpr const char* kStatePath = "/api/native/provider/state";
constexpr const char* kConfigPath = "/api/native/provider/config";

// A missing key or a value that is not an array gives an empty string, and items that are not
// strings are skipped: ["x", 3, "y"] becomes "x, y".
std::string joined_strings(const json& answer, const char* key) {
    std::vector<std::string> items;
    if (const auto list = answer.find(key); list != answer.end() && list->is_array())
        for (const auto& item : *list)
            if (item.is_string()) items.push_back(item.get<std::string>());
    return fmt::format("{}", fmt::join(items, ", "));
}

// Any reply that arrived, whatever its status: an HTTP error is still an Answer, and callers that
// care must ask ok().
struct Answer {
    int status = 0;
    json body;  // null when the body is not JSON
    bool ok() const { return status >= 200 && status <= 299; }
};

ToolFailure unreachable(std::string_view cause) { return {FailureKind::Network, fmt::format("router: {}", cause)}; }

// One request: a POST of compact JSON when there is a body, otherwise a plain read. The error side
// is only for a request that got no usable reply. The parameters are taken by value because the
// coroutine may run after the caller's own strings are gone.
asio::awaitable<std::expected<Answer, ToolFailure>> exchange(std::string url, std::optional<json> body) {
    http::CurlClient client(co_await asio::this_coro::executor);
    http::HttpRequest request;
    request.url = std::move(url);
    if (body) {
        request.method = "POST";
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = fennimar_utils::json::to_compact(*body);
    }
    request.total_timeout = std::chrono::seconds(20);
    // The routes are on the local server, which a proxy set for the machine could not reach as the
    // same address.
    request.no_proxy = true;
    auto reply = co_await client.send(std::move(request), kRouteReplyLimit);
    if (!reply) co_return std::unexpected(unreachable(reply.error().message.value_or(reply.error().to_string())));
    auto parsed = fennimar_utils::json::parse_json(reply->body);
    // A body that does not parse becomes null and the status is kept, so a 502 with "bad gateway"
    // gives status 502 and a null body.
    co_return Answer{reply->status, parsed ? std::move(*parsed) : json()};
}

// A name that is missing or not a string counts as empty, and so does one of white space alone. "
// night owl \n" gives "night owl".
std::string trimmed_name(const json& args) {
    return std::string(fennimar_utils::utf8::trim_white_space(string_member(args, "name").value_or("")));
}

ToolFailure invalid_arguments(const char* message) { return {FailureKind::InvalidArguments, message}; }

// The document after the action's edit, or why the arguments do not do.
std::expected<json, ToolFailure> edited(const std::string& action, const json& args, json document) {
    // The policy replaces the whole document: keys it does not mention, saved presets included,
    // are not carried over.
    if (action == "set_policy") {
        const json* policy = member(args, "policy");
        if (!policy || !policy->is_object()) return std::unexpected(invalid_arguments("set_policy requires a 'policy' object."));
        return *policy;
    }
    if (action == "save_preset") {
        const std::string name = trimmed_name(args);
        if (name.empty()) return std::unexpected(invalid_arguments("save_preset requires 'name'."));
        // An object in `preset` wins. Otherwise `preset_json` is parsed, and any valid JSON value
        // will do, so "42" saves the number 42. Text that does not parse leaves this unset and
        // ends in the error below.
        std::optional<json> definition;
        if (const json* preset = member(args, "preset"); preset && preset->is_object()) definition = *preset;
        else if (const auto text = string_member(args, "preset_json"))
            if (auto parsed = fennimar_utils::json::parse_json(*text)) definition = std::move(*parsed);
        if (!definition) return std::unexpected(invalid_arguments("save_preset requires a 'preset' object (or 'preset_json')."));
        // Indexing by name throws on an array, a string or a number, so anything but an object is
        // replaced by an empty one first. A missing key starts as null and takes the same way.
        if (!document["presets"].is_object()) document["presets"] = json::object();
        document["presets"][name] = std::move(*definition);
        return document;
    }
    if (action == "delete_preset") {
        const std::string name = trimmed_name(args);
        if (name.empty()) return std::unexpected(invalid_arguments("delete_preset requires 'name'."));
        // Erasing a name that is not there changes nothing and is no error; the document is then
        // posted unchanged.
        if (auto presets = document.find("presets"); presets != document.end() && presets->is_object())
            presets->erase(name);
        return document;
    }
    if (action == "apply_preset") {
        // `name` is used only when `preset` is missing or not a string: an empty `preset` is an
        // error even beside a good `name`. Unlike the names above, this one is not trimmed.
        // Whether the preset exists is left to the server, whose refusal refused_write() reports.
        auto name = string_member(args, "preset");
        if (!name) name = string_member(args, "name");
        if (!name || name->empty()) return std::unexpected(invalid_arguments("apply_preset requires 'preset'."));
        document["active_preset"] = std::move(*name);
        document["enabled"] = true;
        return document;
    }
    // "enable"
    if (const json* enabled = member(args, "enabled"); enabled && enabled->is_boolean()) document["enabled"] = *enabled;
    return document;
}

// Preset lists of one answer beside the router fields of another, and the
// devices of whichever answer carries them.
json summary_input(const json& router, const json& lists, const json& devices_from) {
    // Keys an answer lacks are left out rather than set to null, so the formatter falls back to
    // its defaults.
    json out = json::object();
    for (const char* key : {"enabled", "active_preset"})
        if (const json* value = member(router, key)) out[key] = *value;
    for (const char* key : {"builtin_presets", "custom_presets"})
        if (const json* value = member(lists, key)) out[key] = *value;
    if (const json* devices = member(devices_from, "devices")) out["devices"] = *devices;
    return out;
}

std::string error_text(const Answer& answer, std::string fallback) {
    const json* error = member(answer.body, "error");
    return error && error->is_string() ? error->get<std::string>() : std::move(fallback);
}

// A read that gave no document fails the change as an unreachable read does:
// writing what little came back would drop the user's presets.
ToolFailure failed_read(const Answer& read) {
    // A 200 reply without a configuration object ends here too, and reads "router: status 200"
    // when it names no error.
    return unreachable(error_text(read, fmt::format("status {}", read.status)));
}

// The kind is Other and not Network, because the server did answer.
ToolFailure refused_write(const Answer& write) {
    return {FailureKind::Other,
            fmt::format("Could not update the mining router: {}.", error_text(write, "the request was rejected"))};
}

// One change of the router at a time in this process: each is a read and a
// write of the whole document, and two interleaved would lose one.
fennimar_utils::async::Semaphore& change_lock() {
    // A function-local static, so all tools made in this process share the one permit.
    static fennimar_utils::async::Semaphore lock(1);
    return lock;
}

asio::awaitable<ToolOutcome> change(std::string base, std::string action, json args) {
    // Held in a local until the coroutine ends, which covers both the read and the write. Released
    // any earlier, another change could read the document before this one is stored.
    auto permit = co_await change_lock().acquire();
    auto read = co_await exchange(base + kConfigPath, std::nullopt);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // Points into read's body, so read has to stay alive and unchanged while this is used.
    const json* config = member(read->body, "config");
    if (!read->ok() || !config || !config->is_object()) co_return std::unexpected(failed_read(*read));
    // Runs after the read, so a failed read is reported ahead of bad arguments. edited() gets its
    // own copy, which leaves read's body whole for the summary.
    auto document = edited(action, args, *config);
    if (!document) co_return std::unexpected(std::move(document.error()));
    json body = json::object();
    body["config"] = *document;
    auto written = co_await exchange(base + kConfigPath, std::move(body));
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (!written->ok()) co_return std::unexpected(refused_write(*written));
    // The write's reply is the newer source of devices, but it may carry none; the earlier read
    // then supplies them.
    const json& devices_from = member(written->body, "devices") ? written->body : read->body;
    // The on/off state and the active preset come from the document just posted, the preset lists
    // from the read before it.
    co_return ToolResult::text(format_mining_router_result(action, summary_input(*document, read->body, devices_from)));
}

asio::awaitable<ToolOutcome> run(std::string base, json args) {
    // A missing action, or one that is not a string, means "status". Names must match exactly, so
    // "Status" is unknown.
    const std::string action = string_member(args, "action").value_or("status");
    if (action == "status") {
        // The two reads below don't look at the HTTP status. An error reply just lacks the
        // expected fields, and the summary shows its defaults for them.
        auto state = co_await exchange(base + kStatePath, std::nullopt);
        if (!state) co_return std::unexpected(std::move(state.error()));
        auto config = co_await exchange(base + kConfigPath, std::nullopt);
        if (!config) co_return std::unexpected(std::move(config.error()));
        const json* router = member(state->body, "router");
        const json& devices_from = member(state->body, "devices") ? state->body : config->body;
        co_return ToolResult::text(
            format_mining_router_result(action, summary_input(router ? *router : json(), config->body, devices_from)));
    }
    if (action == "list_presets") {
        auto config = co_await exchange(base + kConfigPath, std::nullopt);
        if (!config) co_return std::unexpected(std::move(config.error()));
        co_return ToolResult::text(format_mining_router_result(action, config->body));
    }
    // The names are checked before change() runs, so an unknown action takes no lock and sends no
    // request.
    if (action == "enable" || action == "set_policy" || action == "save_preset" || action == "apply_preset" ||
        action == "delete_preset")
        co_return co_await change(std::move(base), action, std::move(args));
    co_return std::unexpected(invalid_arguments("unknown action"));
}

}  // namespace

std::string format_mining_router_result(std::string_view action, const json& answer) {
    // An answer that is not an object is read as an empty one, so null gives empty lists.
    const std::string builtin = joined_strings(answer.is_object() ? answer : json::object(), "builtin_presets");
    const std::string custom = joined_strings(answer.is_object() ? answer : json::object(), "custom_presets");
    if (action == "list_presets") {
        std::string text = fmt::format("Presets you can switch to: {}.", builtin);
        if (!custom.empty()) text += fmt::format(" The user's saved presets: {}.", custom);
        return text;
    }
    const json* enabled = member(answer, "enabled");
    const json* active = member(answer, "active_preset");
    // Only the JSON boolean true counts as on; the string "yes" reads as off. An active preset
    // that is missing or not a string is shown as "balanced".
    std::string text =
        fmt::format("Router is {}. Active preset: {}.", enabled && *enabled == true ? "on" : "off",
                    active && active->is_string() ? active->get<std::string>() : std::string("balanced"));
    if (!builtin.empty()) text += fmt::format(" Built-in presets: {}.", builtin);
    if (!custom.empty()) text += fmt::format(" Saved presets: {}.", custom);
    if (const json* devices = member(answer, "devices"); devices && devices->is_array() && !devices->empty()) {
        std::vector<std::string> lines;
        // One entry per device: the name "gpu0" with "m1" and "m2" resident gives "gpu0: m1, m2",
        // and an empty object gives "device: idle".
        for (const auto& device : *devices) {
            const json* name = member(device, "name");
            const std::string resident = joined_strings(device.is_object() ? device : json::object(), "resident");
            lines.push_back(fmt::format("{}: {}", name && name->is_string() ? name->get<std::string>() : "device",
                                        resident.empty() ? "idle" : resident));
        }
        text += fmt::format(" Right now: {}.", fmt::join(lines, "; "));
    }
    return text;
}

// `preset` has an open schema because apply_preset takes a name there and save_preset an object.
agent::Tool mining_router_tool(std::string base) {
    return {"mining_router",
            "Read or change how the user's machine shares its GPU across models (the placement policy, shown as the "
            "Router on the Mining page). Look first with 'status' or 'list_presets', then use 'apply_preset' to "
            "switch presets, or 'save_preset' to save the current settings under a name the user can reuse later.",
            schema(json{{"action",
                         {{"type", "string"},
                          {"enum",
                           {"status", "list_presets", "apply_preset", "save_preset", "delete_preset", "set_policy",
                            "enable"}}}},
                        {"name", {{"type", "string"}}},
                        {"preset", json::object()},
                        {"preset_json", {{"type", "string"}}},
                        {"policy", {{"type", "object"}}},
                        {"enabled", {{"type", "boolean"}}}},
                   {"action"}),
            [base = std::move(base)](json args) -> asio::awaitable<ToolOutcome> {
                // Copies the captured base, so the handler can be called again. The coroutine
                // reads the capture only once it starts running, so the handler must still exist
                // then.
                co_return co_await run(base, std::move(args));
            }};
}

void add_router_tools(Catalogue& catalogue) {
    // The address is looked up each time the tool is made, not when it is registered.
    catalogue.makers["mining_router"] = [](const ToolContext&) { return mining_router_tool(base_url()); };
}

}  // namespace velantrine::server::local::tools
