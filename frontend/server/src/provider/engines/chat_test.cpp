// The chat and decision engines through their job routes against the fake
// llama-server and pelmor: command lines, forwarded bodies, answers, limits.
#include <gtest/gtest.h>

#include <cstdlib>

#include "provider/engines/chat.hpp"
#include "provider/engines/engine_rig_test.hpp"
#include "provider/engines/job_routes.hpp"
#include "support/deep_json.hpp"

namespace velantrine::server::provider::engines {
namespace {

using engine::Modality;
using nlohmann::json;
using testing::EngineRig;
using testing::error_of;
using testing::spec_of;

// Sets a variable for one scope, or unsets it when the value is null. Leaving the scope unsets it,
// and an earlier value is not brought back. The name is kept as a pointer, so it has to outlive
// the guard; the literals used here do.
struct EnvGuard {
    explicit EnvGuard(const char* n, const char* v) : name(n) {
        if (v) ::setenv(n, v, 1); else ::unsetenv(n);
    }
    ~EnvGuard() { ::unsetenv(name); }
    const char* name;
};

// Calls the sizing helpers directly, with no runtime started. The scopes matter: each guard has to
// be gone before the next check that expects its variable unset.
TEST(ChatSizing, EnvironmentAndSpecDecideTheSizes) {
    auto spec = spec_of("m", Modality::Chat, {"m.gguf"});
    struct Case {
        const char* ctx_env;
        std::optional<std::uint32_t> spec_ctx;
        std::uint32_t expected;
    };
    // "100" is raised to the floor of 512 and "+8192" is accepted with its sign. " 100" does not
    // parse because of the space, so the spec's 4096 is used, or 16384 when the spec has none. The
    // last case shows that the floor holds for the spec's value as well.
    for (const Case& c : {Case{"100", std::nullopt, 512}, Case{"+8192", std::nullopt, 8192},
                          Case{" 100", std::nullopt, 16384}, Case{" 100", 4096, 4096}, Case{nullptr, 100, 512}}) {
        EnvGuard env("VTN_LLAMA_CTX", c.ctx_env);
        spec.ctx_per_slot = c.spec_ctx;
        EXPECT_EQ(chat::ctx_per_slot(spec), c.expected) << (c.ctx_env ? c.ctx_env : "unset");
    }
    {
        // Zero parses, so it is not passed over for the detected count but raised to 1.
        EnvGuard env("VTN_LLAMA_THREADS", "0");
        EXPECT_EQ(chat::thread_count(), 1u);
    }
    // With the variable gone the count depends on the machine running the test, so only the upper
    // bound can be checked.
    EXPECT_LE(chat::thread_count(), 16u);

    vtn::testing::TempDir dir;
    {
        // Only the exact text "0" means CPU: "00" comes back unchanged and the four slots are
        // kept.
        EnvGuard env("VTN_LLAMA_NGL", "00");
        EXPECT_EQ(chat::gpu_layers_for(dir.path(), "m"), "00");
        EXPECT_EQ(engine::chat::effective_slots(4), 4u);
        // The temporary stream is closed at the end of this statement, so the marker is on disk
        // before the next call looks for it.
        std::ofstream(chat::gpu_demote_marker(dir.path())) << "x";
        EXPECT_EQ(chat::gpu_layers_for(dir.path(), "m"), "0");  // the marker wins
        EXPECT_EQ(engine::chat::effective_slots(4), 4u);         // and keeps the slots
    }
    {
        EnvGuard env("VTN_LLAMA_NGL", "0");
        // Unlike the marker, the variable set to "0" brings four requested slots down to one.
        EXPECT_EQ(engine::chat::effective_slots(4), 1u);
        // The braces are slots 1, context 512 per slot, 2 threads and "0" GPU layers; the last is
        // what leaves the fallback unset.
        const auto config = chat::runtime_config(spec, dir.path(), dir.path() / "llama-server", 9, {1, 512, 2, "0"});
        ASSERT_TRUE(config);
        EXPECT_FALSE(config->gpu_fallback);
    }
    // 16ULL << 30 is 16 GiB, below the 24 GiB used when the spec names no minimum of its own.
    EXPECT_FALSE(chat::check_ram(spec, 16ULL << 30));
    EXPECT_EQ(chat::check_ram(spec, 16ULL << 30).error().message,
              "hosting m needs at least 24 GB of RAM; this device has 16 GB");
    EXPECT_TRUE(chat::check_ram(spec, std::nullopt));

    // Numbers built from int literals are stored as signed, so this goes through the signed
    // comparison; the parsed limits of the route tests go through the unsigned one.
    json body = {{"max_tokens", 100000}, {"max_completion_tokens", 512}};
    chat::clamp_tokens(body, 16384);
    // The clamped value is stored as unsigned and the expected one as signed; nlohmann compares
    // the two by value.
    EXPECT_EQ(body, (json{{"max_tokens", 16384}, {"max_completion_tokens", 512}}));
    // Four inputs that must come back unchanged: a negative limit, two numbers kept as floats
    // although they are above 16384, and a body that is not an object.
    for (const char* raw : {R"({"max_tokens":-1})", R"({"max_tokens":1e5})", R"({"max_tokens":100000.0})", "[1]"}) {
        json unchanged = json::parse(raw);
        chat::clamp_tokens(unchanged, 16384);
        EXPECT_EQ(unchanged, json::parse(raw)) << raw;
    }
}

// Follows one engine from its launch through three requests: a clamped streamed one, a clamped
// plain one, and one that must not be rewritten.
TEST(ChatRoute, ForwardsTheBodyAndStreamsTheAnswer) {
    EngineRig rig;
    ::unsetenv("VTN_LLAMA_NGL");
    ::unsetenv("VTN_LLAMA_CTX");
    auto spec = spec_of("org/chat", Modality::Chat, {"chat.gguf"});
    spec.mmproj = "proj.gguf";
    // The 2 becomes the slot count, which makes the expected total context 2 times 16384, or
    // 32768.
    ASSERT_TRUE(rig.mount(spec, rig.runtime("bin/llama-server"), 2));
    const auto w = rig.weights("org/chat").string();
    const auto args = rig.last_args();
    // Ends at "--port" because the value after it is a free port that differs from run to run.
    const std::vector<std::string> head = {"--model", w + "/chat.gguf", "--host", "127.0.0.1", "--port"};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), args.begin()));
    // Searched for as a run of four, so each value is checked together with its flag.
    const std::vector<std::string> tail = {"--ctx-size", "32768", "--parallel", "2"};
    EXPECT_NE(std::search(args.begin(), args.end(), tail.begin(), tail.end()), args.end());
    // The projector is appended after the other arguments are built, so it closes the command
    // line, right behind -ngl.
    EXPECT_EQ(std::vector<std::string>(args.end() - 6, args.end()),
              (std::vector<std::string>{"--reasoning-format", "deepseek", "-ngl", "999", "--mmproj", w + "/proj.gguf"}));
    EXPECT_EQ(rig.last_env()["LD_LIBRARY_PATH"], (rig.dir.path() / "bin").string());
    EXPECT_EQ(rig.last_env()["DYLD_LIBRARY_PATH"], (rig.dir.path() / "bin").string());

    const json request = {{"model", "org/chat"}, {"stream", true}, {"max_tokens", 100000},
                          {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    auto streamed = rig.run(chat_completions(rig.registry, request.dump()));
    ASSERT_EQ(streamed.status, 200u) << streamed.body;
    EXPECT_EQ(net::get_header(streamed.headers, "content-type"), "text/event-stream");
    const std::string events = rig.body_of(streamed);
    EXPECT_NE(events.find("tok0"), std::string::npos);
    EXPECT_TRUE(events.ends_with("data: [DONE]\n\n")) << events;
    // The limit was lowered, so the text was written out again: it is compared as JSON, where
    // spacing and member order do not count.
    json sent = json::parse(rig.received("/v1/chat/completions").at(0)["body"].get<std::string>());
    json expected = request;
    expected["max_tokens"] = 16384;
    EXPECT_EQ(sent, expected);

    // The same route without "stream": the content type now has to be the JSON one of the
    // runtime's reply rather than the event stream's.
    json plain = request;
    plain.erase("stream");
    auto answer = rig.run(chat_completions(rig.registry, plain.dump()));
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(net::get_header(answer.headers, "content-type"), "application/json");
    EXPECT_EQ(json::parse(rig.body_of(answer))["choices"][0]["message"]["content"], "echo: hi");
    // A body that needs no change goes on byte for byte, not written out again.
    const std::string as_sent = R"({"model": "org/chat", "messages": [{"role": "user", "content": "hi"}], "max_tokens": 1e3})";
    // 1e3 is kept as a float, so no limit is lowered. The spaces after the colons would be lost in
    // a rewrite, which makes the byte comparison below a real check.
    auto kept = rig.run(chat_completions(rig.registry, as_sent));
    ASSERT_EQ(kept.status, 200u) << kept.body;
    // Index 2 because two requests were sent to this runtime before.
    EXPECT_EQ(rig.received("/v1/chat/completions").at(2)["body"].get<std::string>(), as_sent);
    // Both streams have ended, so both slots are free again.
    EXPECT_EQ(rig.registry->get_key("org/chat")->in_flight(), 0u);
}

// The route reads the model and the token limits from the text without its
// tree: as the tree would (top level only, the last of two of a name), and a
// body it cannot read is refused with the reader's own reason.
TEST(ChatRoute, MembersAreReadAsTheWholeBodyWouldHaveThem) {
    EngineRig rig;
    ::unsetenv("VTN_LLAMA_NGL");
    ::unsetenv("VTN_LLAMA_CTX");
    // A single slot, so a case whose answer kept its permit would leave the next one refused as
    // saturated.
    ASSERT_TRUE(rig.mount(spec_of("org/chat", Modality::Chat, {"chat.gguf"}), rig.runtime("bin/llama-server"), 1));
    // Decoys one level down: a "model" and a "max_tokens" inside a message, which must neither
    // name the engine nor be clamped.
    const std::string messages = R"("messages": [{"role": "user", "content": "hi", "model": "x", "max_tokens": 9}])";
    struct Case {
        std::string name;
        std::string body;
        unsigned status;
        std::string error;                    // a part of the refusal
        std::optional<json> max_tokens = {};  // as the runtime got it
    };
    // In "the last of two", taking the first of each pair would ask for the model "other" and send
    // 16384; the expected 200 with 7 needs the last of both.
    const std::vector<Case> cases = {
        {"nested members are not the body's", "{" + messages + "}", 400, "'model' is required"},
        {"the last of two", R"({"model": "other", "max_tokens": 100000, )" + messages +
                                R"(, "model": "org/chat", "max_tokens": 7})", 200, "", json(7)},
        {"clamped", R"({"model": "org/chat", )" + messages + R"(, "max_tokens": 100000})", 200, "", json(16384)},
        {"a model that is an object", R"({"model": {"id": "org/chat"}, )" + messages + "}", 400, "'model' is required"},
        {"not an object", R"([{"model": "org/chat"}])", 400, "'model' is required"},
        {"cut short", R"({"model": "org/chat", )", 400, "invalid JSON body"},
        {"too deep", R"({"model": "org/chat", "x": )" + std::string(200, '[') + std::string(200, ']') + "}", 400,
         "invalid JSON body"},
    };
    // Counts the requests that should have reached the runtime so far.
    std::size_t answered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = rig.run(chat_completions(rig.registry, c.body));
        EXPECT_EQ(response.status, c.status);
        // Reading the body to its end is also what frees the slot for the next case.
        const std::string text = rig.body_of(response);
        if (c.status != 200) {
            EXPECT_NE(text.find(c.error), std::string::npos) << text;
            continue;
        }
        const auto received = rig.received("/v1/chat/completions");
        // Grows by one per answered case, so it fails as well if a case refused earlier in the
        // list had been forwarded.
        ASSERT_EQ(received.size(), ++answered);
        const json sent = json::parse(received.back()["body"].get<std::string>());
        EXPECT_EQ(sent["max_tokens"], *c.max_tokens);
        EXPECT_EQ(sent["model"], "org/chat");
        // Clamping or rewriting the body must leave the message's own member alone.
        EXPECT_EQ(sent["messages"][0]["max_tokens"], 9);
    }
}

// Dropping a half-read answer has to give its slot back, without waiting for the runtime to
// finish.
TEST(ChatRoute, AnAnswerLetGoFreesItsSlotAtOnce) {
    EngineRig rig;
    ::unsetenv("VTN_LLAMA_NGL");
    // 50 chunks at 200 ms apart take about ten seconds, so the reply is still far from its end
    // when it is dropped.
    rig.scenario({{"stream_chunks", 50}, {"chunk_delay_ms", 200}});
    ASSERT_TRUE(rig.mount(spec_of("org/chat", Modality::Chat, {"c.gguf"}), rig.runtime("bin/llama-server"), 1));
    const json request = {{"model", "org/chat"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    auto streamed = rig.run(chat_completions(rig.registry, request.dump()));
    ASSERT_EQ(streamed.status, 200u) << streamed.body;
    ASSERT_TRUE(streamed.stream);
    const auto engine = rig.registry->get_key("org/chat");
    // One piece is read first, to show that the slot is held while the reply is under way.
    auto first = rig.run(streamed.stream->next());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(engine->in_flight(), 1u);
    // The client left: the runtime is not read on, and the slot is free before its next event.
    streamed.stream.reset();
    // Nothing is run between the reset and this check: the permit has to go with the body itself,
    // not with a later step of the event loop.
    EXPECT_EQ(engine->in_flight(), 0u);
}

TEST(ChatRoute, RefusalsAndRuntimeFailures) {
    EngineRig rig;
    ::unsetenv("VTN_LLAMA_NGL");
    // 1000 characters are more than a failure text quotes: the expected message below stops after
    // 400 and an ellipsis.
    rig.scenario({{"replies", {{"/v1/chat/completions", {{"status", 500}, {"body", std::string(1000, 'x')}}}}}});
    ASSERT_TRUE(rig.mount(spec_of("org/chat", Modality::Chat, {"c.gguf"}), rig.runtime("bin/llama-server"), 1));
    ASSERT_TRUE(rig.mount(spec_of("org/decider", Modality::Decision), rig.runtime("bin/pelmor"), 1));
    struct Case {
        std::string body;
        unsigned status;
        std::string type;
        std::string message;
    };
    // Messages are compared by their start, since the parser's own reason follows "invalid JSON
    // body: ". The third case names a model that is mounted, but as a decision engine, and the
    // chat route answers as if it were not loaded.
    const std::vector<Case> cases = {
        {"{nope", 400, "invalid_request_error", "invalid JSON body: "},
        {R"({"model":""})", 400, "invalid_request_error", "'model' is required"},
        {R"({"model":"org/decider"})", 400, "invalid_request_error", "model 'org/decider' is not loaded by this node"},
        {R"({"model":"org/chat"})", 500, "engine_error",
         "Failed(\"llama-server HTTP 500 Internal Server Error: " + std::string(400, 'x') + "…\")"},
    };
    for (const auto& c : cases) {
        auto r = rig.run(chat_completions(rig.registry, c.body));
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(error_of(r)["type"], c.type);
        EXPECT_TRUE(error_of(r)["message"].get<std::string>().starts_with(c.message)) << r.body;
    }
    // Takes the only slot by hand. `held` has to stay alive, or the slot would be free again
    // before the next request.
    auto held = rig.registry->get_key("org/chat")->try_acquire();
    auto busy = rig.run(chat_completions(rig.registry, R"({"model":"org/chat"})"));
    EXPECT_EQ(busy.status, 503u);
    EXPECT_EQ(error_of(busy)["message"], "engine saturated");
    // One byte over 64 MiB (67108864). The slot is still taken here, so the 413 also shows that
    // the size is judged before the engine's saturation.
    std::string big(67'108'865, ' ');
    auto too_big = rig.run(chat_completions(rig.registry, big));
    EXPECT_EQ(too_big.status, 413u);
    EXPECT_EQ(error_of(too_big)["message"], "request body exceeds the 64 MB job limit");
}

// The engine copies and re-serialises the body it is given: only bodies within
// the reader's depth reach it, and a deeper one is an invalid body.
TEST(ChatRoute, DeepBodiesStopAtTheReader) {
    // Sends the same small request padded to several depths, on both sides of the reader's limit.
    EngineRig rig;
    ::unsetenv("VTN_LLAMA_NGL");
    ASSERT_TRUE(rig.mount(spec_of("org/chat", Modality::Chat, {"c.gguf"}), rig.runtime("bin/llama-server"), 1));
    for (const std::size_t depth : vtn::testing::kDepths) {
        SCOPED_TRACE(depth);
        const auto body = vtn::testing::object_of_depth(
            R"("model":"org/chat","messages":[{"role":"user","content":"hi"}])", depth);
        auto r = rig.run(chat_completions(rig.registry, body));
        // The limit itself is still accepted; one level more is refused.
        if (depth <= fennimar_utils::json::kMaxDepth) {
            ASSERT_EQ(r.status, 200u) << r.body;
            EXPECT_EQ(json::parse(rig.body_of(r))["choices"][0]["message"]["content"], "echo: hi");
        } else {
            ASSERT_EQ(r.status, 400u) << r.body;
            EXPECT_EQ(error_of(r)["type"], "invalid_request_error");
            // Stops before the column number, which changes with the depth.
            EXPECT_TRUE(error_of(r)["message"].get<std::string>().starts_with(
                "invalid JSON body: recursion limit exceeded at line 1 column "))
                << r.body;
        }
    }
    // Two of the depths lie within the limit; a higher count would mean that a refused body had
    // been forwarded.
    EXPECT_EQ(rig.received("/v1/chat/completions").size(), 2u);
}

TEST(DecideRoute, ChoosesTheEngineAndReturnsTheBytesVerbatim) {
    EngineRig rig;
    const auto spec = spec_of("fennimar/zo-3.5-control", Modality::Decision);
    // Both kinds of model file are put on disk, so the argument check below shows that model.zo is
    // the one picked.
    std::filesystem::create_directories(rig.weights(spec.model_id));
    std::ofstream(rig.weights(spec.model_id) / "model.zo") << "z";
    std::ofstream(rig.weights(spec.model_id) / "model.safetensors") << "s";
    // The spacing and the "b" before "a" are deliberate: parsing and dumping would drop the spaces
    // and sort the names, so only untouched bytes can match.
    rig.scenario({{"replies", {{"/v1/decide", {{"status", 200}, {"body", " {\"b\": 1,  \"a\":2} "}}}}}});
    ASSERT_TRUE(rig.mount(spec, rig.runtime("bin/pelmor"), 0));
    auto args = rig.last_args();
    // Eight arguments in all; the last is the port, which varies and is therefore left out of the
    // comparison below.
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args[1], (rig.weights(spec.model_id) / "model.zo").string());
    EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.begin() + 7),
              (std::vector<std::string>{"--system", "control", "--host", "127.0.0.1", "--port"}));

    // The request names no model, and the loaded decision engine takes it.
    auto served = rig.run(decide(rig.registry, R"({"question":"go?"})"));
    EXPECT_EQ(served.status, 200u);
    EXPECT_EQ(served.body, " {\"b\": 1,  \"a\":2} ");
    EXPECT_EQ(rig.received("/v1/decide").at(0)["body"], R"({"question":"go?"})");
    {
        // A proxy named in the environment cannot reach the runtime on loopback.
        ::setenv("http_proxy", "http://127.0.0.1:9", 1);
        auto proxied = rig.run(decide(rig.registry, R"({"question":"again?"})"));
        ::unsetenv("http_proxy");
        EXPECT_EQ(proxied.status, 200u);
        EXPECT_EQ(proxied.body, " {\"b\": 1,  \"a\":2} ");
    }

    // A named model that is not mounted is not replaced by the decision engine that is, and here
    // the answer is a 500 rather than a 400.
    auto unknown = rig.run(decide(rig.registry, R"({"model":"org/other"})"));
    EXPECT_EQ(unknown.status, 500u);
    EXPECT_EQ(error_of(unknown)["message"], "no decision engine is loaded by this node");

    // An empty error body for the last request of this test, where nothing follows the status in
    // the failure text.
    rig.scenario({{"replies", {{"/v1/decide", {{"status", 422}, {"body", ""}}}}}});
    ASSERT_TRUE(rig.mount(spec_of("org/chat", Modality::Chat, {"c.gguf"}), rig.runtime("bin/llama-server"), 1));
    // The chat engine is found by its name but holds no chat request to serve, so its own refusal
    // comes back.
    auto wrong = rig.run(decide(rig.registry, R"({"model":"org/chat"})"));
    EXPECT_EQ(error_of(wrong)["message"], "NotServed");
    // An adapter model's base weights go to the runtime right after the model file.
    const auto base = rig.dir.path() / "base weights";
    // The folder name has a space in it, yet must arrive as a single argument.
    ASSERT_TRUE(rig.mount(spec_of("org/zo-b", Modality::Decision), rig.runtime("bin2/pelmor"), 1, base));
    args = rig.last_args();
    // Two more than without a base: the flag and its path, which push "--system" from index 2 to
    // 4.
    ASSERT_EQ(args.size(), 10u);
    EXPECT_EQ(args[2], "--base");
    EXPECT_EQ(args[3], base.string());
    EXPECT_EQ(args[4], "--system");
    auto failing = rig.run(decide(rig.registry, R"({"model":"org/zo-b"})"));
    EXPECT_EQ(failing.status, 500u);
    EXPECT_EQ(error_of(failing)["message"], "Failed(\"pelmor HTTP 422 Unprocessable Entity: \")");
}

}  // namespace
}  // namespace velantrine::server::provider::engines
