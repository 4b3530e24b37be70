// Serving the web application, its documentation and the showcase media out
// of the static web directory, plus the plain file service at "/" over it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "router.hpp"

namespace velantrine::server::dist {

// Largest showcase medium passed through from the asset origin.
inline constexpr std::size_t kMaxShowcaseBody = 33'554'432;

// Content-Type of a web-application file, by its (case-sensitive) ending.
std::string mime_for(std::string_view path);
// Content-Type of a showcase medium, by its (case-sensitive) ending.
std::string media_content_type(std::string_view name);
// Non-empty, no "..", only ASCII letters, digits, '-', '.' and '_'.
bool is_safe_media_name(std::string_view name);
// VELANTRINE_ASSETS_BASE, else VELANTRINE_NATIVE_BACKEND, else the backend
// address; trimmed, without trailing '/'.
std::string assets_base();

// `relative` below `dir`, when it has no ".." segment and no NUL and its real
// path (symbolic links followed) stays inside `dir`.
std::optional<std::filesystem::path> resolve_inside(const std::string& dir, std::string_view relative);

// The page answered in place of the web application when none is installed.
net::Response not_installed(const std::optional<std::string>& dir);

net::Response web_app(const std::string& dir, std::string_view tail);
net::Response docs_app(const std::string& dir, std::string_view tail);
boost::asio::awaitable<net::Response> showcase(std::string dir, std::string tail);
// GET and HEAD of a file under `dir` ("index.html" for a directory); other methods 405.
net::Response static_file(const std::string& dir, std::string_view method, std::string_view tail);

// "/web/", "/docs/", "/static/img/showcase/" and "/" over the web directory;
// without one, only "/web/" with the not-installed page.
void register_routes(RouteTable& table, const std::optional<std::string>& dir);

}  // namespace velantrine::server::dist
