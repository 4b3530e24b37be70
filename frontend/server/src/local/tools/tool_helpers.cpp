/*
 * Gives the tools their common ground: reading loosely typed JSON, shaping results and failures,
 * and looking up facts about models and the local time zone. The JSON readers check a value's type
 * before using it and answer a mismatch with a failure, a fallback, null or an empty optional.
 * Image results take the media type from the bytes before falling back on the declared one. Model
 * lookups are handed a function that fetches the list, so one search serves different sources, and
 * they answer with defaults when it yields nothing.
 */
#include "local/tools/tool_helpers.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "backend/client.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/persona/memory.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/mod.hpp"
#include "local/workspace.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using fennimar_utils::utf8::trim_white_space;

// Whitespace is trimmed first, so " a " gives "a", while a text of blanks fails with the same
// message as a missing or non-string argument.
std::expected<std::string, agent::ToolFailure> string_arg(const json& arguments, std::string_view name) {
    if (arguments.is_object()) {
        const auto it = arguments.find(name);
        if (it != arguments.end() && it->is_string()) {
            const auto trimmed = trim_white_space(it->get_ref<const std::string&>());
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    return std::unexpected(agent::ToolFailure{agent::FailureKind::InvalidArguments, fmt::format("`{}` is required", name)});
}

std::unexpected<agent::ToolFailure> tool_failure(agent::FailureKind kind, std::string message) {
    return std::unexpected(agent::ToolFailure{kind, std::move(message)});
}

std::string client_error_text(const fennimar_utils::NetError& error) {
    return error.message.value_or(error.to_string());
}

// Hands back the text untrimmed, and an empty string is still a value, unlike in string_arg.
std::optional<std::string> string_member(const json& object, std::string_view name) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string text_or(const json& object, const char* key, std::string fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

json json_or_null(std::string_view body) {
    auto parsed = fennimar_utils::json::parse_json(body);
    return parsed ? std::move(*parsed) : json();
}

json json_or_null(fennimar_utils::http::JsonKind kind, std::string_view body) {
    auto parsed = fennimar_utils::http::parse_reply(kind, body);
    return parsed ? std::move(*parsed) : json();
}

// "out/a.png" gives "a.png", a path without a slash comes back whole, and one ending in a slash
// gives an empty string.
std::string last_segment(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// An empty result means neither check refused. The memory guard is asked first, so its wording
// wins when both would refuse.
std::optional<agent::ToolFailure> workspace_target_refusal(const std::string& path) {
    const std::array<std::string, 1> paths{path};
    if (const auto refusal = fennimar_utils::persona::memory::memory_guard(paths))
        return agent::ToolFailure{agent::FailureKind::InvalidArguments, std::string(*refusal)};
    if (auto allowed = ensure_public_path(path); !allowed) return std::move(allowed.error());
    return std::nullopt;
}

// The pointer is into object, so it is good only while that value lives unchanged. A member that
// is present but null gives a non-null pointer.
const json* member(const json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

json schema(json properties, const std::vector<std::string>& required) {
    return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

std::string base_url() {
    if (const auto* url = process_startup().base_url()) return *url;
    return "http://127.0.0.1:9300";
}

// Without metadata the text goes out plain; with a metadata object the result is its JSON dump,
// where an existing "text" member is overwritten.
agent::ToolResult tool_output_with_metadata(std::string text, std::optional<json> metadata) {
    if (!metadata) return agent::ToolResult::text(std::move(text));
    if (metadata->is_object()) (*metadata)["text"] = std::move(text);
    return agent::ToolResult::text(metadata->dump());
}

namespace {

std::optional<agent::MediaType> sniff(std::string_view bytes) {
    using M = agent::MediaType;
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return M::Png;
    if (bytes.starts_with("\xFF\xD8\xFF")) return M::Jpeg;
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return M::Gif;
    // WEBP sits at offset 8, after RIFF and four more bytes. The length test comes first because
    // substr throws when its start is past the end.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return M::Webp;
    return std::nullopt;
}

std::optional<agent::MediaType> from_mime(std::string_view mime) {
    using M = agent::MediaType;
    for (const auto type : {M::Jpeg, M::Png, M::Gif, M::Webp})
        if (agent::mime_type(type) == mime) return type;
    return std::nullopt;
}

}  // namespace

agent::ToolResult tool_output_with_image(std::string text, std::string_view mime, std::string bytes,
                                         std::optional<json> metadata) {
    // Must come before the bytes are moved into the part below. Content outranks the declared
    // mime: PNG bytes sent as image/jpeg are labelled PNG, and type stays empty if neither tells.
    auto type = sniff(bytes);
    if (!type) type = from_mime(mime);
    std::vector<agent::ContentPart> parts;
    parts.emplace_back(agent::TextPart{std::move(text)});
    parts.emplace_back(agent::ImagePart{std::move(bytes), type});
    if (metadata) parts.emplace_back(agent::JsonPart{std::move(*metadata)});
    auto result = agent::ToolResult::from_parts(std::move(parts));
    // If the parts are refused the answer is an empty text, so the caller gets a result either
    // way.
    return result ? std::move(*result) : agent::ToolResult::text("");
}

agent::ToolResult tool_output_with_images(std::string text, std::vector<std::pair<std::string, std::string>> images) {
    std::vector<agent::ContentPart> parts;
    parts.emplace_back(agent::TextPart{std::move(text)});
    for (auto& [mime, bytes] : images) {
        auto type = sniff(bytes);
        if (!type) type = from_mime(mime);
        parts.emplace_back(agent::ImagePart{std::move(bytes), type});
    }
    auto result = agent::ToolResult::from_parts(std::move(parts));
    return result ? std::move(*result) : agent::ToolResult::text("");
}

// folder has to bring its own trailing slash and extension comes without a dot: "img/" and "png"
// give img/, a fresh uuid, then .png.
std::string random_out_path(std::string_view folder, std::string_view extension) {
    return fmt::format("{}{}.{}", folder, boost::uuids::to_string(boost::uuids::random_generator()()), extension);
}

json file_attachment(std::string artifact_id, const std::string& path, std::string mime, std::uint64_t size) {
    return json{{"artifact_id", std::move(artifact_id)},
                {"filename", last_segment(path)},
                {"mime", std::move(mime)},
                {"path", path},
                {"size_bytes", size},
                {"workspace_path", path}};
}

// Slashes pass through so the path keeps its folders; a byte outside the kept set becomes a
// percent sign and two hex digits. In UTF-8, "a ü" turns into "a%20%C3%BC".
std::string encode_query_path(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // char may be signed, and a byte such as 0xC3 would then be negative and shift to an index
        // outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                          byte == '-' || byte == '.' || byte == '/' || byte == '_';
        if (keep) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

// Tries the TZ variable, then the text of zone_file, then the target of zone_link; the first
// usable name wins, and UTC is the answer when none gives one.
std::string local_timezone_name(const fs::path& zone_file, const fs::path& zone_link) {
    if (const char* tz = std::getenv("TZ"); tz && fennimar_utils::utf8::valid(tz)) {
        // ":Europe/Paris" gives "Europe/Paris"; a TZ of blanks or colons alone falls through to
        // the files.
        std::string_view name = trim_white_space(tz);
        while (name.starts_with(':')) name.remove_prefix(1);
        if (!name.empty()) return std::string(name);
    }
    if (auto text = fennimar_utils::fs::read_file_to_string(zone_file)) {
        const auto name = trim_white_space(*text);
        if (!name.empty()) return std::string(name);
    }
    std::error_code ec;
    const auto target = fs::read_symlink(zone_link, ec);
    if (!ec) {
        const std::string text = target.string();
        // 9 is the length of "zoneinfo/", so /usr/share/zoneinfo/Asia/Tokyo gives Asia/Tokyo.
        if (fennimar_utils::utf8::valid(text))
            if (const auto at = text.find("zoneinfo/"); at != std::string::npos) return text.substr(at + 9);
    }
    return "UTC";
}

namespace {

// The first entry of "data" whose "id" is the model.
asio::awaitable<std::optional<json>> model_entry(const ModelList& list, const std::string& model) {
    if (!list) co_return std::nullopt;
    auto body = co_await list();
    if (!body || !body->is_object()) co_return std::nullopt;
    const auto data = body->find("data");
    if (data == body->end() || !data->is_array()) co_return std::nullopt;
    // The object test has to come first, as value() throws on other types. Comparing as JSON means
    // an id that is a number simply doesn't match. The entry is returned as a copy, since body
    // goes away with this coroutine.
    for (const auto& entry : *data)
        if (entry.is_object() && entry.value("id", json()) == model) co_return entry;
    co_return std::nullopt;
}

}  // namespace

// list is held by reference, so the caller must keep it alive until the awaitable finishes; model
// is held by value.
asio::awaitable<std::uint64_t> model_context_length(const ModelList& list, std::string model) {
    const auto entry = co_await model_entry(list, model);
    if (!entry) co_return kDefaultContextLength;
    const auto length = entry->find("context_length");
    // Text, negative and fractional lengths fall back to the default, and so does 0 below.
    if (length == entry->end() || !length->is_number_unsigned()) co_return kDefaultContextLength;
    const auto value = length->get<std::uint64_t>();
    co_return value == 0 ? kDefaultContextLength : value;
}

// Leans towards yes: an unknown model, or one without a modality array, counts as supporting
// images. An array that lacks "image", an empty one included, gives false.
asio::awaitable<bool> model_supports_image(const ModelList& list, std::string model) {
    const auto entry = co_await model_entry(list, model);
    if (!entry) co_return true;
    const auto kinds = entry->find("input_modalities");
    if (kinds == entry->end() || !kinds->is_array()) co_return true;
    for (const auto& kind : *kinds)
        if (kind == "image") co_return true;
    co_return false;
}

asio::awaitable<std::optional<json>> cloud_model_list() {
    auto request = backend::make_request("GET", backend::join_url(backend::backend_url(), "/api/models"));
    request.total_timeout = kModelListTimeout;
    auto reply = co_await backend::fetch(std::move(request), fennimar_utils::http::JsonKind::Models);
    if (!reply || !reply->body_read) co_return std::nullopt;
    auto body = fennimar_utils::http::parse_reply(fennimar_utils::http::JsonKind::Models, reply->body);
    if (!body) co_return std::nullopt;
    co_return std::move(*body);
}

// The returned function can be called again, so url and headers are copied into each request
// instead of moved out. A failed send and a body that doesn't parse both come back as no list,
// which the lookups above turn into their defaults.
ModelList http_model_list(std::string url, fennimar_utils::http::Headers headers) {
    return [url = std::move(url), headers = std::move(headers)]() -> asio::awaitable<std::optional<json>> {
        fennimar_utils::http::CurlClient client(co_await asio::this_coro::executor);
        fennimar_utils::http::HttpRequest request;
        request.url = url;
        request.headers = headers;
        request.total_timeout = std::chrono::seconds(15);
        request.no_proxy = true;
        auto reply = co_await client.send(std::move(request), kRouteReplyLimit);
        if (!reply) co_return std::nullopt;
        auto body = fennimar_utils::json::parse_json(reply->body);
        if (!body) co_return std::nullopt;
        co_return std::move(*body);
    };
}

}  // namespace velantrine::server::local::tools
