// The vocabulary of local engines: the seven modalities, mount keys, the
// engine interface with its requests, responses and admission permits, and
// the table of mounted engines with the last use of every key.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/async.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::provider::engine {

struct EngineSpec;

enum class Modality : std::uint8_t { Tts, Stt, Image, Video, Chat, Music, Decision };

// Declaration order.
inline constexpr std::array<Modality, 7> kAllModalities = {Modality::Tts,   Modality::Stt,   Modality::Image,
                                                           Modality::Video, Modality::Chat,  Modality::Music,
                                                           Modality::Decision};

// "tts", "stt", "image", "video", "chat", "music", "decision".
std::string_view key(Modality modality);
// Exact, byte-for-byte inverse of key().
std::optional<Modality> modality_from_key(std::string_view text);

// "{model}::{quantization}" when a quantization is given (also an empty one), else the model id.
std::string mount_key(std::string_view model_id, std::optional<std::string_view> quantization);

struct KeyParts {
    std::string model_id;
    std::optional<std::string> quantization;
    bool operator==(const KeyParts&) const = default;
};
// Splits at the first "::"; everything after it is the quantization.
KeyParts split_key(std::string_view key);

// Why an engine produced no response.
struct EngineError {
    enum class Kind : std::uint8_t { NotServed, Busy, Failed };
    Kind kind = Kind::Failed;
    std::string message;  // Failed only

    static EngineError not_served() { return {Kind::NotServed, {}}; }
    static EngineError busy() { return {Kind::Busy, {}}; }
    static EngineError failed(std::string message) { return {Kind::Failed, std::move(message)}; }

    // "NotServed", "Busy", or Failed("…") with the text escaped as a string literal.
    std::string debug_string() const;
    bool operator==(const EngineError&) const = default;
};

class EnginePermit;

// An engine's fixed number of job slots, taken without waiting. Copies share
// the same slots.
class EngineSlots {
public:
    explicit EngineSlots(std::uint32_t capacity);

    std::optional<EnginePermit> try_acquire() const;
    // Slots taken now: capacity minus free, never below 0.
    std::uint32_t in_flight() const;
    std::uint32_t capacity() const;

private:
    friend class EnginePermit;
    struct State {
        explicit State(std::uint32_t n) : capacity(n), free(n) {}
        const std::uint32_t capacity;
        std::atomic<std::uint32_t> free;
    };
    std::shared_ptr<State> state_;
};

// One taken slot; destroying it gives the slot back. It keeps its slots
// alive, so it may outlive the engine lookup and travel into the job.
class EnginePermit {
public:
    EnginePermit(EnginePermit&& other) noexcept : state_(std::move(other.state_)) {}
    EnginePermit& operator=(EnginePermit&& other) noexcept;
    EnginePermit(const EnginePermit&) = delete;
    EnginePermit& operator=(const EnginePermit&) = delete;
    ~EnginePermit() { release(); }

private:
    friend class EngineSlots;
    explicit EnginePermit(std::shared_ptr<EngineSlots::State> state) : state_(std::move(state)) {}
    void release() noexcept;
    std::shared_ptr<EngineSlots::State> state_;
};

// The variants of a job's input and output, defined outside their holders so
// that the holders' variants see complete types with their initialisers.
namespace request {
struct Tts {
    std::string input;
    std::string voice;
    float speed = 1.0f;
};
struct Stt {
    std::string audio;  // the uploaded file's bytes
    std::optional<std::string> language;
    std::optional<std::string> format;
};
struct Image {
    std::string prompt;
    std::optional<std::string> reference_image;  // base64, data-URL prefix removed
    double reference_strength = 0;
    std::uint32_t n = 1;
    std::optional<std::int64_t> seed;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
struct Video {
    std::string prompt;
    std::optional<std::string> first_frame;  // base64
    std::optional<std::string> last_frame;   // base64
    std::optional<std::int64_t> seed;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frames = 0;
    bool generate_audio = false;
};
struct Chat {
    nlohmann::json body;
    // `body` as the client sent it, when known (`body` may then hold only its
    // top-level model, quantization and token limits): it goes on as it came.
    std::string text;
};
struct Decision {
    nlohmann::json body;
};
struct Music {
    nlohmann::json body;
};
}  // namespace request

// One block of synthesized mono speech; `last` marks the end of a generation.
struct AudioChunk {
    std::vector<float> samples;
    bool last = false;
};

struct MusicTrack {
    std::string audio;  // encoded audio bytes
    std::string media_type;
    double duration_seconds = 0;
};

// A piece of a streamed body, or the text of a read error.
using StreamItem = std::expected<std::string, std::string>;

// A streamed answer's body, read in order by one reader, who may hand it to
// the HTTP server as it is. Letting it go ends the answer early: the engine
// stops reading and its slot comes free.
class StreamBody : public net::BodySource {
public:
    // The rest of the body at once when all of it is in already (taking it),
    // none otherwise. Never waits.
    virtual std::optional<std::string> take_whole() { return std::nullopt; }
};

// A body fed through a channel: its items in order until it closes; an error
// item ends the body with that error. Dropping it closes the channel, so the
// feeder's next send fails.
class ChannelBody final : public StreamBody {
public:
    using Channel = fennimar_utils::async::Channel<StreamItem>;
    explicit ChannelBody(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    ~ChannelBody() override { channel_->close(); }
    ChannelBody(const ChannelBody&) = delete;
    ChannelBody& operator=(const ChannelBody&) = delete;

    boost::asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override;
    std::optional<fennimar_utils::Result<std::optional<std::string>>> ready() override;

private:
    std::shared_ptr<Channel> channel_;
};

namespace response {
struct Speech {
    std::uint32_t sample_rate = 0;
    std::shared_ptr<fennimar_utils::async::Channel<AudioChunk>> chunks;  // closed after the last chunk
};
struct Transcript {
    double duration_seconds = 0;
    std::string text;
};
struct Images {
    std::vector<std::string> images;  // one encoded image each
};
struct Video {
    std::string mp4;
};
struct Stream {
    std::shared_ptr<StreamBody> body;
    std::string content_type;
};
struct Json {
    std::string body;
};
struct Music {
    std::vector<MusicTrack> tracks;
};
}  // namespace response

// The input of one job, one variant per modality.
struct EngineRequest {
    using Tts = request::Tts;
    using Stt = request::Stt;
    using Image = request::Image;
    using Video = request::Video;
    using Chat = request::Chat;
    using Decision = request::Decision;
    using Music = request::Music;
    std::variant<Tts, Stt, Image, Video, Chat, Decision, Music> value;
};

// The output of one successful job.
struct EngineResponse {
    using Speech = response::Speech;
    using Transcript = response::Transcript;
    using Images = response::Images;
    using Video = response::Video;
    using Stream = response::Stream;
    using Json = response::Json;
    using Music = response::Music;
    std::variant<Speech, Transcript, Images, Video, Stream, Json, Music> value;
};

using ServeResult = std::expected<EngineResponse, EngineError>;

// A mounted engine, shared by reference count and safe to call concurrently.
class MiningEngine {
public:
    virtual ~MiningEngine() = default;

    virtual const EngineSpec& spec() const = 0;
    std::string_view model_id() const;
    Modality modality() const;
    // Never waits: none when every slot is taken.
    virtual std::optional<EnginePermit> try_acquire() = 0;
    virtual std::uint32_t in_flight() const = 0;
    // A request of another modality resolves to NotServed at once; implement
    // that check outside the coroutine so the permit is released before
    // serve() returns. Otherwise the permit is held until the job ends.
    virtual boost::asio::awaitable<ServeResult> serve(EngineRequest request, EnginePermit permit) = 0;
};

// An already finished NotServed, for the wrong-variant answer of serve().
boost::asio::awaitable<ServeResult> not_served();

// The modality whose request variant this is.
Modality request_modality(const EngineRequest& request);

using EngineHandle = std::shared_ptr<MiningEngine>;

// Hash for maps keyed by text that are searched with string_views.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Mounted engines by mount key, and when each key was last mounted or used.
// Every operation is synchronous and holds its locks only for the map access.
class EngineRegistry {
public:
    // UNIX seconds for the last uses; tests pass a clock they move themselves.
    using Clock = std::function<std::uint64_t()>;
    EngineRegistry();
    explicit EngineRegistry(Clock now_seconds);
    EngineRegistry(const EngineRegistry&) = delete;
    EngineRegistry& operator=(const EngineRegistry&) = delete;

    // Records the use, then inserts or replaces the engine.
    void mount(std::string key, EngineHandle engine);
    // Whether the key was mounted. The last use stays recorded.
    bool unmount(std::string_view key);
    // Exactly this key; records nothing.
    EngineHandle get_key(std::string_view key) const;
    // With a quantization: exactly "{model}::{quant}". Without: the bare id,
    // else some "{model}::…" key. Records the use of the key found.
    EngineHandle get_for(std::string_view model_id, std::optional<std::string_view> quantization);
    // Records a use of the key get_for would find; nothing when none matches.
    void touch(std::string_view model_id, std::optional<std::string_view> quantization);

    std::vector<std::string> keys() const;
    std::vector<std::pair<std::string, EngineHandle>> all() const;
    bool is_empty() const;
    // Every key ever mounted or used, with its last use in UNIX seconds.
    std::vector<std::pair<std::string, std::uint64_t>> demand_view() const;

private:
    // Under the engines lock (shared or exclusive).
    TextMap<EngineHandle>::const_iterator resolve(
        std::string_view model_id, std::optional<std::string_view> quantization) const;
    void record_use(std::string_view key);

    Clock now_seconds_;
    mutable std::shared_mutex engines_mutex_;
    TextMap<EngineHandle> engines_;
    mutable std::shared_mutex last_used_mutex_;
    TextMap<std::uint64_t> last_used_;
};

}  // namespace velantrine::server::provider::engine
