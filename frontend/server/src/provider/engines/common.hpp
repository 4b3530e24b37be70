// What the runtime-backed engines share: the loopback HTTP client and the
// machine facts they size themselves by, the wording of runtime failures,
// strict base64, fresh ids, and running a short command to completion.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/error.hpp"
#include "fennimar_utils/media.hpp"
#include "provider/runtime/supervisor.hpp"

namespace velantrine::server::provider::engines {

// Installed memory in bytes; none when it cannot be read.
std::optional<std::uint64_t> machine_memory_bytes();

// Everything an engine load takes beside its LoadInputs. One HTTP client
// serves every engine: each module sets its own time-outs per request.
struct EngineContext {
    std::shared_ptr<fennimar_utils::http::CurlClient> http;
    std::function<std::optional<std::uint64_t>()> memory = machine_memory_bytes;
    runtime::SupervisorTimings timings;
    // The music engine's task polling.
    std::chrono::steady_clock::duration music_poll = std::chrono::seconds(2);
    std::chrono::steady_clock::duration music_deadline = std::chrono::seconds(3900);

    static std::shared_ptr<EngineContext> make(boost::asio::any_io_executor executor);
};

// A free TCP port on 127.0.0.1 (the listener is closed again).
fennimar_utils::Result<std::uint16_t> free_port();

// At most 400 bytes of a reply (cut on a character boundary) plus "…", trimmed.
std::string reply_excerpt(std::string_view body);
// "{runtime} HTTP {status and reason}: {excerpt}".
std::string http_failure(std::string_view runtime, int status, std::string_view body);

// ASCII white space trimmed at both ends.
std::string_view trim(std::string_view text);
// Unsigned decimal with at most one leading "+", nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// A decimal floating-point number (sign, fraction, exponent, "inf", "nan")
// with at most one leading "+", nothing around it.
std::optional<double> parse_double(std::string_view text);
// The variable's value; none when unset.
std::optional<std::string> env_var(const char* name);

using fennimar_utils::base64_decode;
using fennimar_utils::base64_encode;

// A fresh random v4 UUID: 32 lower-case hex digits, or the hyphenated form.
std::string uuid_hex();
std::string uuid_text();
// The first eight bytes of a fresh v4 UUID, big-endian.
std::uint64_t uuid_u64();

// The runtime executable's directory as text; empty when it has none.
std::string library_dir(const std::filesystem::path& executable);

// The first executable file called `name` in the ':'-separated `search_path`;
// a name with a '/' is taken as it is.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);

struct CommandOutput {
    int wait_status = 0;
    std::string out;
    bool over_cap = false;
    bool success() const;
};
// Runs argv[0] (searched on `search_path`, or on our PATH when none) with
// stdin from /dev/null and stderr discarded, and collects at most `out_cap`
// bytes of stdout (past them it is ended: `over_cap`, never a success).
// Blocking; at `limit` its process group is killed: "{program} timed out
// after N s". ffmpeg and ffprobe are refused here: they run from a media
// command.
fennimar_utils::Result<CommandOutput> run_command(const std::vector<std::string>& argv, std::chrono::seconds limit,
                                                  std::size_t out_cap,
                                                  std::optional<std::string> search_path = std::nullopt);
fennimar_utils::Result<CommandOutput> run_command(const fennimar_utils::media::Command& command,
                                                  std::chrono::seconds limit, std::size_t out_cap,
                                                  std::optional<std::string> search_path = std::nullopt);

// POST of a JSON text (any status is a success) and the plain GET, to a
// runtime on loopback (never through a proxy).
boost::asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> send(
    std::shared_ptr<fennimar_utils::http::CurlClient> http, std::string method, std::string url, std::string body,
    fennimar_utils::http::Headers headers, std::chrono::milliseconds total_timeout);

// The client error text as the engines quote it.
std::string error_text(const fennimar_utils::NetError& error);

}  // namespace velantrine::server::provider::engines
