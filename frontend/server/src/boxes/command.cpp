#include "boxes/command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "boxes/process.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/process.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::box_agent {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Lenient decoding never makes text shorter, so these raw bytes decide every
// byte of the capped reply.
constexpr std::size_t kKeepRaw = kOutputCap + 8;

}  // namespace

std::string cap_output(std::string_view raw, std::size_t cap, bool more) {
    std::string text = fennimar_utils::utf8::lossy(raw);
    if (text.size() <= cap && !more) return text;
    std::size_t cut = std::min(cap, text.size());
    // Back off to the start of a character.
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += kTruncatedMarker;
    return text;
}

asio::awaitable<std::expected<CommandOutput, std::string>> run_local_command(std::string command,
                                                                            std::uint64_t limit_seconds) {
    const std::uint64_t limit = limit_seconds == 0 ? 1 : limit_seconds;
    auto child = Child::spawn(SpawnSpec{.argv = {"sh", "-c", std::move(command)},
                                        .pipe_stdout = true,
                                        .pipe_stderr = true,
                                        .own_group = true});
    if (!child) co_return std::unexpected(fmt::format("spawn shell: {}", child.error()));
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor out(ex, child->take_stdout());
    asio::posix::stream_descriptor err(ex, child->take_stderr());
    fennimar_utils::process::CappedOutput out_text(kKeepRaw), err_text(kKeepRaw);
    const pid_t group = child->pid();
    auto run = [&]() -> asio::awaitable<std::optional<int>> {
        // Both pipes reach their end once every process holding them is gone.
        co_await (fennimar_utils::process::drain(out, out_text, group) &&
                  fennimar_utils::process::drain(err, err_text, group));
        co_return co_await child->wait(std::chrono::hours(24 * 365));
    };
    auto finished = co_await fennimar_utils::async::with_timeout(run(), std::chrono::seconds(limit));
    if (!finished || !*finished) {
        co_await child->kill();
        fennimar_utils::process::end_pipe_holders({out.native_handle(), err.native_handle()});
        co_return std::unexpected(fmt::format("command timed out after {}s", limit_seconds));
    }
    co_return CommandOutput{.stdout_text = cap_output(out_text.kept(), kOutputCap, out_text.over()),
                            .stderr_text = cap_output(err_text.kept(), kOutputCap, err_text.over()),
                            .code = exit_code(**finished)};
}

}  // namespace velantrine::server::box_agent
