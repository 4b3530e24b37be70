/*
 * Runs the hook over real files in a temporary folder and reads back the rows it stored. A table
 * pairs each call with the row it should leave, or with null where it must leave none. The calls
 * all run before the rows are read, and a repeated call id is then tried on its own.
 */
#include "local/runtime/detail_hook.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "local/db.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local {
namespace {

using nlohmann::json;
using vtn::testing::run_async;

TEST(DetailHook, RecordsWhatAFileHeldBeforeAWrite) {
    vtn::testing::TempDir dir;
    const auto root = dir.path() / "p1";
    std::filesystem::create_directories(root / "notes");
    std::ofstream(root / "notes" / "a.txt") << "old text";
    // Neither byte can occur in UTF-8, so the file exists and can be read but yields no
    // before-image.
    std::ofstream(root / "bad.txt") << std::string("\xff\xfe", 2);
    // One byte over the limit, so the row must say that the file was there without giving its
    // content.
    std::ofstream(root / "big.txt") << std::string(DetailHook::kMaxBeforeImage + 1, 'x');
    // Lies beside the persona's folder, not in it; the link below and the dot-dot path both lead
    // here.
    std::ofstream(dir.path() / "secret.txt") << "seed";
    std::filesystem::create_symlink(dir.path() / "secret.txt", root / "link.txt");
    auto store = *run_async(LocalStore::open(dir.path() / "local.db"));
    DetailHook hook("p1", "s1", root, store);

    struct Case {
        const char* name;
        agent::ToolCall call;
        json expected;  // members checked; null: no row
    };
    // A file that is there but gives no before-image is no new file.
    const auto row = [](const char* path, const char* op, json before, bool there = true) {
        // A null `before` stands for a missing before-image, so preimage_available follows from
        // it, while new_file depends on `there` alone.
        return json{{"path", path}, {"operation", op}, {"new_file", !there},
                    {"preimage_available", !before.is_null()}, {"before", before}};
    };
    const std::vector<Case> cases = {
        {"existing file", {"c1", "file_write", R"({"path": "notes/a.txt"})"}, row("notes/a.txt", "write", "old text")},
        {"new file", {"c2", "file_write", R"({"path": "new.txt"})"}, row("new.txt", "write", nullptr, false)},
        {"leading pairs kept in the row", {"c3", "file_edit", R"({"path": "././notes/a.txt"})"},
         row("././notes/a.txt", "edit", "old text")},
        {"not UTF-8", {"c4", "file_write", R"({"path": "bad.txt"})"}, row("bad.txt", "write", nullptr)},
        {"over the size cap", {"c5", "file_write", R"({"path": "big.txt"})"}, row("big.txt", "write", nullptr)},
        {"link out of the folder", {"c6", "file_write", R"({"path": "link.txt"})"}, row("link.txt", "write", nullptr)},
        {"absolute", {"c7", "file_write", R"({"path": "/etc/passwd"})"}, nullptr},
        {"dot-dot", {"c8", "file_write", R"({"path": "../secret.txt"})"}, nullptr},
        {"other tool", {"c9", "file_read", R"({"path": "notes/a.txt"})"}, nullptr},
        {"no call id", {"", "file_write", R"({"path": "notes/a.txt"})"}, nullptr},
        {"arguments not JSON", {"c10", "file_write", "{oops"}, nullptr},
        {"path not text", {"c11", "file_write", R"({"path": 3})"}, nullptr},
    };
    for (const auto& c : cases) run_async(hook.before_dispatch(c.call));
    const auto rows = *run_async(store->get_tool_details("p1", "s1"));
    std::map<std::string, json> by_id;
    for (const auto& r : rows) by_id[r["id"]] = r;
    for (const auto& c : cases) {
        const auto found = by_id.find(c.call.id);
        if (c.expected.is_null()) {
            // The case with an empty id is let through here; the row count below covers it.
            EXPECT_TRUE(found == by_id.end() || c.call.id.empty()) << c.name;
            continue;
        }
        ASSERT_NE(found, by_id.end()) << c.name;
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(found->second[key], value) << c.name << " " << key;
        EXPECT_EQ(found->second["tool_name"], c.call.name) << c.name;
    }
    // c1 to c6 leave one row each, the other six cases none.
    EXPECT_EQ(rows.size(), 6u);

    // A second dispatch of one call id leaves one row with the newer content.
    std::ofstream(root / "notes" / "a.txt") << "newer";
    // The same id as the first case, with the file's content changed in between.
    run_async(hook.before_dispatch({"c1", "file_write", R"({"path": "notes/a.txt"})"}));
    const auto again = *run_async(store->get_tool_details("p1", "s1"));
    // Still six, because the new row of c1 took the place of the old one.
    EXPECT_EQ(again.size(), 6u);
    for (const auto& r : again)
        if (r["id"] == "c1") {
            EXPECT_EQ(r["before"], "newer");
        }
}

}  // namespace
}  // namespace velantrine::server::local
