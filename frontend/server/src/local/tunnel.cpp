/*
 * Runs a chat call on an engine mounted in this process; a step that can't go on answers with an
 * empty optional instead of an error. Callers get a Plan, may fill in its persona, and move it
 * into serve, which looks the engine up again and takes a slot. From there a spawned relay owns
 * the engine's stream: it copies pieces into the channel behind the response body, feeds the same
 * bytes to a UsageTail and hands the finished record to the Env. flush_record is separate and
 * posts one such record to the backend.
 */
#include "local/tunnel.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <spdlog/spdlog.h>

#include <limits>
#include <memory>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/inference/serving.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/time.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/cloud.hpp"
#include "mining/client.hpp"
#include "provider/build.hpp"

namespace velantrine::server::local::tunnel {

namespace asio = boost::asio;
namespace engine = provider::engine;
using nlohmann::json;
using StreamChannel = fennimar_utils::async::Channel<engine::StreamItem>;

namespace {

constexpr std::size_t kRelayDepth = 32;

// Anything but an integer that fits int64 reads as 0. nlohmann's is_number_integer is true for
// unsigned values too, so the two kinds are told apart: 12 parses as unsigned and is
// range-checked, -3 takes the signed branch, and 2.5 or 18446744073709551615 gives 0.
std::int64_t signed_count(const json& object, const char* name) {
    if (!object.is_object()) return 0;
    const auto it = object.find(name);
    if (it == object.end()) return 0;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return 0;
}

// Accepts exactly the values that signed_count returns as they are, so a count of 0 that is
// present can be told from a missing or unusable one. The two conditions have to change together.
bool has_count(const json& object, const char* name) {
    if (!object.is_object()) return false;
    const auto it = object.find(name);
    return it != object.end() &&
           ((it->is_number_integer() && !it->is_number_unsigned()) ||
            (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()));
}

// The end of the object that opens at `open`, or npos when the text ends first.
std::size_t object_end(std::string_view text, std::size_t open) {
    // Braces inside strings don't count. In {"a":{}} the depth goes 1, 2 and back to 1 at index 6;
    // the brace at index 7 finds depth 1 and is the end.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped, so \" doesn't end the string, while the
            // quote in \\" does, because the second backslash was the escaped one.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (depth < 2) return i;
            --depth;
        }
    }
    return std::string_view::npos;
}

// The relay's chunks reach the server through `out`; the reader dropping the
// reply's body closes it, so the relay's next send fails and it stops reading
// the engine.
struct Relay {
    std::shared_ptr<engine::StreamBody> engine_stream;
    std::shared_ptr<StreamChannel> out;
    Plan plan;
    std::string billing;
    std::chrono::steady_clock::time_point started;
    Env env;
};

// Takes the Relay by value: the coroutine runs on after serve has returned, so its frame has to
// own the stream, the channel and the Env.
asio::awaitable<void> relay(Relay r) {
    UsageTail tail;
    std::optional<std::uint64_t> ttft_ms;
    for (;;) {
        auto reading = r.engine_stream->next();
        auto piece = co_await std::move(reading);
        // A value holding an empty optional is the engine's normal end. Leaving before the time is
        // taken keeps ttft_ms empty for a stream without a single piece.
        if (piece && !*piece) break;
        if (!ttft_ms)
            ttft_ms = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(r.env.now() - r.started).count());
        // A read error is passed on last: the reply is cut short after it.
        const bool broken = !piece;
        engine::StreamItem item = broken ? engine::StreamItem(std::unexpected(piece.error().to_string())) : std::move(**piece);
        if (item) tail.append(*item);
        auto sending = r.out->send(std::move(item));
        // The send is awaited before broken is looked at, so an error item still goes out. A
        // failed send ends the loop too, and the record then holds the usage seen so far.
        if (!co_await std::move(sending) || broken) break;
    }
    const Usage usage = tail.finish();
    outbox::LocalServeRecord record{
        .request_id = r.plan.request_id,
        .model = r.plan.model,
        .serving_model = r.plan.serving_model,
        .quantization = std::nullopt,
        .persona_id = r.billing == "persona" && !r.plan.persona_id.empty() ? std::optional(r.plan.persona_id)
                                                                            : std::nullopt,
        .session_id = r.plan.session_id,
        .billing = r.billing,
        .prompt_tokens = usage.prompt_tokens,
        .completion_tokens = usage.completion_tokens,
        .cached_tokens = usage.cached_tokens,
        .cache_write_tokens = usage.cache_write_tokens,
        .started_at = r.plan.started_at,
        .finished_at = r.env.now_seconds(),
        .ttft_ms = ttft_ms,
    };
    auto queueing = r.env.enqueue(std::move(record));
    co_await std::move(queueing);
    // The reply ends only once the record is queued.
    r.engine_stream.reset();
    r.out->close();
}

}  // namespace

void UsageTail::append(std::string_view bytes) {
    buffer_.append(bytes);
    // Keeps the newest bytes: 16000 held plus 1000 new make 17000, and the first 616 are erased.
    // The cut may fall inside a token or a UTF-8 sequence, so the buffer as a whole need not be
    // valid JSON.
    if (buffer_.size() > kKeep) buffer_.erase(0, buffer_.size() - kKeep);
}

Usage UsageTail::finish() const {
    // Structural characters are ASCII, which no UTF-8 sequence contains, so
    // the scan runs on bytes; only the object's text is made valid UTF-8.
    const std::string_view text = buffer_;
    const auto key = text.rfind("\"usage\"");
    if (key == std::string_view::npos) return {};
    const auto open = text.find('{', key);
    if (open == std::string_view::npos) return {};
    const auto close = object_end(text, open);
    if (close == std::string_view::npos) return {};
    auto parsed = fennimar_utils::json::parse_json(fennimar_utils::utf8::lossy(text.substr(open, close - open + 1)));
    if (!parsed) return {};
    const json& u = *parsed;
    // Indexing a const json needs the key to exist, hence the contains check. A missing or
    // non-object value ends up as zeros in signed_count.
    const json details = u.is_object() && u.contains("prompt_tokens_details") ? u["prompt_tokens_details"] : json();
    // A usable top-level cache_write_tokens wins even when it is 0. With 7 at the top and 9 in the
    // details the result is 7.
    return Usage{
        .prompt_tokens = signed_count(u, "prompt_tokens"),
        .completion_tokens = signed_count(u, "completion_tokens"),
        .cached_tokens = signed_count(details, "cached_tokens"),
        .cache_write_tokens = has_count(u, "cache_write_tokens") ? signed_count(u, "cache_write_tokens")
                                                                 : signed_count(details, "cache_write_tokens"),
    };
}

Env process_env() {
    return Env{
        .routing = [] { return serving_cache::routing(); },
        .profile = [](std::string model) { return serving_cache::profile(std::move(model)); },
        .node_online = [](std::string_view model) { return mining::node_online_for(model); },
        .engine = [](std::string_view model, std::optional<std::string_view> quantization) -> engine::EngineHandle {
            auto host = provider::global_host();
            return host ? host->registry()->get_for(model, quantization) : nullptr;
        },
        .enqueue = [](outbox::LocalServeRecord record) { return outbox::enqueue(std::move(record)); },
        .now_seconds = [] { return fennimar_utils::time::now_seconds(); },
        .now = [] { return std::chrono::steady_clock::now(); },
    };
}

// Env is held by reference across the awaits and must outlive the coroutine. The profile comes
// last, so a call already ruled out by settings, node or engine causes no profile lookup.
asio::awaitable<std::optional<Plan>> plan(const Env& env, std::string model) {
    auto asking = env.routing();
    const auto routing = co_await std::move(asking);
    if (!routing || !(routing->own_only || routing->use_my_nodes)) co_return std::nullopt;
    if (!env.node_online(model)) co_return std::nullopt;
    const auto found = env.engine(model, std::nullopt);
    if (!found || found->modality() != engine::Modality::Chat) co_return std::nullopt;
    auto fetching = env.profile(model);
    auto profile = co_await std::move(fetching);
    if (!profile) co_return std::nullopt;
    co_return Plan{
        .profile = std::move(*profile),
        .persona_id = {},
        .request_id = boost::uuids::to_string(boost::uuids::random_generator()()),
        .model = model,
        .serving_model = model,
        .session_id = std::nullopt,
        .quantization = std::nullopt,
        .started_at = env.now_seconds(),
    };
}

asio::awaitable<std::optional<net::Response>> serve(const Env& env, Plan plan, json body, bool simple_chat) {
    const std::string billing = simple_chat ? "chat" : "persona";
    // The engine may have been unmounted since plan ran, so the plan carries its id and not a
    // handle.
    const auto found = env.engine(plan.serving_model, plan.quantization);
    if (!found) co_return std::nullopt;
    namespace inference = fennimar_utils::inference;
    json engine_body = inference::build_serving_body(
        body, inference::ServingProfile{plan.serving_model, plan.profile.supports_tools, plan.profile.supports_thinking},
        false);
    if (plan.profile.max_output_tokens)
        engine_body = inference::apply_max_tokens(std::move(engine_body), *plan.profile.max_output_tokens);
    // Taken before the slot and the engine's acceptance, so ttft_ms includes the time the engine
    // needs to start the reply.
    const auto started = env.now();
    auto permit = found->try_acquire();
    if (!permit) co_return std::nullopt;
    auto serving = found->serve(engine::EngineRequest{engine::request::Chat{std::move(engine_body)}}, std::move(*permit));
    auto served = co_await std::move(serving);
    if (!served) co_return std::nullopt;
    auto* stream = std::get_if<engine::EngineResponse::Stream>(&served->value);
    // Last way out without a record: past this point the relay is spawned and queues one.
    if (!stream || !stream->body) co_return std::nullopt;

    auto out = std::make_shared<StreamChannel>(kRelayDepth);
    net::Response response;
    response.status = 200;
    response.headers.emplace_back("Content-Type", stream->content_type);
    response.stream = std::make_shared<engine::ChannelBody>(out);
    auto ex = co_await asio::this_coro::executor;
    // The Env is copied into the Relay, since the caller's reference may end before the reply
    // does. The response already holds its own share of the channel, so out can be moved here.
    fennimar_utils::async::spawn(
        ex, relay(Relay{std::move(stream->body), std::move(out), std::move(plan), billing, started, env}),
        "local serve relay");
    co_return response;
}

// An unreachable backend and a status outside 200 to 299 both give false; the reason goes to the
// debug log and not to the caller.
asio::awaitable<bool> flush_record(const outbox::LocalServeRecord& record) {
    auto posting = cloud::post_json(fennimar_utils::http::JsonKind::Acknowledgement, "/api/web/chat/local-serve", outbox::report(record));
    auto posted = co_await std::move(posting);
    if (!posted) {
        spdlog::debug("local-serve metadata pending (offline): {}", posted.error().to_string());
        co_return false;
    }
    if (posted->status < 200 || posted->status > 299) {
        spdlog::debug("local-serve metadata rejected: HTTP {}", posted->status);
        co_return false;
    }
    co_return true;
}

}  // namespace velantrine::server::local::tunnel
