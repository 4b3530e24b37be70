/*
 * Reads a PDF from the workspace, posts its bytes to an HTTP route that does the extraction, and
 * returns the page count and text. Failures before the request keep the error they came with, a
 * transport failure becomes Network, and a reply outside 200 to 299 becomes Other.
 */
#include "local/tools/pdf_tool.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <chrono>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/tool_helpers.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
using agent::FailureKind;
using agent::ToolFailure;
using agent::ToolOutcome;
using agent::ToolResult;
using nlohmann::json;

namespace {

// Counted in characters, so the kept text can take up to 800000 bytes of UTF-8.
constexpr std::size_t kTextChars = 200000;

}  // namespace

// An empty base means base_url(), looked up on each call; a non-empty one sends the request to
// another server.
agent::Tool pdf_read_tool(const ToolContext& context, std::string base) {
    return {"pdf_read",
            "Extract text content from a PDF file in your workspace. Returns the extracted text with page markers.",
            schema(json{{"path", {{"type", "string"}}}}, {"path"}),
            [workspace = context.workspace, base = std::move(base)](json args) -> asio::awaitable<ToolOutcome> {
                auto path = string_arg(args, "path");
                if (!path) co_return std::unexpected(std::move(path.error()));
                auto bytes = co_await workspace.read(*path);
                if (!bytes) co_return std::unexpected(std::move(bytes.error()));

                fennimar_utils::http::CurlClient client(co_await asio::this_coro::executor);
                fennimar_utils::http::HttpRequest request;
                request.method = "POST";
                request.url = (base.empty() ? base_url() : base) + "/api/web/tools/pdf";
                request.headers.emplace_back("Content-Type", "application/pdf");
                request.body = std::move(*bytes);
                // Covers the whole exchange, upload and extraction included.
                request.total_timeout = std::chrono::seconds(120);
                request.no_proxy = true;
                auto reply = co_await client.send(std::move(request), kRouteReplyLimit);
                if (!reply)
                    co_return std::unexpected(ToolFailure{
                        FailureKind::Network, "pdf: " + reply.error().message.value_or(reply.error().to_string())});
                auto parsed = fennimar_utils::json::parse_json(reply->body);
                // A body that is not a JSON object becomes {}, so the lookups below need no
                // further checks: an error status then reads "pdf read failed: unknown error", and
                // a success gives "0 page(s)" with no text.
                const json answer = parsed && parsed->is_object() ? std::move(*parsed) : json::object();
                if (reply->status < 200 || reply->status > 299) {
                    const std::string* error = text_member(answer, "error");
                    co_return std::unexpected(ToolFailure{
                        FailureKind::Other, fmt::format("pdf read failed: {}", error ? *error : "unknown error")});
                }
                const auto pages = answer.find("pages");
                // Only an unsigned number counts; a missing, negative or string value gives 0
                // instead of making get throw.
                const std::uint64_t count =
                    pages != answer.end() && pages->is_number_unsigned() ? pages->get<std::uint64_t>() : 0;
                const std::string* text = text_member(answer, "text");
                const std::string_view body =
                    text ? fennimar_utils::utf8::take_chars(*text, kTextChars) : std::string_view();
                co_return ToolResult::text(fmt::format("{} page(s)\n\n{}", count, body));
            }};
}

void add_pdf_tool(Catalogue& catalogue) {
    catalogue.makers["pdf_read"] = [](const ToolContext& c) { return pdf_read_tool(c); };
}

}  // namespace velantrine::server::local::tools
