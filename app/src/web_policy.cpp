#include "web_policy.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <optional>

namespace velantrine::app {

namespace {

std::optional<boost::urls::url_view> parse(std::string_view text) {
    auto url = boost::urls::parse_uri(text);
    if (!url) return std::nullopt;
    return *url;
}

}  // namespace

bool is_app_origin(std::string_view url, std::string_view base_url) {
    auto page = parse(url);
    auto base = parse(base_url);
    if (!page || !base || !base->has_port() || !page->has_port()) return false;
    if (page->scheme_id() != boost::urls::scheme::http) return false;
    const auto host = page->host_address();
    if (host != "localhost" && host != "127.0.0.1") return false;
    return page->port_number() == base->port_number() && page->port_number() != 0;
}

PermissionAnswer answer_permission(PermissionKind kind, std::string_view page_url, std::string_view base_url) {
    if (kind != PermissionKind::Media) return PermissionAnswer::Default;
    return is_app_origin(page_url, base_url) ? PermissionAnswer::Grant : PermissionAnswer::Deny;
}

NewWindowAction new_window_action(std::string_view url, std::string_view base_url) {
    if (url.empty() || url == "about:blank" || is_app_origin(url, base_url)) return NewWindowAction::OpenInApp;
    auto page = parse(url);
    if (page && page->has_authority() && !page->host().empty() &&
        (page->scheme_id() == boost::urls::scheme::http || page->scheme_id() == boost::urls::scheme::https))
        return NewWindowAction::OpenInBrowser;
    return NewWindowAction::Refuse;
}

}  // namespace velantrine::app
