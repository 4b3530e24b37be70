#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_ffmpeg.hpp"
#include "local/routes/handlers.hpp"
#include "local/routes/routes_fixture_test.hpp"
#include "support/fake_media_tools.hpp"
#include "support/process_ended.hpp"

namespace velantrine::server::local::routes::testing {
namespace {

namespace stdfs = std::filesystem;

// The constructor runs before each test body, so a signed-in user and persona "p" exist by the
// time rows are stored. The id must stay the same as the last folder of blobs() and the persona_id
// in the rows, or the routes would look in another folder than the one put_blob fills.
struct MediaRoutes : PersonaRoutes {
    MediaRoutes() {
        sign_in();
        add_persona("p");
    }
    stdfs::path blobs() const { return home.data_dir() / "local/blobs/p"; }
    void put_blob(const std::string& key, const std::string& bytes) {
        stdfs::create_directories((blobs() / key).parent_path());
        // The stream is a temporary that closes at the end of this statement, so the bytes are on
        // disk before a request reads them. Binary mode keeps them unchanged.
        std::ofstream(blobs() / key, std::ios::binary) << bytes;
    }
    // ASSERT_TRUE needs a function returning void. On failure it leaves only this helper: the test
    // is marked as failed, but its body goes on.
    void put_artifact(Json row) { ASSERT_TRUE(run_async(store->put_artifact(row))); }
    static std::string header(const net::Response& r, std::string_view name) {
        // An absent header reads as "-", which lets a table expect absence and keeps it apart from
        // a header that is present but empty.
        return std::string(net::get_header(r.headers, name).value_or("-"));
    }
};

TEST_F(MediaRoutes, CanvasSlidesBySessionAndIndex) {
    put_blob(".canvas/a.png", "PNG");
    put_blob(".canvas/b.svg", "<svg/>");
    put_blob("secret", "no");
    // A snapshot key that is a link out of the blob folder.
    put_blob("../outside.png", "OUT");
    stdfs::create_symlink(blobs().parent_path() / "outside.png", blobs() / ".canvas/link.png");
    // The position in this array is the index in the query. Slides 0 and 1 are good; 2 climbs out
    // of .canvas, 3 never was in it, 4 to 6 have a mime in the wrong case, an unsupported one or
    // none, 7 has no file, 8 is not an object and 9 is a link that leaves the folder.
    const Json slides = Json::array({
        {{"blob_key", ".canvas/a.png"}, {"mime", "image/png"}},
        {{"blob_key", ".canvas/b.svg"}, {"mime", "image/svg+xml"}},
        {{"blob_key", ".canvas/../secret"}, {"mime", "image/png"}},
        {{"blob_key", "secret"}, {"mime", "image/png"}},
        {{"blob_key", ".canvas/a.png"}, {"mime", "image/JPEG"}},
        {{"blob_key", ".canvas/a.png"}, {"mime", "image/bmp"}},
        {{"blob_key", ".canvas/a.png"}},
        {{"blob_key", ".canvas/gone.png"}, {"mime", "image/png"}},
        "not a slide",
        {{"blob_key", ".canvas/link.png"}, {"mime", "image/png"}},
    });
    ASSERT_TRUE(run_async(store->set_canvas("p", "s", slides)));
    // A canvas stored as an object is no slide list, even with a good slide under the key "0"; the
    // route has to answer as for an empty canvas.
    ASSERT_TRUE(run_async(store->set_canvas("p", "obj", Json{{"0", slides[0]}})));
    struct Case {
        std::string query;
        unsigned status;
        std::string body;  // the image, or the error text
        bool csp = false;
    };
    // An index that does not parse as a non-negative number falls back to slide 0: "abc", "-1", an
    // empty value and the twenty-digit number that overflows 64 bits give "PNG". A plus sign is
    // accepted, so "+1" gives slide 1. Index 10 parses but lies past the last slide, 9, and is
    // therefore a 404 instead of a fallback. With session_id given twice, the first and empty one
    // decides.
    const std::vector<Case> cases{
        {"", 400, "session_id is required"},
        {"session_id=", 400, "session_id is required"},
        {"session_id=&session_id=s", 400, "session_id is required"},
        {"session_id=s", 200, "PNG"},
        {"index=abc&session_id=s", 200, "PNG"},
        {"session_id=s&index=-1", 200, "PNG"},
        {"session_id=s&index=", 200, "PNG"},
        {"session_id=s&index=%2B1", 200, "PNG"},  // not decoded: not a number
        {"session_id=s&index=+1", 200, "<svg/>", true},
        {"session_id=s&index=2", 404, "canvas content not available"},
        {"session_id=s&index=3", 404, "canvas content not available"},
        {"session_id=s&index=4", 404, "canvas content not available"},
        {"session_id=s&index=5", 404, "canvas content not available"},
        {"session_id=s&index=6", 404, "canvas content not available"},
        {"session_id=s&index=7", 404, "canvas content not available"},
        {"session_id=s&index=8", 404, "canvas is empty"},
        {"session_id=s&index=9", 404, "canvas content not available"},
        {"session_id=s&index=10", 404, "canvas is empty"},
        {"session_id=s&index=99999999999999999999", 200, "PNG"},
        {"session_id=obj", 404, "canvas is empty"},
        {"session_id=none", 404, "canvas is empty"},
    };
    for (const auto& c : cases) {
        const auto r = call("GET", "/api/web/personas/p/canvas/media?" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        // Successful answers carry the raw image, failures a JSON object, so the expected text is
        // compared with the body or with its "error" field.
        EXPECT_EQ(r.status == 200 ? r.body : text_of(parsed(r), "error"), c.body) << c.query;
        if (r.status != 200) continue;
        EXPECT_EQ(header(r, "Cache-Control"), "private, max-age=31536000, immutable");
        EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
        // Only the presence of the policy is checked. SVG is the one type here that needs it, as
        // it can carry script when opened as a document.
        EXPECT_EQ(header(r, "Content-Security-Policy") != "-", c.csp) << c.query;
    }
}

TEST_F(MediaRoutes, LocalArtifactsAreServedFromTheBlobFolder) {
    put_blob("h1", "%PDF");
    put_blob("h2", "<script>alert(1)</script>");
    put_blob("h3", "raw");
    // One row per workspace path: each has its own, but for the one without.
    put_artifact({{"id", "vtn-la-pdf"}, {"persona_id", "p"}, {"blob_hash", "h1"}, {"mime", "application/pdf"},
                  {"path", "reports/q1\"\x01.pdf"}});
    put_artifact({{"id", "vtn-la-html"}, {"persona_id", "p"}, {"blob_hash", "h2"}, {"mime", "text/html"}, {"path", "site.html"}});
    put_artifact({{"id", "vtn-la-bare"}, {"persona_id", "p"}, {"blob_hash", "h3"}});
    put_artifact({{"id", "vtn-la-img"}, {"persona_id", "p"}, {"blob_hash", "h3"}, {"mime", "image/png"}, {"path", "a.png"}});
    put_artifact({{"id", "vtn-la-gone"}, {"persona_id", "p"}, {"blob_hash", "nothing"}, {"path", "gone"}});
    // Joined to the blob root, this persona id would lead to its parent. The row itself is
    // refused, as is the next one with a number for a hash, so both give "artifact not found" and
    // not "artifact content missing".
    put_artifact({{"id", "vtn-la-up"}, {"persona_id", ".."}, {"blob_hash", "p"}});
    put_artifact({{"id", "vtn-la-num"}, {"persona_id", "p"}, {"blob_hash", 7}, {"path", "num"}});
    // A blob key is a workspace path: folders are fine, a way out of the folder is not.
    put_blob("user/images/a.png", "IMG");
    stdfs::create_directories(blobs().parent_path() / "q");
    std::ofstream(blobs().parent_path() / "q/secret") << "other persona";
    // The link lies inside the folder of p under a plain name, so a check of the key's text alone
    // would pass it; the target has to be looked at too.
    stdfs::create_symlink(blobs().parent_path() / "q/secret", blobs() / "link");
    put_artifact({{"id", "vtn-la-deep"}, {"persona_id", "p"}, {"blob_hash", "user/images/a.png"}, {"mime", "image/png"},
                  {"path", "user/images/a.png"}});
    put_artifact({{"id", "vtn-la-out"}, {"persona_id", "p"}, {"blob_hash", "../q/secret"}, {"path", "out"}});
    put_artifact({{"id", "vtn-la-abs"}, {"persona_id", "p"}, {"blob_hash", (blobs().parent_path() / "q/secret").string()},
                  {"path", "abs"}});
    put_artifact({{"id", "vtn-la-link"}, {"persona_id", "p"}, {"blob_hash", "link"}, {"path", "link"}});
    struct Case {
        std::string method, path;
        unsigned status;
        std::string body, type, disposition, csp;
    };
    // The two 404 texts tell the cases apart: "not found" means no usable row, "content missing" a
    // row whose blob can't be served. A last part of "download" adds the attachment header;
    // "/content/extra" and even the DELETE method still serve the content. The download name is
    // the last part of the row's path without the quote and the control byte, so
    // reports/q1"\x01.pdf becomes q1.pdf, and a row without a path gives "file". A row without a
    // mime is sent as application/octet-stream.
    const std::vector<Case> cases{
        {"GET", "/vtn-la-pdf", 200, "%PDF", "application/pdf", "-", "-"},
        {"GET", "//vtn-la-pdf/", 200, "%PDF", "application/pdf", "-", "-"},
        {"DELETE", "/vtn-la-pdf/content/extra", 200, "%PDF", "application/pdf", "-", "-"},
        {"GET", "/vtn-la-pdf/download", 200, "%PDF", "application/pdf", "attachment; filename=\"q1.pdf\"", "-"},
        {"GET", "/vtn-la-bare/download", 200, "raw", "application/octet-stream", "attachment; filename=\"file\"", "-"},
        {"GET", "/vtn-la-html", 200, "<script>alert(1)</script>", "text/html", "-", "sandbox allow-same-origin"},
        {"GET", "/vtn-la-img/thumbnail", 200, "raw", "image/png", "-", "-"},
        {"GET", "/vtn-la-bare/thumbnail", 200, "raw", "application/octet-stream", "-", "-"},
        {"GET", "/vtn-la-gone", 404, "artifact content missing", "", "", ""},
        {"GET", "/vtn-la-deep/download", 200, "IMG", "image/png", "attachment; filename=\"a.png\"", "-"},
        {"GET", "/vtn-la-out", 404, "artifact content missing", "", "", ""},
        {"GET", "/vtn-la-abs", 404, "artifact content missing", "", "", ""},
        {"GET", "/vtn-la-link", 404, "artifact content missing", "", "", ""},
        {"GET", "/vtn-la-up", 404, "artifact not found", "", "", ""},
        {"GET", "/vtn-la-num", 404, "artifact not found", "", "", ""},
        {"GET", "/vtn-la-", 404, "artifact not found", "", "", ""},
    };
    for (const auto& c : cases) {
        const auto r = call(c.method, "/api/web/artifacts" + c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        if (r.status != 200) {
            EXPECT_EQ(text_of(parsed(r), "error"), c.body) << c.path;
            // Failures have no file headers to compare, which is why their last three columns are
            // empty strings and not "-".
            continue;
        }
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_EQ(header(r, "Content-Type"), c.type) << c.path;
        EXPECT_EQ(header(r, "Content-Disposition"), c.disposition) << c.path;
        EXPECT_EQ(header(r, "Content-Security-Policy"), c.csp) << c.path;
        EXPECT_EQ(header(r, "Cache-Control"), "private, max-age=300") << c.path;
        EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << c.path;
    }
    // Ids with the local prefix are answered here in every case above, the 404s included: none may
    // be passed on to the backend.
    EXPECT_EQ(backend.requests().size(), 0u);
}

// A full descriptor table is a moment to retry, not a missing file: the
// artifact and canvas routes answer 503 with Retry-After, never 404.
TEST_F(MediaRoutes, AFullDescriptorTableIsUnavailableNotMissing) {
    put_blob("h1", "%PDF");
    put_artifact({{"id", "vtn-la-pdf"}, {"persona_id", "p"}, {"blob_hash", "h1"}, {"mime", "application/pdf"},
                  {"path", "a.pdf"}});
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> spent;
    // Copies descriptor 0 until the process has none left, and keeps the numbers so that they can
    // be given back.
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) spent.push_back(fd);
    rlimit full = saved;
    // The soft limit is one more than the highest number allowed, so this places it just above the
    // last copy. Closing that copy then frees one usable number and no more.
    full.rlim_cur = static_cast<rlim_t>(spent.back() + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
    // One place left: the folder opens, the file does not.
    const auto r = [&] {
        ::close(spent.back());
        spent.pop_back();
        return call("GET", "/api/web/artifacts/vtn-la-pdf");
    }();
    // The copies and the old limit are given back before the first EXPECT on the answer, because
    // the limit holds for the whole process and later code needs descriptors as well.
    for (int fd : spent) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(header(r, "Retry-After"), "2");
    EXPECT_EQ(call("GET", "/api/web/artifacts/vtn-la-pdf").status, 200) << "served once there is room";
}

TEST_F(MediaRoutes, VideoThumbnailsComeFromFfmpegOrFallBackToTheVideo) {
    // One real clip and one plain text, both labelled video/mp4: the label alone sends a row to
    // ffmpeg, and only the content decides whether a frame comes out.
    put_blob("v1", test_clip(home.data_dir()));
    put_blob("v2", "not a video");
    put_artifact({{"id", "vtn-la-v1"}, {"persona_id", "p"}, {"blob_hash", "v1"}, {"mime", "video/mp4"}, {"path", "v1.mp4"}});
    put_artifact({{"id", "vtn-la-v2"}, {"persona_id", "p"}, {"blob_hash", "v2"}, {"mime", "video/mp4"}, {"path", "v2.mp4"}});

    const auto thumb = call("GET", "/api/web/artifacts/vtn-la-v1/thumbnail");
    EXPECT_EQ(thumb.status, 200u);
    EXPECT_EQ(header(thumb, "Content-Type"), "image/jpeg");
    // A JPEG stream starts with the bytes FF D8, so this shows that the body is an image and not
    // the clip under another label.
    EXPECT_TRUE(thumb.body.starts_with("\xFF\xD8")) << thumb.body.size();
    const auto fallback = call("GET", "/api/web/artifacts/vtn-la-v2/thumbnail");
    EXPECT_EQ(fallback.status, 200u);
    EXPECT_EQ(header(fallback, "Content-Type"), "video/mp4");
    EXPECT_EQ(fallback.body, "not a video");
}

// A frame of an MPEG-TS clip at `path`, as the guard would have let it through.
void make_ts_clip(const stdfs::path& path) {
    stdfs::create_directories(path.parent_path());
    ASSERT_TRUE(vtn::testing::run_ffmpeg("-f lavfi -i testsrc=duration=3:size=64x48:rate=5 -pix_fmt yuv420p -f mpegts",
                                         path));
}

TEST_F(MediaRoutes, AThumbnailIsNeverMadeFromAFileThePersonasFileNames) {
    // Another persona's clip and one outside every workspace.
    const stdfs::path outside = home.path() / "outside/clip.ts";
    // Both targets are real clips. Were a playlist followed, ffmpeg would find a frame and the
    // answer would turn into a JPEG, which the checks below would catch; with missing targets the
    // test would pass for the wrong reason.
    make_ts_clip(outside);
    make_ts_clip(blobs().parent_path() / "q/clip.ts");
    const std::string absolute = "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\n" + outside.string() +
                                 "\n#EXT-X-ENDLIST\n";
    // Relative entries count from the playlist's own folder, so from the folder of p this one
    // leads to the clip in the neighbouring folder q.
    const std::string relative = "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\n../q/clip.ts\n#EXT-X-ENDLIST\n";
    put_blob("abs.mp4", absolute);
    put_blob("rel.mp4", relative);
    put_blob("real.mp4", test_clip(home.data_dir()));
    for (const char* id : {"abs", "rel", "real"})
        put_artifact({{"id", std::string("vtn-la-") + id}, {"persona_id", "p"}, {"blob_hash", std::string(id) + ".mp4"},
                      {"mime", "video/mp4"}, {"path", std::string(id) + ".mp4"}});
    struct Case {
        std::string id, body;  // none: a JPEG
    };
    for (const auto& [id, own] : {Case{"abs", absolute}, Case{"rel", relative}}) {
        const auto r = call("GET", "/api/web/artifacts/vtn-la-" + id + "/thumbnail");
        EXPECT_EQ(r.status, 200u) << id;
        EXPECT_EQ(header(r, "Content-Type"), "video/mp4") << id;
        EXPECT_EQ(r.body, own) << id;
    }
    // The control case: an ordinary clip in the same folder still gives a JPEG, so the fallbacks
    // above don't come from an ffmpeg that fails on everything.
    const auto real = call("GET", "/api/web/artifacts/vtn-la-real/thumbnail");
    EXPECT_EQ(header(real, "Content-Type"), "image/jpeg");
    EXPECT_TRUE(real.body.starts_with("\xFF\xD8"));
}

TEST_F(MediaRoutes, TheThumbnailRunsItsFfmpegUnderTheGuardAndWithinItsLimit) {
    vtn::testing::FakeMediaTools tools;
    put_blob("v.mp4", "clip");
    put_artifact({{"id", "vtn-la-v"}, {"persona_id", "p"}, {"blob_hash", "v.mp4"}, {"mime", "video/mp4"}, {"path", "v.mp4"}});
    tools.ffmpeg_writes("\xFF\xD8jpeg");
    // The recording stand-in writes to its last argument, "pipe:1": its output.
    const auto made = call("GET", "/api/web/artifacts/vtn-la-v/thumbnail");
    EXPECT_EQ(header(made, "Content-Type"), "image/jpeg");
    auto expected = std::vector<std::string>{"-ss", "1"};
    const auto guard = fennimar_utils::media::input_guard(fennimar_utils::media::Demuxers::Containers);
    // The guard's options have to stand before "-i", since ffmpeg applies options to the file that
    // follows them. After it they would count for the output and leave the input unguarded.
    expected.insert(expected.end(), guard.begin(), guard.end());
    expected.insert(expected.end(), {"-i", (blobs() / "v.mp4").string(), "-frames:v", "1", "-f", "image2pipe",
                                     "-vcodec", "mjpeg", "-fs", "8388609", "-t", "10.000", "pipe:1"});
    ASSERT_EQ(tools.calls("ffmpeg").size(), 1u);
    EXPECT_EQ(tools.calls("ffmpeg")[0], expected);

    // One that never ends is killed, group and all, and the video is served.
    tools.hang("ffmpeg");
    const auto start = std::chrono::steady_clock::now();
    const auto hung = call("GET", "/api/web/artifacts/vtn-la-v/thumbnail");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(hung.status, 200u);
    EXPECT_EQ(header(hung, "Content-Type"), "video/mp4");
    EXPECT_EQ(hung.body, "clip");
    const auto pids = tools.hung_pids("ffmpeg");
    ASSERT_EQ(pids.size(), 2u);
    // The second process may take a moment to disappear after the kill, so it is polled for up to
    // 100 times 20 ms, about two seconds, before both are checked.
    for (int i = 0; i < 100 && !vtn::testing::process_ended(pids[1]); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const pid_t pid : pids) EXPECT_TRUE(vtn::testing::process_ended(pid)) << pid;
    const auto next = std::chrono::steady_clock::now();
    // A plain content request right after the hung one has to be quick, which shows that the stuck
    // thumbnail no longer holds anything up.
    EXPECT_EQ(call("GET", "/api/web/artifacts/vtn-la-v/content").body, "clip");
    EXPECT_LT(std::chrono::steady_clock::now() - next, std::chrono::milliseconds(500));
}

TEST_F(MediaRoutes, OtherArtifactsGoToTheBackendEvenWithoutTheRuntime) {
    backend.server().on("*", "/api/web/artifacts/*", [](const net::Request& r) {
        return net::Response::text(200, "cloud " + r.method + " " + r.path);
    });
    runtime_on = false;
    // None of these has the exact local prefix "vtn-la-": the first differs in case, the second
    // altogether and the third stops short. They must reach the backend with the path unchanged.
    for (const std::string_view path : {"/VTN-LA-abc/content", "/art-1", "/vtn-l"}) {
        const auto r = call("GET", "/api/web/artifacts" + std::string(path));
        EXPECT_EQ(r.status, 200u) << path;
        EXPECT_EQ(r.body, "cloud GET /api/web/artifacts" + std::string(path));
    }
    // No such row was stored, yet the answer is 503 and not 404: the check for a running runtime
    // comes before the lookup.
    const auto local = call("GET", "/api/web/artifacts/vtn-la-abc");
    EXPECT_EQ(local.status, 503u);
    EXPECT_EQ(text_of(parsed(local), "error"), "local persona runtime is not running");
}

}  // namespace
}  // namespace velantrine::server::local::routes::testing
