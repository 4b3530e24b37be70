// A persona workspace with its store, the fake backend as the server's own
// address, and the media tools' makers, for the video, studio and vector
// tool tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/credential_store.hpp"
#include "local/tools/tool_list.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"
#include "local/workspace.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::tools {

// "kind: message" of a failure, or "ok: text", for readable comparisons.
// Failures as the media tools give them.
inline agent::ToolFailure invalid(std::string message) {
    return agent::ToolFailure{agent::FailureKind::InvalidArguments, std::move(message)};
}
inline agent::ToolFailure other_failure(std::string message) {
    return agent::ToolFailure{agent::FailureKind::Other, std::move(message)};
}

inline std::string shown(const agent::ToolFailure& failure) {
    return std::string(agent::to_string(failure.kind)) + ": " + failure.message;
}
inline std::string shown(const agent::ToolOutcome& outcome) {
    return outcome ? "ok: " + outcome->joined_text() : shown(outcome.error());
}

struct MediaFixture : ::testing::Test {
    MediaFixture() {
        backend::credentials::set_credential_store(creds);
        fake.use_as_backend();
        auto opened = vtn::testing::run_async(LocalStore::open(home.path() / "local.db"));
        EXPECT_TRUE(opened);
        store = *opened;
    }
    ~MediaFixture() override { backend::credentials::set_credential_store(nullptr); }

    Workspace workspace() const { return Workspace(store, "p1", home.path() / "ws", home.path() / "blobs"); }
    std::filesystem::path root() const { return home.path() / "ws/p1"; }
    std::string base() const { return fake.base_url(); }

    agent::ToolOutcome call(const std::string& name, nlohmann::json args) {
        ToolContext context{.workspace = workspace(), .runtime = runtime};
        return vtn::testing::run_async(catalogue.makers.at(name)(context).handler(std::move(args)));
    }
    // The text of a call that must succeed.
    std::string text(const std::string& name, nlohmann::json args) {
        auto out = call(name, std::move(args));
        EXPECT_TRUE(out) << name << ": " << (out ? "" : out.error().message);
        return out ? out->joined_text() : "";
    }

    // A runtime at the fake backend whose persona may use `box`; the box
    // command route answers every action with `result`.
    void use_box(const std::string& box, nlohmann::json result) {
        runtime = std::make_shared<LocalRuntime>(store, fake.base_url(), (home.path() / "ws").string(),
                                                 (home.path() / "blobs").string());
        EXPECT_TRUE(vtn::testing::run_async(
            store->insert_persona({{"id", "p1"}, {"user_address", "0xA"}, {"box_ids", {box}}})));
        fake.server().on("POST", "/api/web/tools/boxes/command", [result](const velantrine::net::Request&) {
            return velantrine::net::Response::json(200, {{"ok", true}, {"result", result}});
        });
    }

    void put(const std::string& relative, const std::string& bytes) const {
        std::filesystem::create_directories((root() / relative).parent_path());
        std::ofstream(root() / relative, std::ios::binary) << bytes;
    }
    std::string read(const std::string& relative) const {
        std::ifstream in(root() / relative, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The names in a folder of the workspace (none when it is missing).
    std::vector<std::string> names_in(const std::string& relative) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(root() / relative, ec))
            out.push_back(entry.path().filename().string());
        std::ranges::sort(out);
        return out;
    }

    vtn::testing::TempHome home;
    std::shared_ptr<backend::credentials::MemoryCredentialStore> creds =
        std::make_shared<backend::credentials::MemoryCredentialStore>();
    vtn::testing::FakeBackend fake;
    std::shared_ptr<LocalStore> store;
    std::shared_ptr<LocalRuntime> runtime;
    Catalogue catalogue;
};

}  // namespace velantrine::server::local::tools
