/*
 * Tests notifications, navigation and the focus state without a desktop. FakeNotifier stands in
 * for the real one, recording what is delivered and playing clicks back. The NativeTest cases go
 * through the process-wide notification center and navigate handler, some by way of the router,
 * while the NotificationCenter cases build centers of their own to start from fresh permission and
 * route state. Tests that change the process-wide handler or focus flag put it back at the end.
 */
#include "native/native.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "native/notifier.hpp"
#include "rest_app.hpp"
#include "shutdown.hpp"
#include "support/run_async.hpp"

namespace velantrine::server::native {
namespace {

using net::Request;
using net::Response;
using vtn::testing::run_async;

// Records what would be shown; permission is answered as scripted, and a
// click is played back by the test.
struct FakeNotifier : Notifier {
    struct Shown {
        std::string title, body, identifier;
    };
    std::mutex mutex;
    bool grant = true;
    int asked = 0;
    std::vector<Shown> shown;
    std::map<std::string, Clicked> clicks;

    void request_permission(std::function<void(bool)> answer) override {
        bool g;
        {
            std::lock_guard lock(mutex);
            ++asked;
            g = grant;
        }
        // Called after the lock is released, because an answer may lead straight to deliver(),
        // which takes the same non-recursive mutex.
        answer(g);
    }
    void deliver(const std::string& title, const std::string& body, const std::string& identifier,
                 Clicked on_click) override {
        std::lock_guard lock(mutex);
        shown.push_back({title, body, identifier});
        // A later delivery with the same identifier replaces the earlier callback, but both stay
        // in shown.
        clicks[identifier] = std::move(on_click);
    }
    void click(const std::string& identifier) {
        Clicked c;
        {
            std::lock_guard lock(mutex);
            // The callback is copied, not removed, so a test can click twice; it then runs outside
            // the lock. at() throws for an identifier that was never delivered.
            c = clicks.at(identifier);
        }
        c(identifier);
    }
};

// The fixture installs its fake before each test, so posts made through the shared center end up
// in this test's shown list.
struct NativeTest : ::testing::Test {
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    std::vector<std::string> navigated;
    std::shared_ptr<Router> app = build_rest_app(
        {.state = std::make_shared<state::StateLock>(), .shutdown = std::make_shared<ShutdownHandles>(), .native = true});

    NativeTest() {
        set_notifier(notifier);
        set_navigate_handler(std::make_shared<NavigateHandler>([this](std::string r) { navigated.push_back(r); }));
    }
    // The handler captures this, so it must be gone before the fixture's members are destroyed.
    ~NativeTest() override { set_navigate_handler(nullptr); }

    Response post_notify(const nlohmann::json& body) {
        Request r;
        r.method = "POST";
        r.path = r.target = "/api/native/notify";
        r.local_port = 5000;
        r.headers = {{"Host", "127.0.0.1:5000"}, {"Content-Type", "application/json"}};
        // Sent as text, so the request passes through JSON parsing and check_notify_body() before
        // the handler.
        r.body = body.dump();
        return run_async(app->handle(r));
    }
};

TEST_F(NativeTest, NotifyRouteLimitsCountCharactersNotBytes) {
    const std::string e_acute = "\xc3\xa9";  // one character, two bytes
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string title, body;
        unsigned status;
    };
    // The 64 and 256 two-byte characters are 128 and 512 bytes, so a limit on bytes would refuse
    // them. The last two rows are one character over the title limit and the body limit.
    const std::vector<Case> cases = {
        {"  Done  ", "", 200},
        {"   ", "body", 400},
        {times(e_acute, 64), times(e_acute, 256), 200},
        {times("a", 65), "", 400},
        {"t", times(e_acute, 257), 400},
    };
    for (const auto& c : cases) {
        auto r = post_notify({{"title", c.title}, {"body", c.body}});
        EXPECT_EQ(r.status, c.status) << c.title.size() << "/" << c.body.size();
        EXPECT_EQ(r.body, c.status == 200 ? R"({"status":"ok"})" : R"({"error":"invalid payload"})");
    }
    // Only the two accepted requests reach the notifier.
    ASSERT_EQ(notifier->shown.size(), 2u);
    EXPECT_EQ(notifier->shown[0].title, "Done");  // trimmed
    // Consecutive identifiers from one counter.
    const auto n0 = std::stoull(notifier->shown[0].identifier.substr(11));
    // substr(11) skips "vtn-notify-". The refused request between the two accepted ones took no
    // number, since the identifier is made only after the limits are checked.
    EXPECT_EQ(notifier->shown[1].identifier, "vtn-notify-" + std::to_string(n0 + 1));
    // Refused for the missing member, whereas an empty body string is accepted above.
    EXPECT_EQ(post_notify({{"title", "no body"}}).status, 400u);
}

TEST_F(NativeTest, NotifyMessageFieldsAndIdentifier) {
    struct Case {
        nlohmann::json payload;
        std::string title, body, identifier, route;
    };
    // Covers a payload that is no object, a title of the wrong type, the route used as identifier,
    // an empty tag that hides the route, and a title cut from 100 to 64 characters.
    const std::vector<Case> cases = {
        {nlohmann::json::array(), "Velantrine", "", "velantrine", ""},
        {nlohmann::json::object(), "Velantrine", "", "velantrine", ""},
        {{{"title", 5}, {"route", "personas/a/chat/b"}}, "Velantrine", "", "personas/a/chat/b", "personas/a/chat/b"},
        {{{"title", "T"}, {"tag", ""}, {"route", "r1"}}, "T", "", "velantrine", "r1"},
        {{{"title", std::string(100, 'x')}, {"body", "b"}, {"tag", "approval:1"}, {"route", "r2"}},
         std::string(64, 'x'), "b", "approval:1", "r2"},
    };
    for (const auto& c : cases) {
        notify_message(c.payload);
        ASSERT_FALSE(notifier->shown.empty());
        // The reference stays valid through the click below, because a click adds nothing to
        // shown.
        const auto& s = notifier->shown.back();
        EXPECT_EQ(s.title, c.title);
        EXPECT_EQ(s.body, c.body);
        EXPECT_EQ(s.identifier, c.identifier);
        navigated.clear();
        notifier->click(s.identifier);
        // Without a route the click must not reach the handler, so the list stays empty.
        EXPECT_EQ(navigated, c.route.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.route});
    }
}

TEST_F(NativeTest, ClickNavigatesOnceAndTheLaterRouteWins) {
    notify_message({{"tag", "t"}, {"route", "first"}});
    notify_message({{"tag", "t"}, {"route", "second"}});
    notifier->click("t");
    // The first click uses up the stored route, so this one navigates nowhere. Both messages share
    // the tag "t", and the second had already replaced the first one's route.
    notifier->click("t");
    EXPECT_EQ(navigated, std::vector<std::string>{"second"});
}

TEST(NotificationCenter, AsksOnceAndADenialLasts) {
    auto fake = std::make_shared<FakeNotifier>();
    fake->grant = false;
    NotificationCenter center(fake, {});
    center.post("a", "", "", "1");
    center.post("b", "", "", "2");
    // The second post relies on the stored denial instead of asking again.
    EXPECT_EQ(fake->asked, 1);
    EXPECT_TRUE(fake->shown.empty());
    EXPECT_EQ(center.permission(), NotificationCenter::Permission::Denied);

    // A new center is needed, as the first one keeps its denial.
    auto granted = std::make_shared<FakeNotifier>();
    NotificationCenter yes(granted, {});
    yes.post("a", "", "", "1");
    yes.post("b", "", "", "2");
    EXPECT_EQ(granted->asked, 1);
    EXPECT_EQ(granted->shown.size(), 2u);
}

TEST(NotificationCenter, KeepsAtMost256Routes) {
    auto fake = std::make_shared<FakeNotifier>();
    std::vector<std::string> navigated;
    NotificationCenter center(fake, [&](std::string r) { navigated.push_back(r); });
    for (int i = 0; i < 256; ++i) center.post("t", "", "r" + std::to_string(i), "id" + std::to_string(i));
    EXPECT_EQ(center.route_count(), 256u);
    center.post("t", "", "r256", "id256");  // finds 256: empties, then stores its own
    EXPECT_EQ(center.route_count(), 1u);
    // "id0" lost its route when the 257th post emptied the table, so only "id256" navigates, and
    // that click removes the last entry.
    center.clicked("id0");
    center.clicked("id256");
    EXPECT_EQ(navigated, std::vector<std::string>{"r256"});
    center.post("t", "", "", "plain");  // no route: nothing stored
    EXPECT_EQ(center.route_count(), 0u);
}

TEST(NativeState, FocusAsTheShellReportsIt) {
    auto app = build_rest_app(
        {.state = std::make_shared<state::StateLock>(), .shutdown = std::make_shared<ShutdownHandles>(), .native = true});
    Request r;
    r.method = "GET";
    r.path = r.target = "/api/native/state";
    r.local_port = 5000;
    r.headers = {{"Host", "127.0.0.1:5000"}};
    EXPECT_EQ(run_async(app->handle(r)).body, R"({"focused":true,"minimized":false,"native":true,"platform":"linux"})");
    // The flag is read on each request, so the same app reports the change at once.
    set_window_focused(false);
    EXPECT_EQ(run_async(app->handle(r)).body,
              R"({"focused":false,"minimized":true,"native":true,"platform":"linux"})");
    // The flag outlives this test, and the first expectation above needs it to be true, so it is
    // set back.
    set_window_focused(true);
}

TEST(Navigate, NothingWithoutAHandlerOrRoute) {
    set_navigate_handler(nullptr);
    navigate("somewhere");  // no handler: no effect, no failure
    int calls = 0;
    set_navigate_handler(std::make_shared<NavigateHandler>([&](std::string) { ++calls; }));
    // An empty route returns before the handler is looked up, which leaves one call in total.
    navigate("");
    navigate("x");
    EXPECT_EQ(calls, 1);
    // The handler refers to the local calls, so it must not stay installed after the test returns.
    set_navigate_handler(nullptr);
}

}  // namespace
}  // namespace velantrine::server::native
