/*
 * Runs the canvas tools end to end against a real local store, workspace and blob folder under a
 * temporary directory. The fixture registers the tools, seeds persona p1 with good and unsuitable
 * files, and calls handlers by name the way a turn would. The tool tests compare the reply text
 * with two records of state that must agree: the slide document in the store and the snapshot
 * files on disk. The remaining tests call the canvas functions directly, for type detection,
 * session names, snapshot removal and overlapping appends.
 */
#include "local/tools/canvas_tools.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>

#include "local/canvas.hpp"
#include "local/db.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::tools {
namespace {

namespace stdfs = std::filesystem;
using agent::FailureKind;
using nlohmann::json;
using vtn::testing::run_async;

// The eight-byte PNG signature plus the word "image", 13 bytes with no zero byte among them, so
// building the string from a literal keeps them all. It does not decode as a picture.
const std::string kPng = "\x89PNG\r\n\x1a\nimage";

struct CanvasTools : ::testing::Test {
    CanvasTools() {
        // The store must be open before the first image() call, because workspace() hands it to
        // every Workspace it builds.
        auto opened = run_async(LocalStore::open(home.path() / "local.db"));
        EXPECT_TRUE(opened);
        store = *opened;
        add_canvas_tools(catalogue);
        for (const char* name : {"out/chart.png", "a.png", "b.png", "c.png", "d.png", "e.png"}) image(name);
        // Declared as a generic binary, so only the upper-case extension can tell that it is an
        // image.
        image("photo.PNG", kPng, "application/octet-stream");
        image("notes.txt", "text", "text/plain");
        // Has an image type but no bytes, so a refusal can only come from the size check.
        image("empty.png", "");
        image(".agent/logo.png");
        // The directory row goes straight into the store, since image() can only write files. It
        // makes "out" a path that exists but cannot be shown.
        EXPECT_TRUE(run_async(store->put_artifact(json{{"id", "dir"}, {"persona_id", "p1"}, {"path", "out"}, {"is_dir", true}})));
    }
    // Builds a new Workspace per use. They all share one store and the same two folders, so what
    // one writes the next one reads.
    Workspace workspace() const { return Workspace(store, "p1", home.path() / "ws", home.path() / "blobs"); }
    // Returns void because ASSERT_TRUE needs that. A failed write ends only this helper, not the
    // test that called it.
    void image(const std::string& path, const std::string& bytes = kPng, const std::string& mime = "image/png") {
        ASSERT_TRUE(run_async(workspace().write(path, bytes, mime)));
    }
    // Makes the tool afresh for the given session and runs its handler to completion. An
    // unregistered tool name throws from at() instead of giving an outcome.
    agent::ToolOutcome call(const std::string& name, json args, const std::string& session = "s1") {
        ToolContext context{.workspace = workspace(), .session_id = session};
        return run_async(catalogue.makers.at(name)(context).handler(std::move(args)));
    }
    // Folds success and failure into one string so a table can hold either. Only InvalidArguments
    // gets "invalid: "; every other failure kind reads "other: ".
    std::string answer(const agent::ToolOutcome& out) {
        if (out) return out->joined_text();
        return std::string(out.error().kind == FailureKind::InvalidArguments ? "invalid: " : "other: ") +
               out.error().message;
    }
    // Gives a null json both when the read fails and when the session has no canvas, so callers
    // check is_array() before counting.
    json slides(const std::string& session = "s1") {
        auto doc = run_async(store->get_canvas("p1", session));
        return doc && *doc ? **doc : json();
    }
    // Snapshot files of the session, however many slides name them.
    std::size_t snapshots(const std::string& session = "s1") {
        const auto folder = home.path() / "blobs" / "p1" / ".canvas" / session;
        // Iterating a folder that does not exist would throw, and a session that has shown nothing
        // may have none.
        if (!stdfs::exists(folder)) return 0;
        return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()));
    }

    vtn::testing::TempDir home;
    std::shared_ptr<LocalStore> store;
    Catalogue catalogue;
};

// The rows run in order on one canvas, so each starts from what the row above left; moving a row
// changes the expected counts.
TEST_F(CanvasTools, ShowsAppendsAndClears) {
    struct Case {
        const char* tool;
        json args;
        std::string want;
        std::size_t slides;  // on the canvas afterwards, each with its own file
    };
    // Traced: three `paths` win over `path` and give 3 slides, appending d.png gives 4, and
    // appending d.png and a.png again stays at 4. An empty `paths` falls back to `path`, where "
    // e.png" is looked up with its space and not found, while a list of blanks does not fall back.
    // Refused rows keep 4 even when a valid e.png comes first, so nothing is half applied. Showing
    // photo.PNG without append then replaces all four.
    const Case cases[] = {
        {"canvas_clear", json::object(), "The canvas is already empty.", 0},
        {"canvas_show", {{"path", "out/chart.png"}}, "Showing \"out/chart.png\" on your canvas. The user sees it now.", 1},
        {"canvas_show", {{"paths", {"a.png", "b.png", "c.png"}}, {"path", "d.png"}},
         "Showing 3 images on your canvas as a slideshow. The user can flip through them now.", 3},
        {"canvas_show", {{"paths", {"d.png"}}, {"append", true}},
         "Showing 4 images on your canvas as a slideshow. The user can flip through them now.", 4},
        {"canvas_show", {{"paths", {"d.png", "a.png"}}, {"append", true}},
         "Showing 4 images on your canvas as a slideshow. The user can flip through them now.", 4},
        {"canvas_show", {{"paths", json::array()}, {"path", " e.png"}, {"append", nullptr}},
         "other: file not found", 4},
        {"canvas_show", {{"paths", {"  ", ""}}, {"path", "e.png"}}, "invalid: pass 'paths' with at least one image", 4},
        {"canvas_show", json::object(), "invalid: pass 'paths' with at least one image", 4},
        {"canvas_show", {{"paths", {"e.png", ".agent/logo.png"}}}, "invalid: the .agent/ directory is read-only", 4},
        {"canvas_show", {{"path", "./Memory.MD"}}, "invalid: memory.md is managed by the memory tool", 4},
        {"canvas_show", {{"paths", {"e.png", "notes.txt"}}},
         "other: only PNG, JPEG, WebP, GIF, and SVG can go on the canvas", 4},
        {"canvas_show", {{"paths", {"e.png", "empty.png"}}}, "other: the image is empty", 4},
        {"canvas_show", {{"paths", {"e.png", "out"}}}, "other: that path is a directory", 4},
        {"canvas_show", {{"paths", "a.png"}}, "invalid: invalid type: string \"a.png\", expected a sequence", 4},
        {"canvas_show", {{"path", "photo.PNG"}}, "Showing \"photo.PNG\" on your canvas. The user sees it now.", 1},
        {"canvas_clear", {{"anything", 1}}, "Canvas cleared.", 0},
        {"canvas_clear", json::object(), "The canvas is already empty.", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer(call(c.tool, c.args)), c.want) << c.tool << " " << c.args.dump();
        const json now = slides();
        // A cleared canvas may read back as null, which counts as no slides.
        EXPECT_EQ(now.is_array() ? now.size() : 0, c.slides) << c.args.dump();
        // Equal counts show that replaced and cleared slides take their files with them, and that
        // refused calls leave no stray ones.
        EXPECT_EQ(snapshots(), c.slides) << c.args.dump();
    }
}

TEST_F(CanvasTools, SlidesRecordTheirSnapshots) {
    ASSERT_TRUE(call("canvas_show", {{"paths", {"photo.PNG", "a.png"}}}));
    const json shown = slides();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]["path"], "photo.PNG");
    // The type found from the extension is recorded, not the octet-stream the file was written
    // with.
    EXPECT_EQ(shown[0]["mime"], "image/png");
    EXPECT_EQ(shown[0]["size_bytes"], kPng.size());
    const std::string key = shown[0]["blob_key"];
    // The key lies under the session's own folder and ends in the extension of the detected type,
    // lower case although the source is .PNG.
    EXPECT_TRUE(key.starts_with(".canvas/s1/") && key.ends_with(".png")) << key;
    // Keys come back in slide order.
    EXPECT_EQ(canvas::blob_keys(shown), (std::vector<std::string>{key, shown[1]["blob_key"]}));

    // A session id that is not one plain path segment writes nothing.
    EXPECT_EQ(answer(call("canvas_show", {{"path", "a.png"}}, "a b")), "other: invalid session");
    EXPECT_FALSE(stdfs::exists(home.path() / "blobs" / "p1" / ".canvas" / "a b"));
}

TEST_F(CanvasTools, HoldsAtMostTwelveImages) {
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) {
        paths.push_back("many/" + std::to_string(i) + ".png");
        // The number added to the bytes makes the twelve files differ in content as well as in
        // path.
        image(paths.back(), kPng + std::to_string(i));
    }
    ASSERT_TRUE(call("canvas_show", {{"paths", paths}}));
    // The thirteenth image is refused outright; no older slide is pushed out to make room.
    EXPECT_EQ(answer(call("canvas_show", {{"path", "a.png"}, {"append", true}})),
              "other: the canvas holds at most 12 images");
    EXPECT_EQ(slides().size(), 12u);
    EXPECT_EQ(snapshots(), 12u);
}

TEST_F(CanvasTools, MimeTypesAndKeys) {
    struct Case {
        const char* declared;
        const char* path;
        std::optional<std::string_view> want;
    };
    // A declared image type wins after trimming, lower-casing and dropping parameters, so "
    // Image/JPEG; charset=binary" gives image/jpeg. Otherwise the last extension decides:
    // archive.png.zip counts as zip and has no type, while a bare "gif" counts as its own
    // extension.
    const Case cases[] = {
        {"application/octet-stream", "photo.PNG", "image/png"},
        {" Image/JPEG; charset=binary", "x", "image/jpeg"},
        {"image/jpg", "x", "image/jpeg"},
        {"text/plain", "a.jpeg", "image/jpeg"},
        {"", "a.webp", "image/webp"},
        {"image/svg+xml", "x", "image/svg+xml"},
        {"", "gif", "image/gif"},
        {"image/bmp", "a.bmp", std::nullopt},
        {"", "archive.png.zip", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(canvas::canvas_mime(c.declared, c.path), c.want) << c.declared << c.path;

    for (const char* id : {"s1", "A-b_9"}) EXPECT_TRUE(canvas::safe_session_segment(id)) << id;
    for (const char* id : {"", "a/b", "a.b", "a b", "..", "é"}) EXPECT_FALSE(canvas::safe_session_segment(id)) << id;

    // Only snapshot keys are ever removed.
    const auto blobs = home.path() / "blobs" / "p1";
    stdfs::create_directories(blobs / ".canvas" / "s1");
    for (const char* name : {"keep.txt", ".canvas/s1/x.png", ".canvas/s1/y.png"}) std::ofstream(blobs / name) << "x";
    // The second key starts like a snapshot key but climbs two levels, back to keep.txt, so a
    // prefix check alone would delete that file.
    for (const char* key : {"keep.txt", ".canvas/s1/../../keep.txt", ".canvas/s1/x.png"})
        canvas::remove_snapshot(blobs, key);
    EXPECT_TRUE(stdfs::exists(blobs / "keep.txt"));
    EXPECT_FALSE(stdfs::exists(blobs / ".canvas/s1/x.png"));
    EXPECT_TRUE(stdfs::exists(blobs / ".canvas/s1/y.png"));
}

// Four appends at the same moment: every image ends up on the canvas.
boost::asio::awaitable<void> append_one(Workspace workspace, std::string path, int* done) {
    // Named first: g++ 12 mishandles temporaries of an awaited call.
    std::vector<std::string> paths(1, std::move(path));
    // The awaitable is kept in a local and moved into co_await, so the call's arguments are
    // complete before the coroutine suspends.
    auto append = canvas::append_canvas(std::move(workspace), "s1", std::move(paths));
    auto shown = co_await std::move(append);
    // EXPECT and not ASSERT, because ASSERT expands to a plain return, which a coroutine may not
    // contain.
    EXPECT_TRUE(shown);
    ++*done;
}

// All four run on one thread and can interleave only where they suspend. If two read the same
// slide list before either wrote it back, one slide would be lost and the count would fall below
// four.
TEST_F(CanvasTools, ChangesOfOneCanvasTakeTurns) {
    boost::asio::io_context ioc;
    int done = 0;
    for (const std::string path : {"a.png", "b.png", "c.png", "d.png"})
        boost::asio::co_spawn(ioc, append_one(workspace(), path, &done), boost::asio::detached);
    ioc.run();
    // A detached coroutine drops its exception, so this counter is what shows that each append
    // reached its end.
    EXPECT_EQ(done, 4);
    EXPECT_EQ(slides().size(), 4u);
    EXPECT_EQ(snapshots(), 4u);
}

}  // namespace
}  // namespace velantrine::server::local::tools
