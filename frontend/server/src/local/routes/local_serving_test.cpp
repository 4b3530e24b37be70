// A persona's model call served on this computer, end to end: the turn's
// model client reaches the persona chat-completions route over loopback, the
// plan (serving settings and model profile from the backend, a node online)
// finds a chat engine mounted on the engine runtime stand-in, the reply
// streams back through the relay, and its usage record lands in the outbox.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "fennimar_utils/curl.hpp"
#include "local/outbox.hpp"
#include "local/routes/routes_fixture_test.hpp"
#include "local/runtime/turn_queue.hpp"
#include "local/serving_cache.hpp"
#include "local/tools/tool_list.hpp"
#include "provider/engine/mount.hpp"
#include "provider/engine/registry.hpp"
#include "provider/engines/common.hpp"
#include "provider/engines/loaders.hpp"
#include "rest_app.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "velantrine/net/http_server.hpp"

namespace velantrine::server::local::routes::testing {
namespace {

namespace engine = provider::engine;
using namespace std::chrono_literals;

// Two threads share this fixture. The loop thread runs the server, the turn and the engine, while
// the test thread starts work and reads the store. The constructor and destructor order matters,
// because the loop thread uses members through this.
class LocalServing : public PersonaRoutes {
protected:
    LocalServing() {
        sign_in();
        add_persona("p", {{"model", "org/chat"}});
        backend.reply_json("GET", "/api/mining/settings", 200, {{"own_only", true}});
        backend.reply_json("GET", "/api/models/org/chat", 200, {{"max_output_tokens", 256}});

        // Both closures hold the caches by shared pointer, so the caches outlive the constructor
        // and the two lookups work on the same ones.
        auto caches = std::make_shared<serving_cache::Caches>();
        tunnel::Env env = tunnel::process_env();
        env.routing = [caches] { return caches->routing(); };
        env.profile = [caches](std::string model) { return caches->profile(std::move(model)); };
        // A running, unpaused mining node of this device serves the model.
        env.node_online = [](std::string_view model) { return model == "org/chat"; };
        // The registry is asked at call time, so an engine mounted after this constructor, as
        // mount_chat_engine does, is still found.
        env.engine = [registry = registry](std::string_view model, std::optional<std::string_view> quantization) {
            return registry->get_for(model, quantization);
        };
        // Records go to the fixture's own store, the one that queued() reads.
        env.enqueue = [store = store](outbox::LocalServeRecord record) { return outbox::enqueue(store, std::move(record)); };
        serving = std::make_shared<const tunnel::Env>(std::move(env));
        use_services(recording_services());

        // Port 0 lets the system choose a free port. The base address can therefore be built only
        // after the bind, and the runtime takes that address, so a turn's model call comes back to
        // this very server.
        server = bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, app).value();
        base = fmt::format("http://127.0.0.1:{}", server->port());
        rt = std::make_shared<LocalRuntime>(store, base, workspace("p").parent_path().string(),
                                            (home.data_dir() / "local/blobs").string());
        TurnServices services;
        services.executor = ioc.get_executor();
        services.catalogue = std::make_shared<tools::Catalogue>();
        rt->set_services(std::move(services));
        server->start();
        // The work guard keeps run() from returning while the loop is idle, so a coroutine spawned
        // later by on_loop still finds a running thread.
        thread = std::thread([this] { ioc.run(); });
    }
    // Engines are unmounted and the server stopped while the loop still runs. Then the guard goes,
    // the loop stops and the thread is joined. The join has to come before the members are
    // destroyed: the thread uses them, and destroying a joinable std::thread ends the process.
    ~LocalServing() override {
        for (const auto& key : registry->keys()) registry->unmount(key);
        std::this_thread::sleep_for(50ms);
        server->stop();
        work.reset();
        ioc.stop();
        thread.join();
        drain_store();
    }

    template <class T>
    T on_loop(asio::awaitable<T> task) {
        // Blocks the caller until the loop thread has finished the task, and rethrows what it
        // threw. Called from the loop thread it would wait for itself forever.
        return asio::co_spawn(ioc, std::move(task), asio::use_future).get();
    }

    // The chat engine on the stand-in under the name of llama-server.
    void mount_chat_engine() {
        const auto bin = runtime_dir.path() / "bin/llama-server";
        std::filesystem::create_directories(bin.parent_path());
        std::filesystem::create_symlink(FAKE_RUNTIME_PATH, bin);
        auto ctx = provider::engines::EngineContext::make(ioc.get_executor());
        // A fixed figure, 64 << 30 = 68,719,476,736, whatever the machine running the test has.
        ctx->memory = [] { return std::optional<std::uint64_t>(64ULL << 30); };
        engine::EngineLoaders loaders;
        provider::engines::add_loaders(loaders, ctx);
        engine::EngineSpec spec;
        spec.model_id = "org/chat";
        spec.modality = engine::Modality::Chat;
        spec.files = {"chat.gguf"};
        const auto weights = runtime_dir.path() / "weights";
        std::filesystem::create_directories(weights);
        engine::LoadInputs in{.key = "org/chat",
                              .spec = spec,
                              .weights_dir = weights,
                              .base_dir = std::nullopt,
                              .runtime = bin,
                              .registry = registry,
                              .max_concurrent = 1};
        auto loaded = on_loop(loaders.loads.at(engine::Modality::Chat)(std::move(in)));
        // A fatal assertion returns from the enclosing function, which must therefore return void.
        // The mount below is reached only with a loaded engine.
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        registry->mount("org/chat", *loaded);
    }

    // One JSON value per complete line of a stand-in's record file.
    std::vector<Json> lines(const std::filesystem::path& file) const {
        std::vector<Json> out;
        std::ifstream in(file);
        // A last line without its newline sets eof and is dropped, since the runtime may still be
        // writing it: "{}\n{" gives one value, not a parse error.
        for (std::string line; std::getline(in, line) && !in.eof();)
            if (!line.empty()) out.push_back(Json::parse(line));
        return out;
    }

    // The raw body of a POST to `url`.
    std::string post(std::string url, std::string body) {
        // The strings are parameters rather than captures, so the coroutine's own frame owns them
        // across its suspensions.
        return on_loop([](std::string url, std::string body) -> asio::awaitable<std::string> {
            fennimar_utils::http::CurlClient client(co_await asio::this_coro::executor);
            fennimar_utils::http::HttpRequest request;
            request.method = "POST";
            request.url = std::move(url);
            request.headers.emplace_back("Content-Type", "application/json");
            request.body = std::move(body);
            request.no_proxy = true;
            auto reply = co_await client.send(std::move(request), fennimar_utils::http::kJsonReplyLimit);
            // A failed request becomes text, so the comparison in the test prints the reason.
            co_return reply ? reply->body : "failed: " + reply.error().to_string();
        }(std::move(url), std::move(body)));
    }

    std::vector<LocalServe> queued() {
        // A failed read looks like an empty outbox, so the size checks in the test fail instead of
        // reading a missing value.
        auto rows = run_async(store->pending_local_serves(-1));
        return rows ? *rows : std::vector<LocalServe>{};
    }

    // Declared before the environment overrides because their initialisers read its path; members
    // are also destroyed in reverse, so the overrides go before the folder.
    vtn::testing::TempDir runtime_dir;
    vtn::testing::ScopedEnv records{"FAKE_RUNTIME_RECORD", (runtime_dir.path() / "records.jsonl").c_str()};
    vtn::testing::ScopedEnv bodies{"FAKE_RUNTIME_BODIES", (runtime_dir.path() / "bodies.jsonl").c_str()};
    vtn::testing::ScopedEnv no_scenario{"FAKE_RUNTIME_SCENARIO", nullptr};
    std::shared_ptr<engine::EngineRegistry> registry = std::make_shared<engine::EngineRegistry>();
    // Stands before the guard and the server, which depend on it and so must be destroyed first.
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::shared_ptr<net::HttpServer> server;
    std::string base;
    std::thread thread;
};

TEST_F(LocalServing, APersonaTurnIsServedOnTheMountedEngineAndLeavesOneUsageRecord) {
    mount_chat_engine();
    auto turn = local::enqueue(rt, persona("p"), "s1", "hi", std::nullopt, {}, std::nullopt, true);
    ASSERT_TRUE(turn) << turn.error().to_string();
    ASSERT_TRUE(vtn::testing::eventually(
        [&] {
            // A turn that has not begun is not working either, so the message count is needed too:
            // two messages are the user's "hi" and the reply.
            const Json doc = session("p", "s1");
            return !rt->is_working("p", "s1") && doc.is_object() && doc["messages"].size() == 2;
        },
        20s));

    // The engine's events became the reply, its usage the message's count.
    const Json reply = session("p", "s1")["messages"][1];
    EXPECT_EQ(reply["role"], "assistant");
    EXPECT_EQ(reply["content"], "tok0tok1tok2");
    // The total is 7 prompt tokens plus 3 completion tokens, the same figures the usage record
    // below must carry.
    EXPECT_EQ(reply["total_tokens"], 10);
    EXPECT_TRUE(session("p", "s1")["last_turn_error"].is_null());
    for (const auto& r : backend.requests())
        EXPECT_EQ(r.path.find("/chat/completions"), std::string::npos) << "forwarded: " << r.path;

    // What the runtime was asked: the serving body, streamed with usage, capped.
    const auto asked = lines(runtime_dir.path() / "bodies.jsonl");
    // One recorded body means the turn asked the runtime once, with no second try.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["path"], "/v1/chat/completions");
    const Json sent = Json::parse(asked[0]["body"].get<std::string>());
    EXPECT_EQ(sent["model"], "org/chat");
    EXPECT_EQ(sent["stream"], true);
    EXPECT_EQ(sent["stream_options"]["include_usage"], true);
    // The cap comes from max_output_tokens in the model profile that the constructor scripted on
    // the backend.
    EXPECT_EQ(sent["max_tokens"], 256);

    const auto rows = queued();
    ASSERT_EQ(rows.size(), 1u);
    const Json record = Json::parse(rows[0].payload);
    EXPECT_EQ(record["request_id"], rows[0].request_id);
    EXPECT_EQ(record["model"], "org/chat");
    EXPECT_EQ(record["serving_model"], "org/chat");
    EXPECT_EQ(record["persona_id"], "p");
    EXPECT_EQ(record["billing"], "persona");
    EXPECT_EQ(record["prompt_tokens"], 7);
    EXPECT_EQ(record["completion_tokens"], 3);

    // Byte for byte, the route answers what the runtime itself sends.
    const std::string through_route =
        post(base + "/api/web/personas/p/chat/completions", Json{{"model", "org/chat"}, {"messages", sent["messages"]}}.dump());
    // The runtime's port is read from its recorded command line. The bound i + 1 < size keeps the
    // value after "--port" inside the array, even when the flag comes last.
    std::string port;
    const auto argv = lines(runtime_dir.path() / "records.jsonl").back()["argv"];
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "--port") port = argv[i + 1];
    ASSERT_FALSE(port.empty());
    // The body recorded from the turn is sent straight to the runtime, past the route, to get the
    // bytes to compare with.
    const std::string from_runtime = post("http://127.0.0.1:" + port + "/v1/chat/completions", sent.dump());
    // Two identical failure texts would also compare equal, so this first makes sure the runtime
    // sent a real reply.
    EXPECT_NE(from_runtime.find("\"usage\""), std::string::npos) << from_runtime;
    EXPECT_EQ(through_route, from_runtime);
    // The turn and the post through the route make two records; the direct post makes none. The
    // wait is there because a record may land after its reply has been read.
    EXPECT_TRUE(vtn::testing::eventually([&] { return queued().size() == 2; }));
}

}  // namespace
}  // namespace velantrine::server::local::routes::testing
