/*
 * Checks the router tool against a fake server with scripted replies: which document each action
 * posts, which text or error the caller gets, and which requests are not sent at all. The Router
 * fixture serves most tests, which replace one of its three replies and then look at the recorded
 * requests. The rest stand alone, covering a server that is gone, two changes at once and the
 * summary wording.
 */
#include "local/tools/router_tool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"

namespace velantrine::server::local::tools {
namespace {

using agent::FailureKind;
using nlohmann::json;
using velantrine::net::Response;
using vtn::testing::run_async;

// Written out again because the tool's own constants are private to its source file; a route
// changed there makes these tests fail.
constexpr const char* kState = "/api/native/provider/state";
constexpr const char* kConfig = "/api/native/provider/config";

// No action has any use for "placement". It is here to show that an edit of one key posts the
// others back untouched.
const json kDocument{{"enabled", false},
                     {"active_preset", "balanced"},
                     {"presets", {{"mine", {{"a", 1}}}}},
                     {"placement", {{"keep", 2}}}};

// The three provider routes with scripted answers.
struct Router : ::testing::Test {
    Router() {
        server.on("GET", kState, [this](const auto&) { return answer(state); });
        server.on("GET", kConfig, [this](const auto&) { return answer(config); });
        server.on("POST", kConfig, [this](const auto&) { return answer(write); });
    }
    // Copies the reply when a request arrives, so a test can assign a new one after the routes are
    // registered.
    Response answer(const Response& scripted) {
        std::lock_guard guard(mutex);
        return scripted;
    }
    agent::ToolOutcome call(json args) {
        return run_async(mining_router_tool(server.base_url()).handler(std::move(args)));
    }
    // The posted bodies in the order they came, reads left out.
    std::vector<json> writes() const {
        std::vector<json> out;
        for (const auto& request : server.requests())
            if (request.method == "POST") out.push_back(json::parse(request.body));
        return out;
    }

    std::mutex mutex;
    // Says on and "gaming" where kDocument says off and "balanced", so a summary shows which of
    // the two replies it was built from.
    Response state = Response::json(200, {{"router", {{"enabled", true}, {"active_preset", "gaming"}}}});
    Response config = Response::json(
        200, {{"config", kDocument}, {"builtin_presets", {"balanced", "gaming"}}, {"custom_presets", {"mine"}}});
    Response write = Response::json(200, {{"ok", true}});
    // Declared last and so destroyed first, before the mutex and the replies its handlers read.
    vtn::testing::FakeHttpServer server;
};

// A merge patch joins nested objects and removes a key whose value is null: {"presets": {"mine":
// null}} leaves "presets" there but empty, and a new preset is added beside "mine".
json with(json document, const json& patch) {
    document.merge_patch(patch);
    return document;
}

// Each case runs one action against the same stored document, so the expected document is
// kDocument plus that action's edit. The exception is set_policy, whose policy is posted alone; it
// names no active preset, so the text falls back to "balanced".
TEST_F(Router, EachChangeWritesTheEditedDocument) {
    struct Case {
        json args;
        std::optional<json> written;  // the "config" posted; none: an argument error
        std::string text;             // the summary, or the error's message
    };
    const std::string lists = " Built-in presets: balanced, gaming. Saved presets: mine.";
    const Case cases[] = {
        {{{"action", "enable"}, {"enabled", true}}, with(kDocument, {{"enabled", true}}),
         "Router is on. Active preset: balanced." + lists},
        {{{"action", "enable"}, {"enabled", "yes"}}, kDocument, "Router is off. Active preset: balanced." + lists},
        {{{"action", "set_policy"}, {"policy", {{"enabled", true}}}}, json{{"enabled", true}},
         "Router is on. Active preset: balanced." + lists},
        {{{"action", "set_policy"}, {"policy", json::array()}}, std::nullopt, "set_policy requires a 'policy' object."},
        {{{"action", "save_preset"}, {"name", "  night owl \n"}, {"preset", {{"b", 2}}}},
         with(kDocument, {{"presets", {{"night owl", {{"b", 2}}}}}}), "Router is off. Active preset: balanced." + lists},
        {{{"action", "save_preset"}, {"name", "n"}, {"preset", "x"}, {"preset_json", "42"}},
         with(kDocument, {{"presets", {{"n", 42}}}}), "Router is off. Active preset: balanced." + lists},
        {{{"action", "save_preset"}, {"name", "n"}, {"preset_json", "{oops"}}, std::nullopt,
         "save_preset requires a 'preset' object (or 'preset_json')."},
        {{{"action", "save_preset"}}, std::nullopt, "save_preset requires 'name'."},
        {{{"action", "delete_preset"}, {"name", " mine "}}, with(kDocument, {{"presets", {{"mine", nullptr}}}}),
         "Router is off. Active preset: balanced." + lists},
        {{{"action", "delete_preset"}, {"name", "ghost"}}, kDocument, "Router is off. Active preset: balanced." + lists},
        {{{"action", "delete_preset"}, {"name", "  "}}, std::nullopt, "delete_preset requires 'name'."},
        {{{"action", "apply_preset"}, {"preset", "gaming"}, {"name", "other"}},
         with(kDocument, {{"active_preset", "gaming"}, {"enabled", true}}),
         "Router is on. Active preset: gaming." + lists},
        {{{"action", "apply_preset"}, {"preset", 5}, {"name", " spaced "}},
         with(kDocument, {{"active_preset", " spaced "}, {"enabled", true}}),
         "Router is on. Active preset:  spaced ." + lists},
        {{{"action", "apply_preset"}, {"preset", ""}, {"name", "x"}}, std::nullopt, "apply_preset requires 'preset'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // Cleared for each case, so the counts below cover this call only.
        server.clear_requests();
        auto got = call(c.args);
        // Holds for the argument errors as well, since the arguments are checked only after the
        // read.
        EXPECT_EQ(server.count("GET", kConfig), 1u);
        if (c.written) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->joined_text(), c.text);
            // The whole list is compared, so a second write would fail the case as surely as a
            // wrong one.
            EXPECT_EQ(writes(), (std::vector<json>{json{{"config", *c.written}}}));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), (agent::ToolFailure{FailureKind::InvalidArguments, c.text}));
            EXPECT_TRUE(writes().empty());
        }
    }
}

// Each reply is unfit in its own way: an error status, no configuration, one of the wrong type, a
// body that is not JSON, and a good document under status 403. Posting after any of these could
// overwrite the stored settings.
TEST_F(Router, AChangeWritesOnlyAfterAGoodRead) {
    struct Case {
        Response read;
        std::string message;
    };
    const Case cases[] = {
        {Response::json(500, {{"error", "chat mining not available in this build"}}),
         "router: chat mining not available in this build"},
        {Response::json(200, {{"builtin_presets", {"balanced"}}}), "router: status 200"},
        {Response::json(200, {{"config", json::array()}}), "router: status 200"},
        {Response::text(502, "bad gateway"), "router: status 502"},
        {Response::json(403, {{"config", kDocument}}), "router: status 403"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        server.clear_requests();
        config = c.read;
        // Argument errors wait for the read, so the read's failure wins.
        for (const json& args : {json{{"action", "enable"}, {"enabled", true}}, json{{"action", "save_preset"}}}) {
            auto got = call(args);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), (agent::ToolFailure{FailureKind::Network, c.message}));
        }
        // Covers both calls of the case: neither may have posted.
        EXPECT_TRUE(writes().empty());
    }
}

TEST_F(Router, RejectedWritesAndUnknownActions) {
    // The tool does not check that the preset exists. It posts the name, and the server's own
    // error text ends up in the message.
    write = Response::json(400, {{"error", "unknown preset `turbo`"}});
    auto rejected = call({{"action", "apply_preset"}, {"preset", "turbo"}});
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(),
              (agent::ToolFailure{FailureKind::Other, "Could not update the mining router: unknown preset `turbo`."}));
    // A body that is not JSON holds no error text, so the general wording is used.
    write = Response::text(500, "boom");
    auto failed = call({{"action", "enable"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Could not update the mining router: the request was rejected.");

    server.clear_requests();
    // Differences in case or spacing are not forgiven, and "disable" is no action: switching off
    // is "enable" with false.
    for (const char* action : {"Status", " status", "disable"}) {
        auto got = call({{"action", action}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), (agent::ToolFailure{FailureKind::InvalidArguments, "unknown action"}));
    }
    // Not even the read was made for these.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Router, ReadsRenderTheStateAndTheConfiguration) {
    const std::string status =
        "Router is on. Active preset: gaming. Built-in presets: balanced, gaming. Saved presets: mine.";
    // Null arguments, an empty object and an action of the wrong type all count as "status".
    for (const json& args : {json(), json::object(), json{{"action", 3}}, json{{"action", "status"}}}) {
        auto got = call(args);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->joined_text(), status) << args.dump();
    }
    auto listed = call({{"action", "list_presets"}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->joined_text(), "Presets you can switch to: balanced, gaming. The user's saved presets: mine.");
    EXPECT_TRUE(writes().empty());

    // The state reply now holds no router, so on/off and the active preset show their defaults,
    // while the preset lists still come from the configuration.
    state = Response::text(500, "down");
    auto defaults = call({{"action", "status"}});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->joined_text(),
              "Router is off. Active preset: balanced. Built-in presets: balanced, gaming. Saved presets: mine.");
}

// Both ways into the server are tried, a plain read and a change. The save has no name, yet the
// network error wins because the read comes first.
TEST(RouterTool, AnUnreachableServerIsANetworkError) {
    std::string base;
    {
        // Destroyed at the end of the block, which leaves an address nobody answers.
        vtn::testing::FakeHttpServer gone;
        base = gone.base_url();
    }
    for (const json& args : {json{{"action", "status"}}, json{{"action", "save_preset"}}}) {
        auto got = run_async(mining_router_tool(base).handler(args));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, FailureKind::Network);
        EXPECT_TRUE(got.error().message.starts_with("router: ")) << got.error().message;
    }
}

TEST(RouterTool, ChangesInThisProcessTakeTurns) {
    // A slow read lets two unserialised changes both read the old document,
    // and the later write then drops the other's preset.
    std::mutex mutex;
    // Stands in for the server's stored configuration: reads return it and each write replaces it
    // whole.
    json stored = {{"presets", json::object()}};
    vtn::testing::FakeHttpServer server;
    server.on("GET", kConfig, [&](const auto&) {
        // The wait comes before the lock, so two reads can overlap. Waiting with the mutex held
        // would make the server itself put them in turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        std::lock_guard guard(mutex);
        return Response::json(200, {{"config", stored}});
    });
    server.on("POST", kConfig, [&](const velantrine::net::Request& request) {
        std::lock_guard guard(mutex);
        stored = json::parse(request.body)["config"];
        return Response::json(200, {{"ok", true}});
    });
    const auto save = [&](const char* name) {
        // The launch policy gives each save a thread of its own; a deferred one would not start
        // until get(), and the two would never meet.
        return std::async(std::launch::async, [&, name] {
            return run_async(mining_router_tool(server.base_url())
                                 .handler({{"action", "save_preset"}, {"name", name}, {"preset", json::object()}}));
        });
    };
    auto first = save("one");
    auto second = save("two");
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    std::lock_guard guard(mutex);
    // Taking turns, the second change reads the first one's preset and posts both. Had both read
    // the empty document, only the later writer's preset would be left.
    EXPECT_EQ(stored["presets"], (json{{"one", json::object()}, {"two", json::object()}}));
}

// Calls the formatter directly, with no server. The inputs include null, values of the wrong type,
// a number among the names and an empty device list, none of which may throw or show up in the
// text.
TEST(RouterTool, SummaryTexts) {
    const std::pair<std::string, std::pair<const char*, json>> cases[] = {
        {"Presets you can switch to: a, b.", {"list_presets", {{"builtin_presets", {"a", "b"}}}}},
        {"Presets you can switch to: .", {"list_presets", json::object()}},
        {"Presets you can switch to: a. The user's saved presets: x, y.",
         {"list_presets", {{"builtin_presets", {"a"}}, {"custom_presets", {"x", 3, "y"}}}}},
        {"Router is off. Active preset: balanced.", {"status", json()}},
        {"Router is off. Active preset: balanced.", {"status", {{"enabled", "yes"}, {"active_preset", 7}}}},
        {"Router is on. Active preset: quiet. Saved presets: s.",
         {"enable", {{"enabled", true}, {"active_preset", "quiet"}, {"custom_presets", {"s"}}, {"devices", json::array()}}}},
        {"Router is off. Active preset: balanced. Right now: device: idle; gpu0: m1, m2.",
         {"status", {{"devices", {json::object(), {{"name", "gpu0"}, {"resident", {"m1", 2, "m2"}}}}}}}},
    };
    for (const auto& [text, input] : cases)
        EXPECT_EQ(format_mining_router_result(input.first, input.second), text) << input.second.dump();
}

}  // namespace
}  // namespace velantrine::server::local::tools
