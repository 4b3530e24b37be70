#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fennimar_utils/persona/skills.hpp"
#include "local/db.hpp"
#include "local/skills.hpp"
#include "local/workspace.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local {
namespace {

namespace catalogue = fennimar_utils::persona::skills;
using vtn::testing::run_async;

struct SkillInstall : ::testing::Test {
    vtn::testing::TempDir dir;
    std::shared_ptr<LocalStore> store = *run_async(LocalStore::open(dir.path() / "local.db"));
    Workspace workspace{store, "p", dir.path() / "workspaces", dir.path() / "blobs"};

    std::vector<std::string> paths() {
        std::vector<std::string> out;
        const auto rows = run_async(store->list_artifacts("p"));
        for (const auto& row : *rows) out.push_back(row["path"]);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(SkillInstall, WritesTheBodyFilesAndAssets) {
    ASSERT_TRUE(run_async(skills::install(workspace, *catalogue::platform_skill_by_id("memory"))));
    EXPECT_EQ(paths(), std::vector<std::string>{".agent/skills/memory/SKILL.md"});
    ASSERT_TRUE(run_async(skills::install(workspace, *catalogue::platform_skill_by_id("studio"))));
    const auto all = paths();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& p) { return p.starts_with(".agent/skills/studio/"); }),
              29);
    EXPECT_TRUE(std::filesystem::exists(workspace.root() / ".agent/skills/studio/ASSETS.md"));
    std::ifstream body(workspace.root() / ".agent/skills/memory/SKILL.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(body), {}), catalogue::platform_skill_by_id("memory")->body);
}

TEST_F(SkillInstall, AFailedWriteNamesThePath) {
    std::filesystem::create_directories(workspace.root() / ".agent/skills");
    std::ofstream(workspace.root() / ".agent/skills/memory") << "in the way";
    auto done = run_async(skills::install(workspace, *catalogue::platform_skill_by_id("memory")));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message->starts_with("write skill .agent/skills/memory/SKILL.md: ")) << *done.error().message;
}

TEST_F(SkillInstall, UninstallTouchesOnlyItsOwnFolder) {
    for (const char* id : {"boxes", "mining"})
        ASSERT_TRUE(run_async(skills::install(workspace, *catalogue::platform_skill_by_id(id))));
    ASSERT_TRUE(run_async(workspace.write(".agent/skills/boxes-extra/x.md", "x", "text/plain")));
    const auto before = paths();
    ASSERT_TRUE(run_async(skills::uninstall(workspace, "boxes")));
    for (const auto& p : before) {
        const bool own = p.starts_with(".agent/skills/boxes/");
        EXPECT_EQ(std::filesystem::exists(workspace.root() / p), !own) << p;
    }
    for (const auto& p : paths()) EXPECT_FALSE(p.starts_with(".agent/skills/boxes/")) << p;
}

TEST_F(SkillInstall, UninstallRemovesNothingOutsideTheWorkspace) {
    const auto outside = dir.path() / "outside";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(workspace.root());
    std::filesystem::create_symlink(outside, workspace.root() / "out");
    std::ofstream(outside / "victim.txt") << "keep";
    std::ofstream(dir.path() / "workspaces" / "victim.txt") << "keep";
    const std::string hashes[] = {"../victim.txt", "out/victim.txt", (outside / "victim.txt").string()};
    for (std::size_t i = 0; i < std::size(hashes); ++i) {
        const std::string path = ".agent/skills/boxes/" + std::to_string(i);
        ASSERT_TRUE(run_async(store->put_artifact(
            nlohmann::json{{"id", "a" + std::to_string(i)}, {"persona_id", "p"}, {"path", path}, {"blob_hash", hashes[i]}})));
    }
    ASSERT_TRUE(run_async(skills::uninstall(workspace, "boxes")));
    EXPECT_TRUE(paths().empty());
    EXPECT_TRUE(std::filesystem::exists(outside / "victim.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "workspaces" / "victim.txt"));
}

TEST(SkillEntries, SplitsTheCatalogueInItsOrder) {
    const auto entries = skills::list_entries({"coding", "memory", "unknown"});
    ASSERT_EQ(entries.installed.size(), 2u);
    EXPECT_EQ(entries.installed[0]["id"], "memory");
    EXPECT_EQ(entries.installed[1]["id"], "coding");
    EXPECT_EQ(entries.installed[0].size(), 3u);
    EXPECT_EQ(entries.available.size(), catalogue::catalogue().size() - 2);
}

}  // namespace
}  // namespace velantrine::server::local
