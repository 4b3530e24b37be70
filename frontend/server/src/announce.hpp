// The announce file native-server.json: how the shared headless server claims
// the data directory, tells app windows its port, and gives the directory up.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "fennimar_utils/error.hpp"

namespace velantrine::server {

// {runtime_dir}/native-server.json.
std::filesystem::path announce_file_path();

// Compact record {"pid":..,"port":..,"state":..,"version":..}.
std::string announce_json(std::uint32_t pid, std::uint16_t port, std::string_view version,
                          std::string_view state);

// The record's pid, when the file holds a non-negative integer there.
std::optional<std::uint32_t> announce_owner();

// Claims the data directory for this process. False when another live shared
// server already serves it. Holds an exclusive lock on native-server.lock for
// as long as the claim lasts (until release_announce).
boost::asio::awaitable<bool> claim_announce();

// True when 127.0.0.1:{port} answers /api/native/caps as our server within 3 s.
boost::asio::awaitable<bool> server_healthy_on(std::uint16_t port);

// Replaces the file atomically with the ready record (mode 0600).
fennimar_utils::Status write_announce(const ServerConfig& config, std::uint16_t port);

// Removes the file if it still names `pid`, and ends this process's claim.
void release_announce(std::uint32_t pid);

// Removes the file; errors are ignored.
void remove_announce_file();

// App side: the announced REST port, or none while starting or unreadable.
std::optional<std::uint16_t> read_announce_port();

}  // namespace velantrine::server
