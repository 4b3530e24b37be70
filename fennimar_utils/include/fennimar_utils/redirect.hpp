// Where the HTTP client follows a redirect: only where the request itself
// could have gone. A hop's addresses are public, or of the same class as the
// first request's origin (loopback from loopback, private from private), and
// never this machine at one of this process's own listening ports.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/error.hpp"

namespace fennimar_utils::http {

enum class AddressClass { Public, Loopback, Private, LinkLocal, Reserved };

AddressClass address_class(const boost::asio::ip::address& address);

// The ports this process's servers listen on, counted: each add is undone by
// one remove.
void add_own_port(std::uint16_t port);
void remove_own_port(std::uint16_t port);

// The request a redirect reply asks for next, when `sent` follows redirects
// (or was itself a hop) and the reply is one: 303 turns any method but GET
// and HEAD into a GET, 301 and 302 turn a POST into one, 307 and 308 keep
// method and body; Cookie and Authorization stay behind once a hop leaves the
// first origin. The hop carries `redirected_from`, so the client judges it
// before it goes out. An unusable Location is an error.
std::optional<Result<HttpRequest>> redirect_hop(const HttpRequest& sent, int status, const Headers& reply_headers);

// Judges a hop (a request with `redirected_from`): the CURLOPT_RESOLVE
// entries that pin a named host to the addresses judged, or the refusal
// "redirect to {scheme}://{host}:{port} refused". A named hop that goes
// through the environment's proxy (environment_proxy) is the proxy's to look
// up: nothing is pinned, and only this machine's own ports stay refused.
boost::asio::awaitable<Result<std::vector<std::string>>> judge_hop(const HttpRequest& hop);

// The proxy the environment names for `url` as curl reads it (http_proxy for
// http, https_proxy or HTTPS_PROXY for https, else all_proxy or ALL_PROXY),
// unless NO_PROXY or no_proxy covers the host.
std::optional<std::string> environment_proxy(std::string_view url);

// Tests only: the origin's class, and names resolved with the class each
// address is judged by; other names go to the system's resolver.
struct RedirectSeam {
    std::optional<AddressClass> origin_class;
    std::map<std::string, std::vector<std::pair<std::string, AddressClass>>> names;
};
void set_redirect_seam(std::optional<RedirectSeam> seam);

}  // namespace fennimar_utils::http
