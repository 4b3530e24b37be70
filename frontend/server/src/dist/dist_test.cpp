/*
 * Drives the static file handlers through the whole REST application, against a temporary web
 * directory and a fake asset origin. The fixture writes the files and builds the app for each
 * test; requests then go through the router and are run to completion one at a time. Tables of
 * cases pin status, body, headers or size for normal paths, paths that try to leave the directory,
 * and failures of the origin. The last test checks only how the asset address is chosen from the
 * environment.
 */
#include "dist/dist.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "rest_app.hpp"
#include "shutdown.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::dist {
namespace {

namespace fs = std::filesystem;
using net::Request;
using net::Response;
using vtn::testing::run_async;

void write(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

Request get(std::string path, std::string method = "GET") {
    Request r;
    r.method = std::move(method);
    // The path is stored as given, without decoding, so a case such as "%2e%2e" enters the router
    // still encoded.
    r.path = r.target = std::move(path);
    r.local_port = 5000;
    r.headers.emplace_back("Host", "127.0.0.1:5000");
    return r;
}

std::string header(const Response& r, std::string_view name) {
    return std::string(net::get_header(r.headers, name).value_or("<none>"));
}

// A web directory with the app, two documentation pages, one medium, a
// secret beside the directory and a link that leads out of it.
struct DistTest : ::testing::Test {
    // Declared before dir, whose initializer uses its path.
    vtn::testing::TempDir root;
    fs::path dir = root.path() / "dist";
    std::shared_ptr<Router> app;

    DistTest() {
        write(dir / "web/index.html", "<index>");
        write(dir / "web/assets/app.js", "js();");
        write(dir / "web/assets/app.mjs", "mjs();");
        // The first byte, 0x89, cannot start a UTF-8 sequence, so reading this file as text fails
        // and the web route answers with the app's page.
        write(dir / "web/assets/logo.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
        write(dir / "docs/index.html", "<docs>");
        write(dir / "docs/guide.html", "<guide>");
        write(dir / "static/img/showcase/hero.PNG", "png-bytes");
        write(dir / "robots.txt", "robots");
        write(root.path() / "secret.html", "<secret>");
        // The link points at the parent of the web directory, so web/out/secret.html really exists
        // on disk. Only following the link to its real path shows that it lies outside.
        fs::create_directory_symlink(root.path(), dir / "web/out");
        app = build_rest_app({.web_dir = dir.string(),
                              .state = std::make_shared<state::StateLock>(),
                              .shutdown = std::make_shared<ShutdownHandles>(),
                              .native = true});
    }
    Response call(Request r) { return run_async(app->handle(r)); }
};

TEST_F(DistTest, WebAndDocsPaths) {
    struct Case {
        std::string path;
        unsigned status;
        std::string body;
        std::string type;
    };
    const std::string html = "text/html; charset=utf-8";
    // Under "/web/" a refused path is not an error but gets the index with 200, so the body is
    // what proves that the secret was not served. Under "/docs/" and "/" the same attempts give
    // 404.
    const std::vector<Case> cases = {
        {"/web/", 200, "<index>", html},
        {"/web/chat/42", 200, "<index>", html},  // a page route of the app
        {"/web/assets/app.js", 200, "js();", "application/javascript"},
        {"/web/assets/app.mjs", 200, "mjs();", "text/plain"},
        {"/web/assets/logo.png", 200, "<index>", html},  // not UTF-8: the app's page
        {"/web/../secret.html", 200, "<index>", html},
        {"/web/%2e%2e/secret.html", 200, "<index>", html},
        {"/web/assets/%2E%2E/%2E%2E/../secret.html", 200, "<index>", html},
        {"/web/out/secret.html", 200, "<index>", html},  // a link out of the directory
        {"/web/assets/app.js%00.html", 200, "<index>", html},
        {"/docs/", 200, "<docs>", html},
        {"/docs/index", 200, "<docs>", html},
        {"/docs/index.html", 200, "<docs>", html},
        {"/docs/guide", 200, "<guide>", html},
        {"/docs/guide.html", 200, "<guide>", html},
        {"/docs/../secret", 404, "not found", "<none>"},
        {"/docs/%2e%2e/secret", 404, "not found", "<none>"},
        {"/docs/missing", 404, "not found", "<none>"},
        {"/robots.txt", 200, "robots", "text/plain"},
        {"/", 404, "", "<none>"},  // no index.html at the top
        {"/%2e%2e/secret.html", 404, "", "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = call(get(c.path));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(header(r, "Content-Type"), c.type);
        // The page handlers set no Cache-Control of their own, so this value is added around them
        // by the application.
        EXPECT_EQ(header(r, "Cache-Control"), "no-store, max-age=0");
        // No page of another origin may frame ours.
        EXPECT_EQ(header(r, "X-Frame-Options"), "SAMEORIGIN");
        EXPECT_EQ(header(r, "Content-Security-Policy"), "frame-ancestors 'self'");
    }
    // POST reaches the file handler because its route takes every method; the body shows that the
    // 405 is the handler's own.
    auto post = call(get("/robots.txt", "POST"));
    EXPECT_EQ(post.status, 405u);
    EXPECT_EQ(post.body, "Request did not meet this resource's requirements.");
}

TEST_F(DistTest, WithoutTheAppTheWindowGetsAPageThatSaysWhereItLooked) {
    // Removing the file after the app was built is enough, since the index is read for each
    // request.
    fs::remove(dir / "web/index.html");
    auto r = call(get("/web/chat"));
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("not installed"), std::string::npos);
    // The page holds the directory in HTML-escaped form, so this match needs a temporary path
    // without '&', '<', '>' or quotes.
    EXPECT_NE(r.body.find(dir.string()), std::string::npos);
    EXPECT_NE(r.body.find("VELANTRINE_NATIVE_DIST"), std::string::npos);

    // No web_dir is given here, so register_routes adds only the "/web/" route with its fixed
    // page.
    auto none = build_rest_app(
        {.state = std::make_shared<state::StateLock>(), .shutdown = std::make_shared<ShutdownHandles>(), .native = true});
    Request req = get("/web/");
    auto page = run_async(none->handle(req));
    EXPECT_EQ(page.status, 404u);
    EXPECT_NE(page.body.find("not installed"), std::string::npos);
}

TEST_F(DistTest, ShowcaseFromDiskOrTheAssetOrigin) {
    vtn::testing::FakeHttpServer origin;
    // Exactly at the limit the body must pass; over.mp4 adds one byte and must be refused.
    const std::string exact(kMaxShowcaseBody, 'x');
    origin.on("GET", "/static/img/showcase/typed.png", [](const Request&) {
        return Response::text(200, "png", "image/png; charset=binary");
    });
    // Sends no Content-Type, so the type has to come from the ending of the name.
    origin.on("GET", "/static/img/showcase/clip.webm", [](const Request&) {
        Response r = Response::empty(200);
        r.body = "webm";
        return r;
    });
    origin.on("GET", "/static/img/showcase/exact.mp4", [&](const Request&) {
        Response r = Response::empty(200);
        r.body = exact;
        return r;
    });
    origin.on("GET", "/static/img/showcase/over.mp4", [&](const Request&) {
        Response r = Response::empty(200);
        r.body = exact + "x";
        return r;
    });
    // The blanks and the two slashes must be trimmed off, or the request path would not match the
    // routes set on the origin. Setting it after the app was built works because the address is
    // worked out for each fetch.
    vtn::testing::ScopedEnv base("VELANTRINE_ASSETS_BASE", (" " + origin.base_url() + "// ").c_str());

    struct Case {
        std::string name;
        unsigned status;
        std::string type;
        std::string cache;
        std::size_t size;
    };
    const std::string week = "public, max-age=604800";
    const std::string none = "no-store, max-age=0";
    // The size tells the 404 answers apart: 9 is "not found" from the name check, 17 is "asset
    // unavailable" after asking the origin. hero.PNG also has 9 bytes, but with status 200 and the
    // one-week cache header.
    const std::vector<Case> cases = {
        {"hero.PNG", 200, "application/octet-stream", week, 9},  // from disk; endings are case-sensitive
        {"typed.png", 200, "image/png", week, 3},
        {"clip.webm", 200, "video/webm", week, 4},
        {"exact.mp4", 200, "video/mp4", week, kMaxShowcaseBody},
        {"over.mp4", 502, "<none>", none, 15},  // "asset too large"
        {"missing.png", 404, "<none>", none, 17},  // "asset unavailable"
        {"a%2Fb.png", 404, "<none>", none, 9},
        {"x..png", 404, "<none>", none, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(get("/static/img/showcase/" + c.name));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(header(r, "Content-Type"), c.type);
        EXPECT_EQ(header(r, "Cache-Control"), c.cache);
        EXPECT_EQ(r.body.size(), c.size);
    }
    // Unsafe names never reach the origin.
    EXPECT_EQ(origin.count("GET", "/static/img/showcase/x..png"), 0u);
    EXPECT_EQ(origin.count("GET", "/static/img/showcase/a/b.png"), 0u);

    // With the origin stopped the fetch fails before any status arrives, which gives 502 where a
    // missing file gave 404.
    origin.stop();
    auto unreachable = call(get("/static/img/showcase/gone.png"));
    EXPECT_EQ(unreachable.status, 502u);
    EXPECT_EQ(unreachable.body, "asset unavailable");
}

TEST(AssetsBase, TrimsAndFallsThrough) {
    vtn::testing::ScopedEnv backend("VELANTRINE_BACKEND_URL", "http://backend.test//");
    struct Case {
        const char* assets;
        const char* native;
        std::string want;
    };
    // Each row settles at a different source. Blanks and a lone "/" trim to nothing and pass the
    // choice on, so the third row ends at the backend address, which loses its two trailing
    // slashes as well.
    const std::vector<Case> cases = {
        {"  http://cdn.test//  ", nullptr, "http://cdn.test"},
        {"   ", "http://native.test/", "http://native.test"},
        {"/", nullptr, "http://backend.test"},
    };
    for (const auto& c : cases) {
        // Set inside the loop, so the values of one row are gone before the next row starts.
        vtn::testing::ScopedEnv a("VELANTRINE_ASSETS_BASE", c.assets);
        vtn::testing::ScopedEnv n("VELANTRINE_NATIVE_BACKEND", c.native);
        EXPECT_EQ(assets_base(), c.want) << c.assets;
    }
}

}  // namespace
}  // namespace velantrine::server::dist
