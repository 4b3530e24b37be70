// A persona runtime on a temporary store, its turns on a thread of their own,
// the model played by FakeModelServer and the backend by FakeBackend; every
// neighbour a turn reaches is recorded.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "local/tools/tool_helpers.hpp"
#include "local/tools/tool_list.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_model_server.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::testing {

namespace asio = boost::asio;
using nlohmann::json;

// Lets a test drive turns from its own thread while they run on the context's thread. State
// touched by both sides is atomic or behind the mutex, and callbacks leave short text lines that
// the test reads with records().
class TurnFixture : public ::testing::Test {
protected:
    TurnFixture() {
        // The store is opened synchronously and a failure throws, so no test body runs without
        // one.
        auto opened = vtn::testing::run_async(LocalStore::open(dir.path() / "local.db"));
        if (!opened) throw std::runtime_error(opened.error().to_string());
        store = *opened;
        std::filesystem::create_directories(workspaces() / "p1");
        runtime = std::make_shared<LocalRuntime>(store, model.base_url(), workspaces().string(),
                                                 (dir.path() / "blobs").string());
        catalogue = std::make_shared<tools::Catalogue>();
        // The work guard keeps run() from returning while nothing is queued, so the thread can
        // start before any turn exists.
        thread = std::thread([this] { ioc.run(); });
        apply_services();
    }
    ~TurnFixture() override {
        // Order matters: the context is stopped before the join, which would otherwise wait for
        // turns that are still running.
        work.reset();
        // Turns still running are abandoned with the context.
        ioc.stop();
        thread.join();
        // Store requests already queued post their answers to the context:
        // the store runs requests in order, so once this one is answered they
        // all are, while the context still exists.
        (void)vtn::testing::run_async(store->get_persona(""));
    }

    // A fixed clock, so the times written by a turn can be compared exactly.
    static constexpr std::uint64_t kNow = 1'700'000'000;

    // Builds a new set of services from the current members and hands it to the runtime.
    void apply_services() {
        TurnServices services;
        services.executor = ioc.get_executor();
        services.model_list = tools::http_model_list(backend.base_url() + "/api/models");
        services.cloud_get = [this](std::string path) -> asio::awaitable<fennimar_utils::Result<cloud::JsonReply>> {
            // A path is fetched from the backend as if it were a model list; a body is always
            // reported with status 200, and a missing one as an error.
            auto list = tools::http_model_list(backend.base_url() + path);
            auto body = co_await list();
            if (!body) co_return fennimar_utils::err("backend request failed");
            co_return cloud::JsonReply{200, std::move(*body)};
        };
        services.spawn_push = [this](std::shared_ptr<LocalStore>, std::string persona) { record("push:" + persona); };
        // Leaves one line such as "review:p1/s1/3/summary". The last argument, the digest, is not
        // recorded.
        services.spawn_compaction_review = [this](std::string persona, std::string session, std::uint64_t turns,
                                                  std::string summary, std::string) {
            record("review:" + persona + "/" + session + "/" + std::to_string(turns) + "/" + summary);
        };
        services.notify_message = [this](json note) { record("notify:" + note.dump()); };
        services.window_focused = [this] { return focused.load(); };
        services.catalogue = catalogue;
        services.now_seconds = [] { return kNow; };
        runtime->set_services(std::move(services));
    }

    std::filesystem::path workspaces() const { return dir.path() / "ws"; }
    void write_file(const std::string& relative, const std::string& text) {
        // Paths are relative to the folder of persona p1; missing parent folders are created, and
        // binary mode keeps line ends as given.
        const auto path = workspaces() / "p1" / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    void record(std::string line) {
        std::lock_guard lock(mutex);
        recorded.push_back(std::move(line));
    }
    std::vector<std::string> records() {
        // Callbacks may add lines while the test reads, so a copy is returned under the lock.
        std::lock_guard lock(mutex);
        return recorded;
    }

    // Events of the session from now on, until `idles` idle events came.
    std::vector<json> events_until_idle(EventChannel::Receiver& receiver, int idles = 1) {
        std::vector<json> out;
        int seen = 0;
        vtn::testing::eventually(
            [&] {
                // Drains everything that is waiting, so the result can hold events that came after
                // the last idle one.
                while (auto got = receiver.try_receive()) {
                    // Events that are not plain JSON, such as streamed messages, are taken from
                    // the receiver but not returned.
                    if (const auto* event = std::get_if<json>(&*got)) {
                        out.push_back(*event);
                        if ((*event)["type"] == "state" && (*event)["state"] == "idle") ++seen;
                    }
                }
                return seen >= idles;
            },
            std::chrono::seconds(20));
        // The list is returned as it stands and does not tell whether the wanted number of idle
        // events was reached.
        return out;
    }

    std::optional<json> session(const std::string& id = "s1") {
        auto found = vtn::testing::run_async(store->get_session("p1", id));
        // A store error and a missing row both come back as nullopt.
        return found ? *found : std::nullopt;
    }

    // Declared first and so destroyed last: the folder outlives the store and the runtime that use
    // it.
    vtn::testing::TempDir dir;
    vtn::testing::FakeModelServer model;
    vtn::testing::FakeBackend backend;
    std::shared_ptr<LocalStore> store;
    std::shared_ptr<LocalRuntime> runtime;
    std::shared_ptr<tools::Catalogue> catalogue;
    std::atomic<bool> focused{true};
    // Must stay above the work guard, which is made from it.
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::thread thread;
    std::mutex mutex;
    std::vector<std::string> recorded;
};

}  // namespace velantrine::server::local::testing
