// The service records of the running server, built as the server builds
// them: every member is set, so a seam left unwired fails here.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "local/mod.hpp"
#include "local/routes/common.hpp"
#include "local/runtime/services.hpp"
#include "local/tools/tool_list.hpp"
#include "local/tunnel.hpp"
#include "support/unset_members.hpp"

namespace velantrine::server::local {
namespace {

using Positions = std::vector<std::size_t>;
using vtn::testing::unset_members;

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

}  // namespace
}  // namespace velantrine::server::local
