/*
 * Runs download_artifact against a local HTTP server whose answers each test scripts, and checks
 * the returned result, the bytes on disk and the Range headers the server saw. The fixture holds
 * one content, one directory and one label, so cases in a table share the same staging file and
 * must reset it. Server handlers record requests under a mutex, while loop_.run blocks the test
 * until the coroutine ends. Cancel and pause during a transfer are triggered from the progress
 * callback, which fires right after a piece was stored.
 */
#include "provider/provisioning/fetch.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "provider/provisioning/fixture_test.hpp"

namespace velantrine::server::provider::provisioning {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_response;
using testing::pattern;
using testing::Request;
using testing::Response;

constexpr std::size_t kSize = 300 * 1024;

class FetchTest : public ::testing::Test {
protected:
    FetchTest() : content_(pattern(kSize)) {}

    // Answers request n (0-based) with script(n, request).
    void serve(std::function<Response(int, const Request&)> script) {
        server_.on("GET", "/w/model.gguf", [this, script = std::move(script)](const Request& r) {
            // The lock guards ranges_ against the test, which reads it through ranges(). A request
            // without a Range is recorded as "", so the list has one entry per request and its
            // size gives n.
            std::lock_guard lock(mutex_);
            ranges_.push_back(std::string(r.header("range").value_or("")));
            return script(static_cast<int>(ranges_.size()) - 1, r);
        });
    }
    fennimar_utils::Result<fs::path> fetch(engine::DownloadSpec artifact,
                                            std::shared_ptr<DownloadControl> control = nullptr,
                                            ProgressFn progress = nullptr) {
        if (!control) control = std::make_shared<DownloadControl>();
        if (!progress) progress = [](std::uint64_t, std::optional<std::uint64_t>) {};
        // With 1 ms as the unit, the eleven waits of a fetch that fails every time add up to
        // 1+2+4+8+16+6*30 = 211 ms instead of 211 seconds.
        FetchSettings settings{.client = loop_.client, .backoff_unit = 1ms};
        if (ceiling_) settings.undeclared_ceiling = *ceiling_;
        return loop_.run(download_artifact(settings, "org/model-x", dir_.path(), std::move(artifact), control, progress));
    }
    engine::DownloadSpec spec(std::optional<std::uint64_t> size, std::optional<std::string> sha = std::nullopt,
                              std::string name = "model.gguf") const {
        return {.url = server_.base_url() + "/w/model.gguf",
                .target = {engine::DownloadTarget::File{std::move(name)}},
                .size_bytes = size,
                .sha256 = std::move(sha),
                .min_bytes = 1};
    }
    fs::path temp() const { return dir_.path() / "velantrine-mining-org_model_x"; }
    std::vector<std::string> ranges() {
        std::lock_guard lock(mutex_);
        return ranges_;
    }

    std::optional<std::uint64_t> ceiling_;  // the settings' own when none
    std::string content_;
    vtn::testing::TempDir dir_;
    testing::Loop loop_;
    vtn::testing::FakeHttpServer server_;
    std::mutex mutex_;
    std::vector<std::string> ranges_;
};

TEST(FetchNames, BackoffAndTempNames) {
    // The last two indexes would shift by 64 or more without the cap; index 4 is the last one that
    // doubles and 5 the first at 30.
    for (const auto& [index, units] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 1}, {1, 2}, {4, 16}, {5, 30}, {11, 30}, {64, 30}, {~std::uint64_t{0}, 30}})
        EXPECT_EQ(backoff_units(index), units) << index;
    EXPECT_EQ(temp_file_name("org/model-x"), "velantrine-mining-org_model_x");
    EXPECT_EQ(temp_file_name("llama-server-b10819"), "velantrine-mining-llama_server_b10819");
    EXPECT_EQ(temp_file_name("m\xc3\xa9/x"), "velantrine-mining-m__x");  // one "_" per character, not per byte
}

// Every way a transfer can be interrupted or answered oddly still ends with
// the exact file, fetched with the expected Range requests.
TEST_F(FetchTest, RecoversTheWholeFile) {
    const std::size_t third = kSize / 3;
    struct Case {
        const char* name;
        std::optional<std::string> leftover;  // temp file before the call (what a killed process leaves)
        std::function<Response(const std::string&, int, const Request&)> script;
        std::vector<std::string> expected_ranges;  // "*" = any non-empty Range
    };
    // Two rows fill the leftover with 'z': if those bytes survived, the digest and the final
    // comparison would fail. Passing Request{} to file_response drops the Range, which gives a
    // plain full answer. The cut connection expects "*", as how much arrived before the cut is not
    // fixed.
    const std::vector<Case> cases = {
        {"leftover temp file is resumed", content_.substr(0, third),
         [](const std::string& c, int, const Request& r) { return file_response(c, r); },
         {"bytes=" + std::to_string(third) + "-"}},
        {"connection cut mid-body is resumed", std::nullopt,
         [third](const std::string& c, int n, const Request& r) {
             return n == 0 ? file_response(c, r, third) : file_response(c, r);
         },
         {"", "*"}},
        {"416 for a temp file longer than the file restarts from zero", content_ + "xx",
         [](const std::string& c, int, const Request& r) { return file_response(c, r); },
         {"bytes=" + std::to_string(kSize + 2) + "-", ""}},
        {"200 to a Range request rewrites the file", std::string(third, 'z'),
         [](const std::string& c, int, const Request&) { return file_response(c, Request{}); },
         {"bytes=" + std::to_string(third) + "-"}},
        {"206 at another offset than ours restarts from zero", std::string(third, 'z'),
         [](const std::string& c, int n, const Request& r) {
             if (n > 0) return file_response(c, r);
             // A full answer relabelled as 206 that starts at 0, while the local file ends at
             // 102400, a third of 307200. Appending it would give a mixed file, so a second
             // request without a Range must follow.
             Response wrong = file_response(c, Request{});
             wrong.status = 206;
             wrong.headers.emplace_back("Content-Range", "bytes 0-" + std::to_string(c.size() - 1) + "/" +
                                                             std::to_string(c.size()));
             return wrong;
         },
         {"bytes=" + std::to_string(third) + "-", ""}},
        {"a body one byte short is completed", std::nullopt,
         [](const std::string& c, int n, const Request& r) {
             // The short body ends cleanly, so only the declared size reveals the gap: 307199
             // bytes arrive and the next request asks for the last one.
             return n == 0 ? file_response(c.substr(0, c.size() - 1), r) : file_response(c, r);
         },
         {"", "bytes=" + std::to_string(kSize - 1) + "-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(temp());
        if (c.leftover) testing::write_file(temp(), *c.leftover);
        {
            std::lock_guard lock(mutex_);
            // Also restarts the request number n at 0, which the scripts use to tell the first
            // answer from the later ones.
            ranges_.clear();
        }
        server_.on("GET", "/w/model.gguf", [this, script = c.script](const Request& r) {
            std::lock_guard lock(mutex_);
            ranges_.push_back(std::string(r.header("range").value_or("")));
            return script(content_, static_cast<int>(ranges_.size()) - 1, r);
        });
        auto fetched = fetch(spec(kSize, testing::sha256_hex(content_)));
        ASSERT_TRUE(fetched) << fetched.error().to_string();
        EXPECT_EQ(*fetched, temp());
        EXPECT_TRUE(testing::read_file(temp()) == content_);
        const auto seen = ranges();
        ASSERT_EQ(seen.size(), c.expected_ranges.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (c.expected_ranges[i] == "*") EXPECT_TRUE(seen[i].starts_with("bytes=")) << seen[i];
            else EXPECT_EQ(seen[i], c.expected_ranges[i]);
        }
    }
}

// Pairs each failure with the fate of the staging file: deleted when its content is wrong or still
// incomplete after the last attempt, kept when the HTTP status alone ended the call.
TEST_F(FetchTest, FailuresAndWhatTheyLeave) {
    struct Case {
        const char* name;
        engine::DownloadSpec artifact;
        std::function<Response(int, const Request&)> script;
        std::string error;  // part of the message
        bool temp_kept;
    };
    const std::string good_sha = testing::sha256_hex(content_);
    const auto normal = [this](int, const Request& r) { return file_response(content_, r); };
    // The always-short row ignores the Range, so each attempt gets a 200 and rewrites the file; it
    // never grows, and the twelfth attempt deletes it.
    const std::vector<Case> cases = {
        {"one byte more than declared", spec(kSize - 1), normal,
         fmt::format("was {} bytes, expected {}", kSize, kSize - 1), false},
        {"digest mismatch deletes the file", spec(kSize, std::string(64, '0')), normal, "failed the sha256 check",
         false},
        {"below the minimum", [&] { auto s = spec(std::nullopt); s.min_bytes = kSize + 1; return s; }(), normal,
         "below the " + std::to_string(kSize + 1) + " minimum (truncated?)", false},
        {"a .bin without the GGML header", spec(kSize, std::nullopt, "model.bin"), normal,
         "is not a ggml weights file (bad magic)", false},
        {"HTTP 404 keeps the partial file", spec(kSize), [](int, const Request&) { return Response::empty(404); },
         "returned HTTP 404 Not Found", true},
        {"always one byte short: twelve attempts, then the file goes", spec(kSize, good_sha),
         [this](int, const Request&) { return file_response(content_.substr(0, kSize - 1), Request{}); },
         fmt::format("was {} bytes, expected {}", kSize - 1, kSize), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(temp());
        // A 404 creates no file by itself, so without this leftover the kept case could not be
        // seen. Being empty, it adds no Range to the first request.
        testing::write_file(temp(), "");  // a leftover the failure keeps or deletes
        serve(c.script);
        auto fetched = fetch(c.artifact);
        ASSERT_FALSE(fetched);
        EXPECT_NE(fetched.error().message->find(c.error), std::string::npos) << *fetched.error().message;
        EXPECT_EQ(fs::exists(temp()), c.temp_kept);
    }
}

// Without a declared size a body still ends at the ceiling (scaled down),
// and its temp file goes; one within it arrives whole.
TEST_F(FetchTest, AnUndeclaredSizeStopsAtTheCeiling) {
    serve([this](int, const Request& r) { return file_response(content_, r); });
    ceiling_ = kSize - 1;
    auto fetched = fetch(spec(std::nullopt));
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().message->find(fmt::format("passed the {} bytes", kSize - 1)), std::string::npos)
        << *fetched.error().message;
    EXPECT_FALSE(fs::exists(temp()));
    // The limit itself is allowed: the test is "greater than", so 307200 bytes pass a ceiling of
    // 307200 and fail one of 307199.
    ceiling_ = kSize;
    auto whole = fetch(spec(std::nullopt));
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(fs::file_size(*whole), kSize);
}

TEST_F(FetchTest, CancelBeforeTheFirstRequestDeletesTheLeftover) {
    serve([this](int, const Request& r) { return file_response(content_, r); });
    testing::write_file(temp(), content_.substr(0, 10));
    auto control = std::make_shared<DownloadControl>();
    control->cancel();
    auto fetched = fetch(spec(kSize), control);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, "download cancelled");
    EXPECT_FALSE(fs::exists(temp()));
    // wait_while_paused reports the cancel before a request is opened, so the server sees nothing.
    EXPECT_TRUE(ranges().empty());
}

TEST_F(FetchTest, CancelDuringTheBodyDeletesTheTempFile) {
    // Spreads the body over time, so that pieces are still to come after the first progress call.
    // If everything came in one piece, the next read would be the end of the body and the cancel
    // would go unnoticed.
    serve([this](int, const Request& r) { return file_response(content_, r, std::nullopt, 5ms); });
    auto control = std::make_shared<DownloadControl>();
    auto fetched = fetch(spec(kSize), control, [&](std::uint64_t, std::optional<std::uint64_t>) { control->cancel(); });
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, "download cancelled");
    EXPECT_FALSE(fs::exists(temp()));
}

// A pause drops the connection; after the resume the fetch continues with a
// Range request from where the file ended, and progress counts resumed bytes.
TEST_F(FetchTest, PauseThenResumeContinuesWithARange) {
    serve([this](int, const Request& r) { return file_response(content_, r, std::nullopt, 5ms); });
    auto control = std::make_shared<DownloadControl>();
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
    std::thread resumer;
    auto fetched = fetch(spec(kSize, testing::sha256_hex(content_)), control,
                         [&](std::uint64_t done, std::optional<std::uint64_t> total) {
                             reports.emplace_back(done, total);
                             if (reports.size() == 1) {
                                 control->pause();
                                 // The resume comes from another thread because this one is inside
                                 // loop_.run. The 100 ms let a further piece arrive while the
                                 // pause holds, which is when the fetch notices it.
                                 resumer = std::thread([control] {
                                     std::this_thread::sleep_for(100ms);
                                     control->resume();
                                 });
                             }
                         });
    // Before the asserts, since they may return and destroying a joinable thread ends the process.
    resumer.join();
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_TRUE(testing::read_file(temp()) == content_);
    const auto seen = ranges();
    ASSERT_EQ(seen.size(), 2u);
    // The first report gives the length of the file at the pause. The piece read after it was
    // dropped, so the Range starts exactly there.
    EXPECT_EQ(seen[1], "bytes=" + std::to_string(reports.front().first) + "-");
    // The total stays the full size after the resume, because offset is added to the shorter
    // Content-Length of the 206.
    EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{kSize}, std::optional<std::uint64_t>(kSize)));
}

// Twelve pauses use up the attempts; the partial file stays for later.
TEST_F(FetchTest, PausesUseUpTheAttempts) {
    // Large and slow enough that twelve short attempts cannot finish it.
    const std::string big = pattern(4 << 20, 5);
    serve([&big](int, const Request& r) { return file_response(big, r, std::nullopt, 5ms, 2048); });
    auto control = std::make_shared<DownloadControl>();
    std::thread resumer;
    std::atomic<bool> stop{false};
    resumer = std::thread([&] {
        while (!stop) {
            std::this_thread::sleep_for(1ms);
            if (!control->is_paused()) continue;
            std::this_thread::sleep_for(40ms);  // several pieces: the fetch has seen the pause by then
            control->resume();
        }
    });
    // Pauses after each piece. Attempts therefore end in a pause and move on without back-off,
    // each adding a little to the file.
    auto fetched = fetch(spec(big.size()), control, [&](std::uint64_t, std::optional<std::uint64_t>) { control->pause(); });
    // Both steps come before the asserts: the loop in resumer ends only through stop, and the
    // thread must be joined before it is destroyed.
    stop = true;
    resumer.join();
    ASSERT_FALSE(fetched);
    // This message comes from after the attempt loop, which a pause on the last attempt reaches; a
    // broken stream would return its own error.
    EXPECT_EQ(fetched.error().message,
              fmt::format("downloading {} exhausted all 12 attempts", server_.base_url() + "/w/model.gguf"));
    EXPECT_TRUE(fs::exists(temp()));
}

}  // namespace
}  // namespace velantrine::server::provider::provisioning
