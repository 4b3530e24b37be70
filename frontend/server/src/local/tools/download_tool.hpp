// web_download: an http(s) address fetched into the workspace, refused when
// the host (or any redirect's host) resolves inside this machine or its
// local networks, and capped in size and time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "local/agent.hpp"
#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {

inline constexpr std::uint64_t kDownloadCap = std::uint64_t{1} << 30;

// Loopback, private, link-local, multicast and the like; an IPv4 address
// mapped into IPv6 is judged as IPv4.
bool is_internal_address(const boost::asio::ip::address& address);

// `timeout_secs` as given (a non-negative integer, clamped to 5..300), else 120 s.
std::chrono::seconds download_timeout(const nlohmann::json& arguments);

// The host's addresses, or the tool error of a failed lookup.
using HostResolver = std::function<boost::asio::awaitable<
    std::expected<std::vector<boost::asio::ip::address>, agent::ToolFailure>>(std::string host)>;
// getaddrinfo on a blocking worker.
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, agent::ToolFailure>> system_resolve(
    std::string host);

struct DownloadGuard {
    HostResolver resolve = system_resolve;
    // Whether a resolved address may not be reached (the port as the URL gives it).
    std::function<bool(const boost::asio::ip::address&, std::uint16_t port)> internal =
        [](const boost::asio::ip::address& address, std::uint16_t) { return is_internal_address(address); };
    std::uint64_t max_bytes = kDownloadCap;
};

agent::Tool web_download_tool(const ToolContext& context, DownloadGuard guard = {});

void add_download_tool(Catalogue& catalogue);

}  // namespace velantrine::server::local::tools
