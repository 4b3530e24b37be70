/*
 * Checks that stored slides and snapshot files stay in step when a canvas is deleted, emptied, or
 * cleared while an append is running. The fixture opens a store in a temporary directory, and
 * snapshots are looked for under the "p1" folder of its blob root. The first two tests plant
 * slides and files by hand; the last goes through append_canvas and so writes real workspace files
 * first.
 */
#include "local/canvas.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>

#include "local/db.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::canvas {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using vtn::testing::run_async;

// Only the start is PNG; the canvas code checks type and size and never decodes the image.
const std::string kPng = "\x89PNG\r\n\x1a\nimage";

struct CanvasStore : ::testing::Test {
    CanvasStore() {
        auto opened = run_async(LocalStore::open(home.path() / "local.db"));
        EXPECT_TRUE(opened);
        store = *opened;
    }
    Workspace workspace() const { return Workspace(store, "p1", home.path() / "ws", blobs()); }
    stdfs::path blobs() const { return home.path() / "blobs"; }
    // A canvas of slides whose snapshot files exist.
    json slides_with_files(const std::vector<std::string>& keys) {
        json slides = json::array();
        for (const auto& key : keys) {
            // The key doubles as the relative path: ".canvas/s1/a.png" lands in
            // blobs/p1/.canvas/s1/a.png, where the deleting code looks.
            stdfs::create_directories((blobs() / "p1" / key).parent_path());
            std::ofstream(blobs() / "p1" / key) << "png";
            slides.push_back({{"path", key}, {"blob_key", key}});
        }
        return slides;
    }
    // A failed read gives the same empty result as a missing row.
    std::optional<json> stored(const std::string& session = "s1") {
        auto doc = run_async(store->get_canvas("p1", session));
        return doc ? *doc : std::nullopt;
    }

    // Declared before `store`, so the fixture lets go of the store before the directory is
    // destroyed.
    vtn::testing::TempDir home;
    std::shared_ptr<LocalStore> store;
};

TEST_F(CanvasStore, DeletingASessionCanvasTakesItsSnapshotsThenTheRow) {
    // The third key lacks the ".canvas/" prefix, so its file must survive although a slide names
    // it.
    const json slides = slides_with_files({".canvas/s1/a.png", ".canvas/s1/b.png", "keep.png"});
    ASSERT_TRUE(run_async(store->set_canvas("p1", "s1", slides)));

    // Without a blob root nothing is touched.
    ASSERT_TRUE(run_async(delete_session_canvas(store, "p1", "s1", std::nullopt)));
    EXPECT_TRUE(stored().has_value());

    ASSERT_TRUE(run_async(delete_session_canvas(store, "p1", "s1", blobs())));
    EXPECT_FALSE(stored().has_value());
    EXPECT_FALSE(stdfs::exists(blobs() / "p1/.canvas/s1/a.png"));
    EXPECT_FALSE(stdfs::exists(blobs() / "p1/.canvas/s1/b.png"));
    EXPECT_TRUE(stdfs::exists(blobs() / "p1/keep.png"));  // not a snapshot key
}

TEST_F(CanvasStore, AnEmptySlideListDeletesTheRowAndTheOldSnapshots) {
    const json previous = slides_with_files({".canvas/s1/a.png"});
    ASSERT_TRUE(run_async(store->set_canvas("p1", "s1", previous)));
    // `previous` is passed in because write_slides does not read the old row itself.
    ASSERT_TRUE(run_async(write_slides(json::array(), workspace(), "s1", previous)));
    EXPECT_FALSE(stored().has_value());
    EXPECT_FALSE(stdfs::exists(blobs() / "p1/.canvas/s1/a.png"));
}

// A clear and an append of one session at the same moment: whatever the
// canvas holds at the end, each slide's snapshot is there.
boost::asio::awaitable<void> clear(Workspace workspace) {
    // The count is ignored, as it depends on which coroutine gets the lock first.
    auto cleared = clear_canvas(std::move(workspace), "s1");
    (void)co_await std::move(cleared);
}

boost::asio::awaitable<void> append(Workspace workspace, std::string path) {
    std::vector<std::string> paths(1, std::move(path));
    auto shown = append_canvas(std::move(workspace), "s1", std::move(paths));
    EXPECT_TRUE(co_await std::move(shown));
}

TEST_F(CanvasStore, AClearBesideAnAppendLeavesNoSlideWithoutItsFile) {
    // New names each round keep the append from being skipped as a duplicate. Four rounds add at
    // most 8 slides, within the limit of 12.
    for (int round = 0; round < 4; ++round) {
        const std::string first = "img/a" + std::to_string(round) + ".png";
        const std::string second = "img/b" + std::to_string(round) + ".png";
        for (const auto& path : {first, second})
            ASSERT_TRUE(run_async(workspace().write(path, kPng + path, "image/png")));
        // Finished before the race, so that the clear has a slide to delete.
        run_async(append(workspace(), first));
        boost::asio::io_context ioc;
        // Both run on this one thread and interleave at their awaits. If the clear goes first, the
        // second image remains; if the append does, the canvas ends empty.
        boost::asio::co_spawn(ioc, clear(workspace()), boost::asio::detached);
        boost::asio::co_spawn(ioc, append(workspace(), second), boost::asio::detached);
        // Returns as soon as both are done; the time limit keeps a deadlock from hanging the test.
        ioc.run_for(std::chrono::seconds(30));
        const json slides = stored().value_or(json::array());
        for (const auto& key : blob_keys(slides)) EXPECT_TRUE(stdfs::exists(blobs() / "p1" / key)) << round << key;
    }
}

}  // namespace
}  // namespace velantrine::server::local::canvas
