#include "provider/engines/job_routes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fennimar_utils/json.hpp"
#include "provider/engine/routes.hpp"
#include "provider/engines/common.hpp"
#include "provider/engines/image.hpp"
#include "provider/engines/video.hpp"

namespace velantrine::server::provider::engines {

namespace asio = boost::asio;
namespace jr = engine::routes;
using engine::EngineRequest;
using engine::EngineResponse;
using engine::Modality;
using net::Response;
using nlohmann::json;

namespace {

std::string text_member(const json& body, const char* name, std::string fallback) {
    if (!body.is_object()) return fallback;
    const auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// White space by the Unicode definition, for one code point.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool has_non_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        char32_t c = b;
        std::size_t len = 1;
        if (b >= 0xF0) {
            len = 4;
            c = b & 0x07;
        } else if (b >= 0xE0) {
            len = 3;
            c = b & 0x0F;
        } else if (b >= 0xC0) {
            len = 2;
            c = b & 0x1F;
        }
        for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (!is_space(c)) return true;
        i += len;
    }
    return false;
}

std::optional<std::int64_t> as_i64(const json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// Body, then prompt; the engine lookup follows in run_job.
std::expected<json, Response> media_start(std::string_view raw, jr::JobLimit limit) {
    auto body = jr::read_job_body(raw, limit);
    if (!body) return body;
    const json* prompt = nullptr;
    if (body->is_object()) {
        if (const auto it = body->find("prompt"); it != body->end() && it->is_string()) prompt = &*it;
    }
    if (!prompt || !has_non_space(prompt->get_ref<const std::string&>())) {
        return std::unexpected(jr::bad_request("'prompt' is required and must be non-empty"));
    }
    return body;
}

std::expected<EngineRequest, Response> build_image(json& body) {
    auto size = image::dimensions(text_member(body, "resolution", "1K"), text_member(body, "aspect_ratio", "1:1"));
    if (!size) return std::unexpected(jr::bad_request(size.error()));
    engine::request::Image job;
    job.prompt = body["prompt"].get<std::string>();
    job.width = size->first;
    job.height = size->second;
    job.n = 1;
    if (const auto it = body.find("n"); it != body.end() && it->is_number_unsigned()) {
        const auto n = it->get<std::uint64_t>();
        job.n = n == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 4));
    }
    if (const auto it = body.find("seed"); it != body.end()) job.seed = as_i64(*it);
    if (!job.seed) {
        if (const auto it = body.find("seeds"); it != body.end() && it->is_array() && !it->empty()) job.seed = as_i64((*it)[0]);
    }
    if (const auto it = body.find("input_references"); it != body.end() && it->is_array()) {
        if (it->size() > 1) return std::unexpected(jr::bad_request("this node honors at most 1 reference image"));
        if (it->size() == 1) {
            const auto entry = jr::extract_image_entry((*it)[0]);
            if (!entry) {
                return std::unexpected(jr::bad_request("'input_references' entries must be image_url objects or data URLs"));
            }
            job.reference_image = jr::strip_data_url(*entry);
        }
    }
    double strength = 0.6;
    if (const auto it = body.find("reference_strength"); it != body.end() && it->is_number()) strength = it->get<double>();
    job.reference_strength = std::isnan(strength) ? 0.0 : std::clamp(strength, 0.0, 1.0);
    return EngineRequest{std::move(job)};
}

std::optional<Response> respond_images(EngineResponse& response) {
    auto* images = std::get_if<EngineResponse::Images>(&response.value);
    if (!images) return std::nullopt;
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    for (auto& b64 : images->images) data.push_back({{"b64_json", std::move(b64)}, {"media_type", "image/png"}});
    return Response::json_text(200, nlohmann::ordered_json{{"data", std::move(data)}}.dump());
}

enum class FrameSlot { First, Last };

// The frame an entry names; `required` refuses an entry without a text frame_type.
std::expected<FrameSlot, Response> frame_slot(const json& entry, bool required) {
    const json* type = nullptr;
    if (entry.is_object()) {
        if (const auto it = entry.find("frame_type"); it != entry.end() && it->is_string()) type = &*it;
    }
    if (!type) {
        if (required) {
            return std::unexpected(jr::bad_request(
                "'input_references' entries must carry a frame_type this node can serve ('first'/'last')"));
        }
        return FrameSlot::First;
    }
    const auto& text = type->get_ref<const std::string&>();
    if (text == "first" || text == "first_frame") return FrameSlot::First;
    if (text == "last" || text == "last_frame") return FrameSlot::Last;
    return std::unexpected(jr::bad_request(fmt::format("unsupported frame_type '{}'", text)));
}

std::expected<EngineRequest, Response> build_video(json& body) {
    auto size = video::dimensions(text_member(body, "resolution", "480p"), text_member(body, "aspect_ratio", "16:9"));
    if (!size) return std::unexpected(jr::bad_request(size.error()));
    engine::request::Video job;
    job.prompt = body["prompt"].get<std::string>();
    job.width = size->first;
    job.height = size->second;
    std::uint64_t frames = 120;
    if (const auto it = body.find("duration"); it != body.end() && it->is_number_unsigned()) {
        const auto seconds = it->get<std::uint64_t>();
        frames = seconds > 240 ? 240 : seconds * 24;
    }
    job.frames = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(frames, 9, 240));
    const unsigned __int128 bytes = static_cast<unsigned __int128>(job.width) * job.height * job.frames * 3;
    if (bytes > 805'306'368U) {
        return std::unexpected(jr::bad_request(fmt::format(
            "{} frames at {}x{} exceeds this node's {} MB render limit; pick a shorter duration or a smaller resolution",
            job.frames, job.width, job.height, 768)));
    }
    const auto audio = body.find("generate_audio");
    job.generate_audio = !(audio != body.end() && audio->is_boolean() && !audio->get<bool>());
    if (const auto it = body.find("seed"); it != body.end()) job.seed = as_i64(*it);
    struct Source {
        const char* member;
        bool required;
    };
    for (const Source source : {Source{"frame_images", false}, Source{"input_references", true}}) {
        const auto list = body.find(source.member);
        if (list == body.end() || !list->is_array()) continue;
        for (const auto& entry : *list) {
            const auto image = jr::extract_image_entry(entry);
            if (!image) {
                return std::unexpected(jr::bad_request(
                    fmt::format("'{}' entries must be image_url objects or data URLs", source.member)));
            }
            auto slot = frame_slot(entry, source.required);
            if (!slot) return std::unexpected(std::move(slot.error()));
            (*slot == FrameSlot::First ? job.first_frame : job.last_frame) = jr::strip_data_url(*image);
        }
    }
    return EngineRequest{std::move(job)};
}

std::optional<Response> respond_video(EngineResponse& response) {
    auto* clip = std::get_if<EngineResponse::Video>(&response.value);
    if (!clip) return std::nullopt;
    return Response::text(200, std::move(clip->mp4), "video/mp4");
}

std::optional<Response> respond_music(EngineResponse& response) {
    auto* music = std::get_if<EngineResponse::Music>(&response.value);
    if (!music) return std::nullopt;
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    for (const auto& track : music->tracks) {
        nlohmann::ordered_json item;
        item["audio_base64"] = base64_encode(track.audio);
        item["duration_seconds"] = std::isfinite(track.duration_seconds) ? nlohmann::ordered_json(track.duration_seconds)
                                                                          : nlohmann::ordered_json(nullptr);
        item["media_type"] = track.media_type;
        data.push_back(std::move(item));
    }
    return Response::json_text(200, nlohmann::ordered_json{{"data", std::move(data)}}.dump());
}

std::optional<Response> respond_stream(EngineResponse& response) {
    auto* stream = std::get_if<EngineResponse::Stream>(&response.value);
    if (!stream) return std::nullopt;
    Response r;
    r.status = 200;
    r.headers.emplace_back("Content-Type", std::move(stream->content_type));
    // An answer that is complete already goes out with its length, in one
    // write with its head, instead of as chunks.
    if (auto whole = stream->body->take_whole()) {
        r.body = std::move(*whole);
        return r;
    }
    // Else the server reads the engine's body itself, piece by piece, unbuffered.
    r.stream = std::move(stream->body);
    return r;
}

jr::JobRoute media_route(Modality modality, decltype(jr::JobRoute::build) build, decltype(jr::JobRoute::respond) respond) {
    jr::JobRoute route;
    route.modality = modality;
    route.build = std::move(build);
    route.respond = std::move(respond);
    return route;
}

constexpr std::array<std::string_view, 4> kChatMembers{"model", "quantization", "max_tokens",
                                                      "max_completion_tokens"};

// The top-level members of a chat job that the route and the engine read
// (its model, quantization and token limits), read without building the
// rest: the text itself goes on. Each holds its value, the last of the same
// name as the whole tree would, null when it is an object or an array. None
// when the text is no JSON object within the reader's depth: the whole reader
// then says why.
std::optional<json> chat_members(std::string_view raw) {
    struct Scan {
        json members = json::object();
        std::size_t depth = 0;
        bool object = false;
        std::optional<std::string> member;  // the one whose value comes next

        bool value(json v) {
            if (depth == 1 && member) members[*std::exchange(member, std::nullopt)] = std::move(v);
            return true;
        }
        bool enter(bool is_object) {
            if (depth == 0) object = is_object;
            value(nullptr);
            return ++depth <= fennimar_utils::json::kMaxDepth;
        }
        bool null() { return value(nullptr); }
        bool boolean(bool b) { return value(b); }
        bool number_integer(std::int64_t i) { return value(i); }
        bool number_unsigned(std::uint64_t u) { return value(u); }
        bool number_float(double d, const std::string&) { return value(d); }
        bool string(std::string& s) { return value(std::move(s)); }
        bool binary(json::binary_t&) { return false; }
        bool start_object(std::size_t) { return enter(true); }
        bool start_array(std::size_t) { return enter(false); }
        bool key(std::string& k) {
            if (depth == 1 && std::find(kChatMembers.begin(), kChatMembers.end(), k) != kChatMembers.end()) member = k;
            return true;
        }
        bool end_object() { return --depth, true; }
        bool end_array() { return --depth, true; }
        bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }
    } scan;
    bool ok = false;
    try {
        ok = json::sax_parse(raw.data(), raw.data() + raw.size(), &scan);
    } catch (const json::exception&) {
    }
    if (!ok || !scan.object) return std::nullopt;
    return std::move(scan.members);
}

}  // namespace

asio::awaitable<Response> chat_completions(std::shared_ptr<engine::EngineRegistry> registry, std::string raw) {
    if (raw.size() > jr::kLimit64.bytes) co_return jr::too_large(jr::kLimit64);
    std::expected<json, Response> body;
    if (auto members = chat_members(raw)) body = std::move(*members);
    else body = jr::read_job_body(raw, jr::kLimit64);
    if (!body) co_return std::move(body.error());
    if (text_member(*body, "model", "").empty()) co_return jr::bad_request("'model' is required");
    // The text goes to the engine beside the members read from it: unchanged,
    // it is sent on as it came instead of being written out again.
    auto route = media_route(
        Modality::Chat,
        [&raw](json& b) -> std::expected<EngineRequest, Response> {
            return EngineRequest{engine::request::Chat{std::move(b), std::move(raw)}};
        },
        respond_stream);
    auto running = jr::run_job(std::move(registry), std::move(*body), std::move(route));
    co_return co_await std::move(running);
}

asio::awaitable<Response> decide(std::shared_ptr<engine::EngineRegistry> registry, std::string raw) {
    auto body = jr::read_job_body(raw, jr::kLimit16);
    raw = std::string();
    if (!body) co_return std::move(body.error());
    const std::string model = text_member(*body, "model", "");
    const std::optional<std::string> quantization = jr::body_quantization(*body);
    engine::EngineHandle engine;
    if (!model.empty()) {
        engine = registry->get_for(model, quantization);
    } else {
        for (auto& [key, candidate] : registry->all()) {
            if (candidate->modality() == Modality::Decision) {
                engine = candidate;
                break;
            }
        }
    }
    if (!engine) co_return jr::engine_unavailable("no decision engine is loaded by this node");
    const std::string model_id(engine->model_id());
    auto permit = engine->try_acquire();
    if (!permit) co_return jr::engine_busy();
    auto serving = engine->serve(EngineRequest{engine::request::Decision{std::move(*body)}}, std::move(*permit));
    auto result = co_await std::move(serving);
    registry->touch(model_id, quantization);
    if (!result) {
        if (result.error().kind == engine::EngineError::Kind::Busy) co_return jr::engine_busy();
        co_return jr::engine_unavailable(result.error().debug_string());
    }
    auto* answer = std::get_if<EngineResponse::Json>(&result->value);
    if (!answer) co_return jr::engine_unavailable("unexpected engine response");
    co_return Response::json_text(200, std::move(answer->body));
}

asio::awaitable<Response> images_generate(std::shared_ptr<engine::EngineRegistry> registry, std::string raw) {
    auto body = media_start(raw, jr::kLimit64);
    raw = std::string();
    if (!body) co_return std::move(body.error());
    auto route = media_route(Modality::Image, build_image, respond_images);
    auto running = jr::run_job(std::move(registry), std::move(*body), std::move(route));
    co_return co_await std::move(running);
}

asio::awaitable<Response> videos_generate(std::shared_ptr<engine::EngineRegistry> registry, std::string raw) {
    auto body = media_start(raw, jr::kLimit64);
    raw = std::string();
    if (!body) co_return std::move(body.error());
    auto route = media_route(Modality::Video, build_video, respond_video);
    auto running = jr::run_job(std::move(registry), std::move(*body), std::move(route));
    co_return co_await std::move(running);
}

asio::awaitable<Response> music_generate(std::shared_ptr<engine::EngineRegistry> registry, std::string raw) {
    auto body = media_start(raw, jr::kLimit128);
    raw = std::string();
    if (!body) co_return std::move(body.error());
    auto route = media_route(
        Modality::Music, [](json& b) -> std::expected<EngineRequest, Response> { return EngineRequest{engine::request::Music{std::move(b)}}; },
        respond_music);
    auto running = jr::run_job(std::move(registry), std::move(*body), std::move(route));
    co_return co_await std::move(running);
}

}  // namespace velantrine::server::provider::engines
