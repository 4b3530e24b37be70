/*
 * Serves transcription and speech synthesis as coroutines over the engine registry. Both handlers
 * check the JSON body, look up a loaded engine of the right modality, take a permit without
 * waiting and hand it to the engine along with the request. Transcription answers with one JSON
 * document. Speech returns its response at once, while a separate task encodes the engine's audio
 * chunks and passes the bytes to the response body through a channel that either side can close to
 * stop the other.
 */
#include "provider/speech/routes.hpp"

#include <boost/asio/this_coro.hpp>

#include <cmath>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/async.hpp"
#include "provider/engine/routes.hpp"
#include "provider/speech/audio.hpp"
#include "provider/speech/tts.hpp"

namespace velantrine::server::provider::speech {

namespace asio = boost::asio;
using engine::EngineError;
using engine::EngineRequest;
using engine::EngineResponse;
using engine::Modality;
using engine::routes::bad_request;
using engine::routes::engine_busy;
using engine::routes::engine_unavailable;
using BodyChannel = fennimar_utils::async::Channel<std::string>;

namespace {

// A missing member, one of another type and a parent that isn't an object all give nullopt.
// Callers can therefore pass any JSON value, such as an "input_audio" that turns out to be a
// number.
std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Both handlers also answer with this when there is no registry yet or the model's engine has the
// other modality.
std::string not_loaded(const std::string& model) { return "model '" + model + "' is not loaded by this node"; }

// ordered_json keeps the members in the order written here: "message", then "type".
net::Response decode_error(std::string message) {
    nlohmann::ordered_json body{{"error", {{"message", std::move(message)}, {"type", "decode_error"}}}};
    return net::Response::json_text(422, body.dump());
}


// The HTTP body of a speech answer: the encoder task's items until it closes
// the channel. Dropping the body (the client left) closes the channel, so the
// task's next send fails and it stops.
class ChannelBody final : public net::BodySource {
public:
    explicit ChannelBody(std::shared_ptr<BodyChannel> channel) : channel_(std::move(channel)) {}
    ~ChannelBody() override { channel_->close(); }

    // An empty item means the channel is closed and ends the body. No error is ever returned from
    // here, so an encoding failure reaches the client as a stream that ends early.
    asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        auto receiving = channel_->receive();
        std::optional<std::string> item = co_await std::move(receiving);
        co_return item;
    }

private:
    std::shared_ptr<BodyChannel> channel_;
};

// Everything is taken by value because the task outlives the handler that starts it: the coroutine
// frame has to own the encoder and both channels.
asio::awaitable<void> encode_speech(AudioEncoder encoder, std::shared_ptr<fennimar_utils::async::Channel<engine::AudioChunk>> chunks,
                                    std::shared_ptr<BodyChannel> body, std::uint32_t sample_rate) {
    for (;;) {
        auto receiving = chunks->receive();
        std::optional<engine::AudioChunk> chunk = co_await std::move(receiving);
        if (!chunk) break;
        auto bytes = encoder.push(*chunk, sample_rate);
        if (!bytes) {
            spdlog::warn("tts encode error: {}", bytes.error().to_string());
            break;
        }
        // The encoder may hold samples back until it has enough for output, so an empty result
        // isn't the end of the stream.
        if (bytes->empty()) continue;
        auto sending = body->send(std::move(*bytes));
        if (!co_await std::move(sending)) break;  // the client left
    }
    // A stream that ended without its `last` chunk still ends on whole frames.
    if (std::string tail = encoder.finish(); !tail.empty()) {
        // Also reached after the client has left; the send then fails, and its result is ignored
        // because nothing is left to stop.
        auto sending = body->send(std::move(tail));
        (void)co_await std::move(sending);
    }
    chunks.reset();  // a synthesis still running stops at its next callback
    // Both ways of breaking out of the loop come through here. Without the close, next() would go
    // on waiting for an item.
    body->close();
}

// The switch has no default, so compilers can warn when a new kind is not handled.
const char* content_type(AudioEncoder::Kind kind) {
    switch (kind) {
        case AudioEncoder::Kind::Mp3: return "audio/mpeg";
        case AudioEncoder::Kind::Wav: return "audio/wav";
        case AudioEncoder::Kind::Pcm: return "audio/pcm";
    }
    return "application/octet-stream";
}

}  // namespace


// The order of checks matters: input and engine are checked and the audio decoded before a permit
// is taken, so a bad request never occupies the engine.
asio::awaitable<net::Response> stt_transcriptions(std::shared_ptr<engine::EngineRegistry> registry,
                                                  nlohmann::json body) {
    const std::string model = string_member(body, "model").value_or("");
    std::optional<std::string> data;
    std::optional<std::string> format;
    if (body.is_object()) {
        if (const auto it = body.find("input_audio"); it != body.end()) {
            data = string_member(*it, "data");
            format = string_member(*it, "format");
        }
    }
    std::optional<std::string> language = string_member(body, "language");
    if (!data || data->empty()) co_return bad_request("'input_audio.data' is required");

    const std::optional<std::string> quantization = engine::routes::body_quantization(body);
    engine::EngineHandle engine = registry ? registry->get_for(model, quantization) : nullptr;
    if (!engine || engine->modality() != Modality::Stt) co_return bad_request(not_loaded(model));
    auto audio = fennimar_utils::base64_decode(*data);
    // Drops this copy of the text before the wait for the engine; base64 takes 4 characters for
    // every 3 bytes of audio.
    data.reset();
    if (!audio) co_return bad_request("invalid base64 audio");
    auto permit = engine->try_acquire();
    if (!permit) co_return engine_busy();

    EngineRequest request{engine::request::Stt{std::move(*audio), std::move(language), std::move(format)}};
    auto serving = engine->serve(std::move(request), std::move(*permit));
    engine::ServeResult result = co_await std::move(serving);
    // Runs before the result is looked at, so a failed transcription counts as use of the model as
    // well. The registry can't be null here, since the engine came from it.
    registry->touch(model, quantization);
    if (!result) {
        const EngineError& error = result.error();
        if (error.kind == EngineError::Kind::Busy) co_return engine_busy();
        // Failed becomes a 422 about the clip; the kinds other than Busy and Failed are reported
        // as an unavailable engine.
        if (error.kind == EngineError::Kind::Failed) co_return decode_error(error.message);
        co_return engine_unavailable(error.debug_string());
    }
    auto* transcript = std::get_if<EngineResponse::Transcript>(&result->value);
    if (!transcript) co_return engine_unavailable("unexpected engine response");
    // A clip of 2.5 seconds saying "hi" gives
    // {"duration":2.5,"text":"hi","usage":{"seconds":2.5}}.
    nlohmann::ordered_json answer{{"duration", transcript->duration_seconds},
                                  {"text", transcript->text},
                                  {"usage", {{"seconds", transcript->duration_seconds}}}};
    co_return net::Response::json_text(200, answer.dump());
}

// Every refusal has to happen before the stream starts: once the 200 response is returned, a later
// failure can only cut the audio short.
asio::awaitable<net::Response> tts_speech(std::shared_ptr<engine::EngineRegistry> registry, nlohmann::json body) {
    const std::string model = string_member(body, "model").value_or("");
    const std::optional<std::string> quantization = engine::routes::body_quantization(body);
    std::string input = string_member(body, "input").value_or("");
    std::string voice = string_member(body, "voice").value_or("af_heart");
    double speed = 1.0;
    if (body.is_object()) {
        // A speed that isn't a number, such as "2", is ignored and leaves 1.0; a number out of
        // range is refused further down.
        if (const auto it = body.find("speed"); it != body.end() && it->is_number()) speed = it->get<double>();
    }
    const std::string format = string_member(body, "response_format").value_or("mp3");

    if (is_blank(input)) co_return bad_request("'input' is required and must be non-empty");
    engine::EngineHandle engine = registry ? registry->get_for(model, quantization) : nullptr;
    if (!engine || engine->modality() != Modality::Tts) co_return bad_request(not_loaded(model));
    // The comparison is exact, so "MP3" is refused.
    if (format != "mp3" && format != "wav" && format != "pcm") {
        co_return bad_request("response_format '" + format + "' is not supported by this node");
    }
    // The speed goes into a native library: nothing outside a sane range.
    if (!std::isfinite(speed) || speed < kMinSpeed || speed > kMaxSpeed) {
        // Both limits are themselves accepted: 0.25 and 4.0 pass, 4.01 doesn't. NaN compares false
        // with either limit, which is why isfinite is tested as well.
        co_return bad_request("'speed' must be a number from 0.25 to 4.0");
    }
    auto permit = engine->try_acquire();
    if (!permit) co_return engine_busy();

    EngineRequest request{engine::request::Tts{std::move(input), std::move(voice), static_cast<float>(speed)}};
    auto serving = engine->serve(std::move(request), std::move(*permit));
    engine::ServeResult result = co_await std::move(serving);
    if (!result) {
        if (result.error().kind == EngineError::Kind::Busy) co_return engine_busy();
        // Unlike in transcription, a Failed error has no answer of its own here and is reported as
        // unavailable.
        co_return engine_unavailable(result.error().debug_string());
    }
    auto* speech = std::get_if<EngineResponse::Speech>(&result->value);
    if (!speech || !speech->chunks) co_return engine_unavailable("unexpected engine response");
    registry->touch(model, quantization);

    std::optional<AudioEncoder> encoder = AudioEncoder::create(format, speech->sample_rate);
    // Read now because the encoder is moved into the task below, while the content type is set
    // after that.
    const AudioEncoder::Kind kind = encoder->kind();
    auto channel = std::make_shared<BodyChannel>(16);
    auto executor = co_await asio::this_coro::executor;
    // Not awaited, so the response goes out while audio is still being made. The task gets its own
    // reference to the channel; the other moves into ChannelBody, whose destructor stops the task
    // if the response is dropped.
    fennimar_utils::async::spawn(executor,
                                 encode_speech(std::move(*encoder), std::move(speech->chunks), channel,
                                               speech->sample_rate),
                                 "tts encoder");
    net::Response response;
    response.status = 200;
    net::set_header(response.headers, "Content-Type", content_type(kind));
    response.stream = std::make_shared<ChannelBody>(std::move(channel));
    co_return response;
}

}  // namespace velantrine::server::provider::speech
