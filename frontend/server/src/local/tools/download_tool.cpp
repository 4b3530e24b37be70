#include "local/tools/download_tool.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/tool_helpers.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using agent::FailureKind;
using agent::ToolFailure;
using agent::ToolOutcome;
using agent::ToolResult;
using nlohmann::json;

namespace {

constexpr int kMaxRedirects = 10;

std::unexpected<ToolFailure> failure(std::string message, FailureKind kind = FailureKind::Other) {
    return std::unexpected(ToolFailure{kind, std::move(message)});
}

bool internal_v4(const ip::address_v4& address) {
    const std::uint32_t a = address.to_uint();
    const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
           in(0xA9FE0000, 16) || in(0xE0000000, 4) || a == 0 || a == 0xFFFFFFFF;
}

// One hop's checked target: where curl may connect for it.
struct Target {
    boost::urls::url url;
    std::vector<std::string> pinned;
};

std::string too_large(std::uint64_t size, std::uint64_t cap) {
    return fmt::format("Error: file too large ({} bytes; max {} bytes).", size, cap);
}

// Parses, checks the scheme and host, resolves and judges every address.
asio::awaitable<std::expected<Target, ToolFailure>> check_url(const DownloadGuard& guard, boost::urls::url url) {
    const auto scheme = url.scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
        co_return failure("url must be http or https");
    if (!url.has_authority() || url.encoded_host().empty()) co_return failure("url has no host");
    const std::uint16_t port =
        url.has_port() ? url.port_number() : (scheme == boost::urls::scheme::https ? 443 : 80);
    std::vector<ip::address> addresses;
    std::string host;
    switch (url.host_type()) {
        case boost::urls::host_type::ipv4:
            addresses.emplace_back(ip::make_address_v4(url.host_ipv4_address().to_bytes()));
            break;
        case boost::urls::host_type::ipv6:
            addresses.emplace_back(ip::make_address_v6(url.host_ipv6_address().to_bytes()));
            break;
        default: {
            host = url.host();
            auto resolved = co_await guard.resolve(host);
            if (!resolved) co_return std::unexpected(std::move(resolved.error()));
            addresses = std::move(*resolved);
        }
    }
    if (addresses.empty()) co_return failure("host did not resolve");
    for (const auto& address : addresses)
        if (guard.internal(address, port)) co_return failure("url resolves to an internal address");
    Target target{std::move(url), {}};
    if (!host.empty()) {
        // curl connects only where the check looked: no second lookup (also
        // for the name without its final dot, which curl may drop).
        std::string list;
        for (const auto& address : addresses) {
            if (!list.empty()) list += ',';
            list += address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        }
        target.pinned.push_back(fmt::format("{}:{}:{}", host, port, list));
        if (host.size() > 1 && host.ends_with('.'))
            target.pinned.push_back(fmt::format("{}:{}:{}", host.substr(0, host.size() - 1), port, list));
    }
    co_return target;
}

// The media type the reply names, when its Content-Type is printable ASCII.
std::optional<std::string> reply_type(const fennimar_utils::http::Headers& headers) {
    const auto value = fennimar_utils::http::header_value(headers, "Content-Type");
    if (!value) return std::nullopt;
    if (!std::ranges::all_of(*value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }))
        return std::nullopt;
    return std::string(fennimar_utils::utf8::trim_white_space(value->substr(0, value->find(';'))));
}

std::optional<std::uint64_t> announced_length(const fennimar_utils::http::Headers& headers) {
    const auto value = fennimar_utils::http::header_value(headers, "Content-Length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return n;
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Downloaded {
    std::string body;
    std::optional<std::string> type;
};

asio::awaitable<std::expected<Downloaded, ToolFailure>> fetch(const DownloadGuard& guard, Target target,
                                                              std::chrono::seconds limit) {
    fennimar_utils::http::CurlClient client(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int redirects = 0;; ++redirects) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        fennimar_utils::http::HttpRequest request;
        request.url = std::string(target.url.buffer());
        request.pinned_addresses = std::move(target.pinned);
        request.total_timeout = std::max(left, std::chrono::milliseconds(1));
        // The size check below speaks first; the cap stops a reply that outruns it.
        auto opened = co_await client.open(std::move(request),
                                           fennimar_utils::http::ReplyCap::at_most(guard.max_bytes + (2u << 20)));
        if (!opened)
            co_return failure("download: " + opened.error().message.value_or(opened.error().to_string()),
                              FailureKind::Network);
        auto& stream = **opened;
        const auto location = fennimar_utils::http::header_value(stream.headers(), "Location");
        if (is_redirect(stream.status()) && location) {
            if (redirects == kMaxRedirects)
                co_return failure("download: " + fennimar_utils::http::too_many_redirects_text(),
                                  FailureKind::Network);
            const auto reference = boost::urls::parse_uri_reference(*location);
            if (!reference) co_return failure(fmt::format("invalid url: {}", reference.error().message()));
            boost::urls::url next;
            if (const auto resolved = boost::urls::resolve(target.url, *reference, next); !resolved)
                co_return failure(fmt::format("invalid url: {}", resolved.error().message()));
            auto checked = co_await check_url(guard, std::move(next));
            if (!checked) co_return std::unexpected(std::move(checked.error()));
            target = std::move(*checked);
            continue;
        }
        if (stream.status() < 200 || stream.status() > 299)
            co_return failure(fmt::format("Error: download failed with HTTP status {}.", stream.status()));
        if (const auto length = announced_length(stream.headers()); length && *length > guard.max_bytes)
            co_return failure(too_large(*length, guard.max_bytes));
        Downloaded out{{}, reply_type(stream.headers())};
        for (;;) {
            auto piece = co_await stream.next();
            if (!piece)
                co_return failure("download body: " + piece.error().message.value_or(piece.error().to_string()),
                                  FailureKind::Network);
            if (!*piece) break;
            out.body += **piece;
            if (out.body.size() > guard.max_bytes) co_return failure(too_large(out.body.size(), guard.max_bytes));
        }
        co_return out;
    }
}

}  // namespace

bool is_internal_address(const ip::address& address) {
    if (address.is_v4()) return internal_v4(address.to_v4());
    const ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return internal_v4(ip::make_address_v4(ip::v4_mapped, v6));
    const auto bytes = v6.to_bytes();
    return v6.is_unspecified() || v6.is_loopback() || bytes[0] == 0xff || (bytes[0] & 0xfe) == 0xfc ||
           (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
}

std::chrono::seconds download_timeout(const json& arguments) {
    const auto given = arguments.is_object() ? arguments.find("timeout_secs") : arguments.end();
    if (given == arguments.end() || !given->is_number_integer() ||
        (!given->is_number_unsigned() && given->get<std::int64_t>() < 0))
        return std::chrono::seconds(120);
    return std::chrono::seconds(std::clamp<std::uint64_t>(given->get<std::uint64_t>(), 5, 300));
}

asio::awaitable<std::expected<std::vector<ip::address>, ToolFailure>> system_resolve(std::string host) {
    auto job = [host = std::move(host)]() -> std::expected<std::vector<ip::address>, ToolFailure> {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0)
            return failure(fmt::format("could not resolve host: {}", ::gai_strerror(rc)), FailureKind::Network);
        std::vector<ip::address> out;
        for (const addrinfo* a = list; a; a = a->ai_next) {
            if (a->ai_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
                out.emplace_back(ip::address_v4(ntohl(in->sin_addr.s_addr)));
            } else if (a->ai_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
                ip::address_v6::bytes_type bytes;
                std::copy_n(in6->sin6_addr.s6_addr, 16, bytes.begin());
                out.emplace_back(ip::address_v6(bytes));
            }
        }
        ::freeaddrinfo(list);
        return out;
    };
    co_return co_await fennimar_utils::async::run_blocking(std::move(job));
}

agent::Tool web_download_tool(const ToolContext& context, DownloadGuard guard) {
    return {"web_download",
            "Download a remote file or web page and save the raw response bytes to your workspace. Works for any "
            "content type: images, PDFs, archives, or the raw HTML of a page. Use web_fetch instead when you only "
            "need the readable text of a page.",
            schema(json{{"url", {{"type", "string"}}}, {"path", {{"type", "string"}}},
                        {"timeout_secs", {{"type", "integer"}}}},
                   {"url", "path"}),
            [workspace = context.workspace, guard = std::move(guard)](json args) -> asio::awaitable<ToolOutcome> {
                auto url = string_arg(args, "url");
                if (!url) co_return std::unexpected(std::move(url.error()));
                auto path = string_arg(args, "path");
                if (!path) co_return std::unexpected(std::move(path.error()));
                if (auto allowed = ensure_public_path(*path); !allowed)
                    co_return std::unexpected(std::move(allowed.error()));
                const auto parsed = boost::urls::parse_absolute_uri(*url);
                if (!parsed) co_return failure(fmt::format("invalid url: {}", parsed.error().message()));
                // Named: g++ 12 destroys temporaries inside co_await twice.
                boost::urls::url first(*parsed);
                auto target = co_await check_url(guard, std::move(first));
                if (!target) co_return std::unexpected(std::move(target.error()));
                const auto limit = download_timeout(args);
                auto fetched = co_await fetch(guard, std::move(*target), limit);
                if (!fetched) co_return std::unexpected(std::move(fetched.error()));
                std::string mime = fetched->type ? std::move(*fetched->type) : mime_for(*path);
                const std::size_t size = fetched->body.size();
                std::string stored = mime;
                std::string target_path = *path;
                auto written = co_await workspace.write(std::move(target_path), std::move(fetched->body), std::move(stored));
                if (!written) co_return std::unexpected(std::move(written.error()));
                co_return ToolResult::text(fmt::format("Downloaded {} to {} ({}, {} bytes).", *url, *path, mime, size));
            }};
}

void add_download_tool(Catalogue& catalogue) {
    catalogue.makers["web_download"] = [](const ToolContext& c) { return web_download_tool(c); };
}

}  // namespace velantrine::server::local::tools
