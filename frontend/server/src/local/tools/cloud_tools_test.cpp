/*
 * Checks the cloud tools against a fake backend, from the handler down to the request it receives.
 * The fixture installs an in-memory credential store, points the process at the fake and registers
 * the tools; tests that expect traffic call sign_in first. They cover how replies become results,
 * what the request body holds, and that nothing is sent without a session. Two further tests need
 * no backend and hold the definitions to the registry and to their schemas.
 */
#include "local/tools/cloud_tools.hpp"

#include <gtest/gtest.h>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "fennimar_utils/persona/deployment.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::tools {
namespace {

using agent::FailureKind;
using nlohmann::json;
using vtn::testing::run_async;

constexpr const char* kBridge = "/api/web/tools/persona";

// Gives each test its own home, credential store and fake backend, and leaves the session out so
// that the signed-out case can be tested.
struct CloudTools : ::testing::Test {
    CloudTools() {
        backend::credentials::set_credential_store(creds);
        fake.use_as_backend();
        add_cloud_tools(catalogue);
    }
    // The credential store is set for the whole process, so it is taken out again to keep it from
    // reaching the next test.
    ~CloudTools() override { backend::credentials::set_credential_store(nullptr); }

    void sign_in() { backend::proxy::WebSessionStore(default_session_file()).set_session("tok", std::string("0xabc")); }
    agent::ToolOutcome call(const std::string& name, json args) {
        // The null store is enough here because a cloud tool's maker reads nothing from the
        // workspace but the persona id.
        ToolContext context{.workspace = Workspace(nullptr, "p1", home.path() / "ws", home.path() / "blobs")};
        return run_async(catalogue.makers.at(name)(context).handler(std::move(args)));
    }

    vtn::testing::TempHome home;
    std::shared_ptr<backend::credentials::MemoryCredentialStore> creds =
        std::make_shared<backend::credentials::MemoryCredentialStore>();
    vtn::testing::FakeBackend fake;
    Catalogue catalogue;
};

TEST_F(CloudTools, TheBackendsAnswerBecomesTheResult) {
    sign_in();
    struct Case {
        unsigned status;
        std::string body;
        std::string text;  // the model's text, or the failure's message
        bool fails = false;
    };
    // Success rows show that missing or wrongly typed fields become defaults, and that metadata
    // turns the result into an object with the text inside it. Refusal rows show that any string
    // under "error" is used, even an empty one, while a number or an HTML page gives the fixed
    // message.
    const Case cases[] = {
        {200, R"({"text":"ok"})", "ok"},
        {200, R"({"text":"ok","metadata":{"site":{}}})", R"({"site":{},"text":"ok"})"},
        {200, R"({"text":"ok","metadata":null})", "ok"},
        {200, R"({"metadata":{"n":1}})", R"({"n":1,"text":""})"},
        {200, R"({"text":5})", ""},
        {200, "not json", ""},
        {403, R"({"error":"not your site"})", "not your site", true},
        {400, R"({"error":""})", "", true},
        {404, R"({"error":7})", "the platform rejected the tool call", true},
        {500, "<html>down</html>", "the platform rejected the tool call", true},
    };
    for (const auto& c : cases) {
        // Names the body of the row in any failure message, since every row runs the same checks.
        SCOPED_TRACE(c.body);
        fake.reply("POST", kBridge, c.status, c.body);
        auto got = call("site_list", json::object());
        if (c.fails) {
            ASSERT_FALSE(got);
            // Compares the kind along with the message: a refusal by the backend must be Other,
            // not Network.
            EXPECT_EQ(got.error(), (agent::ToolFailure{FailureKind::Other, c.text}));
        } else {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->joined_text(), c.text);
        }
    }
}

// The two calls use arguments that fit neither tool's schema, which shows that they are passed on
// without being checked or reshaped.
TEST_F(CloudTools, SendsTheArgumentsUnchangedUnderTheToolsName) {
    sign_in();
    fake.reply_json("POST", kBridge, 200, {{"text", "ok"}});
    const json args{{"anything", {1, "two", nullptr}}, {"nested", {{"k", false}}}};
    ASSERT_TRUE(call("news_categories", args));
    // The literal becomes a JSON string, so even arguments that are not an object arrive as they
    // were given.
    ASSERT_TRUE(call("web_search", "not an object"));
    const auto bodies = fake.bodies("POST", kBridge);
    ASSERT_EQ(bodies.size(), 2u);
    // Whole bodies are compared, so an extra key such as a null "workspace" would fail too.
    EXPECT_EQ(bodies[0], (json{{"persona_id", "p1"}, {"tool", "news_categories"}, {"args", args}}));
    EXPECT_EQ(bodies[1], (json{{"persona_id", "p1"}, {"tool", "web_search"}, {"args", "not an object"}}));
}

TEST_F(CloudTools, BridgeAddsConversationAndWorkspaceOnlyWhenGiven) {
    sign_in();
    fake.reply_json("POST", kBridge, 200, {{"text", "ok"}});
    // Calls the bridge directly, because tools made by cloud_tool never pass a conversation or
    // workspace.
    ASSERT_TRUE(run_async(bridge_persona_tool("p1", "file_read", {{"path", "a"}}, "c9", "group")));
    EXPECT_EQ(fake.bodies("POST", kBridge).at(0), (json{{"persona_id", "p1"},
                                                        {"tool", "file_read"},
                                                        {"args", {{"path", "a"}}},
                                                        {"conversation_id", "c9"},
                                                        {"workspace", "group"}}));
}

TEST_F(CloudTools, WithoutAWebSessionNothingIsSent) {
    auto got = call("web_fetch", {{"url", "https://a.example/"}});
    ASSERT_FALSE(got);
    // A missing session reaches the model as a Network failure, the kind used whenever no reply
    // was obtained.
    EXPECT_EQ(got.error().kind, FailureKind::Network);
    EXPECT_NE(got.error().message.find("not signed in"), std::string::npos) << got.error().message;
    EXPECT_TRUE(fake.requests().empty());
}

// Both lists must have the same names in the same order, so a tool added on one side alone fails
// here.
TEST(CloudToolCatalogue, FillsTheCloudRowsInRegistryOrder) {
    std::vector<std::string_view> rows;
    for (const auto& row : registry_rows())
        if (row.builder == Builder::Cloud) rows.push_back(row.name);
    std::vector<std::string_view> defined;
    for (const auto& definition : cloud_tool_definitions()) defined.push_back(definition.name);
    EXPECT_EQ(defined, rows);
    // Pins the number as well; a row dropped from both lists would still compare equal above.
    EXPECT_EQ(defined.size(), 17u);
}

TEST(CloudToolCatalogue, SchemasAndTheSiteDomainInDescriptions) {
    std::map<std::string, const CloudToolDefinition*> by_name;
    // The pointers stay valid because the definitions live in a static vector that does not
    // change.
    for (const auto& definition : cloud_tool_definitions()) by_name[definition.name] = &definition;
    // A tool without arguments still spells out empty properties and an empty required list.
    const json empty{{"type", "object"}, {"properties", json::object()}, {"required", json::array()}};
    for (const char* name : {"news_categories", "news_subscribe", "news_unsubscribe", "site_list", "domain_list",
                             "list_contacts", "list_groups"})
        EXPECT_EQ(by_name.at(name)->parameters, empty) << name;
    // These ten and the seven names above cover all 17 definitions. A braced list of plain
    // strings, such as group and message, becomes a JSON array and not an object, because its
    // elements are not pairs.
    const std::pair<const char*, json> required[] = {
        {"web_fetch", {"url"}},         {"web_search", {"query"}},         {"news_list", json::array()},
        {"site_unhost", json::array()}, {"send_inline_site", {"site"}},    {"domain_reserve", {"subdomain"}},
        {"domain_unreserve", {"subdomain"}}, {"get_contact_messages", {"contact"}},
        {"get_group_messages", {"group"}},   {"message_group", {"group", "message"}},
    };
    for (const auto& [name, list] : required) EXPECT_EQ(by_name.at(name)->parameters["required"], list) << name;
    EXPECT_EQ(by_name.at("web_fetch")->parameters["properties"]["timeout_secs"],
              (json{{"type", "integer"},
                    {"description", "Request timeout in seconds (5-120, default 30)"},
                    {"minimum", 5},
                    {"maximum", 120}}));
    // The range properties carry a type only; their meaning is explained in the tool's
    // description.
    EXPECT_EQ(by_name.at("get_group_messages")->parameters["properties"]["from"], (json{{"type", "integer"}}));

    // Read from the deployment settings, so the test holds for whichever domain is configured. In
    // domain_reserve it must appear twice, once alone and once after "mysite.".
    const std::string domain(fennimar_utils::persona::deployment::site_domain());
    EXPECT_TRUE(by_name.at("domain_reserve")
                    ->description.starts_with("Reserve a subdomain under " + domain + " (e.g. \"mysite\" -> mysite." +
                                              domain + ") on behalf of the user, so you"));
    EXPECT_TRUE(
        by_name.at("domain_list")->description.starts_with("List every domain you can host on: the " + domain + " subdomains"));
}

}  // namespace
}  // namespace velantrine::server::local::tools
