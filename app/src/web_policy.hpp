// What the web view lets a page do: which pages get the microphone and camera,
// and where a page's new windows open. Only the app's own pages are trusted.
#pragma once

#include <string_view>

namespace velantrine::app {

// http://localhost:{port} or http://127.0.0.1:{port} with the port of `base_url`.
bool is_app_origin(std::string_view url, std::string_view base_url);

enum class PermissionKind { Media, Other };  // Media: microphone and/or camera
enum class PermissionAnswer { Grant, Deny, Default };

// Media for the app's own page is granted; media elsewhere is denied; any other
// kind is left to the web view's default.
PermissionAnswer answer_permission(PermissionKind kind, std::string_view page_url, std::string_view base_url);

enum class NewWindowAction { OpenInApp, OpenInBrowser, Refuse };

// App pages (and blank windows a page fills itself) stay in the app; other
// web pages go to the system browser; any other scheme is refused.
NewWindowAction new_window_action(std::string_view url, std::string_view base_url);

}  // namespace velantrine::app
