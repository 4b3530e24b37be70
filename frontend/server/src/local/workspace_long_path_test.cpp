// Workspace writes near the system's path limit: the refusal counts the
// temporary name the write makes, and no text to the model names the
// host's folders; a failed write leaves no folders.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "local/db.hpp"
#include "local/workspace.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local {
namespace {

namespace stdfs = std::filesystem;
using vtn::testing::run_async;

// Folders of 200 bytes, then a 10-byte name, making `root`/it `total` bytes.
std::string long_relative(const stdfs::path& root, std::size_t total) {
    std::size_t left = total - root.native().size() - 1 - 10;
    std::string out;
    while (left > 201) {
        out += std::string(200, 'd') + "/";
        left -= 201;
    }
    if (left > 1) out += std::string(left - 1, 'e') + "/";
    else if (left == 1) out.back() = 'e', out += "/";
    return out + std::string(10, 'n');
}

TEST(WorkspaceLongPaths, TooLongNamesNoHostPathAndLeavesNoFolders) {
    vtn::testing::TempHome home;
    auto store = run_async(LocalStore::open(home.path() / "local.db"));
    ASSERT_TRUE(store);
    const Workspace ws(*store, "p1", home.path() / "ws", home.path() / "blobs");
    stdfs::create_directories(ws.root());
    const std::string host = home.path().string();
    // The temporary name adds 48 bytes at most to the path.
    for (const std::size_t total : {std::size_t{PATH_MAX} - 48, std::size_t{PATH_MAX} - 15, std::size_t{PATH_MAX} - 1}) {
        SCOPED_TRACE(total);
        const std::string relative = long_relative(ws.root(), total);
        ASSERT_EQ((ws.root() / relative).native().size(), total);
        auto written = run_async(ws.write(relative, "x", "text/plain"));
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().message.find("path too long"), std::string::npos) << written.error().message;
        EXPECT_EQ(written.error().message.find(host), std::string::npos) << written.error().message;
        EXPECT_TRUE(stdfs::is_empty(ws.root()));
    }
    // One byte shorter than the first refusal is written whole.
    const std::string fits = long_relative(ws.root(), PATH_MAX - 49);
    EXPECT_TRUE(run_async(ws.write(fits, "x", "text/plain")));

    // A failure of the write itself names the path as the tool gave it.
    std::ofstream(ws.root() / "plain") << "a file";
    auto under_file = run_async(ws.write("plain/inner/a.txt", "x", "text/plain"));
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().message.find(host), std::string::npos) << under_file.error().message;
    EXPECT_NE(under_file.error().message.find("`plain/inner/a.txt`"), std::string::npos) << under_file.error().message;
}

}  // namespace
}  // namespace velantrine::server::local
