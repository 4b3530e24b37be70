// The service records of the running server, built as the server builds
// them: every member is set, so a seam left unwired fails here.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "local/mod.hpp"
#include "local/routes/common.hpp"
#include "local/routes/routes_fixture_test.hpp"
#include "local/runtime/services.hpp"
#include "local/tools/tool_list.hpp"
#include "local/tunnel.hpp"
#include "support/unset_members.hpp"

namespace velantrine::server::local {
namespace {

using Positions = std::vector<std::size_t>;
using vtn::testing::unset_members;
using routes::Json;

// A failure names the record and the positions of its empty members, counted
// from 0 in declaration order.
TEST(ProcessServices, EveryMemberIsSet) {
    boost::asio::io_context ioc;
    const auto turn = process_turn_services(ioc.get_executor());
    EXPECT_EQ(unset_members(turn), Positions{}) << "TurnServices";
    // Every row of the tool registry has its maker.
    ASSERT_TRUE(turn.catalogue);
    EXPECT_EQ(unset_members(*turn.catalogue), Positions{}) << "tools::Catalogue";
    std::vector<std::string> without_maker;
    for (const auto& row : tools::registry_rows())
        if (!turn.catalogue->makers.contains(std::string(row.name))) without_maker.emplace_back(row.name);
    EXPECT_EQ(without_maker, std::vector<std::string>{});

    const auto api = routes::process_api();
    EXPECT_EQ(unset_members(*api), Positions{}) << "routes::Api";
    EXPECT_EQ(unset_members(api->services), Positions{}) << "routes::Services";
    ASSERT_TRUE(api->serving);
    EXPECT_EQ(unset_members(*api->serving), Positions{}) << "the routes' tunnel::Env";
    EXPECT_EQ(unset_members(tunnel::process_env()), Positions{}) << "tunnel::process_env";

    const auto deps = builtin_deps();
    EXPECT_EQ(unset_members(deps.skills), Positions{}) << "skills::Deps";
    EXPECT_EQ(unset_members(deps.skills.catalogue), Positions{}) << "skills::Catalogue";
    EXPECT_EQ(unset_members(deps.tasks), Positions{}) << "TaskStarters";
}

// The route seams as the server wires them, against the cloud's model list.
struct ProcessModelFacts : routes::testing::PersonaRoutes {
    ProcessModelFacts() {
        backend.set_chat_models(Json::parse(R"([
            {"id": "small", "context_length": 32768, "input_modalities": ["text"]},
            {"id": "seeing", "context_length": 65536, "input_modalities": ["text", "image"]}])"));
        routes::Services s = routes::process_services();
        s.send_message = [this](std::shared_ptr<LocalRuntime>, Json, std::string, std::string,
                                std::vector<Json> attachments) -> fennimar_utils::Result<std::string> {
            sent.push_back(std::move(attachments));
            return std::string("turn-1");
        };
        use_services(std::move(s));
    }
    net::Response upload(const std::string& persona_id) {
        net::Request r = routes::testing::request("POST", "/api/web/personas/" + persona_id + "/sessions/s/upload",
                                                  "--B\r\nContent-Disposition: form-data; name=\"f\"; "
                                                  "filename=\"photo.png\"\r\nContent-Type: image/png\r\n\r\n"
                                                  "PNG\r\n--B--\r\n");
        r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=B");
        return routes::testing::run_async(app->handle(r));
    }
    std::vector<std::vector<Json>> sent;
};

TEST_F(ProcessModelFacts, TurnStatusAndUploadsReadTheCloudModelList) {
    add_persona("text-only", {{"model", "small"}});
    add_persona("vision", {{"model", "seeing"}});
    for (const auto& [persona, window] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"text-only", 32768}, {"vision", 65536}}) {
        SCOPED_TRACE(persona);
        const auto status = call("GET", "/api/web/personas/" + persona + "/sessions/s/turn-status");
        ASSERT_EQ(status.status, 200u) << status.body;
        EXPECT_EQ(parsed(status)["context_total"], window);
    }

    ASSERT_EQ(upload("text-only").status, 200u);
    ASSERT_EQ(upload("vision").status, 200u);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0].size(), 1u);
    EXPECT_EQ(sent[0][0]["attach_pixels"], false) << "a model that lists only text input";
    ASSERT_EQ(sent[1].size(), 1u);
    EXPECT_EQ(sent[1][0]["attach_pixels"], true);
}

}  // namespace
}  // namespace velantrine::server::local
