// Two accounts on one device: a persona's self-started work (its routine,
// its memory review, its cloud mirror) runs only under its owner's session,
// stays due under the other's or under one whose account is not known yet,
// and runs once when its owner is back.
#include "local/account.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "backend/web_session.hpp"
#include "config.hpp"
#include "local/memory_review.hpp"
#include "local/routines.hpp"
#include "local/runtime/turn_fixture_test.hpp"
#include "local/sync.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local {
namespace {

using nlohmann::json;
using vtn::testing::run_async;

// The owner of "pa" as a checksummed address; the session names it in lower case.
constexpr const char* kOwnerA = "0xAbCdEf0000000000000000000000000000000001";
constexpr const char* kSignedA = "0xabcdef0000000000000000000000000000000001";
constexpr const char* kOwnerB = "0xbbbb000000000000000000000000000000000002";

json chat(const char* word) {
    json out = json::array();
    for (int i = 0; i < 4; ++i) out.push_back({{"id", "m" + std::to_string(i)}, {"role", i % 2 ? "assistant" : "user"}, {"content", word}});
    return out;
}

class TwoAccounts : public testing::TurnFixture {
protected:
    static constexpr std::uint64_t kPass = kNow + 100'000;

    TwoAccounts() {
        backend.use_as_backend();
        add("pa", "sa", kOwnerA, "alpha");
        add("pb", "sb", kOwnerB, "bravo");
        // A's routine is due; B has a review due as well, never a routine.
        const json routine{{"id", "ra"},      {"persona_id", "pa"}, {"session_id", "sa"},
                           {"prompt", "alpha routine"}, {"next_run_at", kNow},
                           {"schedule", {{"kind", "every"}, {"minutes", 15}}}};
        EXPECT_TRUE(run_async(store->upsert_routine("pa", routine)));
    }
    void add(const std::string& id, const std::string& session_id, const char* owner, const char* word) {
        const json doc{{"id", id},         {"model", "m-1"},        {"name", word},
                       {"user_address", owner}, {"last_memory_review_at", 0}, {"cloud_identity", true},
                       {"cloud_sync", true}};
        EXPECT_TRUE(run_async(store->insert_persona(doc)));
        const json session{{"id", session_id}, {"name", "chat"}, {"turn_count", 12}, {"created_at", 5}, {"messages", chat(word)}};
        EXPECT_TRUE(run_async(store->upsert_session(id, session)));
        std::filesystem::create_directories(workspaces() / id);
    }
    static backend::proxy::WebSessionStore session_file() { return backend::proxy::WebSessionStore(default_session_file()); }

    // One pass of every loop that starts work on its own.
    void pass(std::uint64_t now) {
        ASSERT_TRUE(run_async(routines::tick(store, runtime, now, date::locate_zone("Etc/UTC"))));
        ASSERT_TRUE(run_async(memory_review::sweep_once(runtime, now, memory_review::Options{})));
        (void)run_async(sync::push_all(store, sync::PushContext{dir.path() / "blobs", "dev-1"}));
        // A started turn's model call comes from the runtime's thread.
        ASSERT_TRUE(vtn::testing::eventually([&] { return !runtime->is_working("pa", "sa"); }, std::chrono::seconds(20)));
    }
    // Model calls and cloud requests that carry the word or the persona.
    std::size_t model_calls(const std::string& word) const {
        std::size_t n = 0;
        for (const auto& body : model.requests()) n += body.dump().find(word) != std::string::npos;
        return n;
    }
    std::size_t cloud_writes(const std::string& persona) {
        std::size_t n = 0;
        for (const auto& r : backend.server().requests()) n += r.path.find("/personas/" + persona + "/") != std::string::npos;
        return n;
    }
    json routine_of_a() { return run_async(store->list_routines("pa"))->front(); }

    vtn::testing::TempHome home;
};

TEST_F(TwoAccounts, WorkWaitsForItsOwnersSession) {
    // B signed in: B's review and mirror, nothing of A's, for two passes.
    session_file().set_session("tok-b", std::string(kOwnerB));
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(pass(kPass + i));
    EXPECT_EQ(model_calls("alpha"), 0u);
    EXPECT_EQ(model_calls("bravo"), 1u);
    EXPECT_EQ(cloud_writes("pa"), 0u);
    EXPECT_GE(cloud_writes("pb"), 1u);
    EXPECT_EQ(routine_of_a()["next_run_at"], kNow);
    EXPECT_FALSE(routine_of_a().contains("last_run_at"));

    // A web login as A in the page: the cookie names no account, so nothing
    // runs, neither A's nor B's.
    session_file().observe_set_cookie("vtn_web=tok-a; Path=/; HttpOnly");
    EXPECT_EQ(session_file().address(), std::nullopt);
    const auto model_before = model.requests().size();
    backend.server().clear_requests();
    ASSERT_NO_FATAL_FAILURE(pass(kPass + 10'000));
    EXPECT_EQ(model.requests().size(), model_before);
    EXPECT_EQ(cloud_writes("pa") + cloud_writes("pb"), 0u);
    EXPECT_EQ(routine_of_a()["next_run_at"], kNow);

    // The page names the address: A's work runs once, B's stays.
    session_file().set_address(std::string(kSignedA));
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(pass(kPass + 20'000 + i));
    EXPECT_EQ(routine_of_a()["last_run_at"], kPass + 20'000);
    const auto messages = run_async(store->get_session("pa", "sa"))->value()["messages"];
    EXPECT_EQ(std::ranges::count_if(messages, [](const json& m) { return m.value("content", json()) == "alpha routine"; }), 1);
    std::size_t reviews_of_a = 0;
    for (const auto& body : model.requests())
        reviews_of_a += body.value("stream", true) == false && body.dump().find("alpha") != std::string::npos;
    EXPECT_EQ(reviews_of_a, 1u);
    EXPECT_EQ(model_calls("bravo"), 1u);
    EXPECT_GE(cloud_writes("pa"), 1u);
    EXPECT_EQ(cloud_writes("pb"), 0u);
}

// A session the backend no longer takes: the due routine and review stay
// due with nothing stored or sent, and the device is signed out after one check.
TEST_F(TwoAccounts, ARevokedSessionSignsOutAndLeavesTheWorkDue) {
    backend.reply("GET", "/api/web/dashboard", 401, "{}");
    session_file().set_session("tok-revoked", std::string(kSignedA));
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(pass(kPass + i));
    EXPECT_EQ(model.requests().size(), 0u);
    EXPECT_EQ(routine_of_a()["next_run_at"], kNow);
    EXPECT_EQ(run_async(store->get_session("pa", "sa"))->value()["messages"].size(), 4u);
    EXPECT_EQ(run_async(store->get_persona("pa"))->value()["last_memory_review_at"], 0);
    EXPECT_EQ(cloud_writes("pa"), 0u);
    EXPECT_EQ(session_file().token(), std::nullopt);
    EXPECT_EQ(backend.count("GET", "/api/web/dashboard"), 1u);

    // Signed in again, the backend taking the session: the work runs.
    backend.reply("GET", "/api/web/dashboard", 200, "{}");
    session_file().set_session("tok-new", std::string(kSignedA));
    ASSERT_NO_FATAL_FAILURE(pass(kPass + 10));
    EXPECT_EQ(routine_of_a()["last_run_at"], kPass + 10);
}

// The owner a persona's work is checked against is its stored owner, in
// lower case, and a session whose account is unknown owns nothing.
TEST_F(TwoAccounts, TheOwnerIsTheLowerCasedColumn) {
    struct Case {
        const char* what;
        std::optional<std::string> token, address;
        account::Owner a, b;
    };
    const Case cases[] = {
        {"A checksummed", "t", std::string(kOwnerA), account::Owner::Signed, account::Owner::Other},
        {"A lower-cased", "t", std::string(kSignedA), account::Owner::Signed, account::Owner::Other},
        {"B", "t", std::string(kOwnerB), account::Owner::Other, account::Owner::Signed},
        {"a token without its address", "t", std::nullopt, account::Owner::Other, account::Owner::Other},
        {"an address without a token", std::nullopt, std::string(kSignedA), account::Owner::Other, account::Owner::Other},
    };
    for (const auto& c : cases) {
        session_file().set_session(c.token, c.address);
        const auto signed_in = account::signed_in();
        EXPECT_EQ(run_async(account::owner_of(*store, "pa", signed_in)), c.a) << c.what;
        EXPECT_EQ(run_async(account::owner_of(*store, "pb", signed_in)), c.b) << c.what;
        EXPECT_EQ(run_async(account::owner_of(*store, "nobody", signed_in)), account::Owner::Missing) << c.what;
    }
}

}  // namespace
}  // namespace velantrine::server::local
