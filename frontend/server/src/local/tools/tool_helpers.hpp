// Small helpers the tool handlers share: argument and schema making, the
// server's own address, the two shapes of a result with extras, a query
// encoder, the machine's zone name and two questions asked of the model list.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"
#include "local/agent.hpp"

namespace velantrine::server::local::tools {

// The member as trimmed text; "`{name}` is required" (invalid arguments) when
// it is absent, not text or blank.
std::expected<std::string, agent::ToolFailure> string_arg(const nlohmann::json& arguments, std::string_view name);

// The arguments read as record T; the reader's text (invalid arguments) when
// they do not fit.
template <class T>
std::expected<T, agent::ToolFailure> read_args(const nlohmann::json& arguments) {
    auto read = fennimar_utils::json::read_record<T>(arguments);
    if (!read)
        return std::unexpected(agent::ToolFailure{agent::FailureKind::InvalidArguments,
                                                  read.error().message.value_or(read.error().to_string())});
    return std::move(*read);
}

// A tool failure of that kind, ready to return.
std::unexpected<agent::ToolFailure> tool_failure(agent::FailureKind kind, std::string message);
// The HTTP client's own text of a failed exchange.
std::string client_error_text(const fennimar_utils::NetError& error);
// The member when the value is an object holding it as a string.
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view name);
// That member, or `fallback` when it is missing or not a string.
std::string text_or(const nlohmann::json& object, const char* key, std::string fallback = {});
// The body as JSON; null when it is not JSON.
nlohmann::json json_or_null(std::string_view body);
// A cloud reply of `kind` parsed under its limits, or null.
nlohmann::json json_or_null(fennimar_utils::http::JsonKind kind, std::string_view body);
// The text after the last "/" (all of it when there is none).
std::string last_segment(std::string_view path);
// Why a workspace file that a box or the model names may not be written: the
// memory file, or what ensure_public_path refuses.
std::optional<agent::ToolFailure> workspace_target_refusal(const std::string& path);
// The member `name` of an object; null when absent or not an object.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name);
// The member `name` of an object when it is a string; else null.
const std::string* text_member(const nlohmann::json& object, const char* name);

// {"type": "object", "properties": ..., "required": [...]}
nlohmann::json schema(nlohmann::json properties, const std::vector<std::string>& required);

// The server's own "http://127.0.0.1:{port}" once the persona runtime set it,
// else "http://127.0.0.1:9300".
std::string base_url();

// A metadata object gets "text" set to `text` and goes out as compact JSON;
// other metadata goes out alone; no metadata is the plain text.
agent::ToolResult tool_output_with_metadata(std::string text, std::optional<nlohmann::json> metadata);
// Text, the image (its type from its signature, else from `mime`) and the
// metadata as a structured part.
agent::ToolResult tool_output_with_image(std::string text, std::string_view mime, std::string bytes,
                                         std::optional<nlohmann::json> metadata);
// The text, then one image per (MIME type, bytes) entry, typed as above; an
// empty text when the parts cannot form a result.
agent::ToolResult tool_output_with_images(std::string text,
                                          std::vector<std::pair<std::string, std::string>> images);

// "{folder}{uuid}.{extension}" with a new random UUID; `folder` ends in "/".
std::string random_out_path(std::string_view folder, std::string_view extension);

// The file_attachment record of a file just saved in the workspace, without
// the members only some tools add ("caption", "voice").
nlohmann::json file_attachment(std::string artifact_id, const std::string& path, std::string mime,
                               std::uint64_t size);

// Letters, digits and "-._/" stay; every other byte becomes "%XX".
std::string encode_query_path(std::string_view text);

// TZ, then the zone file, then the zone link's target after "zoneinfo/",
// then "UTC".
std::string local_timezone_name(const std::filesystem::path& zone_file = "/etc/timezone",
                                const std::filesystem::path& zone_link = "/etc/localtime");

// The server's model list body, or none when it could not be had.
using ModelList = std::function<boost::asio::awaitable<std::optional<nlohmann::json>>()>;

inline constexpr std::uint64_t kDefaultContextLength = 131072;
// The listed "context_length" of the model; 131072 when unknown or zero.
boost::asio::awaitable<std::uint64_t> model_context_length(const ModelList& list, std::string model);
// False only for a model listed with input kinds that lack "image".
boost::asio::awaitable<bool> model_supports_image(const ModelList& list, std::string model);

inline constexpr std::chrono::seconds kModelListTimeout{15};
// The most of a JSON reply from one of this server's own routes (or an
// engine's) a tool keeps.
inline constexpr std::size_t kRouteReplyLimit = 64u * 1024 * 1024;
// The cloud backend's chat model list, read without credentials (15 s): the
// list every model question of the personas is asked of.
boost::asio::awaitable<std::optional<nlohmann::json>> cloud_model_list();

// A model list read by GET of `url` (15 s) with the given extra headers.
ModelList http_model_list(std::string url, fennimar_utils::http::Headers headers = {});

}  // namespace velantrine::server::local::tools
