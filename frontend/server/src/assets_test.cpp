/*
 * Drives AssetDownload through real HTTP transfers against an in-process server and checks the
 * status it reports, the requests it sends and the files it leaves. The fixture runs an io_context
 * on its own thread; a test registers handlers, calls start, polls status until the phase leaves
 * "downloading", then looks at the disk. Bytes gather in a ".part" file beside the destination,
 * which is what lets a later start resume with a Range request. Handlers and body sources here
 * play the awkward servers: ones that break off, ignore ranges, redirect or send too much. The
 * last test checks sha256_file on its own.
 */
#include "assets.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "fennimar_utils/curl.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::assets {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using velantrine::net::Request;
using velantrine::net::Response;
using vtn::testing::FakeHttpServer;

// sha256 of content(1500), computed outside our code.
constexpr const char* kSha1500 = "e3e1c067e787d690cae16a0b3d1585539a8dae59dd2fe8dfbc2d7093b6710fda";

// The byte at i is (i * 31 + 7) % 251, so it starts 7, 38, 69. As 251 is prime the pattern repeats
// only every 251 bytes: a piece joined at the wrong offset, say byte 0 placed at 1000, does not
// match. Changing the formula invalidates the digests written out in this file.
std::string content(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) % 251);
    return s;
}

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// content also fails when the file is missing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The temporary stream is flushed and closed at the end of the
// statement, so the data can be read back on the next line. The folder must exist already; a
// failed write is not reported.
void write_file(const fs::path& p, std::string_view data) {
    std::ofstream(p, std::ios::binary) << data;
}

Response octets(unsigned status, std::string body) {
    return Response::text(status, std::move(body), "application/octet-stream");
}

// A file server that honours "Range: bytes=N-" like a real one.
FakeHttpServer::Handler ranged(std::string body) {
    // The handler keeps its own copy of the body, so it can outlive the caller's string.
    return [body](const Request& r) {
        auto range = r.header("range");
        if (!range) return octets(200, body);
        // Skips the six characters of "bytes="; stoull then stops at the dash, so "bytes=1000-"
        // gives 1000.
        const std::size_t from = std::stoull(std::string(range->substr(6)));
        // An offset equal to the size is refused too, since no byte is left to send. That is the
        // answer a complete partial file gets.
        if (from >= body.size()) {
            Response refused = Response::empty(416);
            refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
            return refused;
        }
        Response partial = octets(206, body.substr(from));
        // The end position is inclusive: offset 1000 of 1500 bytes gives "bytes 1000-1499/1500".
        partial.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size()));
        return partial;
    };
}

// Sends `sent` of a body that claims `claimed` bytes, then breaks the connection.
class BrokenSource final : public velantrine::net::BodySource {
public:
    explicit BrokenSource(std::string sent) : sent_(std::move(sent)) {}
    asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        // The exchange empties sent_ as it hands the piece over, so the second call falls through
        // to the error. With an empty `sent` the first call fails.
        if (!sent_.empty()) co_return std::optional<std::string>(std::exchange(sent_, {}));
        co_return fennimar_utils::err("connection lost");
    }

private:
    std::string sent_;
};

// `count` pieces of 100 bytes, `delay` apart; counts the pieces taken.
class CountingSource final : public velantrine::net::BodySource {
public:
    CountingSource(int count, std::chrono::milliseconds delay, std::shared_ptr<std::atomic<int>> pulled)
        : left_(count), delay_(delay), pulled_(std::move(pulled)) {}
    asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        // An empty optional ends the body. The count is tested before it drops, so a count of 40
        // gives 40 pieces and the 41st call ends it.
        if (left_-- == 0) co_return std::optional<std::string>();
        asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
        co_await timer.async_wait(asio::use_awaitable);
        // Counted after the wait, so a piece whose delay has not run out is not included. The
        // counter is shared and atomic because the test reads it while the server is still
        // pulling, and perhaps after this source is gone.
        ++*pulled_;
        co_return std::optional<std::string>(content(100));
    }

private:
    int left_;
    std::chrono::milliseconds delay_;
    std::shared_ptr<std::atomic<int>> pulled_;
};

class AssetDownloadTest : public ::testing::Test {
protected:
    // The thread enters run() while the fixture is still being built, so ioc_ and work_ must be
    // declared before runner_. Without the work guard, run() would return at once for lack of work
    // and no download would proceed.
    AssetDownloadTest() : runner_([this] { ioc_.run(); }) {}
    // The join has to come before the members go: destroying a joinable std::thread terminates the
    // process, and the runner uses ioc_. stop() makes run() return even if a transfer is still
    // pending, so a failed test does not hang here.
    ~AssetDownloadTest() override {
        work_.reset();
        ioc_.stop();
        runner_.join();
    }

    // Takes a path on server_. Tests that need another host or a declared size call
    // AssetDownload::start themselves.
    void start(const std::shared_ptr<AssetDownload>& d, std::string path, fs::path dest,
               std::optional<std::string> sha = std::nullopt) {
        d->start(ioc_.get_executor(), server_.base_url() + path, std::move(dest), std::move(sha));
    }

    // Polls until the phase leaves "downloading" (at most 20 s).
    static json settle(const AssetDownload& d) {
        // This relies on start having left "idle" before it returns, as any phase but
        // "downloading" ends the wait. After a timeout the last status still says "downloading",
        // so the caller's check of the phase fails instead of the test hanging.
        json s = d.status();
        for (int i = 0; i < 2000 && s["phase"] == "downloading"; ++i) {
            std::this_thread::sleep_for(10ms);
            s = d.status();
        }
        return s;
    }

    // The Range header of each recorded request in order, with "-" for a request that had none. A
    // refused resume followed by a fresh fetch reads {"bytes=700-", "-"}.
    std::vector<std::string> ranges() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.emplace_back(r.header("range").value_or("-"));
        return out;
    }

    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
    std::thread runner_;
    vtn::testing::TempDir dir_;
    FakeHttpServer server_;
};

TEST_F(AssetDownloadTest, NewInstanceStatus) {
    auto d = AssetDownload::create("box_image");
    EXPECT_EQ(d->status(), json::parse(R"({"kind":"box_image","phase":"idle","url":null,"dest":null,
        "downloaded":0,"total":0,"progress":{"downloaded":0,"total":0},"error":""})"));
    // Comparing parsed JSON cannot show the order of members in the text, so the start of the dump
    // is compared as well.
    EXPECT_EQ(d->status().dump().substr(0, 20), R"({"dest":null,"downlo)") << "members in sorted order";
    EXPECT_FALSE(d->is_ready());
}

TEST_F(AssetDownloadTest, DownloadsAndChecksTheChecksum) {
    struct Case {
        const char* name;
        std::optional<std::string> sha;
        std::string error;  // empty: ready
    };
    // The expected checksum is trimmed and its case ignored before it is compared, and one that is
    // blank after trimming counts as none. The error text shows the digest computed from the file
    // in lower case.
    const std::vector<Case> cases = {
        {"no checksum", std::nullopt, ""},
        {"lower case", kSha1500, ""},
        {"upper case with spaces", "  E3E1C067E787D690CAE16A0B3D1585539A8DAE59DD2FE8DFBC2D7093B6710FDA \n", ""},
        {"blank checksum skips the check", "   ", ""},
        {"wrong checksum", std::string(64, 'a'),
         fmt::format("checksum mismatch (expected {}, got {})", std::string(64, 'a'), kSha1500)},
    };
    server_.on("GET", "/image.qcow2", ranged(content(1500)));
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own folder, because start takes a destination that already exists as
        // ready and sends no request. The folder is not created here, so the download has to make
        // it.
        const fs::path dest = dir_.path() / std::to_string(++n) / "image.qcow2";
        auto d = AssetDownload::create("box_image");
        start(d, "/image.qcow2", dest, c.sha);
        const json s = settle(*d);
        EXPECT_EQ(s["error"], c.error) << c.name;
        // The partial file must also go after a mismatch; otherwise the next start would resume
        // from bytes already known to be wrong.
        EXPECT_FALSE(fs::exists(dest.parent_path() / "image.part")) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(s["phase"], "ready") << c.name;
            EXPECT_TRUE(d->is_ready());
            EXPECT_EQ(s["downloaded"], 1500) << c.name;
            EXPECT_EQ(s["progress"], (json{{"downloaded", 1500}, {"total", 1500}})) << c.name;
            EXPECT_EQ(s["dest"], dest.string());
            EXPECT_EQ(read_file(dest), content(1500)) << c.name;
        } else {
            EXPECT_EQ(s["phase"], "error") << c.name;
            EXPECT_FALSE(fs::exists(dest)) << c.name;
        }
    }
}

TEST_F(AssetDownloadTest, ResumesFromThePartialFile) {
    struct Case {
        const char* name;
        const char* dest;
        const char* part;
        bool server_honours_range;
    };
    // The partial name replaces the extension, or adds one where there is none: "image.qcow2" and
    // "image" both give "image.part". In the last case the server answers 200 with the whole body,
    // so the 1000 bytes on disk must be dropped; appending would give 2500.
    const Case cases[] = {
        {"206 appends", "image.qcow2", "image.part", true},
        {"partial name without an extension", "image", "image.part", true},
        {"200 starts over", "image.qcow2", "image.part", false},
    };
    const std::string full = content(1500);
    int n = 0;
    for (const auto& c : cases) {
        // Forgets the previous case's requests, so that ranges() below lists this one's alone.
        server_.clear_requests();
        server_.on("GET", "/f", c.server_honours_range ? ranged(full) : [full](const Request&) { return octets(200, full); });
        const fs::path folder = dir_.path() / std::to_string(++n);
        fs::create_directories(folder);
        // A partial file that a range-ignoring server would turn into garbage if appended to.
        write_file(folder / c.part, c.server_honours_range ? full.substr(0, 1000) : std::string(1000, 'x'));

        auto d = AssetDownload::create("box_image");
        start(d, "/f", folder / c.dest);
        const json s = settle(*d);
        EXPECT_EQ(s["phase"], "ready") << c.name << ": " << s["error"];
        // The total covers the whole file, not just this answer: 1000 bytes on disk and 500 in the
        // 206 make 1500.
        EXPECT_EQ(s["total"], 1500) << c.name;
        // One request is expected even when the range is ignored: the body of that same 200 is
        // used, not fetched a second time.
        EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=1000-"}) << c.name;
        EXPECT_EQ(read_file(folder / c.dest), full) << c.name;
        EXPECT_FALSE(fs::exists(folder / c.part)) << c.name;
    }
}

TEST_F(AssetDownloadTest, RangeNotSatisfiable) {
    const std::string full = content(1500);
    std::string corrupt = full;
    // Flips one bit and keeps the length at 1500, so the size alone cannot tell this file from the
    // good one and the checksum has to.
    corrupt[0] ^= 1;
    struct Case {
        const char* name;
        std::string partial;
        std::optional<std::string> content_range;  // of the 416 answer
        std::vector<std::string> want_ranges;
        std::string want_error;  // empty: ready with `full`
    };
    const std::vector<Case> cases = {
        {"complete partial file is checked and kept", full, "bytes */1500", {"bytes=1500-"}, ""},
        {"shorter partial file starts over", full.substr(0, 700), "bytes */1500", {"bytes=700-", "-"}, ""},
        {"416 without a length starts over", full, std::nullopt, {"bytes=1500-", "-"}, ""},
        {"complete but corrupt partial file fails the checksum", corrupt, "bytes */1500", {"bytes=1500-"},
         fmt::format("checksum mismatch (expected {}, got {})", kSha1500,
                     "039a36fcd2814d0452ef0a6e80fe8a17bb82e18e949d9d6a7f0e4c88f52731ee")},
    };
    int n = 0;
    for (const auto& c : cases) {
        server_.clear_requests();
        // Refuses any range, whatever its offset. ranged() would answer 206 to "bytes=700-", so it
        // could not produce the case of a 416 for a shorter file.
        server_.on("GET", "/f", [full, range = c.content_range](const Request& r) {
            if (!r.header("range")) return octets(200, full);
            Response refused = Response::empty(416);
            if (range) refused.headers.emplace_back("Content-Range", *range);
            return refused;
        });
        const fs::path folder = dir_.path() / std::to_string(++n);
        fs::create_directories(folder);
        write_file(folder / "image.part", c.partial);

        auto d = AssetDownload::create("box_image");
        start(d, "/f", folder / "image.qcow2", kSha1500);
        const json s = settle(*d);
        EXPECT_EQ(s["error"], c.want_error) << c.name;
        EXPECT_EQ(ranges(), c.want_ranges) << c.name;
        EXPECT_FALSE(fs::exists(folder / "image.part")) << c.name;
        if (c.want_error.empty()) {
            EXPECT_EQ(s["phase"], "ready") << c.name;
            EXPECT_EQ(s["progress"], (json{{"downloaded", 1500}, {"total", 1500}})) << c.name;
            EXPECT_EQ(read_file(folder / "image.qcow2"), full) << c.name;
        }
    }
}

TEST_F(AssetDownloadTest, TotalFollowsTheFirstChunkWithoutALength) {
    server_.on("GET", "/f", [](const Request&) {
        Response r = Response::empty(200);
        // The pieces bring the count to 1000, 3000 and 6000 bytes. The 150 ms gaps are far longer
        // than the 2 ms polls below, so the state in the middle can be caught.
        r.stream = vtn::testing::pieces_source({content(1000), content(2000), content(3000)}, 150ms);
        return r;
    });
    auto d = AssetDownload::create("box_image");
    start(d, "/f", dir_.path() / "image.qcow2");
    json seen;
    for (int i = 0; i < 1000; ++i) {
        seen = d->status();
        if (seen["downloaded"] == 3000 || seen["phase"] != "downloading") break;
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(seen["downloaded"], 3000);
    // With no length announced, the total stays at the size of the first chunk until the end, when
    // it becomes the real 6000. While a transfer runs, downloaded can therefore exceed total.
    EXPECT_EQ(seen["total"], 1000);
    const json s = settle(*d);
    EXPECT_EQ(s["phase"], "ready");
    EXPECT_EQ(s["total"], 6000);
}

TEST_F(AssetDownloadTest, StartWhileRunningChangesNothing) {
    server_.on("GET", "/slow", [](const Request&) {
        Response r = Response::empty(200);
        // The gaps between pieces keep the first download running while the second start is made.
        r.stream = vtn::testing::pieces_source({"ab", "cd", "ef"}, 100ms);
        return r;
    });
    auto d = AssetDownload::create("box_image");
    const fs::path dest = dir_.path() / "image.qcow2";
    start(d, "/slow", dest);
    // The url, destination and checksum all differ from the first call. Had this checksum been
    // taken over, "abcdef" would fail it and the phase would end as "error".
    start(d, "/other", dir_.path() / "other.qcow2", kSha1500);
    EXPECT_EQ(d->status()["url"], server_.base_url() + "/slow");
    EXPECT_EQ(d->status()["dest"], dest.string());
    const json s = settle(*d);
    EXPECT_EQ(s["phase"], "ready") << s["error"];
    EXPECT_EQ(read_file(dest), "abcdef");
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(AssetDownloadTest, ExistingDestinationIsReadyWithoutARequest) {
    const fs::path dest = dir_.path() / "image.qcow2";
    write_file(dest, content(1234));
    auto d = AssetDownload::create("box_image");
    start(d, "/f", dest, std::string(64, '0'));
    // No settle is needed: the phase is "ready" as soon as start returns. Both counts come from
    // the size of the file on disk, and url stays null because no transfer was begun.
    const json s = d->status();
    EXPECT_EQ(s["phase"], "ready");
    EXPECT_EQ(s["progress"], (json{{"downloaded", 1234}, {"total", 1234}}));
    EXPECT_EQ(s["url"], nullptr);
    EXPECT_EQ(s["dest"], dest.string());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AssetDownloadTest, CancelWhileTheBodyArrives) {
    // Static, so the handler can use it without a capture although make_shared takes it by
    // reference. 40 pieces at 50 ms make a body of about two seconds, long enough to cancel in the
    // middle.
    static constexpr int kPieces = 40;
    auto pulled = std::make_shared<std::atomic<int>>(0);
    server_.on("GET", "/slow", [pulled](const Request&) {
        Response r = Response::empty(200);
        r.stream = std::make_shared<CountingSource>(kPieces, 50ms, pulled);
        return r;
    });
    auto d = AssetDownload::create("box_image");
    const fs::path dest = dir_.path() / "image.qcow2";
    start(d, "/slow", dest);
    for (int i = 0; i < 1000 && d->status()["downloaded"] == 0; ++i) std::this_thread::sleep_for(2ms);
    // Stops the test if nothing has arrived, since the checks below are about a cancel with part
    // of the body already received.
    ASSERT_GT(d->status()["downloaded"], 0);
    d->cancel();
    const json idle = d->status();
    EXPECT_EQ(idle["phase"], "idle");
    EXPECT_EQ(idle["progress"], (json{{"downloaded", 0}, {"total", 0}}));
    // The worker drops the transfer at its next piece, so the server stops being read.
    std::this_thread::sleep_for(400ms);
    // The first 400 ms let a piece in flight finish. In the second 400 ms a transfer still running
    // would take about eight more pieces, so an unchanged count shows that reading has stopped.
    const int after_cancel = pulled->load();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(pulled->load(), after_cancel);
    // Rules out the other reason for an unchanged count, a body that had simply run out.
    EXPECT_LT(after_cancel, kPieces);
    // The worker ends after cancel has returned, and its late outcome must not overwrite the idle
    // status.
    EXPECT_EQ(d->status(), idle);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(dir_.path() / "image.part"));
}

TEST_F(AssetDownloadTest, CancelAfterReadyKeepsTheFile) {
    server_.on("GET", "/f", ranged(content(1500)));
    auto d = AssetDownload::create("box_image");
    const fs::path dest = dir_.path() / "image.qcow2";
    start(d, "/f", dest, kSha1500);
    ASSERT_EQ(settle(*d)["phase"], "ready");
    d->cancel();
    EXPECT_EQ(d->status()["phase"], "idle");
    EXPECT_EQ(d->status()["dest"], dest.string()) << "url, dest and checksum are kept";
    EXPECT_EQ(read_file(dest), content(1500));
    // After a cancel from "ready" the file is still in place, so this start finds it and is ready
    // at once. The count of one request below covers both starts.
    start(d, "/f", dest, kSha1500);
    EXPECT_EQ(d->status()["phase"], "ready");
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(AssetDownloadTest, FailuresAreReported) {
    server_.on("GET", "/missing", [](const Request&) { return Response::text(404, "no"); });
    write_file(dir_.path() / "a-file", "x");
    // Starting a server and stopping it yields an address where nothing listens any more. The URL
    // is taken before the stop.
    FakeHttpServer closed;
    const std::string closed_url = closed.base_url() + "/f";
    closed.stop();
    struct Case {
        const char* name;
        std::string url;
        fs::path dest;
        std::string error_prefix;
    };
    // Only the start of each message is compared, as the rest of some comes from the system or the
    // HTTP library. In the last case a regular file stands where a folder is needed; its URL would
    // answer 404, so the message also shows that the folder is made before the HTTP status counts.
    const std::vector<Case> cases = {
        {"HTTP error", server_.base_url() + "/missing", dir_.path() / "1" / "i.qcow2",
         "download failed: HTTP 404 Not Found"},
        {"nobody listens", closed_url, dir_.path() / "2" / "i.qcow2", "download request failed: "},
        {"folder cannot be made", server_.base_url() + "/missing", dir_.path() / "a-file" / "sub" / "i.qcow2",
         "create download dir: "},
    };
    for (const auto& c : cases) {
        auto d = AssetDownload::create("box_image");
        d->start(ioc_.get_executor(), c.url, c.dest, std::nullopt);
        const json s = settle(*d);
        EXPECT_EQ(s["phase"], "error") << c.name;
        EXPECT_TRUE(s["error"].get<std::string>().starts_with(c.error_prefix)) << c.name << ": " << s["error"];
    }
}

// An offer's address that redirects on its own origin is followed (a few
// hops, a resumed range too); a redirect to another origin, or one hop too
// many, fails naming it, and nothing is written.
TEST_F(AssetDownloadTest, RedirectsAreFollowedOnTheOffersOwnOrigin) {
    FakeHttpServer other;
    // Serves the same good file as server_, so nothing but the change of origin can make that case
    // fail.
    other.on("GET", "/f", ranged(content(1500)));
    const auto moved = [](std::string location) {
        return [location](const Request&) {
            Response r = Response::empty(302);
            r.headers.emplace_back("Location", location);
            return r;
        };
    };
    server_.on("GET", "/f", ranged(content(1500)));
    // The first hop gives a bare path and the second a full URL, so both forms of Location are
    // covered.
    server_.on("GET", "/latest", moved("/v2/latest"));
    server_.on("GET", "/v2/latest", moved(server_.base_url() + "/f"));
    server_.on("GET", "/away", moved(other.base_url() + "/f"));
    server_.on("GET", "/loop", moved("/loop"));
    fs::create_directories(dir_.path() / "resumed");
    write_file(dir_.path() / "resumed" / "image.part", content(1500).substr(0, 500));
    struct Case {
        const char* name;
        const char* path;
        std::string dest;
        std::string error;  // empty: ready
    };
    const std::vector<Case> cases = {
        {"two hops on the origin", "/latest", "fresh", ""},
        {"resumed through them", "/latest", "resumed", ""},
        {"another origin", "/away", "away", "download failed: a redirect to another origin is refused"},
        {"hop after hop", "/loop", "loop", "download failed: " + fennimar_utils::http::too_many_redirects_text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dest = dir_.path() / c.dest / "image.qcow2";
        auto d = AssetDownload::create("box_image");
        start(d, c.path, dest, kSha1500);
        const json s = settle(*d);
        EXPECT_EQ(s["error"], c.error);
        EXPECT_EQ(s["phase"], c.error.empty() ? "ready" : "error");
        if (c.error.empty()) EXPECT_EQ(read_file(dest), content(1500));
        else EXPECT_FALSE(fs::exists(dest));
    }
    // The redirect is refused before the other server is contacted, not after its answer is seen.
    EXPECT_EQ(other.requests().size(), 0u);
    // Requests are not cleared between these cases, so the list mixes the hops of all four; hence
    // a search and not an exact comparison.
    const auto sent = ranges();
    EXPECT_NE(std::ranges::find(sent, "bytes=500-"), sent.end()) << "the range went on with the hop";
}

// The offer's declared size is what is written: an endless body stops at it
// with no partial file left, a short one is an error, an exact one completes.
// Without a size the kind's ceiling holds. Scaled from gigabytes.
TEST_F(AssetDownloadTest, TheOffersSizeBoundsTheFile) {
    constexpr std::uint64_t kMiB = 1 << 20;
    server_.on("GET", "/endless", [](const Request&) { return vtn::testing::filler_response(64 * kMiB, false); });
    server_.on("GET", "/image", [](const Request&) { return vtn::testing::filler_response(96 * kMiB, true); });
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::uint64_t> size;
        std::uint64_t ceiling;
        std::string error;  // empty: ready
        bool part_left;
    };
    // 96 MiB is 100663296 bytes and 100 MiB is 104857600, the figures in the third message. A body
    // that runs over loses its partial file, while one that ends early keeps it, so a later start
    // can go on from there. The last case sits exactly on the limit and must pass.
    const std::vector<Case> cases = {
        {"an endless body past its declared size", "/endless", kMiB, AssetDownload::kDefaultCeiling,
         "download failed: the body runs past its declared 1048576 bytes", false},
        {"a body past the ceiling", "/endless", std::nullopt, 8 * kMiB,
         "download failed: the body runs past the 8388608 bytes a download may hold", false},
        {"a body shorter than declared", "/image", 100 * kMiB, AssetDownload::kDefaultCeiling,
         "download failed: the body ended at 100663296 of its declared 104857600 bytes", true},
        {"an image of its declared size", "/image", 96 * kMiB, AssetDownload::kDefaultCeiling, "", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path dest = dir_.path() / std::to_string(++n) / "image.qcow2";
        // The ceiling belongs to the instance and is set at creation, while the declared size
        // comes with each start.
        auto d = AssetDownload::create("box_image", c.ceiling);
        d->start(ioc_.get_executor(), server_.base_url() + c.path, dest, std::nullopt, c.size);
        const json s = settle(*d);
        EXPECT_EQ(s["error"], c.error) << c.name;
        EXPECT_EQ(fs::exists(dest.parent_path() / "image.part"), c.part_left) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(s["phase"], "ready") << c.name;
            EXPECT_EQ(fs::file_size(dest), *c.size) << c.name;
            EXPECT_EQ(s["progress"], (json{{"downloaded", *c.size}, {"total", *c.size}})) << c.name;
        } else {
            EXPECT_EQ(s["phase"], "error") << c.name;
            EXPECT_FALSE(fs::exists(dest)) << c.name;
        }
    }
}

TEST_F(AssetDownloadTest, RetryResumesAfterABrokenTransfer) {
    const std::string full = content(1500);
    server_.on("GET", "/f", [full](const Request&) {
        Response r = Response::empty(200);
        r.headers.emplace_back("Content-Length", "1500");
        // Announces 1500 bytes but breaks after 700, so the client sees a failed stream and not a
        // short but finished body.
        r.stream = std::make_shared<BrokenSource>(full.substr(0, 700));
        return r;
    });
    auto d = AssetDownload::create("box_image");
    const fs::path dest = dir_.path() / "image.qcow2";
    start(d, "/f", dest, kSha1500);
    json s = settle(*d);
    EXPECT_EQ(s["phase"], "error");
    EXPECT_TRUE(s["error"].get<std::string>().starts_with("download stream error: ")) << s["error"];
    // A broken transfer keeps its partial file, unlike a checksum mismatch, because the bytes
    // received so far may still be good.
    EXPECT_EQ(read_file(dir_.path() / "image.part"), full.substr(0, 700));

    server_.on("GET", "/f", ranged(full));
    server_.clear_requests();
    // The same object can be started again from "error". The checksum must cover the 700 bytes of
    // the first attempt as well as the 800 fetched now.
    start(d, "/f", dest, kSha1500);
    s = settle(*d);
    EXPECT_EQ(s["phase"], "ready") << s["error"];
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=700-"});
    EXPECT_EQ(read_file(dest), full);
}

TEST(Sha256FileTest, DigestsAndErrors) {
    vtn::testing::TempDir dir;
    // The empty file checks the digest of no input, and the odd byte after the 1 MiB blocks checks
    // that a short last read is counted.
    const std::pair<std::string, std::string> files[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Three 1 MiB blocks and one byte more.
        {content(3 * 1048576 + 1), "1ab50da800f6ba29c04a68857ebeeafe53a04ca08c5c398dcc953f9437d91fff"},
    };
    for (const auto& [data, digest] : files) {
        write_file(dir.path() / "f", data);
        EXPECT_EQ(sha256_file(dir.path() / "f"), digest) << data.size();
    }
    EXPECT_EQ(sha256_file(dir.path() / "missing"), std::unexpected<std::string>("open: No such file or directory"));
    // Opening a directory for reading succeeds on Linux and the read then fails, so this reaches
    // the second error path, which a missing file does not.
    EXPECT_EQ(sha256_file(dir.path()), std::unexpected<std::string>("read: Is a directory"));
}

}  // namespace
}  // namespace velantrine::server::assets
