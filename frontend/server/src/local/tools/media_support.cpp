#include "local/tools/media_support.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <charconv>
#include <sys/wait.h>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/url.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/box_catalogue.hpp"
#include "local/tools/media_catalogue.hpp"
#include "local/tools/tool_helpers.hpp"
#include "provider/engines/common.hpp"

namespace velantrine::server::local::tools::media {

namespace asio = boost::asio;
using nlohmann::json;

std::string client_error(const fennimar_utils::NetError& error) { return error.message.value_or(error.to_string()); }

asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> send(std::string method, std::string url,
                                                                                 fennimar_utils::http::Headers headers,
                                                                                 std::string body,
                                                                                 std::chrono::seconds limit) {
    fennimar_utils::http::CurlClient client(co_await asio::this_coro::executor);
    fennimar_utils::http::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.total_timeout = limit;
    request.no_proxy = true;
    co_return co_await client.send(std::move(request), std::size_t{1} << 31);
}

asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> get(std::string url,
                                                                                std::chrono::seconds limit) {
    fennimar_utils::http::Headers none;
    co_return co_await send("GET", std::move(url), std::move(none), "", limit);
}

asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> post_json(
    std::string url, const json& body, fennimar_utils::http::Headers headers, std::chrono::seconds limit) {
    headers.emplace_back("Content-Type", "application/json");
    co_return co_await send("POST", std::move(url), std::move(headers), body.dump(), limit);
}

std::optional<double> number_member(const json& value, std::string_view name) {
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find(name);
    if (it == value.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::string new_uuid() { return provider::engines::uuid_text(); }

std::string path_text(const std::filesystem::path& path) { return fennimar_utils::utf8::lossy(path.native()); }

std::expected<std::string, std::string> read_whole(const std::filesystem::path& path) {
    auto bytes = fennimar_utils::fs::read_file_bytes(path);
    if (!bytes) return std::unexpected(bytes.error().message());
    return std::move(*bytes);
}

fennimar_utils::media::Command probe_command(const std::filesystem::path& file, bool streams) {
    return fennimar_utils::media::Command::probe_json(file, kTaken, streams);
}

bool ProgramOutput::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

asio::awaitable<std::expected<ProgramOutput, std::string>> run_program(fennimar_utils::media::Command command,
                                                                      std::chrono::seconds limit) {
    auto job = [command = std::move(command), limit] { return provider::engines::run_command(command, limit); };
    auto ran = co_await fennimar_utils::async::run_blocking(std::move(job));
    if (!ran) co_return std::unexpected(ran.error().message.value_or(ran.error().to_string()));
    co_return ProgramOutput{ran->wait_status, std::move(ran->out)};
}

std::unexpected<agent::ToolFailure> not_run(std::string_view program, const std::string& error) {
    if (error.starts_with(std::string(program) + " timed out after ")) return other(error);
    return other(fmt::format("{} unavailable: {}", program, error));
}

Limits& limits() {
    // A stream copy runs far faster than the clip plays, an encode about as
    // fast on a slow machine: four times the length and two minutes to start.
    static Limits limits;
    return limits;
}

std::chrono::seconds conversion_limit(std::optional<double> seconds) {
    const Limits& l = limits();
    if (!seconds || !(*seconds >= 0) || *seconds > 86'400) return l.unknown_length;
    return l.conversion_start + std::chrono::seconds(static_cast<long long>(*seconds * l.per_media_second));
}

std::optional<double> format_duration(const json& probe) {
    if (!probe.is_object() || !probe.contains("format")) return std::nullopt;
    const auto text = string_member(probe["format"], "duration");
    if (!text) return std::nullopt;
    double seconds = 0;
    const auto* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, seconds);
    return ec == std::errc() && ptr == end ? std::optional<double>(seconds) : std::nullopt;
}

asio::awaitable<Expected<double>> probe_duration(std::filesystem::path path) {
    auto ran = co_await run_program(probe_command(path, false), limits().probe);
    if (!ran) co_return not_run("ffprobe", ran.error());
    if (!ran->success()) co_return other("ffprobe failed");
    if (const auto seconds = format_duration(json_or_null(ran->out))) co_return *seconds;
    co_return other("no duration");
}

}  // namespace velantrine::server::local::tools::media

namespace velantrine::server::local::tools::media {

agent::Tool catalogue_tool(std::string_view name, agent::ToolHandler handler) {
    for (const auto& definition : media_tool_definitions())
        if (definition.name == name)
            return agent::Tool{definition.name, definition.description, definition.parameters, std::move(handler)};
    for (const auto& definition : box_tool_definitions())
        if (definition.tool.name == name)
            return agent::Tool{definition.tool.name, definition.tool.description, definition.tool.parameters,
                               std::move(handler)};
    return agent::Tool{std::string(name), "", schema(json::object(), {}), std::move(handler)};
}

}  // namespace velantrine::server::local::tools::media
