// SSH boxes driven without an agent: each action becomes one POSIX shell
// command line run through the system ssh client with the box's key, and its
// output becomes the same JSON answer an agent would give.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "boxes/host/views.hpp"
#include "fennimar_utils/error.hpp"
#include "fennimar_utils/process.hpp"

namespace velantrine::server::backend::proxy {
class WebSessionStore;
}

namespace velantrine::server::boxes::ssh_local {

// One POSIX shell word standing for `s`.
std::string quote(std::string_view s);
fennimar_utils::Result<std::string> arg_path(const nlohmann::json& args);
std::string mime_for_path(std::string_view path);
// "ls -1Ap" output to [{"name", "is_dir"}].
nlohmann::json parse_listing(std::string_view output);
// The most results of a glob or a grep, and the largest file a grep reads
// (in KiB), as the box agent keeps them.
inline constexpr std::size_t kSearchResults = 2'000;
inline constexpr std::uint64_t kGrepFileKiB = 4'096;
// The shell word for a search's folder: `root` (blank: the login folder, or
// an absolute pattern's literal folders; "~" the home).
std::string search_root_word(std::string_view root, std::string_view pattern);
// "pwd -P" and then "find . -type f" output to the paths that `pattern`
// matches: below the root, or whole for an absolute pattern. `cut`: the
// output stopped at its cap (its last line is left out and a marker ends it).
fennimar_utils::Result<nlohmann::json> glob_paths(std::string_view output, bool cut, std::string_view pattern);
// "grep -nHZ" output to [{"line", "line_number", "path"}], the path below the root.
nlohmann::json parse_grep(std::string_view output, bool cut);

// A user or host that ssh would read as an option or that could hide a second
// destination is refused: "invalid ssh endpoint".
fennimar_utils::Status check_target(const SshTarget& target);

std::filesystem::path known_hosts_path();

struct RunResult {
    std::string stdout_text;  // at most the cap of each, lossily decoded
    std::string stderr_text;
    int code = 0;  // -1 when a signal ended ssh
    bool stdout_over = false;  // it had more (with PastCap::End: and ssh was ended for it)
    bool stderr_over = false;
};
// Most bytes of a listing, a glob or a grep kept from the remote side.
inline constexpr std::size_t kListingCap = 1 << 20;
// ssh's argv for one remote command; `watched` wraps it so that the far end
// ends it when we hang up (see run).
std::vector<std::string> ssh_argv(const SshTarget& target, const std::string& key_file, const std::string& command,
                                  bool watched = false);
// Runs the command, keeping at most `out_cap` bytes of each output: the rest
// is read and dropped, or with PastCap::End ends ssh and all it started. A
// run past `timeout` + `grace` is ended, on the far end too when it took no
// input, and fails.
boost::asio::awaitable<fennimar_utils::Result<RunResult>> run(
    const SshTarget& target, std::string key_file, std::string command, std::optional<std::string> input,
    std::uint32_t timeout_seconds, std::size_t out_cap, std::chrono::milliseconds grace = std::chrono::seconds(20),
    fennimar_utils::process::PastCap past = fennimar_utils::process::PastCap::ReadOn);

// The web session that fetches a missing key: the shared store of the server.
boost::asio::awaitable<fennimar_utils::Result<nlohmann::json>> execute(
    std::string box_id, SshTarget target, std::string action, nlohmann::json args,
    std::shared_ptr<backend::proxy::WebSessionStore> sessions);

}  // namespace velantrine::server::boxes::ssh_local
