/*
 * Turns request paths into files below one web directory and answers them as HTTP responses.
 * register_routes binds the directory to the handlers; each handler maps its path tail through
 * resolve_inside, which keeps lookups within that directory, then reads the file and picks a
 * Content-Type from the name. App and documentation pages are read as text, showcase media and
 * plain files as raw bytes. Showcase media missing on disk are fetched from the asset origin into
 * memory, up to a size limit, before the answer is sent. Files are read anew for each request, so
 * changes on disk show without a restart.
 */
#include "dist/dist.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "backend/client.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/http.hpp"
#include "fennimar_utils/log.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::dist {

namespace fs = std::filesystem;
namespace http = fennimar_utils::http;
using net::Response;

namespace {

constexpr std::string_view kShowcaseCache = "public, max-age=604800";

// Error bodies are plain text without a Content-Type.
// Every answer of the pages: a page of the app may frame another (the docs, a
// box's view), a page of any other origin may not frame ours.
Response page(unsigned status) {
    Response r = Response::empty(status);
    r.headers.emplace_back("X-Frame-Options", "SAMEORIGIN");
    r.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'self'");
    return r;
}

Response plain(unsigned status, std::string body) {
    Response r = page(status);
    r.body = std::move(body);
    return r;
}

Response with_type(unsigned status, std::string body, std::string type) {
    Response r = page(status);
    r.body = std::move(body);
    net::set_header(r.headers, "Content-Type", std::move(type));
    return r;
}

std::string trim_base(std::string_view text) {
    text = fennimar_utils::utf8::trim_white_space(text);
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

std::optional<std::string> env_base(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !fennimar_utils::utf8::valid(value)) return std::nullopt;
    std::string base = trim_base(value);
    // A value that trims to nothing, such as "/" or blanks, counts as unset, so assets_base goes
    // on to its next source.
    if (base.empty()) return std::nullopt;
    return base;
}

std::optional<std::string> read_text(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    // A file that is not valid UTF-8 fails here just like a missing one, so binary files have to
    // go through read_bytes.
    auto text = fennimar_utils::fs::read_file_to_string(*path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<std::string> read_bytes(const fs::path& path) {
    std::error_code ec;
    // The error_code overload reports a missing or unreadable path as false instead of throwing.
    // Directories are turned away here too, before a stream is opened on them.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// A visible-ASCII (or tab) Content-Type, cut at its first ';' and trimmed.
std::optional<std::string> upstream_type(const http::Headers& headers) {
    auto value = http::header_value(headers, "Content-Type");
    if (!value) return std::nullopt;
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    // Without a ';' find returns npos and substr keeps the whole value. "image/png;
    // charset=binary" is cut to "image/png".
    std::string_view v = value->substr(0, value->find(';'));
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return std::string(v);
}

}  // namespace

// The endings are compared as written, so "app.mjs" matches none of them and gets the text/plain
// default. static_file relies on that default to recognise an unknown ending.
std::string mime_for(std::string_view path) {
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".js")) return "application/javascript";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".json")) return "application/json";
    return "text/plain";
}

std::string media_content_type(std::string_view name) {
    if (name.ends_with(".png")) return "image/png";
    if (name.ends_with(".jpg") || name.ends_with(".jpeg")) return "image/jpeg";
    if (name.ends_with(".webp")) return "image/webp";
    if (name.ends_with(".mp4")) return "video/mp4";
    if (name.ends_with(".webm")) return "video/webm";
    return "application/octet-stream";
}

bool is_safe_media_name(std::string_view name) {
    // A single dot is allowed but two in a row are not: "clip.webm" passes, "x..png" fails.
    // Slashes and '%' fail in the loop below, so the name stays one path segment in both the disk
    // path and the origin URL.
    if (name.empty() || name.find("..") != std::string_view::npos) return false;
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string assets_base() {
    // The environment is read on every call, so a changed variable takes effect with the next
    // fetch.
    if (auto base = env_base("VELANTRINE_ASSETS_BASE")) return *base;
    if (auto base = env_base("VELANTRINE_NATIVE_BACKEND")) return *base;
    return trim_base(backend::backend_url());
}

// Leading slashes are dropped so that the tail is taken relative to dir, and an empty tail stands
// for dir itself. static_file needs both for a request of "/".
std::optional<fs::path> resolve_inside(const std::string& dir, std::string_view relative) {
    while (relative.starts_with('/')) relative.remove_prefix(1);
    auto path = fennimar_utils::fs::contained_path(dir, relative.empty() ? std::string_view(".") : relative);
    if (!path) return std::nullopt;
    return std::move(*path);
}

Response not_installed(const std::optional<std::string>& dir) {
    // The directory is escaped because it is placed into HTML: a folder "a<b" is shown as
    // "a&lt;b". A null and an empty directory give the same wording.
    const std::string where = dir && !dir->empty() ? html_escape(*dir) : "(none configured)";
    std::string page = fmt::format(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Velantrine</title></head><body>"
        "<h1>The Velantrine web application is not installed</h1>"
        "<p>The local server looks for <code>web/index.html</code> in its web directory: {}.</p>"
        "<p>Set <code>VELANTRINE_NATIVE_DIST</code> to the folder that holds <code>web/</code>, or place that "
        "folder as <code>dist</code>, <code>web</code>, <code>../web</code> or <code>../Resources/web</code> "
        "beside the executable.</p></body></html>",
        where);
    return with_type(404, std::move(page), "text/html; charset=utf-8");
}

Response web_app(const std::string& dir, std::string_view tail) {
    if (!tail.empty()) {
        const auto path = resolve_inside(dir, fmt::format("web/{}", tail));
        // read_text gives nothing for an empty path, so path is known to hold a value once text
        // does. Any failure, be it a missing file, a path outside dir or non-UTF-8 content, falls
        // through to index.html, which lets the app's own page routes such as "chat/42" load.
        if (auto text = read_text(path)) return with_type(200, std::move(*text), mime_for(path->string()));
    }
    if (auto index = read_text(resolve_inside(dir, "web/index.html")))
        return with_type(200, std::move(*index), "text/html; charset=utf-8");
    return not_installed(dir);
}

Response docs_app(const std::string& dir, std::string_view tail) {
    std::string_view name = tail;
    // "guide" and "guide.html" both lead to docs/guide.html, and an empty tail to docs/index.html.
    // Unlike web_app, a missing page is a 404 and not the index.
    if (name.ends_with(".html")) name.remove_suffix(5);
    const std::string page = name.empty() ? std::string("index") : std::string(name);
    if (auto text = read_text(resolve_inside(dir, fmt::format("docs/{}.html", page))))
        return with_type(200, std::move(*text), "text/html; charset=utf-8");
    return plain(404, "not found");
}

// Both strings are taken by value because the coroutine outlives the caller's arguments across its
// suspensions. The name check comes before either lookup, so a refused name touches neither the
// disk nor the origin.
boost::asio::awaitable<Response> showcase(std::string dir, std::string tail) {
    if (!is_safe_media_name(tail)) co_return plain(404, "not found");
    while (dir.ends_with('/')) dir.pop_back();
    // Capturing by reference holds here because dir and tail live in the coroutine frame, which
    // stays in place until this co_await is done.
    auto local = co_await fennimar_utils::async::run_blocking([&]() -> std::optional<std::string> {
        auto path = resolve_inside(dir, "static/img/showcase/" + tail);
        return path ? read_bytes(*path) : std::nullopt;
    });
    if (local) {
        Response r = with_type(200, std::move(*local), media_content_type(tail));
        net::set_header(r.headers, "Cache-Control", std::string(kShowcaseCache));
        co_return r;
    }

    const std::string url = assets_base() + "/static/img/showcase/" + tail;
    http::HttpRequest req;
    req.url = url;
    req.connect_timeout = std::chrono::seconds(15);
    req.idle_timeout = std::chrono::seconds(120);
    req.total_timeout = std::chrono::milliseconds(0);
    http::CurlClient* client = co_await backend::http_client();
    // Passed on to the browser as it comes.
    auto opened = co_await client->open(std::move(req), http::ReplyCap::passed_on());
    // Without a network every page shown asks for its images again.
    static fennimar_utils::log::RepeatedWarning failed;
    if (!opened) {
        const std::string why = opened.error().message.value_or("request failed");
        failed.warn("asset fetch", fmt::format("asset proxy: GET {} failed: {}", url, why));
        co_return plain(502, "asset unavailable");
    }
    auto& stream = **opened;
    // Any answer outside 2xx becomes a 404, a 500 from the origin included. The 502 answers are
    // kept for a failed connection, a broken read or an oversized body.
    if (stream.status() < 200 || stream.status() > 299) {
        spdlog::warn("asset unavailable: {} ({})", url, http::status_text(stream.status()));
        co_return plain(404, "asset unavailable");
    }
    // The origin's type wins when it is usable; otherwise the name decides, so "clip.webm" without
    // a header is sent as video/webm.
    std::string type = upstream_type(stream.headers()).value_or(media_content_type(tail));
    std::string body;
    for (;;) {
        auto piece = co_await stream.next();
        if (!piece) {
            spdlog::warn("asset proxy: reading {} failed: {}", url, piece.error().message.value_or("read failed"));
            co_return plain(502, "asset unavailable");
        }
        // A piece has three outcomes: an error, handled above, an empty optional for the end of
        // the body, and data. Only reaching the end leads to the 200 answer, so a partly read
        // medium is not sent.
        if (!*piece) break;
        // Stops at the first byte past the limit instead of reading on.
        if (body.size() + (*piece)->size() > kMaxShowcaseBody) co_return plain(502, "asset too large");
        body += **piece;
    }
    Response r = with_type(200, std::move(body), std::move(type));
    net::set_header(r.headers, "Cache-Control", std::string(kShowcaseCache));
    co_return r;
}

Response static_file(const std::string& dir, std::string_view method, std::string_view tail) {
    // The route for this handler accepts every method, so the restriction has to be made here.
    if (method != "GET" && method != "HEAD") return plain(405, "Request did not meet this resource's requirements.");
    auto path = resolve_inside(dir, tail);
    std::error_code ec;
    // For an empty tail this formats "/index.html", whose leading slash resolve_inside removes.
    // The second lookup repeats the containment check, since index.html may itself be a link.
    if (path && fs::is_directory(*path, ec)) path = resolve_inside(dir, fmt::format("{}/index.html", tail));
    auto bytes = path ? read_bytes(*path) : std::nullopt;
    if (!bytes) return plain(404, "");
    const std::string name = path->filename().string();
    std::string type = mime_for(name);
    // text/plain means that mime_for did not know the ending. A known media ending then replaces
    // it, so "logo.png" becomes image/png, while "robots.txt" stays text/plain.
    if (type == "text/plain") {
        if (auto media = media_content_type(name); media != "application/octet-stream") type = std::move(media);
    }
    // HEAD reads the file like GET and drops the bytes only now, so both give the same status and
    // type.
    if (method == "HEAD") bytes->clear();
    return with_type(200, std::move(*bytes), std::move(type));
}

namespace {
Route get_route(std::string pattern, RouteHandler handler) {
    return make_route("GET", std::move(pattern), KeyRule::None, std::move(handler));
}
}  // namespace

void register_routes(RouteTable& table, const std::optional<std::string>& dir) {
    if (!dir || dir->empty()) {
        table.push_back(get_route("/web/{tail:.*}", [](Call&) -> boost::asio::awaitable<Response> {
            co_return not_installed(std::nullopt);
        }));
        return;
    }
    // The handlers outlive this call, so each closure keeps its own copy of the directory. The
    // coroutines reach d through their closure, which therefore must stay alive while a request
    // runs.
    const std::string d = *dir;
    table.push_back(get_route("/web/{tail:.*}", [d](Call& call) -> boost::asio::awaitable<Response> {
        co_return web_app(d, call.param("tail"));
    }));
    table.push_back(get_route("/docs/{tail:.*}", [d](Call& call) -> boost::asio::awaitable<Response> {
        co_return docs_app(d, call.param("tail"));
    }));
    table.push_back(get_route("/static/img/showcase/{tail:.*}", [d](Call& call) -> boost::asio::awaitable<Response> {
        co_return co_await showcase(d, call.param("tail"));
    }));
    // This pattern also matches the paths of the three routes above, so it is added after them.
    Route files = get_route("/{tail:.*}", [d](Call& call) -> boost::asio::awaitable<Response> {
        co_return static_file(d, call.request.method, call.param("tail"));
    });
    files.method.assign(1, '*');  // g++ 12 at -O2 warns falsely on the const char* assignment
    table.push_back(std::move(files));
}

}  // namespace velantrine::server::dist
