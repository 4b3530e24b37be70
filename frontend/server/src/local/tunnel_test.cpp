/*
 * Checks the usage reader, the serving caches, the planning conditions and the streamed answer.
 * The tunnel tests change the fields of a Neighbourhood, take an Env from it, drive the coroutines
 * with run_async and then look at two places: the bodies the fake engine received and the records
 * that were queued. serve_once chains plan, serve and drain for the streaming tests; the reply is
 * read to its end there, because the relay queues its record after the last piece.
 */
#include "local/tunnel.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "local/fake_chat_engine_test.hpp"
#include "local/serving_cache.hpp"
#include "support/run_async.hpp"

namespace velantrine::server::local::tunnel {
namespace {

using local::testing::FakeChatEngine;
using local::testing::Neighbourhood;
using local::testing::sse_chunks;
using nlohmann::json;
using vtn::testing::run_async;
using namespace std::chrono_literals;

Usage tail_of(const std::vector<std::string>& pieces) {
    UsageTail tail;
    for (const auto& piece : pieces) tail.append(piece);
    return tail.finish();
}

TEST(UsageTail, ReadsTheLastUsageObjectInTheLast16KiB) {
    // Exactly as long as the window: one filler appended after other text pushes all of that text
    // out.
    const std::string filler(UsageTail::kKeep, 'x');
    const std::string final_usage = R"(data: {"usage":{"prompt_tokens":12,"completion_tokens":30,)"
                                    R"("prompt_tokens_details":{"cached_tokens":8}}})";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        Usage expected;
    };
    // In the split case the first 30 bytes end inside the prompt_tokens key, just before its
    // closing quote. In the case cut by the window's start, the filler is shortened by half the
    // usage text, so the buffer overflows by about that half and loses the usage key while the
    // rest stays. 18446744073709551615 parses as unsigned but exceeds int64, which gives 0.
    const Case cases[] = {
        {"final usage chunk", {"data: {\"usage\":null}\n\n", final_usage, "\n\ndata: [DONE]\n\n"}, {12, 30, 8, 0}},
        {"split across chunks", {final_usage.substr(0, 30), final_usage.substr(30)}, {12, 30, 8, 0}},
        {"the last of two wins",
         {R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})", R"({"usage":{"prompt_tokens":2,"completion_tokens":3}})"},
         {2, 3, 0, 0}},
        {"braces and an escaped quote inside a string",
         {R"({"usage":{"note":"a \"}{ b\\","prompt_tokens":4,"x":{"y":"}"},"completion_tokens":5}})"},
         {4, 5, 0, 0}},
        {"top-level cache writes win",
         {R"({"usage":{"cache_write_tokens":7,"prompt_tokens_details":{"cache_write_tokens":9}}})"},
         {0, 0, 0, 7}},
        {"cache writes inside the details", {R"({"usage":{"prompt_tokens_details":{"cache_write_tokens":9}}})"}, {0, 0, 0, 9}},
        {"negative taken, fraction and huge give 0",
         {R"({"usage":{"prompt_tokens":-3,"completion_tokens":2.5,"prompt_tokens_details":{"cached_tokens":18446744073709551615}}})"},
         {-3, 0, 0, 0}},
        {"usage in the last 16 KiB of a longer reply", {filler, filler, final_usage}, {12, 30, 8, 0}},
        {"usage starting before the window", {final_usage, filler}, {0, 0, 0, 0}},
        {"usage cut by the window's start", {final_usage, filler.substr(final_usage.size() / 2)}, {0, 0, 0, 0}},
        {"an ill-formed byte inside the usage object", {"{\"usage\":{\"note\":\"\xff\",\"prompt_tokens\":4}}"}, {4, 0, 0, 0}},
        {"no usage", {"data: {\"choices\":[]}\n\n"}, {0, 0, 0, 0}},
        {"usage object never closes", {R"({"usage":{"prompt_tokens":4)"}, {0, 0, 0, 0}},
        {"usage that is not JSON", {R"({"usage":{prompt_tokens:4}})"}, {0, 0, 0, 0}},
        {"nothing at all", {}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(tail_of(c.pieces), c.expected) << c.name;
}

TEST(ServingCache, EntriesAgeAndAFailedRefreshFallsBackAsEachSays) {
    // The caches read this variable through the clock lambda, so adding to it is how the test lets
    // entries age.
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    struct Script {
        std::mutex mutex;
        std::vector<std::string> paths;
        std::optional<cloud::JsonReply> next;  // none: the request fails
    };
    auto script = std::make_shared<Script>();
    // Notes the path of each request and gives the current scripted answer, or an error when there
    // is none. The answer stays in place until the test sets another.
    serving_cache::Caches caches(
        [script](std::string path) -> boost::asio::awaitable<fennimar_utils::Result<cloud::JsonReply>> {
            std::lock_guard lock(script->mutex);
            script->paths.push_back(path);
            if (!script->next) co_return fennimar_utils::err("backend request: refused");
            co_return *script->next;
        },
        [&now] { return now; });
    auto answer = [&](std::optional<cloud::JsonReply> reply) { script->next = std::move(reply); };
    // Counts the requests since the last count and empties the list, so an expected number covers
    // just the calls made in between.
    auto fetches = [&] { return std::exchange(script->paths, {}).size(); };

    // Settings: nothing cached and a failure gives none; then kept a minute.
    EXPECT_EQ(run_async(caches.routing()), std::nullopt);
    answer(cloud::JsonReply{200, {{"own_only", true}, {"use_my_nodes", "yes"}}});
    // The string "yes" is not a boolean and reads as false. The two fetches counted next show that
    // the failed first call was not cached.
    EXPECT_EQ(run_async(caches.routing()), (serving_cache::Routing{true, false}));
    EXPECT_EQ(fetches(), 2u);
    now += 59s;
    answer(cloud::JsonReply{200, {{"use_my_nodes", true}}});
    // At 59 seconds the entry still holds, so the new answer is not asked for; two seconds later,
    // at 61, it is fetched, and the missing own_only reads as false.
    EXPECT_EQ(run_async(caches.routing()), (serving_cache::Routing{true, false}));
    EXPECT_EQ(fetches(), 0u);
    now += 2s;
    EXPECT_EQ(run_async(caches.routing()), (serving_cache::Routing{false, true}));
    EXPECT_EQ(fetches(), 1u);
    // Hours later the backend fails: the old settings, and the next call asks again.
    now += 5h;
    answer(cloud::JsonReply{500, nullptr});
    // A 500 and a refused request both give the old settings without renewing their age, which is
    // why the two calls make two fetches.
    EXPECT_EQ(run_async(caches.routing()), (serving_cache::Routing{false, true}));
    answer(std::nullopt);
    EXPECT_EQ(run_async(caches.routing()), (serving_cache::Routing{false, true}));
    EXPECT_EQ(fetches(), 2u);

    // Profiles: kept ten minutes per model.
    answer(cloud::JsonReply{200, {{"max_output_tokens", 4096}, {"supports_tools", true}, {"supports_thinking", 1}}});
    const serving_cache::Profile first{4096, "org/m", true, false};
    EXPECT_EQ(run_async(caches.profile("org/m")), first);
    EXPECT_EQ(script->paths, std::vector<std::string>{"/api/models/org/m"});
    fetches();
    now += 599s;
    EXPECT_EQ(run_async(caches.profile("org/m")), first);
    EXPECT_EQ(fetches(), 0u);
    now += 2s;
    answer(cloud::JsonReply{404, nullptr});
    // The entry is now 601 seconds old. A 404 still gives the old profile, while the refused
    // request after it gives none, unlike the settings above.
    EXPECT_EQ(run_async(caches.profile("org/m")), first);
    answer(std::nullopt);
    EXPECT_EQ(run_async(caches.profile("org/m")), std::nullopt);
    answer(cloud::JsonReply{404, nullptr});
    EXPECT_EQ(run_async(caches.profile("org/other")), std::nullopt);
    answer(cloud::JsonReply{200, {{"max_output_tokens", -1}}});
    // A negative limit reads as no limit, and this good answer replaces the old values. The four
    // fetches are the 404, the refusal, the other model and this one: none of the failures renewed
    // the entry.
    EXPECT_EQ(run_async(caches.profile("org/m")), (serving_cache::Profile{std::nullopt, "org/m", false, false}));
    EXPECT_EQ(fetches(), 4u);
}

TEST(TunnelPlan, ServesOnlyWhenSettingsNodeEngineAndProfileAllAgree) {
    struct Case {
        const char* name;
        std::function<void(Neighbourhood&)> change;
        bool planned;
    };
    // The setup is complete at first and a refused case breaks one condition of it, so a wrong
    // result points at that condition.
    const Case cases[] = {
        {"all there", [](Neighbourhood&) {}, true},
        {"use_my_nodes alone", [](Neighbourhood& n) { n.routing = Routing{false, true}; }, true},
        {"settings unknown", [](Neighbourhood& n) { n.routing.reset(); }, false},
        {"both settings false", [](Neighbourhood& n) { n.routing = Routing{false, false}; }, false},
        {"no running node", [](Neighbourhood& n) { n.online.clear(); }, false},
        {"no engine", [](Neighbourhood& n) { n.engines.clear(); }, false},
        {"an image engine under the id",
         [](Neighbourhood& n) { n.mount("org/m", 1, provider::engine::Modality::Image); }, false},
        {"no profile", [](Neighbourhood& n) { n.profile.reset(); }, false},
    };
    for (const auto& c : cases) {
        Neighbourhood n;
        n.mount("org/m", 1);
        c.change(n);
        const Env env = n.env();
        const auto planned = run_async(plan(env, "org/m"));
        EXPECT_EQ(planned.has_value(), c.planned) << c.name;
        if (!planned) continue;
        EXPECT_EQ(planned->model, "org/m");
        EXPECT_EQ(planned->serving_model, "org/m");
        EXPECT_EQ(planned->request_id.size(), 36u);
        // Index 14 of the text form is the UUID's version digit: eight digits, a hyphen, four
        // digits and a hyphen come before it.
        EXPECT_EQ(planned->request_id[14], '4');
        EXPECT_TRUE(planned->persona_id.empty());
        EXPECT_EQ(planned->started_at, 1000u);
    }
}

// The whole body of a served answer, or the error that cut it short.
boost::asio::awaitable<std::pair<std::string, bool>> drain(std::shared_ptr<net::BodySource> stream) {
    std::string body;
    for (;;) {
        // An error gives the bytes read so far with false; an empty optional is the normal end and
        // gives true.
        auto piece = co_await stream->next();
        if (!piece) co_return std::pair(body, false);
        if (!*piece) co_return std::pair(body, true);
        body += **piece;
    }
}

struct Served {
    std::optional<net::Response> response;
    std::string body;
    bool complete = false;
};

Served serve_once(Neighbourhood& n, json request, bool simple_chat = false) {
    const Env env = n.env();
    // The lambda captures nothing and gets its data as parameters. A coroutine keeps its
    // parameters in its own frame, so nothing here depends on how long the closure lives; env is a
    // reference and outlives the run.
    return run_async([](const Env& env, json request, bool simple) -> boost::asio::awaitable<Served> {
        Served out;
        auto planned = co_await plan(env, "org/m");
        if (!planned) co_return out;
        // plan leaves the persona empty; filling it in is the caller's part.
        planned->persona_id = simple ? "" : "p1";
        out.response = co_await serve(env, std::move(*planned), std::move(request), simple);
        if (!out.response) co_return out;
        auto draining = drain(out.response->stream);
        const auto drained = co_await std::move(draining);
        out.body = drained.first;
        out.complete = drained.second;
        co_return out;
    }(env, std::move(request), simple_chat));
}

TEST(TunnelServe, StreamsTheReplyUnchangedAndQueuesOneRecord) {
    for (const bool simple : {false, true}) {
        Neighbourhood n;
        auto engine = n.mount("org/m", 1);
        engine->chunks = sse_chunks(
            4, {{"prompt_tokens", 12}, {"completion_tokens", 30}, {"prompt_tokens_details", {{"cached_tokens", 8}}}});
        // The request asks for no streaming, yet the engine is expected to get stream true with
        // include_usage, since the relay reads the usage from the stream's end.
        const auto served = serve_once(n, {{"model", "org/m"}, {"messages", json::array()}, {"stream", false}}, simple);
        ASSERT_TRUE(served.response);
        EXPECT_EQ(served.response->status, 200u);
        EXPECT_EQ(served.response->headers, (net::Headers{{"Content-Type", "text/event-stream"}}));
        std::string expected;
        for (const auto& chunk : engine->chunks) expected += chunk;
        EXPECT_EQ(served.body, expected);
        EXPECT_TRUE(served.complete);
        EXPECT_EQ(engine->bodies().at(0)["stream"], true);
        EXPECT_EQ(engine->bodies().at(0)["stream_options"], json({{"include_usage", true}}));

        // The record is queued before the reply ends.
        ASSERT_EQ(n.records.size(), 1u);
        const auto& r = n.records[0];
        EXPECT_EQ(r.billing, simple ? "chat" : "persona");
        EXPECT_EQ(r.persona_id, simple ? std::nullopt : std::optional<std::string>("p1"));
        EXPECT_EQ(std::tie(r.prompt_tokens, r.completion_tokens, r.cached_tokens, r.cache_write_tokens),
                  std::make_tuple(12, 30, 8, 0));
        EXPECT_EQ(r.model, "org/m");
        EXPECT_EQ(r.serving_model, "org/m");
        EXPECT_EQ(r.quantization, std::nullopt);
        EXPECT_EQ(r.session_id, std::nullopt);
        // Zero and not empty: a first piece was seen, and the fake clock did not move.
        EXPECT_EQ(r.ttft_ms, 0u);
        EXPECT_EQ(std::tie(r.started_at, r.finished_at), std::make_tuple(1000u, 1000u));
        EXPECT_EQ(engine->in_flight(), 0u);
    }
}

TEST(TunnelServe, TheProfileCapsTheOutput) {
    const std::pair<json, std::uint64_t> cases[] = {
        {{{"model", "org/m"}, {"max_tokens", 8192}}, 4096},
        {{{"model", "org/m"}, {"max_tokens", 1000}}, 1000},
        {{{"model", "org/m"}}, 4096},
    };
    // The cap works as a minimum: 8192 is lowered to 4096, 1000 stays, and a request without
    // max_tokens gets 4096.
    for (const auto& [request, expected] : cases) {
        Neighbourhood n;
        n.profile = Profile{4096, "org/m", false, false};
        auto engine = n.mount("org/m", 1);
        serve_once(n, request);
        ASSERT_EQ(engine->bodies().size(), 1u);
        EXPECT_EQ(engine->bodies()[0]["max_tokens"], expected) << request.dump();
    }
}

TEST(TunnelServe, NothingWhenTheEngineCannotTakeTheCall) {
    Neighbourhood n;
    auto engine = n.mount("org/m", 1);
    engine->fail = true;
    EXPECT_FALSE(serve_once(n, {{"model", "org/m"}}).response);
    EXPECT_TRUE(n.records.empty());
    EXPECT_EQ(engine->in_flight(), 0u);

    // Unmounted between planning and serving.
    const Env env = n.env();
    auto planned = run_async(plan(env, "org/m"));
    ASSERT_TRUE(planned);
    // The Env was made before this, so the test also relies on it looking engines up at call time.
    n.engines.clear();
    EXPECT_FALSE(run_async(serve(env, std::move(*planned), json::object(), false)));
    EXPECT_TRUE(n.records.empty());
}

TEST(TunnelServe, OneSlotServesOneCallAndRefusesTheNextAtOnce) {
    Neighbourhood n;
    n.mount("org/m", 1);
    const Env env = n.env();
    const auto second = run_async([](const Env& env) -> boost::asio::awaitable<std::pair<bool, bool>> {
        auto first_plan = co_await plan(env, "org/m");
        auto second_plan = co_await plan(env, "org/m");
        // Planning takes no slot, so both plans succeed. The first reply is not read until after
        // the second serve, so the first call still holds the one slot when the second asks.
        auto first = co_await serve(env, std::move(*first_plan), json::object(), false);
        auto refused = co_await serve(env, std::move(*second_plan), json::object(), false);
        const bool first_served = first.has_value();
        if (first) co_await drain(first->stream);
        co_return std::pair(first_served, refused.has_value());
    }(env));
    EXPECT_EQ(second, std::pair(true, false));
    EXPECT_EQ(n.records.size(), 1u);
}

TEST(TunnelServe, EmptyAndBrokenStreamsStillLeaveARecord) {
    Neighbourhood n;
    auto engine = n.mount("org/m", 1);
    engine->chunks = {};
    const auto empty = serve_once(n, json::object());
    ASSERT_TRUE(empty.response);
    EXPECT_EQ(empty.body, "");
    EXPECT_TRUE(empty.complete);
    ASSERT_EQ(n.records.size(), 1u);
    // The stream ended before any piece, so no time was taken, and the usage falls back to zeros.
    EXPECT_EQ(n.records[0].ttft_ms, std::nullopt);
    EXPECT_EQ(n.records[0].prompt_tokens, 0);

    // An empty chunk is skipped; an error chunk cuts the body short.
    n.records.clear();
    engine->chunks = {"", "data: a\n\n"};
    // The error is passed on after the last piece; the relay then leaves its loop and queues its
    // record as after a normal end.
    engine->break_at_end = true;
    const auto broken = serve_once(n, json::object());
    EXPECT_EQ(broken.body, "data: a\n\n");
    EXPECT_FALSE(broken.complete);
    EXPECT_EQ(n.records.size(), 1u);
}

}  // namespace
}  // namespace velantrine::server::local::tunnel
