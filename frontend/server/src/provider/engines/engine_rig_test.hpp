// A test rig for the engines: an io_context, the shared engine context with a
// chosen memory size, the fake runtime under a real runtime's name, and the
// files where the fake records its starts and the bodies it received.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/json.hpp"
#include "provider/engine/mount.hpp"
#include "provider/engines/common.hpp"
#include "provider/engines/loaders.hpp"
#include "support/temp_home.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::provider::engines::testing {

// Members are destroyed in reverse order, so the context and its HTTP client go before the
// io_context they were made with, and the temporary directory goes last.
struct EngineRig {
    vtn::testing::TempDir dir;
    boost::asio::io_context ioc;
    std::shared_ptr<EngineContext> ctx = EngineContext::make(ioc.get_executor());
    std::shared_ptr<engine::EngineRegistry> registry = std::make_shared<engine::EngineRegistry>();
    engine::EngineLoaders loaders;

    // The environment variables set here belong to the whole process and replace those of an
    // earlier rig, so two rigs should not be alive at the same time.
    EngineRig() {
        // A fixed 64 GiB makes the memory checks independent of the test machine. The ULL is
        // needed because 64 << 30 does not fit in an int.
        ctx->memory = [] { return std::optional<std::uint64_t>(64ULL << 30); };
        ctx->music_poll = std::chrono::milliseconds(20);
        add_loaders(loaders, ctx);
        ::setenv("FAKE_RUNTIME_RECORD", records().c_str(), 1);
        ::setenv("FAKE_RUNTIME_BODIES", bodies().c_str(), 1);
        ::setenv("FAKE_RUNTIME_SCENARIO", (dir.path() / "scenario.json").c_str(), 1);
        scenario(nlohmann::json::object());
    }
    // Unmounts while the io_context still exists, then runs it for 50 ms so that work queued by
    // the unmounting gets a turn. Without restart() a context that had run out of work would
    // return at once.
    ~EngineRig() {
        for (const auto& key : registry->keys()) registry->unmount(key);
        ioc.restart();
        ioc.run_for(std::chrono::milliseconds(50));
    }

    std::filesystem::path records() const { return dir.path() / "records.jsonl"; }
    std::filesystem::path bodies() const { return dir.path() / "bodies.jsonl"; }
    // Read by the fake when it starts.
    void scenario(const nlohmann::json& s) { std::ofstream(dir.path() / "scenario.json") << s.dump(); }

    // Links the fake at dir/relative, so "bin/sd-server" starts the fake under that name. An
    // existing link makes create_symlink throw, so use each relative path once per rig.
    std::filesystem::path runtime(const std::string& relative) {
        const auto path = dir.path() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::create_symlink(FAKE_RUNTIME_PATH, path);
        return path;
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        // No other thread runs the io_context, so this one drives it in slices of 10 ms until the
        // future is ready. An exception from the task comes out of fut.get().
        auto fut = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("task did not finish");
            ioc.restart();
            ioc.run_for(std::chrono::milliseconds(10));
        }
        return fut.get();
    }

    // Loads and mounts under the model id.
    fennimar_utils::Result<engine::EngineHandle> mount(engine::EngineSpec spec, std::filesystem::path runtime,
                                                       std::uint32_t max_concurrent = 1,
                                                       std::optional<std::filesystem::path> base = std::nullopt) {
        // The directory must exist before loading, because the engines place the runtime's log
        // file in it.
        std::filesystem::create_directories(weights(spec.model_id));
        engine::LoadInputs in{.key = spec.model_id,
                              .spec = spec,
                              .weights_dir = weights(spec.model_id),
                              .base_dir = std::move(base),
                              .runtime = std::move(runtime),
                              .registry = registry,
                              .max_concurrent = max_concurrent};
        auto loaded = run(loaders.loads.at(spec.modality)(std::move(in)));
        // A failed load is not mounted, but its error is returned for the test to inspect.
        if (loaded) registry->mount(spec.model_id, *loaded);
        return loaded;
    }

    std::filesystem::path weights(const std::string& model) const {
        std::string name = model;
        // A '/' in the id would create nested directories; "org/model" becomes "org_model".
        std::replace(name.begin(), name.end(), '/', '_');
        return dir.path() / "weights" / name;
    }

    // A last line without its newline is still being written: not read yet.
    std::vector<nlohmann::json> lines(const std::filesystem::path& file) const {
        std::vector<nlohmann::json> out;
        std::ifstream in(file);
        // getline sets eof only when the bytes run out before a newline, which marks the
        // unfinished line.
        for (std::string line; std::getline(in, line) && !in.eof();) {
            if (!line.empty()) out.push_back(fennimar_utils::json::parse_json(line).value());
        }
        return out;
    }
    // The last start's argv without the program.
    std::vector<std::string> last_args() const {
        // Needs at least one complete record, so call it only after a runtime has started; back()
        // on an empty list is undefined.
        auto argv = lines(records()).back()["argv"].get<std::vector<std::string>>();
        argv.erase(argv.begin());
        return argv;
    }
    nlohmann::json last_env() const { return lines(records()).back()["env"]; }
    // The bodies the fake received on `path`.
    std::vector<nlohmann::json> received(const std::string& path) const {
        std::vector<nlohmann::json> out;
        for (auto& b : lines(bodies())) {
            if (b["path"] == path) out.push_back(b);
        }
        return out;
    }

    // The whole body of a response, draining a stream.
    std::string body_of(net::Response& response) {
        if (!response.stream) return response.body;
        return run(drain(response.stream));
    }
    static boost::asio::awaitable<std::string> drain(std::shared_ptr<net::BodySource> source) {
        std::string out;
        for (;;) {
            auto next = source->next();
            auto piece = co_await std::move(next);
            // Stops at the end of the stream and also on a read error, in which case the text
            // received so far is returned.
            if (!piece || !*piece) break;
            out += **piece;
        }
        co_return out;
    }
};

inline engine::EngineSpec spec_of(std::string id, engine::Modality modality, std::vector<std::string> files = {}) {
    engine::EngineSpec spec;
    spec.model_id = std::move(id);
    spec.modality = modality;
    spec.files = std::move(files);
    return spec;
}

inline nlohmann::json error_of(const net::Response& r) { return fennimar_utils::json::parse_json(r.body).value()["error"]; }

}  // namespace velantrine::server::provider::engines::testing
