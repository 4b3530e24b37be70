// The agent's local command runner: "sh -c <text>" with the agent's search
// path, both outputs captured (kept to their reply size; the rest is read
// and dropped, so a long build runs to its end) and a time limit that ends
// the shell's whole process group.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velantrine::server::box_agent {

// Most bytes of one output in a reply, before the marker.
inline constexpr std::size_t kOutputCap = 102'400;
inline constexpr std::string_view kTruncatedMarker = "\n...[output truncated]";
// Largest file an fs_read hands back, whatever the transport.
inline constexpr std::uint64_t kFsReadLimit = 125'829'120;

struct CommandOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::int64_t code = 0;  // -1 when a signal ended the shell
};

// Errors: "command timed out after {}s", "spawn shell: {}".
boost::asio::awaitable<std::expected<CommandOutput, std::string>> run_local_command(std::string command,
                                                                                    std::uint64_t limit_seconds);

// `text` decoded leniently; longer than `cap` bytes: its longest prefix of
// whole characters within `cap`, then the marker. `more` says the source had
// bytes beyond `text`.
std::string cap_output(std::string_view text, std::size_t cap = kOutputCap, bool more = false);

}  // namespace velantrine::server::box_agent
