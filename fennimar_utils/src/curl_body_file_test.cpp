// A request body read from a file: sent once, whole and at the length the
// file had when the transfer started, never held whole in memory.
#include "fennimar_utils/curl.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fennimar_utils/fs.hpp"
#include "support/fake_http_server.hpp"
#include "support/heap_peak.hpp"
#include "support/run_async.hpp"
#include "support/tcp_peers.hpp"

namespace {
// Named: a unity batch shares one anonymous namespace.
namespace body_file {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using fennimar_utils::http::CurlClient;
using fennimar_utils::http::HttpRequest;
using fennimar_utils::http::HttpResponse;
using vtn::testing::FakeHttpServer;
using vtn::testing::Request;
using vtn::testing::Response;
using vtn::testing::run_async;

using Reply = fennimar_utils::Result<HttpResponse>;

// The coroutine reads `request` through the lambda's reference capture, so the lambda and the
// parameter must both outlive it. They do, because run_async hands back the finished reply before
// the return statement ends. The client is built inside the coroutine, since it needs the executor
// found there.
Reply send(HttpRequest request) {
    return run_async([&]() -> asio::awaitable<Reply> {
        CurlClient client(co_await asio::this_coro::executor);
        co_return co_await client.send(std::move(request), fennimar_utils::http::kJsonReplyLimit);
    }());
}

// Opening an ofstream this way truncates, so a path can be reused: "put" written after the 3 MiB
// case leaves no old tail. Empty `bytes` still leaves an empty file, and the stream's destructor
// flushes before the caller goes on.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

TEST(CurlBodyFile, SentOnceWholeWithTheCallersType) {
    FakeHttpServer server;
    // The method is put before the body, so one string comparison checks both.
    server.on("*", "/echo", [](const Request& req) { return Response::text(200, req.method + ":" + req.body); });
    // A write behind a front that resets every reused connection: it still goes once.
    vtn::testing::ResettingProxy front(server.port(), 2);
    auto scratch = fennimar_utils::fs::ScratchDir::create("vtn-body-file");
    ASSERT_TRUE(scratch);
    std::string mixed(3 << 20, '\0');
    // Gives bytes 0, 16, 32, 49 and so on, repeating only every 2048 bytes. Zero bytes occur in
    // it, so a body handled as a C string would come back short.
    for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<char>((i * 131) >> 3);
    struct Case {
        std::string method;
        std::string bytes;
    };
    // The last case is an empty file: it must still go out as a PATCH with a length of 0, not
    // fail.
    const std::vector<Case> cases{{"POST", "small body"}, {"POST", mixed}, {"PUT", "put"}, {"PATCH", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + std::to_string(c.bytes.size()));
        // Without this, the requests of earlier cases would stay in the list and `seen[1]` would
        // not be this case's upload.
        server.clear_requests();
        const fs::path file = scratch->path() / "body";
        write_file(file, c.bytes);
        auto replies = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
            CurlClient client(co_await asio::this_coro::executor);
            std::vector<std::string> out;
            // A plain GET goes first through the same client, so that a kept connection may exist
            // when the upload starts.
            HttpRequest first;
            first.url = front.base_url() + "/echo";
            auto r = co_await client.send(std::move(first), fennimar_utils::http::kJsonReplyLimit);
            out.push_back(r ? r->body : "error: " + r.error().to_string());
            HttpRequest req;
            req.method = c.method;
            req.url = front.base_url() + "/echo";
            req.body_file = file;
            req.headers.emplace_back("Content-Type", "video/mp4");
            r = co_await client.send(std::move(req), fennimar_utils::http::kJsonReplyLimit);
            // A failure becomes text in the list, so the comparison below fails and shows the
            // error.
            out.push_back(r ? r->body : "error: " + r.error().to_string());
            co_return out;
        }());
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0], "GET:");
        // EXPECT_TRUE with a short excerpt keeps a mismatch from printing 3 MiB twice.
        EXPECT_TRUE(replies[1] == c.method + ":" + c.bytes) << replies[1].substr(0, 60);
        const auto seen = server.requests();
        // Exactly the GET and the upload; an upload sent again would make three.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].method, c.method);
        EXPECT_EQ(seen[1].header("content-type"), "video/mp4");
        EXPECT_EQ(seen[1].header("content-length"), std::to_string(c.bytes.size()));
        // Left to itself, libcurl adds "Expect: 100-continue" to large uploads and holds the body
        // back for the server's go-ahead.
        EXPECT_EQ(seen[1].header("expect"), std::nullopt);
    }
}

TEST(CurlBodyFile, AFileThatCannotBeSentIsAnErrorAndNothingGoesOut) {
    FakeHttpServer server;
    server.on("*", "/echo", [](const Request& req) { return Response::text(200, req.body); });
    auto scratch = fennimar_utils::fs::ScratchDir::create("vtn-body-file");
    ASSERT_TRUE(scratch);
    write_file(scratch->path() / "present", "abc");
    struct Case {
        const char* name;
        std::string method;
        fs::path file;
        std::string body;
        std::string error;
    };
    // "present" is a readable file, so the last two cases can only fail for the combination they
    // name.
    const std::vector<Case> cases{
        {"gone before the start", "POST", scratch->path() / "vanished", "", "request body file: No such file"},
        {"a folder", "POST", scratch->path(), "", "request body file: not a regular file"},
        {"with a body too", "POST", scratch->path() / "present", "x", "a body or a body file, not both"},
        {"on a HEAD", "HEAD", scratch->path() / "present", "", "a HEAD request carries no body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest req;
        req.method = c.method;
        req.url = server.base_url() + "/echo";
        req.body_file = c.file;
        req.body = c.body;
        auto r = send(std::move(req));
        // The streamed part is evaluated only when the assertion fails, which is when `r` holds a
        // reply to read.
        ASSERT_FALSE(r) << r->body;
        EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
    // The list is never cleared in the loop, so this covers all four cases.
    EXPECT_TRUE(server.requests().empty());
}

// Answers one request once its announced body is in, with the count of body
// bytes seen; holds no more than one read of it.
class CountingServer {
public:
    // The thread uses `listener_`, which is declared before `thread_` and so is ready by now. The
    // port is known as soon as the constructor returns.
    CountingServer() {
        thread_ = std::thread([this] {
            auto peer = listener_.accept(std::chrono::seconds(30));
            if (!peer) return;
            std::string head;
            std::uint64_t body = 0;
            std::uint64_t length = 0;
            bool in_body = false;
            // 256 MiB in reads of at most 1 MiB, and a margin.
            for (int i = 0; i < 1'000'000; ++i) {
                if (in_body && body >= length) break;
                auto piece = peer->read_some(1 << 20, std::chrono::seconds(30));
                // A timeout or an early close ends the thread without an answer, so the client
                // sees a failed request, not a wrong count.
                if (!piece || piece->empty()) return;
                if (in_body) {
                    body += piece->size();
                    continue;
                }
                // Pieces are gathered until the blank line shows up, as it may be split between
                // two reads.
                head += *piece;
                const auto end = head.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                in_body = true;
                // Body bytes that came with the head count too: 200 bytes read with the blank line
                // at 150 leave 46.
                body = head.size() - end - 4;
                const auto at = head.find("Content-Length: ");
                if (at == std::string::npos) return;
                // 16 is the length of "Content-Length: "; from_chars then stops at the carriage
                // return.
                const char* digits = head.data() + at + 16;
                std::from_chars(digits, head.data() + head.size(), length);
                head.clear();
                // clear() alone keeps the capacity, and the test measures heap growth in this same
                // process.
                head.shrink_to_fit();
            }
            const std::string count = std::to_string(body);
            peer->write_all(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                        count.size(), count));
            (void)peer->sees_eof(std::chrono::seconds(5));
        });
    }
    // A std::thread destroyed while joinable ends the program. If no client ever connects, the
    // accept timeout bounds this wait to about 30 seconds.
    ~CountingServer() { thread_.join(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/upload"; }

private:
    vtn::testing::TcpListener listener_;
    std::thread thread_;
};

TEST(CurlBodyFile, ALargeFileGoesOutInPiecesNotWhole) {
    auto scratch = fennimar_utils::fs::ScratchDir::create("vtn-body-file");
    ASSERT_TRUE(scratch);
    const fs::path file = scratch->path() / "sparse";
    constexpr std::uint64_t kSize = 256ULL << 20;
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Extends the file to 268435456 bytes without writing data; the gap reads back as zeros.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
        ::close(fd);
    }
    CountingServer server;
    // A starting value that fails the check below with "not sent" should the lambda never assign a
    // reply.
    Reply reply = fennimar_utils::fail(fennimar_utils::NetError::from_text("not sent"));
    const std::size_t growth = vtn::testing::heap_growth_during([&] {
        HttpRequest req;
        req.method = "POST";
        req.url = server.url();
        req.body_file = file;
        req.total_timeout = std::chrono::seconds(120);
        reply = send(std::move(req));
    });
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, std::to_string(kSize));
    RecordProperty("heap_growth_bytes", std::to_string(growth));
    // 16 MiB is a sixteenth of the file, so a body held whole cannot pass.
    EXPECT_LT(growth, std::size_t{16} << 20) << "heap grew by " << growth << " bytes";
}

}  // namespace body_file
}  // namespace
