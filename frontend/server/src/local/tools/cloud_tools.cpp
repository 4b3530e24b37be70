/*
 * Describes the backend-run tools to the model and carries their calls over HTTP. A table built
 * once supplies names, descriptions and schemas; add_cloud_tools turns each entry into a maker,
 * and the maker binds the turn's persona to a handler. A call then passes from that handler
 * through bridge_tool_call and bridge_persona_tool to the backend, and bridge_result shapes the
 * reply for the model. Arguments travel unchanged, and failures come back as values: Network when
 * no reply was obtained, Other when the backend refused.
 */
#include "local/tools/cloud_tools.hpp"

#include <fmt/format.h>

#include <utility>

#include "fennimar_utils/persona/deployment.hpp"
#include "local/tools/catalogue_table.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/cloud.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
namespace deployment = fennimar_utils::persona::deployment;
using agent::FailureKind;
using agent::ToolFailure;
using agent::ToolOutcome;
using nlohmann::json;

namespace {

// Stands in when a refusal carries no string under "error", such as an HTML error page or
// {"error":7}. An empty string still counts as a message and is passed on as it is.
constexpr const char* kRejected = "the platform rejected the tool call";

// Shared by the two message readers, which differ only in the property that names the chat. Just
// that property is required: messages_schema("contact") demands "contact" and leaves "from" and
// "to" optional, because leaving them out has the meaning spelled out in messages_help.
json messages_schema(const char* key) {
    return schema(json{{key, typed("string")}, {"from", typed("integer")}, {"to", typed("integer")}}, {key});
}

// The order matters: it must match the order of the Cloud rows in the registry, which the tests
// compare. Each name is also what is sent to the backend as "tool", so renaming an entry here
// changes the request as well as what the model sees.
std::vector<CloudToolDefinition> make_cloud_definitions() {
    // The schema for tools without arguments: still an object schema, with empty properties and an
    // empty required list.
    const json none = schema(json::object(), {});
    // Goes into the descriptions of domain_reserve and domain_list through fmt::format, so a
    // literal brace added to those two texts must be doubled. The other descriptions are plain
    // strings.
    const auto domain = deployment::site_domain();
    // Starts with a space because it is appended straight after a finished sentence. Both places
    // wrap their first part in std::string, since two character pointers cannot be added.
    const char* messages_help =
        " Messages are addressed by 1-based line numbers: give both `from` and `to` to read a range (e.g. from 400 to "
        "495), give only `to` to read the last 20 messages ending at that line, give only `from` to read 20 messages "
        "starting there, or omit both for the most recent 20. Also returns total message count and your unread count. "
        "Reading never marks anything as read.";
    // Limits and defaults appear here as text and schema data for the model. The handler forwards
    // the arguments as they came, so changing a number here changes what the model is told and
    // nothing else in the call. Where a limit stands in both the description and the schema, such
    // as 5 to 120 for timeout_secs, the two must be changed together.
    return {
        {"web_fetch",
         "Fetch a URL over HTTP(S) and return its content. `method` selects the HTTP verb (default GET); `headers` "
         "adds custom request headers; `body` supplies the request body for POST/PUT/PATCH. `format` controls the "
         "representation: `markdown` (default) converts HTML to Markdown preserving headings/lists/code blocks; "
         "`text` strips tags to plain text; `html` returns raw HTML. Non-HTML content types (JSON, plain text, etc.) "
         "are passed through. If the initial request is blocked by a Cloudflare challenge (HTTP 403 with "
         "`cf-mitigated: challenge`), the tool retries once with a simpler User-Agent. Responses larger than 5 MB are "
         "rejected. Output is capped at `max_chars` characters (default 50000).",
         schema(json{{"url", described("string", "URL to fetch (http or https)")},
                     {"method",
                      {{"type", "string"},
                       {"description", "HTTP method (default GET)"},
                       {"enum", {"GET", "POST", "PUT", "PATCH", "DELETE"}}}},
                     {"headers",
                      {{"type", "object"},
                       {"description", "Optional custom HTTP headers as string key/value pairs"},
                       {"additionalProperties", typed("string")}}},
                     {"body", described("string", "Request body for POST/PUT/PATCH")},
                     {"format",
                      {{"type", "string"},
                       {"description", "Return format: `markdown` (default), `text`, or `html`"},
                       {"enum", {"markdown", "text", "html"}}}},
                     {"timeout_secs",
                      {{"type", "integer"},
                       {"description", "Request timeout in seconds (5-120, default 30)"},
                       {"minimum", 5},
                       {"maximum", 120}}},
                     {"max_chars",
                      {{"type", "integer"},
                       {"description", "Maximum characters of content to return (default 50000)"},
                       {"minimum", 100}}}},
                {"url"})},
        {"web_search",
         "Search the web for current information. Use this to research topics, find facts, or get recent data.",
         schema(json{{"query", described("string", "The search query.")},
                     {"count", described("integer", "Number of results (1-20, default 8).")}},
                {"query"})},
        {"news_list",
         "Read the platform's rolling news feed: recent news items, newest first, each with a category, headline, "
         "summary, source, and link. Use it for current events, market context, or briefing the user on what is "
         "happening. Reading requires the user's news feed to be active; if it is not, the result will say so.",
         schema(json{{"category",
                      {{"type", "string"},
                       {"enum",
                        {"crypto", "politics", "economics", "technology", "regulatory", "entertainment", "sports",
                         "general"}},
                       {"description", "Only items in this category. Run news_categories for the available ids."}}},
                     {"query", described("string", "Optional keyword filter over headlines and summaries.")},
                     {"hours", described("integer",
                                         "Only items from the last N hours (default 24, max 48; older items are gone).")},
                     {"before",
                      described("integer",
                                "Only items strictly older than this Unix timestamp (seconds). Pass the oldest item's "
                                "timestamp from a previous call to read the next older page.")},
                     {"limit", described("integer", "Maximum number of items to return (default 25, max 100).")}},
                {})},
        {"news_categories",
         "List the news categories available in the news feed: each with its id, name, and a one-line description. "
         "Use an id as the category filter of news_list.",
         none},
        {"news_subscribe",
         "Turn on the user's news feed so you can read the news for them. Only needed when the feed is not active yet.",
         none},
        {"news_unsubscribe", "Turn the user's news feed off. Use only when the user asks to stop the news feed.", none},
        {"site_unhost",
         "Stop serving a hosted static site. The site's files stay in your workspace and any domain stays reserved. "
         "Re-publish anytime with site_host.",
         schema(json{{"site_id", typed("string")}, {"subdomain", typed("string")}}, {})},
        {"site_list",
         "List the static sites you are currently hosting, with each site's id, its live URL (a domain and/or a "
         "/api/sites/<id>/ link), and the workspace directory serving it. Use domain_list for the full list of domains "
         "including ones with no site bound.",
         none},
        {"send_inline_site",
         "Show a site you are hosting inside the chat as an interactive panel the user can use right away and expand "
         "to fullscreen. Reach for it when the idea is better used than described: controls and sliders the user can "
         "move, a step-through walkthrough, a quiz, a calculator, or a chart the user can adjust. The site must "
         "already be live: publish it with site_host first, no domain needed. Build the page for a panel (readable at "
         "around 400 pixels tall, no site navigation). Use title and caption to name what the user is looking at, and "
         "send one panel per idea.",
         schema(json{{"site", typed("string")},
                     {"title", typed("string")},
                     {"caption", typed("string")},
                     {"height", typed("integer")}},
                {"site"})},
        {"domain_reserve",
         fmt::format("Reserve a subdomain under {0} (e.g. \"mysite\" -> mysite.{0}) on behalf of the user, so you can "
                     "host a static website on it with site_host. Pick a short, memorable subdomain: lowercase "
                     "letters, digits, and hyphens only, 2-32 characters. After it is reserved, build your site under "
                     "sites/<name>/ and call site_host to make it live. Call domain_list to see the subdomains you "
                     "have already reserved. If the user has added their own custom domain, host on that instead of "
                     "reserving a new subdomain.",
                     domain),
         schema(json{{"subdomain", typed("string")}}, {"subdomain"})},
        {"domain_unreserve",
         "Release a subdomain you reserved, freeing it for others. Any site hosted on it stops being served, but the "
         "site's files remain in your workspace. Use site_unhost instead if you only want to take the site offline "
         "while keeping the subdomain. Custom domains the user added cannot be released by you: they are managed on "
         "the domains page.",
         schema(json{{"subdomain", typed("string")}}, {"subdomain"})},
        {"domain_list",
         fmt::format("List every domain you can host on: the {} subdomains you have reserved for the user, plus any "
                     "custom domains the user added, with the hosted site directory (if any) and the live URL. Use "
                     "this before domain_reserve to avoid picking a subdomain you already hold, and to see which "
                     "domains are currently serving a site.",
                     domain),
         none},
        {"list_contacts",
         "List this persona's contacts: other personas operated by the same user that you can message directly, each "
         "with their name, role (what their user built them for), id, and how many of their messages you have not "
         "read yet.",
         none},
        {"list_groups",
         "List the groups and teams this persona is a member of: id, name, the other members with their roles (what "
         "their operators built them for), and the total message count for each.",
         none},
        {"get_contact_messages",
         std::string("Read messages from a 1:1 contact chat (a contact is another persona you are linked to: see "
                     "list_contacts / message_contact).") +
             messages_help,
         messages_schema("contact")},
        {"get_group_messages",
         std::string("Read messages from a group or team this persona is a member of (see list_groups).") +
             messages_help,
         messages_schema("group")},
        {"message_group",
         "Send a message to a group or team this persona is a member of. The message is delivered to the room and the "
         "other members are invited to reply. Compose your own message; never forward the user's text verbatim unless "
         "they ask you to relay it.",
         schema(json{{"group", typed("string")}, {"message", typed("string")}}, {"group", "message"})},
    };
}

}  // namespace

// Sends one call and sorts the reply into an answer or a failure. The parameters are taken by
// value because a coroutine can suspend and outlive its caller's variables; the frame then owns
// them until they are moved into the body.
asio::awaitable<BridgeOutcome> bridge_persona_tool(std::string persona_id, std::string tool, json args,
                                                   std::optional<std::string> conversation_id,
                                                   std::optional<std::string> workspace) {
    // Each inner pair has a string first, so the list becomes a JSON object. args may be any JSON
    // value, not only an object, and is nested as it is.
    json body{{"persona_id", std::move(persona_id)}, {"tool", std::move(tool)}, {"args", std::move(args)}};
    // The optional fields are left out when not given, not sent as null, so the plain form of the
    // request has exactly three keys.
    if (conversation_id) body["conversation_id"] = std::move(*conversation_id);
    if (workspace) body["workspace"] = std::move(*workspace);
    auto reply = co_await cloud::post_json(fennimar_utils::http::JsonKind::PersonaAnswer, "/api/web/tools/persona", std::move(body));
    // Reached when there is no HTTP reply to read, which includes a call made without a web
    // session. A reply with an error status is not handled here but by the status check below.
    if (!reply) co_return std::unexpected(ToolFailure{FailureKind::Network, reply.error().to_string()});
    const json& answer = reply->body;
    // Guards the lookups by key: a body that is not JSON, or is an array or a bare value, must not
    // be searched for fields.
    const bool is_object = answer.is_object();
    // Only 200 to 299 counts as success, so a redirect status such as 302 is a refusal too.
    if (reply->status < 200 || reply->status > 299) {
        // With a non-object body this is end(), and the is_object test in the message choice keeps
        // it from being dereferenced. Traced: 403 with {"error":"not your site"} gives that text,
        // while 500 with an HTML page gives kRejected.
        const auto error = is_object ? answer.find("error") : answer.end();
        co_return std::unexpected(ToolFailure{
            FailureKind::Other, is_object && error != answer.end() && error->is_string() ? error->get<std::string>()
                                                                                          : kRejected});
    }
    // A success status is enough for an answer. Whatever the body lacks keeps its default, so a
    // 200 with "not json" yields empty text and no metadata.
    BridgeAnswer out;
    if (is_object) {
        // The type check comes before the conversion, which would throw on a non-string:
        // {"text":5} gives empty text, not an error.
        if (const auto text = answer.find("text"); text != answer.end() && text->is_string()) out.text = *text;
        // An explicit null is treated like a missing key, so the optional is filled only when
        // there is something to merge into the result.
        if (const auto metadata = answer.find("metadata"); metadata != answer.end() && !metadata->is_null())
            out.metadata = *metadata;
    }
    co_return out;
}

// The form that cloud_tool uses. With both optionals empty, the backend gets just the persona, the
// tool name and the arguments.
asio::awaitable<BridgeOutcome> bridge_tool_call(std::string persona_id, std::string tool, json args) {
    co_return co_await bridge_persona_tool(std::move(persona_id), std::move(tool), std::move(args), std::nullopt,
                                           std::nullopt);
}

// Failures pass through with kind and message untouched. For answers, metadata decides the shape:
// without it the model reads the bare text, and with {"site":{}} and the text "ok" it reads
// {"site":{},"text":"ok"}.
ToolOutcome bridge_result(BridgeOutcome outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return tool_output_with_metadata(std::move(outcome->text), std::move(outcome->metadata));
}

// Builds a tool whose handler does nothing locally. The persona is fixed when the tool is made, so
// the model cannot choose it through the arguments.
agent::Tool cloud_tool(std::string name, std::string description, json parameters, std::string persona_id) {
    // name is copied, not moved, because the tool's own field and the handler's capture both need
    // it.
    return {name, std::move(description), std::move(parameters),
            [name, persona_id = std::move(persona_id)](json args) -> asio::awaitable<ToolOutcome> {
                // The handler is a coroutine lambda, so name and persona_id live in the closure
                // and not in the coroutine frame. The tool holding the handler must therefore stay
                // alive while the call is awaited.
                co_return bridge_result(co_await bridge_tool_call(persona_id, name, std::move(args)));
            }};
}

// The returned reference stays valid for the life of the program, and the contents never change
// after the first call. add_cloud_tools relies on both.
const std::vector<CloudToolDefinition>& cloud_tool_definitions() {
    // Built on first use, and the language makes that initialisation run once even with several
    // threads. The site domain is read at that moment, so a later change to it would not reach the
    // descriptions.
    static const std::vector<CloudToolDefinition> definitions = make_cloud_definitions();
    return definitions;
}

// Registers makers, not finished tools, because the persona is known only once a turn supplies its
// context. A maker already registered under the same name is replaced.
void add_cloud_tools(Catalogue& catalogue) {
    // Capturing by reference works because definition refers to an element of the static vector,
    // which outlives the loop and the catalogue. Were the list returned by value, these makers
    // would dangle.
    for (const auto& definition : cloud_tool_definitions())
        catalogue.makers[definition.name] = [&definition](const ToolContext& context) {
            // Each use copies the definition into a new tool and reads the persona from that
            // context, so one catalogue can serve many personas.
            return cloud_tool(definition.name, definition.description, definition.parameters,
                              context.workspace.persona_id());
        };
}

}  // namespace velantrine::server::local::tools
