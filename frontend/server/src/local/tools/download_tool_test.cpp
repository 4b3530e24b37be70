/*
 * Runs the web_download tool end to end against a fake HTTP server on loopback, with host names
 * answered from a table instead of DNS. The fixture's guard refuses internal addresses as the real
 * rule does, except for the one loopback endpoint of its own server, so successes and refusals can
 * be tested side by side. A test registers replies on the server, calls the tool through the
 * download helper, then checks the outcome, the file under the workspace folder and the requests
 * that arrived. The first two tests need no server and check the address rule and the time limit
 * directly.
 */
#include "local/tools/download_tool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "local/db.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;
using vtn::testing::run_async;
namespace ip = boost::asio::ip;
namespace stdfs = std::filesystem;

TEST(DownloadGuardRules, InternalAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"172.15.255.255", false}, {"172.32.0.0", false},     {"172.16.0.0", true},       {"172.31.255.255", true},
        {"10.1.2.3", true},        {"127.0.0.1", true},       {"127.255.255.254", true},  {"169.254.169.254", true},
        {"192.168.1.10", true},    {"192.169.0.1", false},    {"224.0.0.1", true},        {"239.255.255.255", true},
        {"240.0.0.1", false},      {"0.0.0.0", true},         {"0.0.0.1", false},         {"255.255.255.255", true},
        {"100.64.0.1", false},     {"8.8.8.8", false},        {"::", true},               {"::1", true},
        {"ff02::1", true},         {"fc00::", true},          {"fd00::1", true},          {"fe80::1", true},
        {"febf::1", true},         {"fec0::1", false},        {"2001:db8::1", false},     {"::ffff:127.0.0.1", true},
        {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false}, {"::ffff:172.32.0.0", false},
    };
    for (const auto& [text, internal] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_internal_address(ip::make_address(text)), internal);
    }
}

// Two different fallbacks are pinned here. A non-negative integer outside the range moves to the
// nearest bound, so 0 and 1 give 5 and 1000 gives 300. A value of the wrong kind (2.5, -3, the
// text "30", null) counts as absent and gives 120, not a bound.
TEST(DownloadGuardRules, TimeLimitIsClamped) {
    const std::pair<json, int> cases[] = {
        {json::object(), 120},
        {{{"timeout_secs", 1}}, 5},
        {{{"timeout_secs", 0}}, 5},
        {{{"timeout_secs", 5}}, 5},
        {{{"timeout_secs", 300}}, 300},
        {{{"timeout_secs", 1000}}, 300},
        {json::parse(R"({"timeout_secs": 60})"), 60},
        {{{"timeout_secs", 2.5}}, 120},
        {{{"timeout_secs", -3}}, 120},
        {{{"timeout_secs", "30"}}, 120},
        {{{"timeout_secs", nullptr}}, 120},
    };
    for (const auto& [args, seconds] : cases) {
        SCOPED_TRACE(args.dump());
        EXPECT_EQ(download_timeout(args), std::chrono::seconds(seconds));
    }
}

struct WebDownload : ::testing::Test {
    // EXPECT is used because ASSERT returns from the enclosing function, which does not compile in
    // a constructor.
    WebDownload() {
        auto opened = run_async(LocalStore::open(home.path() / "local.db"));
        EXPECT_TRUE(opened);
        store = *opened;
    }
    // Each call builds a new Workspace over the same store and folders, so a file saved through
    // one is seen through the next. Files of persona p1 land in ws/p1, which the helpers below
    // read directly.
    Workspace workspace() const { return Workspace(store, "p1", home.path() / "ws", home.path() / "blobs"); }

    // Names resolve from the table; only this server's own endpoint is let
    // through the loopback refusal.
    DownloadGuard guard() {
        DownloadGuard g;
        g.resolve = [this](std::string host)
            -> boost::asio::awaitable<std::expected<std::vector<ip::address>, agent::ToolFailure>> {
            ++lookups;
            // A failed lookup is an error with its own message, unlike none.test, whose lookup
            // succeeds with no addresses.
            if (host == "fail.test")
                co_return std::unexpected(agent::ToolFailure{agent::FailureKind::Network, "could not resolve host: x"});
            std::vector<ip::address> out;
            for (const auto& text : names[host]) out.push_back(ip::make_address(text));
            co_return out;
        };
        g.internal = [port = server.port()](const ip::address& address, std::uint16_t at) {
            // Address and port must both match for the exemption. Any other loopback port falls
            // through to the normal rule and is refused, which the redirect test relies on for its
            // second server.
            if (address == ip::make_address("127.0.0.1") && at == port) return false;
            return is_internal_address(address);
        };
        return g;
    }
    agent::ToolOutcome download(json args, DownloadGuard g) {
        // The Tool is a temporary that lives until the end of this full expression. run_async
        // finishes the handler's coroutine within it, so the handler's captures outlast the
        // coroutine that uses them.
        return run_async(web_download_tool(ToolContext{.workspace = workspace()}, std::move(g)).handler(std::move(args)));
    }
    agent::ToolOutcome download(json args) { return download(std::move(args), guard()); }
    std::string url(const std::string& path) const { return fmt::format("http://files.test:{}{}", server.port(), path); }
    bool exists(const std::string& relative) { return stdfs::exists(home.path() / "ws/p1" / relative); }
    // Gives an empty string for a missing file as well as for an empty one, so tests that expect
    // no file use exists() instead.
    std::string file(const std::string& relative) {
        std::ifstream in(home.path() / "ws/p1" / relative, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Declared first and so destroyed last: the database and the workspace lie inside this folder.
    vtn::testing::TempHome home;
    std::shared_ptr<LocalStore> store;
    vtn::testing::FakeHttpServer server;
    // mixed.test pairs an external address with an internal one, to show that a single internal
    // address is enough to refuse the host.
    std::map<std::string, std::vector<std::string>> names = {{"files.test", {"127.0.0.1"}},
                                                             {"private.test", {"192.168.1.10"}},
                                                             {"v6.test", {"fd00::1"}},
                                                             {"mixed.test", {"8.8.8.8", "10.0.0.1"}},
                                                             {"none.test", {}}};
    std::atomic<int> lookups{0};
};

TEST_F(WebDownload, RefusedBeforeAnyRequest) {
    struct Case {
        json args;
        std::string message;  // a trailing "*" matches by prefix
    };
    // The first four rows fail on the arguments alone. x.test is in no table, yet its row reports
    // the blank path, because arguments are checked before the host. "Memory.md" shows that the
    // reserved name is matched without regard to case.
    const Case cases[] = {
        {{{"path", "a"}}, "`url` is required"},
        {{{"url", "http://x.test/"}, {"path", "  "}}, "`path` is required"},
        {{{"url", "http://files.test/"}, {"path", "Memory.md"}}, "memory.md is managed by the memory tool"},
        {{{"url", "http://files.test/"}, {"path", ".agent/x"}}, "the .agent/ directory is read-only"},
        {{{"url", "ftp://files.test/x"}, {"path", "a"}}, "url must be http or https"},
        {{{"url", "mailto:a@files.test"}, {"path", "a"}}, "url must be http or https"},
        {{{"url", "files/x.zip"}, {"path", "a"}}, "invalid url: *"},
        {{{"url", "http:///x"}, {"path", "a"}}, "url has no host"},
        {{{"url", "http://127.0.0.1:1/x"}, {"path", "a"}}, "url resolves to an internal address"},
        {{{"url", "http://10.1.2.3/"}, {"path", "a"}}, "url resolves to an internal address"},
        {{{"url", "http://169.254.169.254/latest"}, {"path", "a"}}, "url resolves to an internal address"},
        {{{"url", "http://[::1]/"}, {"path", "a"}}, "url resolves to an internal address"},
        {{{"url", "http://[::ffff:127.0.0.1]/"}, {"path", "a"}}, "url resolves to an internal address"},
        {{{"url", "http://private.test/"}, {"path", "a"}}, "url resolves to an internal address"},
        {{{"url", "https://v6.test/"}, {"path", "a"}}, "url resolves to an internal address"},
        {{{"url", "http://mixed.test/"}, {"path", "a"}}, "url resolves to an internal address"},
        {{{"url", "http://none.test/"}, {"path", "a"}}, "host did not resolve"},
        {{{"url", "http://fail.test/"}, {"path", "a"}}, "could not resolve host: x"},
        // Our own port is let through only on the server's port.
        {{{"url", fmt::format("http://files.test:{}/", server.port() == 1 ? 2 : 1)}, {"path", "a"}},
         "url resolves to an internal address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto out = download(c.args);
        ASSERT_FALSE(out);
        // For "invalid url: *" only the part before the star is compared, as the rest is the URL
        // parser's own wording.
        if (c.message.ends_with('*'))
            EXPECT_TRUE(out.error().message.starts_with(c.message.substr(0, c.message.size() - 1))) << out.error().message;
        else
            EXPECT_EQ(out.error().message, c.message);
    }
    // An error message alone would not show that nothing was sent. The request list covers all
    // cases at once, and since they share the path "a" wherever it is valid, so does the one file
    // check.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(exists("a"));
    // The path is refused before the host is looked up.
    lookups = 0;
    EXPECT_FALSE(download({{"url", "http://files.test/"}, {"path", "memory.md"}}));
    EXPECT_EQ(lookups, 0);
}

TEST_F(WebDownload, SavesTheBodyWithTheRepliesType) {
    // The media type is cut at the semicolon and trimmed, so this header is recorded as
    // "text/html".
    server.on("GET", "/page", [](const velantrine::net::Request&) {
        return velantrine::net::Response::text(200, "<p>hi</p>", " text/html ; charset=utf-8");
    });
    // This reply sets no Content-Type. The expected image/png can only follow from the .png in the
    // target path, as the three body bytes are not a PNG signature.
    server.on("GET", "/bare", [](const velantrine::net::Request&) {
        velantrine::net::Response r;
        r.body = "PNG";
        return r;
    });
    server.on("GET", "/empty-type", [](const velantrine::net::Request&) {
        return velantrine::net::Response::text(200, "x", "");
    });
    struct Case {
        std::string from;
        std::string path;
        std::string type;
        std::string body;
    };
    const Case cases[] = {
        {"/page", "out/p.html", "text/html", "<p>hi</p>"},
        {"/bare", "out/a.png", "image/png", "PNG"},
        {"/empty-type", "out/e.bin", "", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        // The spaces around the address must be trimmed, since the expected message shows it
        // without them. For /page it ends in "to out/p.html (text/html, 9 bytes).", and for
        // /empty-type the type stays blank: "(, 1 bytes)".
        const auto out = download({{"url", " " + url(c.from) + " "}, {"path", c.path}});
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->joined_text(),
                  fmt::format("Downloaded {} to {} ({}, {} bytes).", url(c.from), c.path, c.type, c.body.size()));
        EXPECT_EQ(file(c.path), c.body);
        auto row = run_async(store->get_artifact_by_path("p1", c.path));
        // Two layers are checked before the double dereference: that the store call succeeded, and
        // that it found a row.
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((**row)["mime"], c.type);
    }
}

TEST_F(WebDownload, RedirectsAreCheckedHopByHop) {
    // A second loopback server on its own port, which the guard does not exempt.
    vtn::testing::FakeHttpServer inside;
    inside.on("GET", "/secret", [](const velantrine::net::Request&) { return velantrine::net::Response::text(200, "s"); });
    // Builds a handler that answers 302 with the given Location. The target is captured by copy
    // because the handler runs long after this call has returned.
    const auto redirect = [](std::string to) {
        return [to](const velantrine::net::Request&) {
            velantrine::net::Response r = velantrine::net::Response::empty(302);
            r.headers.emplace_back("Location", to);
            return r;
        };
    };
    // A relative Location is resolved against the current address, so the next hop is again
    // files.test on the exempted port and is let through.
    server.on("GET", "/hop", redirect("/final"));
    server.on("GET", "/final", [](const velantrine::net::Request&) { return velantrine::net::Response::text(200, "done"); });
    server.on("GET", "/away", redirect(inside.base_url() + "/secret"));
    server.on("GET", "/private", redirect("http://private.test/x"));
    server.on("GET", "/loop", redirect("/loop"));
    server.on("GET", "/gone", [](const velantrine::net::Request&) { return velantrine::net::Response::text(404, "no"); });

    const auto ok = download({{"url", url("/hop")}, {"path", "f.txt"}});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(file("f.txt"), "done");

    struct Case {
        const char* from;
        const char* message;
    };
    const Case cases[] = {
        {"/away", "url resolves to an internal address"},
        {"/private", "url resolves to an internal address"},
        {"/loop", "download: Number of redirects hit maximum amount"},
        {"/gone", "Error: download failed with HTTP status 404."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        const auto out = download({{"url", url(c.from)}, {"path", "x.bin"}});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message, c.message);
    }
    // The refusal must come before the connection to the new host; a check made after the reply
    // would leave a request here.
    EXPECT_TRUE(inside.requests().empty());
    // One first request plus ten followed redirects; the eleventh redirect is refused without
    // being requested.
    EXPECT_EQ(server.count("GET", "/loop"), 11u);
    EXPECT_FALSE(exists("x.bin"));
}

TEST_F(WebDownload, SizeIsCappedBeforeAndWhileTheBodyArrives) {
    // Builds a reply whose Content-Length is independent of the body really sent, so a huge size
    // can be announced with a few bytes.
    const auto announced = [](std::string length, std::vector<std::string> pieces, std::chrono::milliseconds delay,
                              bool abort) {
        return [=](const velantrine::net::Request&) {
            velantrine::net::Response r;
            r.headers.emplace_back("Content-Length", length);
            r.stream = vtn::testing::pieces_source(pieces, delay, abort);
            return r;
        };
    };
    // The body would take half a minute: the refusal does not wait for it.
    server.on("GET", "/huge", announced("1073741825", {"x"}, std::chrono::seconds(30), false));
    // 1073741824 is 1 << 30, the default cap itself, and /huge announces one byte more. The
    // "download body: " prefix expected below shows that this reply got past the size check and
    // failed only while its body was being read.
    server.on("GET", "/gib", announced("1073741824", {"abc"}, std::chrono::milliseconds(0), true));
    const auto started = std::chrono::steady_clock::now();
    const auto huge = download({{"url", url("/huge")}, {"path", "h.bin"}});
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message, "Error: file too large (1073741825 bytes; max 1073741824 bytes).");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Exactly the cap passes the announced check; this body then breaks off.
    const auto gib = download({{"url", url("/gib")}, {"path", "g.bin"}});
    ASSERT_FALSE(gib);
    EXPECT_TRUE(gib.error().message.starts_with("download body: ")) << gib.error().message;

    // Bytes received count too, whatever was announced.
    server.on("GET", "/eleven", [](const velantrine::net::Request&) {
        velantrine::net::Response r;
        r.stream = vtn::testing::pieces_source({"12345", "678901"}, std::chrono::milliseconds(0));
        return r;
    });
    server.on("GET", "/ten", [](const velantrine::net::Request&) { return velantrine::net::Response::text(200, "1234567890"); });
    auto small = guard();
    small.max_bytes = 10;
    const auto eleven = download({{"url", url("/eleven")}, {"path", "e.bin"}}, small);
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().message, "Error: file too large (11 bytes; max 10 bytes).");
    // Ten bytes against a cap of ten succeed, so the cap is inclusive for received bytes too.
    EXPECT_TRUE(download({{"url", url("/ten")}, {"path", "t.bin"}}, small));
    EXPECT_EQ(file("t.bin"), "1234567890");
    // A body that is refused or breaks off partway must leave nothing at the target path, even
    // when its first bytes were within the cap.
    EXPECT_FALSE(exists("h.bin"));
    EXPECT_FALSE(exists("g.bin"));
    EXPECT_FALSE(exists("e.bin"));
}

}  // namespace
}  // namespace velantrine::server::local::tools
