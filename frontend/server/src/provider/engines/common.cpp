/*
 * Gives the engines their shared tools: a loopback HTTP sender, a port probe, strict number
 * parsing, random ids and a way to run a command to its end. Failures come back as values: an
 * empty optional where a missing answer says enough, a Result with a text where the reason
 * matters. Both run_command overloads meet in run_argv, which resolves the program with
 * find_program before starting it. The id functions draw on one generator per thread.
 */
#include "provider/engines/common.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "fennimar_utils/http.hpp"
#include "fennimar_utils/process.hpp"
#include "fennimar_utils/utf8.hpp"


namespace velantrine::server::provider::engines {

using fennimar_utils::err;
using fennimar_utils::Result;

std::optional<std::uint64_t> machine_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    // sysconf gives -1 for a value it cannot supply, and a negative long cast to unsigned would
    // become a huge size. 4194304 pages of 4096 bytes give 17179869184, which is 16 GiB.
    if (pages <= 0 || page <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

std::shared_ptr<EngineContext> EngineContext::make(boost::asio::any_io_executor executor) {
    auto ctx = std::make_shared<EngineContext>();
    ctx->http = std::make_shared<fennimar_utils::http::CurlClient>(std::move(executor));
    return ctx;
}

Result<std::uint16_t> free_port() {
    // SOCK_CLOEXEC keeps the socket out of a program that another thread may start meanwhile; an
    // inherited copy would hold the port after the close.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err("failed to probe a free port");
    // sin_port stays 0 from the initialiser, which asks the kernel for an unused port; getsockname
    // below reads which one it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return err("failed to probe a free port");
    }
    socklen_t len = sizeof addr;
    const int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    if (rc != 0) return err("failed to read probed port");
    return ntohs(addr.sin_port);
}

std::string_view trim(std::string_view text) { return fennimar_utils::utf8::trim_ascii_space(text); }

std::string reply_excerpt(std::string_view body) {
    std::string out;
    if (body.size() > 400) {
        // body[400] exists because the size is above 400. If it is the second byte of a two-byte
        // character, cut drops to 399 and that character is left out whole.
        std::size_t cut = 400;
        // Back off continuation bytes so no character is split.
        while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
        out = std::string(body.substr(0, cut)) + "…";
    } else {
        out = std::string(body);
    }
    return std::string(trim(out));
}

std::string http_failure(std::string_view runtime, int status, std::string_view body) {
    return fmt::format("{} HTTP {}: {}", runtime, fennimar_utils::http::status_text(status), reply_excerpt(body));
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161 a last digit 5 passes and gives UINT64_MAX, while a 6 lowers the
        // bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<double> parse_double(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "1.5x" is caught by the end check;
    // "1e999" is caught by the error code.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied because a later setenv may invalidate the pointer. A variable set to nothing gives an
    // empty string, not none.
    return std::string(value);
}

namespace {
boost::uuids::uuid fresh_uuid() {
    // One generator object must not be called from two threads at once; a copy per thread avoids a
    // lock.
    thread_local boost::uuids::random_generator generate;
    return generate();
}
}  // namespace

std::string uuid_hex() {
    std::string text = boost::uuids::to_string(fresh_uuid());
    std::erase(text, '-');
    return text;
}

std::string uuid_text() { return boost::uuids::to_string(fresh_uuid()); }

std::uint64_t uuid_u64() {
    const auto id = fresh_uuid();
    std::uint64_t value = 0;
    // Shifts the earlier bytes up, so byte 0 ends as the highest. Byte 6 carries the UUID version,
    // so bits 12 to 15 of the result are always 4 and the value is not uniform over 64 bits.
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | id.data[i];
    return value;
}

std::string library_dir(const std::filesystem::path& executable) {
    if (!executable.has_parent_path()) return {};
    return executable.parent_path().string();
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path) {
    if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
    std::size_t start = 0;
    while (start <= search_path.size()) {
        auto end = search_path.find(':', start);
        if (end == std::string_view::npos) end = search_path.size();
        const auto dir = search_path.substr(start, end - start);
        if (!dir.empty()) {
            const auto candidate = std::filesystem::path(dir) / name;
            // Directories usually carry the execute bit too, so access alone would accept one that
            // has the program's name.
            if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
        }
        // After the last entry end equals the size, so start becomes size + 1 and the loop stops.
        // In ":/bin" the empty first entry is skipped.
        start = end + 1;
    }
    return std::nullopt;
}

bool CommandOutput::success() const {
    // The exit code has a meaning only after a normal exit, so WIFEXITED is tested first; a
    // program killed by a signal is no success.
    return !over_cap && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

namespace {

Result<CommandOutput> run_argv(const std::vector<std::string>& argv, const fennimar_utils::media::Command* command,
                               std::chrono::seconds limit, std::size_t out_cap,
                               const std::optional<std::string>& search_path) {
    if (argv.empty()) return err("no command");
    // A given search_path serves twice: it finds the program here and becomes the child's PATH
    // below. If PATH itself is unset, the empty text finds nothing, and only a name with a '/'
    // still resolves.
    const std::string path = search_path ? *search_path : env_var("PATH").value_or("");
    const auto program = find_program(argv[0], path);
    if (!program) return err(fmt::format("{}: command not found", argv[0]));
    std::vector<std::pair<std::string, std::string>> env;
    if (search_path) env.emplace_back("PATH", *search_path);
    auto finished = fennimar_utils::process::run_to_end({.program = program->string(),
                                                         .argv = argv,
                                                         .env = fennimar_utils::process::environment_with(env),
                                                         .media = command},
                                                        limit, out_cap, fennimar_utils::process::PastCap::End);
    // An error here means there is no output to judge. A non-zero exit still comes back as a
    // CommandOutput, so callers must ask success().
    if (!finished) return std::unexpected(std::move(finished.error()));
    return CommandOutput{finished->wait_status, std::move(finished->out), finished->over_cap};
}

}  // namespace

Result<CommandOutput> run_command(const std::vector<std::string>& argv, std::chrono::seconds limit,
                                  std::size_t out_cap, std::optional<std::string> search_path) {
    return run_argv(argv, nullptr, limit, out_cap, search_path);
}

Result<CommandOutput> run_command(const fennimar_utils::media::Command& command, std::chrono::seconds limit,
                                  std::size_t out_cap, std::optional<std::string> search_path) {
    return run_argv(command.argv(), &command, limit, out_cap, search_path);
}

// The parameters are taken by value because the body first runs when the awaitable is awaited;
// references to a caller's temporaries could be gone by then.
boost::asio::awaitable<Result<fennimar_utils::http::HttpResponse>> send(
    std::shared_ptr<fennimar_utils::http::CurlClient> http, std::string method, std::string url, std::string body,
    fennimar_utils::http::Headers headers, std::chrono::milliseconds total_timeout) {
    fennimar_utils::http::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = std::move(headers);
    if (request.method == "POST") request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    request.connect_timeout = std::chrono::seconds(15);
    request.total_timeout = total_timeout;
    // The runtimes listen on loopback: a proxy from the environment could not reach them.
    request.no_proxy = true;
    // A video runtime answers with its raw frames.
    auto sending = http->send(std::move(request), fennimar_utils::http::kRuntimeFramesLimit,
                              fennimar_utils::http::Held::RuntimeFrames);
    co_return co_await std::move(sending);
}

std::string error_text(const fennimar_utils::NetError& error) { return error.to_string(); }

}  // namespace velantrine::server::provider::engines
