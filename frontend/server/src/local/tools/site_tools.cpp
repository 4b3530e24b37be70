/*
 * Adds two tools that act on workspace files and then hand the call to the cloud bridge: one
 * publishes a directory as a static site, the other messages a contact with attachments. Both
 * upload the files first and forward the call after that, since the far side works from the
 * uploaded copies. If an upload fails, the bridge is not called and the model gets the failure.
 * The handlers keep a copy of the turn's workspace, through which they reach the files and the
 * persona's id.
 */
#include "local/tools/site_tools.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/persona/deployment.hpp"
#include "local/tools/cloud_tools.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/cloud.hpp"
#include "local/db.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
using agent::FailureKind;
using agent::ToolFailure;
using agent::ToolOutcome;
using nlohmann::json;

namespace {

// A body that is no object, or whose `error` is missing or not a string, gives the fallback.
std::string answer_error(const json& body, std::string fallback) {
    if (body.is_object())
        if (const auto error = body.find("error"); error != body.end() && error->is_string()) return *error;
    return fallback;
}

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// Workspace and arguments are taken by value, so they live in the coroutine's frame across its
// suspensions.
asio::awaitable<ToolOutcome> host_site(Workspace workspace, json args) {
    auto site = string_arg(args, "site");
    if (!site) co_return std::unexpected(std::move(site.error()));
    const auto first = site->find_first_not_of('/');
    // Outer slashes are dropped and one is put at the end: "/blog//" becomes "blog/", which
    // matches "blog/index.html" but not "blog2/index.html". An argument of slashes alone gives
    // "/".
    const std::string prefix =
        (first == std::string::npos ? std::string() : site->substr(first, site->find_last_not_of('/') - first + 1)) +
        "/";

    auto records = co_await workspace.store()->list_artifacts(workspace.persona_id());
    if (!records) co_return std::unexpected(ToolFailure{FailureKind::Other, records.error().to_string()});
    json files = json::array();
    for (const auto& record : *records) {
        const auto path = record.find("path");
        if (path == record.end() || !path->is_string() || !path->get_ref<const std::string&>().starts_with(prefix))
            continue;
        // A file that cannot be read is left out and the others are still sent; the call fails
        // further down if none is left.
        auto bytes = co_await workspace.read(*path);
        if (!bytes) continue;
        const auto mime = record.find("mime");
        files.push_back({{"path", *path},
                         {"mime", mime != record.end() && mime->is_string() ? mime->get<std::string>()
                                                                             : std::string("application/octet-stream")},
                         {"content_base64", fennimar_utils::base64_encode(*bytes)}});
    }
    // Reached both when no path has the prefix and when no matching file could be read.
    if (files.empty())
        co_return std::unexpected(ToolFailure{FailureKind::InvalidArguments, "the site directory has no files"});

    // `path` is the argument as the model wrote it, not the trimmed prefix, and the bridge call
    // below repeats the same spelling. The files keep their full workspace paths, directory
    // included.
    json body{{"path", *site}, {"files", std::move(files)}};
    auto upload =
        co_await cloud::post_json(fennimar_utils::http::JsonKind::Acknowledgement, fmt::format("/api/web/personas/{}/sync/site", workspace.persona_id()), std::move(body));
    // No answer at all is a Network failure; an answer with a status outside 200 to 299 is Other
    // and carries the server's own error text if it has one.
    if (!upload) co_return std::unexpected(ToolFailure{FailureKind::Network, upload.error().to_string()});
    if (!is_2xx(upload->status))
        co_return std::unexpected(ToolFailure{
            FailureKind::Other, fmt::format("site upload failed: {}", answer_error(upload->body, "unknown error"))});

    // The arguments are built anew, so just `site` and a string `subdomain` go on. A subdomain of
    // another type is dropped, and the call goes out as if none had been given.
    json forwarded{{"site", *site}};
    if (const auto subdomain = args.find("subdomain"); subdomain != args.end() && subdomain->is_string())
        forwarded["subdomain"] = *subdomain;
    co_return bridge_result(co_await bridge_tool_call(workspace.persona_id(), "site_host", std::move(forwarded)));
}

// Copies one workspace file into the persona's cloud mirror.
asio::awaitable<std::expected<void, ToolFailure>> upload_to_mirror(const Workspace& workspace, std::string path) {
    const std::string mime = mime_for(path);
    // The path is not moved into the call because the same call also encodes it for the query, and
    // the order in which arguments are evaluated is not set.
    auto sent = co_await workspace.upload(
        path, fmt::format("/api/web/personas/{}/sync/file?path={}", workspace.persona_id(), encode_query_path(path)),
        mime);
    // The upload already fails with a ToolFailure, so it is passed on as it is.
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if (!is_2xx(sent->status))
        co_return std::unexpected(ToolFailure{FailureKind::Other, answer_error(sent->body, "mirror upload failed")});
    co_return std::expected<void, ToolFailure>{};
}

asio::awaitable<ToolOutcome> message_contact(Workspace workspace, json args) {
    // The paths are copied out so that the uploads can consume them while `args` stays whole for
    // the bridge. Entries that are not strings are skipped here but remain in the forwarded
    // arguments.
    std::vector<std::string> attachments;
    if (args.is_object())
        if (const auto files = args.find("files"); files != args.end() && files->is_array())
            for (const auto& file : *files)
                if (file.is_string()) attachments.push_back(file.get<std::string>());
    // One file at a time, stopping at the first failure: the message is then not sent, though
    // files uploaded before it stay in the mirror.
    for (auto& path : attachments)
        if (auto uploaded = co_await upload_to_mirror(workspace, std::move(path)); !uploaded)
            co_return std::unexpected(std::move(uploaded.error()));
    // `contact` and `message` are not checked on this side; they go to the bridge as they came.
    co_return bridge_result(co_await bridge_tool_call(workspace.persona_id(), "message_contact", std::move(args)));
}

agent::Tool site_host_tool(const ToolContext& context) {
    // The description is a format string whose one placeholder takes the platform's address, so a
    // literal brace added to the text must be doubled.
    return {"site_host",
            fmt::format(
                "Publish a static website you have built in your workspace. With a `subdomain` it goes live on that "
                "domain: a subdomain you reserved with domain_reserve, or a custom domain the user added on the "
                "domains page. Without a `subdomain` it gets a shareable {}/api/sites/<id>/ link and needs no domain. "
                "The `site` directory must contain an index.html (plus any css/js/image files). Sites are static: "
                "HTML, CSS, and client-side JavaScript only, with no server-side code or database. Once hosted, the "
                "files are served directly, and any edits you make afterward are served live. Call site_list to see "
                "which sites are currently live.",
                fennimar_utils::persona::deployment::platform_address()),
            schema(json{{"site", {{"type", "string"}}}, {"subdomain", {{"type", "string"}}}}, {"site"}),
            [workspace = context.workspace](json args) -> asio::awaitable<ToolOutcome> {
                // The captured workspace belongs to the closure, not to the coroutine's frame, so
                // the tool has to stay alive until its call has finished.
                co_return co_await host_site(workspace, std::move(args));
            }};
}

agent::Tool message_contact_tool(const ToolContext& context) {
    return {"message_contact",
            "Send a message to one of your contacts (another persona). Fire-and-forget: the message lands in your "
            "shared contact chat immediately and the contact replies there in their own time, so you can keep "
            "working, check back with get_contact_messages later, or use the wait tool when there is nothing else to "
            "do. Compose your own message; never forward the user's text verbatim unless they ask you to relay it. "
            "Optionally attach up to 5 files from your workspace: each is copied into the contact's workspace at the "
            "same path and referenced in the message.",
            schema(json{{"contact", {{"type", "string"}}},
                        {"message", {{"type", "string"}}},
                        {"files", {{"type", "array"}, {"items", {{"type", "string"}}}}}},
                   {"contact", "message"}),
            [workspace = context.workspace](json args) -> asio::awaitable<ToolOutcome> {
                co_return co_await message_contact(workspace, std::move(args));
            }};
}

}  // namespace

// The makers run later, once for each list that is built, and take their workspace from that
// turn's context. Assigning by key replaces an earlier maker of the same name.
void add_site_tools(Catalogue& catalogue) {
    catalogue.makers["site_host"] = [](const ToolContext& context) { return site_host_tool(context); };
    catalogue.makers["message_contact"] = [](const ToolContext& context) { return message_contact_tool(context); };
}

}  // namespace velantrine::server::local::tools
