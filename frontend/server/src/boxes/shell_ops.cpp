// "run_command", "write_file", "read_file" and "list_dir": paths as given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "boxes/command.hpp"
#include "boxes/fs_helpers.hpp"
#include "boxes/ops.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::box_agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using fennimar_utils::async::run_blocking;
using nlohmann::json;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Both outputs shrink, the longer first, until the compact meta fits one
// frame: every collector reads the meta from a single data frame.
json command_meta(CommandOutput output) {
    auto meta = [&] { return json{{"code", output.code}, {"stdout", output.stdout_text}, {"stderr", output.stderr_text}}; };
    for (;;) {
        const std::size_t size = meta().dump(-1, ' ', false, json::error_handler_t::replace).size();
        if (size <= kMaxPayload) return meta();
        std::string& longer =
            output.stdout_text.size() >= output.stderr_text.size() ? output.stdout_text : output.stderr_text;
        std::string_view body(longer);
        if (body.ends_with(kTruncatedMarker)) body.remove_suffix(kTruncatedMarker.size());
        const std::size_t excess = size - kMaxPayload;
        const std::size_t keep = body.size() > excess ? body.size() - excess : 0;
        longer = cap_output(body, keep, true);
    }
}

}  // namespace

asio::awaitable<void> run_command_handler(const Request& r) {
    const std::string command = text_arg(r.meta, "command").value_or("");
    std::uint64_t limit = 30;
    if (auto t = int_arg(r.meta, "timeout"); t && *t >= 0) limit = std::max<std::int64_t>(*t, 1);
    auto result = co_await run_local_command(command, limit);
    if (!result) co_return r.fail(fmt::format("spawn: {}", result.error()));
    r.reply(command_meta(std::move(*result)));
}

asio::awaitable<void> write_file_handler(const Request& r) {
    const std::string path = text_arg(r.meta, "path").value_or("/tmp/agent-null");
    if (auto g = app_data_guard(path); !g) co_return r.fail(g.error());
    fs::path parent = fs::path(path).parent_path();
    if (parent.empty()) parent = "/";
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) co_return r.fail(fmt::format("mkdir: {}", sys_text(ec)));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const std::string part = fmt::format("{}.vtn-part.{}.{}", path, ::getpid(), nanos);
    const int fd = co_await run_blocking([&] { return ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
    if (fd < 0) co_return r.fail(fmt::format("create {}: {}", part, sys_text(last_error())));
    std::uint64_t total = 0;
    std::optional<std::string> failure;
    while (!failure) {
        auto frame = co_await r.incoming->receive();
        if (!frame) break;
        auto* data = std::get_if<fennimar_utils::boxes::Data>(&*frame);
        if (!data) break;
        auto error = co_await run_blocking([&]() -> std::optional<std::error_code> {
            std::size_t done = 0;
            while (done < data->payload.size()) {
                const ssize_t n = ::write(fd, data->payload.data() + done, data->payload.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
                done += static_cast<std::size_t>(n);
            }
            return std::nullopt;
        });
        if (error) failure = fmt::format("write {}: {}", path, sys_text(*error));
        else total += data->payload.size();
    }
    ::close(fd);
    if (!failure) {
        auto renamed = co_await run_blocking([&] {
            std::error_code rec;
            fs::rename(part, path, rec);
            return rec;
        });
        if (renamed) failure = fmt::format("write {}: {}", path, sys_text(renamed));
    }
    if (failure) {
        std::error_code ignored;
        fs::remove(part, ignored);
        co_return r.fail(*failure);
    }
    r.reply(json{{"ok", true}, {"size", total}});
}

asio::awaitable<void> read_file_handler(const Request& r) {
    const std::string path = text_arg(r.meta, "path").value_or("");
    if (!path.empty())
        if (auto g = app_data_guard(path); !g) co_return r.fail(g.error());
    struct Opened {
        int fd = -1;
        std::uint64_t size = 0;
        std::string error;
    };
    auto opened = co_await run_blocking([&] {
        Opened o;
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) {
            o.error = fmt::format("read {}: {}", path, sys_text(last_error()));
        } else if (S_ISDIR(st.st_mode)) {
            o.error = fmt::format("not a file: {}", path);
        } else if ((o.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
            o.error = fmt::format("read {}: {}", path, sys_text(last_error()));
        } else {
            o.size = static_cast<std::uint64_t>(st.st_size);
        }
        return o;
    });
    if (opened.fd < 0) co_return r.fail(opened.error);
    send_meta(r.out, r.id, json{{"ok", true}, {"size", opened.size}});
    co_await send_file_body(r.out, r.id, opened.fd);
    ::close(opened.fd);
    send_end(r.out, r.id);
}

asio::awaitable<void> list_dir_handler(const Request& r) {
    const std::string path = text_arg(r.meta, "path").value_or("/");
    if (auto g = app_data_guard(path); !g) co_return r.fail(g.error());
    auto listed = co_await run_blocking([&]() -> Text<json> {
        std::error_code ec;
        fs::directory_iterator it(path, ec), end;
        if (ec) return std::unexpected(fmt::format("list_dir {}: {}", path, sys_text(ec)));
        json entries = json::array();
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code tec;
            const bool is_dir = it->symlink_status(tec).type() == fs::file_type::directory && !tec;
            entries.push_back(
                json{{"is_dir", is_dir}, {"name", fennimar_utils::utf8::lossy(it->path().filename().native())}});
        }
        return entries;
    });
    if (!listed) co_return r.fail(listed.error());
    send_meta(r.out, r.id, json{{"ok", true}, {"count", listed->size()}});
    co_await send_body(r.out, r.id, listed->dump());
    send_end(r.out, r.id);
}

}  // namespace velantrine::server::box_agent
