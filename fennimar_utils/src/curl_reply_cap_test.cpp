// What a peer answers costs us at most the cap its caller names: a reply of
// 1 GiB (declared or chunked) stops at the cap with an error naming it, and
// the memory held stays under twice the cap; a reply at the cap, or one whose
// pieces are passed on, arrives whole.
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/redirect.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/heap_peak.hpp"
#include "support/run_async.hpp"

namespace {
// Named: a unity batch shares one anonymous namespace.
namespace reply_cap {

namespace asio = boost::asio;
namespace http = fennimar_utils::http;
using vtn::testing::FakeHttpServer;
using vtn::testing::Request;
using vtn::testing::run_async;

constexpr std::uint64_t kHuge = std::uint64_t{1} << 30;
constexpr std::size_t kCap = http::kJsonReplyLimit;  // the cap of every JSON reply

// Picks the client call that read() makes: Send and Deliver return the body in one string, Stream
// pulls it piece by piece.
enum class Form { Send, Deliver, Stream };

// Reads the reply to `path` by `form` under `cap`; its length, or the error text.
std::pair<std::uint64_t, std::string> read(const std::string& url, Form form, http::ReplyCap cap) {
    // On failure Send and Deliver report length 0 beside the error text, while Stream reports the
    // bytes it was handed before the error. An empty text means the reply ended normally.
    return run_async([&]() -> asio::awaitable<std::pair<std::uint64_t, std::string>> {
        http::CurlClient client(co_await asio::this_coro::executor);
        http::HttpRequest request;
        request.url = url;
        request.total_timeout = std::chrono::seconds(60);
        // Only Send and Deliver use `max`; a cap without a limit would reach them as 0. Stream
        // passes `cap` on as it is, so an uncapped read has to use that form.
        const std::size_t max = cap.limit.value_or(0);
        if (form == Form::Send) {
            auto r = co_await client.send(std::move(request), max);
            co_return r ? std::pair(std::uint64_t{r->body.size()}, std::string()) : std::pair(std::uint64_t{0}, *r.error().message);
        }
        if (form == Form::Deliver) {
            auto d = co_await client.deliver(std::move(request), max);
            co_return d.response ? std::pair(std::uint64_t{d.response->body.size()}, std::string())
                                 : std::pair(std::uint64_t{0}, *d.response.error().message);
        }
        auto opened = co_await client.open(std::move(request), cap);
        if (!opened) co_return std::pair(std::uint64_t{0}, *opened.error().message);
        std::uint64_t count = 0;  // counted, not kept
        for (;;) {
            // Three outcomes: an error, an empty optional at the end of the body, or a piece. The
            // outer check must come first, as only a successful result can be looked into.
            auto piece = co_await (*opened)->next();
            if (!piece) co_return std::pair(count, *piece.error().message);
            if (!*piece) co_return std::pair(count, std::string());
            count += (*piece)->size();
        }
    }());
}

TEST(CurlReplyCap, AHugeReplyStopsAtTheCapNamingIt) {
    FakeHttpServer server;
    // A declared length can be judged from the headers, before any body arrives; a chunked reply
    // shows its size only as it is counted. Both must end in the same error.
    server.on("GET", "/declared", [](const Request&) { return vtn::testing::filler_response(kHuge, true); });
    server.on("GET", "/chunked", [](const Request&) { return vtn::testing::filler_response(kHuge, false); });
    for (const auto form : {Form::Send, Form::Deliver, Form::Stream}) {
        for (const std::string path : {"/declared", "/chunked"}) {
            std::pair<std::uint64_t, std::string> got;
            const auto growth = vtn::testing::heap_growth_during(
                [&] { got = read(server.base_url() + path, form, http::ReplyCap::at_most(kCap)); });
            EXPECT_EQ(got.second, fmt::format("response body exceeds {} bytes", kCap)) << path;
            // This bites for Stream, which must not be handed more than the cap before the error;
            // the other two forms report 0 here.
            EXPECT_LE(got.first, kCap) << path;
            EXPECT_LT(growth, 2 * kCap) << path << " form " << static_cast<int>(form);
        }
    }
}

TEST(CurlReplyCap, RepliesAtTheCapOrPassedOnArriveWhole) {
    FakeHttpServer server;
    // The cap is inclusive: a reply of exactly kCap bytes is whole, and only one byte more would
    // exceed it.
    server.on("GET", "/at-cap", [](const Request&) { return vtn::testing::filler_response(kCap, false); });
    constexpr std::uint64_t kLong = std::uint64_t{256} << 20;
    server.on("GET", "/long", [](const Request&) { return vtn::testing::filler_response(kLong, true); });
    for (const auto form : {Form::Send, Form::Deliver, Form::Stream}) {
        const auto got = read(server.base_url() + "/at-cap", form, http::ReplyCap::at_most(kCap));
        EXPECT_EQ(got, std::pair(std::uint64_t{kCap}, std::string())) << static_cast<int>(form);
    }
    // Passed on: as long as the peer sends, a few pieces held at once.
    std::pair<std::uint64_t, std::string> got;
    const auto growth = vtn::testing::heap_growth_during(
        [&] { got = read(server.base_url() + "/long", Form::Stream, http::ReplyCap::passed_on()); });
    EXPECT_EQ(got, std::pair(kLong, std::string()));
    // The reply is 256 MiB, so staying under 16 MiB shows that pieces are released as they are
    // read.
    EXPECT_LT(growth, std::size_t{16} << 20);
}

// A caller that names 2 GiB still holds no more than the library's ceiling.
TEST(CurlReplyCap, NoCallerHoldsPastTheCeiling) {
    FakeHttpServer server;
    server.on("GET", "/declared", [](const Request&) { return vtn::testing::filler_response(kHuge, true); });
    server.on("GET", "/chunked", [](const Request&) { return vtn::testing::filler_response(kHuge, false); });
    // 2 GiB is more than the 1 GiB reply, so the caller's own cap cannot be what stops it. The
    // error must name kHeldWholeLimit, not the number asked for.
    const auto asked = http::ReplyCap::at_most(std::size_t{2} << 30);
    // Stream is left out because it does not gather the body into one string.
    for (const auto form : {Form::Send, Form::Deliver})
        for (const std::string path : {"/declared", "/chunked"}) {
            std::pair<std::uint64_t, std::string> got;
            const auto growth =
                vtn::testing::heap_growth_during([&] { got = read(server.base_url() + path, form, asked); });
            EXPECT_EQ(got.second, fmt::format("response body exceeds {} bytes", http::kHeldWholeLimit)) << path;
            EXPECT_LT(growth, 2 * http::kHeldWholeLimit) << path;
        }
    // Raw frames are the one larger kind, and only from this machine.
    const auto refused = run_async([&]() -> asio::awaitable<std::string> {
        http::CurlClient client(co_await asio::this_coro::executor);
        http::HttpRequest request;
        // Names under .invalid never resolve, so a client that tried to connect would report a
        // lookup failure. The exact text expected below shows that the host was refused for not
        // being local.
        request.url = "http://frames.invalid/v1/video";
        auto r = co_await client.send(std::move(request), http::kRuntimeFramesLimit, http::Held::RuntimeFrames);
        co_return r ? std::string() : *r.error().message;
    }());
    EXPECT_EQ(refused, "raw frames are read from a local runtime only");
}

// What CurlClient::save made of one reply: the reply or the error, and
// whether a file was left.
struct Saved {
    // Set whenever the call returned a reply, even one with an error status; `error` then stays
    // empty. `file` is looked up on disk separately, so a reply without a file can be told apart.
    std::optional<http::SavedReply> reply;
    std::string error;
    bool file = false;
};

Saved save(const std::string& url, const std::filesystem::path& file, std::uint64_t max_bytes) {
    Saved out;
    auto r = run_async([&]() -> asio::awaitable<fennimar_utils::Result<http::SavedReply>> {
        http::CurlClient client(co_await asio::this_coro::executor);
        http::HttpRequest request;
        request.url = url;
        // Zero switches the total limit off, so a long download is bounded only by 60 seconds
        // without progress.
        request.total_timeout = std::chrono::milliseconds(0);
        request.idle_timeout = std::chrono::seconds(60);
        co_return co_await client.save(std::move(request), file, max_bytes);
    }());
    if (r) out.reply = std::move(*r);
    else out.error = *r.error().message;
    std::error_code ec;
    // The error_code overload does not throw; a failed lookup counts as no file.
    out.file = std::filesystem::exists(file, ec);
    return out;
}

// Larger than any reply held whole, small enough for a quick run: 256 MiB.
constexpr std::uint64_t kLarge = std::uint64_t{256} << 20;

TEST(CurlSave, ALargeReplyGoesToTheFileByteForByte) {
    FakeHttpServer server;
    server.on("GET", "/declared", [](const Request&) { return vtn::testing::pattern_response(kLarge, true); });
    server.on("GET", "/chunked", [](const Request&) { return vtn::testing::pattern_response(kLarge, false); });
    const auto folder = fennimar_utils::fs::ScratchDir::create("vtn-save-test");
    ASSERT_TRUE(folder);
    for (const std::string path : {"/declared", "/chunked"}) {
        // "/declared" becomes "declared". Each reply needs its own name, as save does not write
        // over an existing file.
        const auto file = folder->path() / path.substr(1);
        Saved got;
        // The bound equals the reply's size, so this also checks that a reply exactly at the bound
        // is kept.
        const auto growth =
            vtn::testing::heap_growth_during([&] { got = save(server.base_url() + path, file, kLarge); });
        ASSERT_TRUE(got.reply) << path << ": " << got.error;
        EXPECT_EQ(got.reply->status, 200);
        EXPECT_EQ(got.reply->size, kLarge);
        // Read back outside the measured call, so the check's own memory does not count towards
        // `growth`.
        EXPECT_TRUE(vtn::testing::holds_pattern(file.string(), kLarge)) << path;
        EXPECT_LT(growth, std::size_t{32} << 20) << path;
    }
}

TEST(CurlSave, PastItsBoundOrAnotherStatusLeavesNoFile) {
    FakeHttpServer server;
    constexpr std::uint64_t kBound = std::uint64_t{8} << 20;
    server.on("GET", "/declared", [](const Request&) { return vtn::testing::filler_response(kHuge, true); });
    server.on("GET", "/chunked", [](const Request&) { return vtn::testing::filler_response(kHuge, false); });
    // Also 1 GiB, far past kBound, yet expected to come back as a reply and not as an error: with
    // another status the body is cut short, not saved.
    server.on("GET", "/error", [](const Request&) {
        auto r = vtn::testing::filler_response(kHuge, false);
        r.status = 500;
        return r;
    });
    const auto folder = fennimar_utils::fs::ScratchDir::create("vtn-save-test");
    ASSERT_TRUE(folder);
    const std::string over = fmt::format("response body exceeds {} bytes", kBound);
    struct Case {
        std::string path, error;
        int status;
    };
    // Status 0 marks the cases that expect an error and no reply, which also skips the reply
    // checks below.
    const Case cases[] = {{"/declared", over, 0}, {"/chunked", over, 0}, {"/error", "", 500}};
    for (const auto& c : cases) {
        Saved got;
        const auto growth = vtn::testing::heap_growth_during(
            [&] { got = save(server.base_url() + c.path, folder->path() / "out", kBound); });
        EXPECT_EQ(got.error, c.error) << c.path;
        EXPECT_FALSE(got.file) << c.path;
        EXPECT_LT(growth, std::size_t{16} << 20) << c.path;
        if (c.status) {
            ASSERT_TRUE(got.reply);
            EXPECT_EQ(got.reply->status, c.status);
            // Only the first kSavedErrorKeep bytes of the error body are kept, enough to report it
            // without holding 1 GiB.
            EXPECT_EQ(got.reply->body, std::string(http::kSavedErrorKeep, 'x'));
        }
    }
    // A file already there is never written over.
    const auto taken = folder->path() / "taken";
    ASSERT_TRUE(fennimar_utils::fs::write_new_file(taken, "mine"));
    EXPECT_FALSE(save(server.base_url() + "/chunked", taken, kBound).reply);
    // The old content must survive: a failed save may neither truncate nor remove a file it did
    // not create.
    EXPECT_EQ(*fennimar_utils::fs::read_file_bytes(taken), "mine");
}

TEST(RedirectRule, AddressClasses) {
    using enum http::AddressClass;
    const std::vector<std::pair<std::string, http::AddressClass>> cases = {
        {"127.0.0.1", Loopback},     {"127.9.8.7", Loopback},  {"0.0.0.0", Loopback},
        {"::1", Loopback},           {"::", Loopback},          {"::ffff:127.0.0.1", Loopback},
        {"10.1.2.3", Private},       {"172.16.0.1", Private},   {"172.31.255.255", Private},
        {"192.168.1.1", Private},    {"100.64.0.1", Private},   {"fd00::1", Private},
        {"169.254.169.254", LinkLocal}, {"fe80::1", LinkLocal}, {"224.0.0.1", Reserved},
        {"255.255.255.255", Reserved}, {"ff02::1", Reserved},  {"0.1.2.3", Reserved},
        {"172.32.0.1", Public},      {"8.8.8.8", Public},       {"2001:4860::8888", Public},
        {"::ffff:8.8.8.8", Public},
    };
    // make_address throws on text that is no address, so a mistyped entry fails the test and is
    // not classed by accident.
    for (const auto& [text, kind] : cases)
        EXPECT_EQ(http::address_class(asio::ip::make_address(text)), kind) << text;
}

}  // namespace reply_cap
}  // namespace
