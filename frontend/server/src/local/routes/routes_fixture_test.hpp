// A persona runtime on a temporary store behind the persona routes and the
// catch-all proxy, a FakeBackend as the cloud, and recording stand-ins for
// the services the routes reach elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/credential_store.hpp"
#include "backend/proxy.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "local/db.hpp"
#include "local/routes/api.hpp"
#include "local/routes/stand_in_services_test.hpp"
#include "local/runtime/runtime.hpp"
#include "local/tunnel.hpp"
#include "router.hpp"
#include "shutdown.hpp"
#include "state/state.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"
#include "support/test_ffmpeg.hpp"

namespace velantrine::server::local::routes::testing {

using vtn::testing::run_async;

struct Recorded {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

// A loopback request as the web view sends it.
inline net::Request request(std::string method, std::string target, std::string body) {
    net::Request r;
    r.method = std::move(method);
    r.target = target;
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.local_port = 5000;
    r.headers.emplace_back("Host", "127.0.0.1:5000");
    r.body = std::move(body);
    return r;
}

class PersonaRoutes : public ::testing::Test {
protected:
    PersonaRoutes() {
        backend::credentials::set_credential_store(creds);
        backend.use_as_backend();
        std::filesystem::create_directories(home.data_dir());
        auto opened = run_async(LocalStore::open(home.data_dir() / "local" / "local.db"));
        EXPECT_TRUE(opened);
        store = *opened;
        rt = std::make_shared<LocalRuntime>(store, "http://127.0.0.1:1", (home.data_dir() / "local/workspaces").string(),
                                            (home.data_dir() / "local/blobs").string());
        use_services(recording_services());
    }
    ~PersonaRoutes() override { backend::credentials::set_credential_store(nullptr); }

    // A store request still in flight answers on the context that asked; the
    // store runs requests in order, so once this one is answered they all
    // are. Called after a fixture's context stopped and before it goes.
    void drain_store() { (void)run_async(store->get_persona("")); }

    // Rebuilds the routes over `services`.
    void use_services(Services services) {
        auto made = std::make_shared<Api>();
        made->runtime = [this] { return runtime_on ? rt : nullptr; };
        made->services = std::move(services);
        if (call_registry) made->calls = call_registry;
        made->serving = serving;
        api = made;
        RouteTable table;
        configure(table, api, backend::proxy::kDefaultBodyLimit);
        table.push_back(backend::proxy::catch_all_route());
        RestContext ctx;
        ctx.state = std::make_shared<state::StateLock>();
        ctx.shutdown = std::make_shared<ShutdownHandles>();
        ctx.web_sessions = sessions;
        ctx.native = true;
        app = std::make_shared<Router>(std::move(table), std::move(ctx));
    }

    Services recording_services() {
        Services s = stand_in_services();
        s.spawn_push = [this](std::shared_ptr<LocalStore>, std::string id) { recorded.add("push " + id); };
        s.stop_call = [this](std::string p, std::string sid) { recorded.add("stop " + p + "/" + sid); };
        s.stop_persona_calls = [this](std::string p) { recorded.add("stop persona " + p); };
        s.delete_session_canvas = [this](std::shared_ptr<LocalStore>, std::string p,
                                         std::string sid) -> asio::awaitable<void> {
            recorded.add("canvas " + p + "/" + sid);
            co_return;
        };
        s.spawn_compaction_review = [this](std::string p, std::string sid, std::optional<std::uint64_t> turns,
                                           std::string summary, std::string digest) {
            recorded.add(fmt::format("review {}/{} {} {}", p, sid, turns ? std::to_string(*turns) : "-", summary));
            digests.push_back(std::move(digest));
        };
        s.local_box_views = [this]() -> std::optional<std::vector<Json>> { return box_views; };
        return s;
    }

    void sign_in(const std::string& address = "0xabc") {
        backend::proxy::WebSessionStore file(default_session_file());
        file.set_session(std::string("tok"), address);
        sessions->set_session(std::string("tok"), address);
    }

    net::Response call(std::string method, std::string target, std::string body = {},
                       net::Headers headers = {}) {
        net::Request r = request(std::move(method), std::move(target), std::move(body));
        for (auto& h : headers) r.headers.push_back(std::move(h));
        auto res = run_async(app->handle(r));
        // A body of known length that comes in pieces (a file) is read here
        // whole, as a client reads it off the connection.
        if (res.stream && net::get_header(res.headers, "Content-Length")) {
            res.body = run_async([](std::shared_ptr<net::BodySource> source) -> boost::asio::awaitable<std::string> {
                std::string out;
                for (;;) {
                    auto piece = co_await source->next();
                    if (!piece || !*piece) break;
                    out += **piece;
                }
                co_return out;
            }(std::move(res.stream)));
            res.stream.reset();
        }
        return res;
    }
    static Json parsed(const net::Response& r) { return Json::parse(r.body); }

    Json add_persona(const std::string& id, Json extra = Json::object()) {
        Json doc{{"id", id}, {"user_address", "0xabc"}, {"name", id}, {"model", "m"}};
        doc.update(extra);
        EXPECT_TRUE(run_async(store->insert_persona(doc)));
        return doc;
    }
    void add_session(const std::string& persona_id, Json doc) {
        EXPECT_TRUE(run_async(store->upsert_session(persona_id, doc)));
    }
    Json persona(const std::string& id) {
        auto got = run_async(store->get_persona(id));
        return got && *got ? **got : Json(nullptr);
    }
    Json session(const std::string& persona_id, const std::string& id) {
        auto got = run_async(store->get_session(persona_id, id));
        return got && *got ? **got : Json(nullptr);
    }
    std::vector<std::string> store_order(const std::string& persona_id) {
        std::vector<std::string> out;
        const auto listed = run_async(store->list_sessions(persona_id));
        for (const auto& s : *listed) out.push_back(s["id"]);
        return out;
    }
    std::filesystem::path workspace(const std::string& id) const { return home.data_dir() / "local/workspaces" / id; }
    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // A real two-second MP4 that ffmpeg can take a frame from, made in `dir`.
    static std::string test_clip(const std::filesystem::path& dir) {
        const std::filesystem::path video = dir / "clip.mp4";
        EXPECT_TRUE(vtn::testing::run_ffmpeg("-f lavfi -i testsrc=duration=2:size=64x48:rate=5 -pix_fmt yuv420p", video));
        return slurp(video);
    }

    vtn::testing::TempHome home;
    std::shared_ptr<backend::credentials::MemoryCredentialStore> creds =
        std::make_shared<backend::credentials::MemoryCredentialStore>();
    vtn::testing::FakeBackend backend;
    std::shared_ptr<backend::proxy::WebSessionStore> sessions =
        std::make_shared<backend::proxy::WebSessionStore>(std::nullopt);
    std::shared_ptr<LocalStore> store;
    std::shared_ptr<LocalRuntime> rt;
    std::shared_ptr<const Api> api;
    // Local serving's neighbourhood; none: the process's.
    std::shared_ptr<const tunnel::Env> serving;
    std::shared_ptr<Router> app;
    bool runtime_on = true;
    // The live calls the routes use; the process's when unset.
    std::shared_ptr<call::Registry> call_registry;
    Recorded recorded;
    std::vector<std::string> digests;
    std::optional<std::vector<Json>> box_views;
};

}  // namespace velantrine::server::local::routes::testing
