/*
 * Turns a redirect reply into the next request and decides whether that request may be sent.
 * redirect_hop builds the hop and keeps the first URL of the chain in it; judge_hop then resolves
 * the target and compares the class of each address with the classes of that first URL. It yields
 * host:port:address pins for curl, an empty list where there is nothing to pin, or a refusal. The
 * registered own ports and the test seam are shared state behind one mutex, which is not held
 * across a co_await.
 */
#include "fennimar_utils/redirect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>
#include <tuple>

namespace fennimar_utils::http {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {

std::mutex redirect_mutex;
// A multiset, so that a port registered twice stays known until it has been removed twice.
std::multiset<std::uint16_t> own_ports;
std::optional<RedirectSeam> seam;

AddressClass v4_class(const ip::address_v4& address) {
    const std::uint32_t a = address.to_uint();
    const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    if (in(0x7F000000, 8) || a == 0) return AddressClass::Loopback;
    if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10))
        return AddressClass::Private;
    if (in(0xA9FE0000, 16)) return AddressClass::LinkLocal;
    if (in(0x00000000, 8) || in(0xE0000000, 4) || in(0xF0000000, 4) || in(0xC0000000, 24) || in(0xC6120000, 15))
        return AddressClass::Reserved;
    return AddressClass::Public;
}

// The IPv4 address an IPv6 form carries, whichever way it is written there:
// mapped (::ffff:a.b.c.d), translated (::ffff:0:a.b.c.d), the NAT64 prefix
// (64:ff9b::a.b.c.d) and the old compatible form (::a.b.c.d).
std::optional<ip::address_v4> embedded_v4(const ip::address_v6& v6) {
    const auto b = v6.to_bytes();
    const auto zero = [&b](std::size_t from, std::size_t to) {
        return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to),
                           [](std::uint8_t x) { return x == 0; });
    };
    const auto tail = [&b] { return ip::address_v4(ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]}); };
    if (v6.is_v4_mapped()) return tail();
    if (zero(0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) return tail();
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12)) return tail();
    if (zero(0, 12) && !v6.is_loopback() && !v6.is_unspecified()) return tail();
    return std::nullopt;
}

// The address a judgement looks at: an IPv4 one inside an IPv6 form.
ip::address judged_form(const ip::address& address) {
    if (address.is_v6())
        if (auto inner = embedded_v4(address.to_v6())) return *inner;
    return address;
}

bool is_own_port(std::uint16_t port) {
    std::lock_guard lock(redirect_mutex);
    return own_ports.contains(port);
}

// Loopback, unspecified, or an address of one of this machine's interfaces.
bool is_this_machine(const ip::address& given) {
    // Unwrapped first, so that an IPv4 address written in an IPv6 form is compared with the IPv4
    // interfaces.
    const ip::address address = judged_form(given);
    const auto kind = address_class(address);
    if (kind == AddressClass::Loopback) return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // getifaddrs gives a null address for an interface that has none.
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_INET && address.is_v4()) {
            const auto& in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
            // The socket structure holds network byte order and to_uint gives host order, so one
            // side must be converted.
            found = ntohl(in.s_addr) == address.to_v4().to_uint();
        } else if (i->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
            const auto& in = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
            found = std::equal(std::begin(in.s6_addr), std::end(in.s6_addr), address.to_v6().to_bytes().begin());
        }
    }
    ::freeifaddrs(list);
    return found;
}

struct Judged {
    ip::address address;
    AddressClass kind;
};

std::string lower(std::string_view s) {
    std::string out(s);
    // ASCII only and independent of the locale, so host names compare the same on every machine.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The host's addresses with their classes: a literal as it is, a name from
// the seam or the system's resolver. Empty when nothing resolves.
asio::awaitable<std::vector<Judged>> host_addresses(const boost::urls::url_view& url, std::uint16_t port) {
    // The URL is a view taken by reference and this coroutine suspends, so the caller must keep
    // both the view and the text behind it alive until it has finished.
    std::vector<Judged> out;
    switch (url.host_type()) {
        case boost::urls::host_type::ipv4: {
            const ip::address a = ip::make_address_v4(url.host_ipv4_address().to_bytes());
            out.push_back({a, address_class(a)});
            co_return out;
        }
        case boost::urls::host_type::ipv6: {
            const ip::address a = ip::make_address_v6(url.host_ipv6_address().to_bytes());
            out.push_back({a, address_class(a)});
            co_return out;
        }
        case boost::urls::host_type::name: break;
        // A URL without a host, or with a literal of some other kind, gives no addresses, which
        // judge_hop turns into a refusal when it is the target.
        default: co_return out;
    }
    const std::string host = lower(url.host());
    {
        std::lock_guard lock(redirect_mutex);
        if (seam) {
            auto it = seam->names.find(host);
            // A name found in the seam is answered from there alone, with the class stated beside
            // each address rather than a computed one. Text that is no address is skipped, and
            // even an empty answer does not go on to the resolver.
            if (it != seam->names.end()) {
                for (const auto& [text, kind] : it->second) {
                    boost::system::error_code ec;
                    const auto a = ip::make_address(text, ec);
                    if (!ec) out.push_back({a, kind});
                }
                co_return out;
            }
        }
    }
    ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    // as_tuple hands the error back as a value instead of throwing, so a failed lookup ends as an
    // empty list.
    auto [ec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return out;
    for (const auto& entry : results) {
        ip::address a = entry.endpoint().address();
        // Unwrapped so that the pin built from it later names the IPv4 address itself.
        if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
        out.push_back({a, address_class(a)});
    }
    co_return out;
}

std::uint16_t port_of(const boost::urls::url_view& url) {
    // An absent port and an explicit 0 both fall back to the default of the scheme.
    if (url.has_port() && url.port_number() != 0) return url.port_number();
    return url.scheme_id() == boost::urls::scheme::https ? 443 : 80;
}

// A name as the resolver takes it, with nothing to decode: letters, digits,
// '-', '_' and '.'.
bool plain_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// (scheme, lower-case host, port).
std::tuple<std::string, std::string, std::uint16_t> origin_of(const boost::urls::url_view& url) {
    return {lower(url.scheme()), lower(url.encoded_host()), port_of(url)};
}

bool is_credential(std::string_view name) {
    const std::string n = lower(name);
    return n == "cookie" || n == "authorization" || n == "proxy-authorization";
}

}  // namespace

AddressClass address_class(const ip::address& address) {
    if (address.is_v4()) return v4_class(address.to_v4());
    const ip::address_v6 v6 = address.to_v6();
    if (auto inner = embedded_v4(v6)) return v4_class(*inner);
    if (v6.is_loopback() || v6.is_unspecified()) return AddressClass::Loopback;
    const auto b = v6.to_bytes();
    // The mask drops the lowest bit of the first byte, so fc and fd both match: fc00::/7.
    if ((b[0] & 0xfe) == 0xfc) return AddressClass::Private;
    // Ten leading bits decide, so fe80 up to febf match and fec0 does not.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressClass::LinkLocal;
    if (b[0] == 0xff) return AddressClass::Reserved;
    return AddressClass::Public;
}

void add_own_port(std::uint16_t port) {
    std::lock_guard lock(redirect_mutex);
    own_ports.insert(port);
}

void remove_own_port(std::uint16_t port) {
    std::lock_guard lock(redirect_mutex);
    // Erasing through the iterator removes one entry; erasing by value would drop every
    // registration of the port. An unknown port is ignored.
    if (auto it = own_ports.find(port); it != own_ports.end()) own_ports.erase(it);
}

void set_redirect_seam(std::optional<RedirectSeam> value) {
    std::lock_guard lock(redirect_mutex);
    seam = std::move(value);
}

// Three outcomes: nothing when the reply is no redirect to follow, an error when its location
// cannot be used, and otherwise the next request, which still has to go through judge_hop.
std::optional<Result<HttpRequest>> redirect_hop(const HttpRequest& sent, int status, const Headers& reply_headers) {
    // 304 answers a conditional request and leads nowhere, so it is left out of the 3xx range.
    if (status < 300 || status > 399 || status == 304) return std::nullopt;
    const auto location = header_value(reply_headers, "location");
    if (!location || location->empty()) return std::nullopt;
    auto base = boost::urls::parse_uri(sent.url);
    auto ref = boost::urls::parse_uri_reference(*location);
    boost::urls::url next;
    if (!base || !ref || !boost::urls::resolve(*base, *ref, next))
        return fail(NetError::from_text("redirect to an invalid location refused"));
    next.remove_fragment();
    // A name written in percent-encoding goes on decoded, so that the name
    // judged, pinned and looked up is one; one that does not decode to a
    // plain name is no host to go to.
    if (next.host_type() == boost::urls::host_type::name && !plain_name(next.encoded_host())) {
        // "%65xample.com" goes on as "example.com", while "a%2Fb" decodes to "a/b" and is refused.
        const std::string decoded = next.host();
        if (!plain_name(decoded)) return fail(NetError::from_text("redirect to an invalid location refused"));
        next.set_host(decoded);
    }

    // The first URL of the chain stays the reference for every later hop, so a chain cannot move
    // its origin along step by step.
    const std::string& first = sent.redirected_from.empty() ? sent.url : sent.redirected_from;
    auto origin = boost::urls::parse_uri(first);
    const bool same_origin = origin && origin_of(*origin) == origin_of(next);

    HttpRequest out;
    out.method = sent.method;
    out.url = std::string(next.buffer());
    out.body = sent.body;
    out.body_file = sent.body_file;
    // 303 turns any method except GET and HEAD into GET, while 301 and 302 do so for POST only.
    // Other codes, such as 307 and 308, keep the method, and the body with it.
    if ((status == 303 && out.method != "GET" && out.method != "HEAD") ||
        ((status == 301 || status == 302) && out.method == "POST")) {
        out.method = "GET";
        out.body.clear();
        out.body_file.clear();
    }
    // Credentials go along only to the origin of the first URL. The copy starts from the headers
    // of the last request, so one dropped on a foreign hop does not come back if the chain
    // returns.
    for (const auto& [name, value] : sent.headers)
        if (same_origin || !is_credential(name)) out.headers.emplace_back(name, value);
    // Copied field by field: a setting added to HttpRequest has to be named here too, or it falls
    // back to its default after a redirect.
    out.connect_timeout = sent.connect_timeout;
    out.total_timeout = sent.total_timeout;
    out.idle_timeout = sent.idle_timeout;
    out.follow_redirects = sent.follow_redirects;
    out.max_redirects = sent.max_redirects;
    out.range_start = sent.range_start;
    out.idempotent = sent.idempotent;
    out.ca_file = sent.ca_file;
    out.redirected_from = first;
    return out;
}

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset, so the fallbacks of the callers still apply.
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// One NO_PROXY entry against a host (lower case, IPv6 without brackets).
bool no_proxy_covers(std::string_view entry, const std::string& host) {
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    // Stray commas, as in "a,,b", yield empty entries, which must not match; further down an entry
    // has to have a first character.
    if (entry.empty()) return false;
    if (entry == "*") return true;
    std::string e = lower(entry);
    if (e.size() > 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    boost::system::error_code ec;
    const auto address = ip::make_address(host, ec);
    // A host that is itself an address is matched as a number, against a network or a single
    // address, and never by the name rule below.
    if (!ec) {
        if (const auto slash = e.find('/'); slash != std::string::npos) {
            const auto net = ip::make_address(e.substr(0, slash), ec);
            if (ec || net.is_v4() != address.is_v4()) return false;
            int bits = 0;
            const auto digits = std::string_view(e).substr(slash + 1);
            const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
            if (err != std::errc{} || end != digits.data() + digits.size()) return false;
            const auto a = address.is_v4() ? ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes()
                                           : address.to_v6().to_bytes();
            const auto n = net.is_v4() ? ip::make_address_v6(ip::v4_mapped, net.to_v4()).to_bytes()
                                       : net.to_v6().to_bytes();
            if (address.is_v4()) bits += 96;
            if (bits < 0 || bits > 128) return false;
            for (int i = 0; i < bits; ++i) {
                // Bits count from the highest of each byte: i = 9 is byte 1, bit 6.
                const int byte = i / 8, bit = 7 - i % 8;
                if (((a[byte] >> bit) & 1) != ((n[byte] >> bit) & 1)) return false;
            }
            return true;
        }
        const auto other = ip::make_address(e, ec);
        return !ec && other == address;
    }
    if (e.front() == '.') e.erase(0, 1);
    if (!e.empty() && e.back() == '.') e.pop_back();
    std::string h = host;
    if (!h.empty() && h.back() == '.') h.pop_back();
    // The character before the suffix must be a dot: "example.com" covers itself and
    // "a.example.com" but not "badexample.com".
    return h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.');
}

}  // namespace

std::optional<std::string> environment_proxy(std::string_view text) {
    auto url = boost::urls::parse_uri(text);
    if (!url) return std::nullopt;
    std::optional<std::string> proxy;
    // For http only the lower-case name is read: under CGI a request header called Proxy arrives
    // as HTTP_PROXY, so a client could set that one.
    if (url->scheme_id() == boost::urls::scheme::http) proxy = env_text("http_proxy");
    else if (url->scheme_id() == boost::urls::scheme::https) proxy = env_text("https_proxy").or_else([] { return env_text("HTTPS_PROXY"); });
    if (!proxy) proxy = env_text("all_proxy").or_else([] { return env_text("ALL_PROXY"); });
    if (!proxy) return std::nullopt;
    std::string host = lower(url->host());
    // Written anew without brackets, because no_proxy_covers parses the host as an address.
    if (url->host_type() == boost::urls::host_type::ipv6) host = ip::make_address_v6(url->host_ipv6_address().to_bytes()).to_string();
    const auto list = env_text("no_proxy").or_else([] { return env_text("NO_PROXY"); }).value_or("");
    std::string_view rest = list;
    // The first entry that covers the host means a direct connection. Without a further comma,
    // substr takes the whole rest and the loop ends after it.
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        if (no_proxy_covers(rest.substr(0, comma), host)) return std::nullopt;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return proxy;
}

asio::awaitable<Result<std::vector<std::string>>> judge_hop(const HttpRequest& hop) {
    auto url = boost::urls::parse_uri(hop.url);
    if (!url) co_return fail(NetError::from_text("redirect to an invalid location refused"));
    const std::uint16_t port = port_of(*url);
    // The message names scheme, host and port only, so the path and query of the location do not
    // end up in it.
    const auto refused = [&] {
        return fail(NetError::from_text(
            fmt::format("redirect to {}://{}:{} refused", lower(url->scheme()), std::string(url->encoded_host()), port)));
    };
    const auto scheme = url->scheme_id();
    if ((scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) || url->encoded_host().empty())
        co_return refused();
    // The client decodes a name before it looks it up: a name judged and
    // pinned as written but looked up decoded is looked up twice.
    if (url->host_type() == boost::urls::host_type::name && !plain_name(url->encoded_host())) co_return refused();

    std::vector<AddressClass> origin_classes;
    std::optional<AddressClass> forced;
    {
        // Copied out under the lock, which is released before the lookup below can suspend.
        std::lock_guard lock(redirect_mutex);
        if (seam) forced = seam->origin_class;
    }
    if (forced) {
        origin_classes.push_back(*forced);
    } else if (auto origin = boost::urls::parse_uri(hop.redirected_from)) {
        // If the first URL does not resolve, no class is known for the origin and only public
        // targets pass.
        for (const auto& judged : co_await host_addresses(*origin, port_of(*origin)))
            origin_classes.push_back(judged.kind);
    }

    const bool own = is_own_port(port);
    // The address rule: public, or of the origin's own kind; never our own ports here.
    const auto allowed = [&](const auto& addresses) {
        for (const auto& [address, kind] : addresses) {
            if (own && is_this_machine(address)) return false;
            if (kind == AddressClass::Public) continue;
            if (kind == AddressClass::Reserved ||
                std::find(origin_classes.begin(), origin_classes.end(), kind) == origin_classes.end())
                return false;
        }
        return true;
    };
    const auto proxy = environment_proxy(hop.url);
    // The client never sends "localhost" to a proxy: it is judged as reached.
    if (proxy && url->host_type() == boost::urls::host_type::name && lower(url->host()) != "localhost") {
        const std::string name = lower(url->host());
        const bool loopback_origin =
            std::find(origin_classes.begin(), origin_classes.end(), AddressClass::Loopback) != origin_classes.end();
        // Names under localhost mean loopback by convention, whatever a proxy makes of them, so
        // they need a loopback origin and a port that is not ours.
        if ((name.ends_with(".localhost") || name == "localhost.") && (own || !loopback_origin)) co_return refused();
        // The proxy looks the name up itself: what it names here is judged as
        // a literal would be, and the proxy is left to find the same place.
        const auto here = co_await host_addresses(*url, port);
        // An empty list here means only that this machine cannot resolve the name; that case is
        // settled below by the scheme.
        if (!here.empty()) {
            if (!allowed(here)) co_return refused();
            // Nothing is pinned, because the proxy makes the connection and looks up the name.
            co_return std::vector<std::string>{};
        }
        // A name only the proxy knows may be anything behind it: followed only
        // where the far end must prove the name with a certificate.
        if (scheme != boost::urls::scheme::https) co_return refused();
        co_return std::vector<std::string>{};
    }
    const auto addresses = co_await host_addresses(*url, port);
    // On the direct path a name that does not resolve is refused, as there would be no judged
    // address to pin.
    if (addresses.empty() || !allowed(addresses)) co_return refused();
    std::vector<std::string> pinned;
    if (url->host_type() == boost::urls::host_type::name) {
        // curl connects only where the judgement looked: no lookup of its own.
        std::string list;
        for (const auto& judged : addresses) {
            if (!list.empty()) list += ',';
            // Pins separate their fields with colons, so an IPv6 address needs brackets.
            list += judged.address.is_v6() ? "[" + judged.address.to_string() + "]" : judged.address.to_string();
        }
        const std::string host = lower(url->encoded_host());
        // The result reads host:port:address,address, with all the judged addresses in one entry.
        pinned.push_back(fmt::format("{}:{}:{}", host, port, list));
        // A name with a final dot is pinned a second time without it, so that a lookup under
        // either spelling finds the judged addresses.
        if (host.size() > 1 && host.ends_with('.'))
            pinned.push_back(fmt::format("{}:{}:{}", host.substr(0, host.size() - 1), port, list));
    }
    co_return pinned;
}

}  // namespace fennimar_utils::http
