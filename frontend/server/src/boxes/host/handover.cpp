/*
 * Holds folders that each carry one file under a token in g_offered until a fetch or a timer
 * claims them. offer() stores the folder and starts expire(); both the fetch and the timer go
 * through take(), which erases the entry under g_mutex, so one of them gets the folder and the
 * other gets nothing. Whoever receives the folder from take() has to drop() it.
 */
#include "boxes/host/handover.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <unordered_map>

#include "auth.hpp"
#include "config.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/fs.hpp"

namespace velantrine::server::boxes::handover {

namespace asio = boost::asio;
namespace fu = fennimar_utils;

namespace {

// Shared by make_folder() and remove_stale(): folders made under another prefix would not be found
// by the clean-up.
constexpr std::string_view kPrefix = ".box-handover";

std::mutex g_mutex;
std::unordered_map<std::string, std::filesystem::path> g_offered;
std::chrono::steady_clock::duration g_expiry = std::chrono::seconds(60);

asio::awaitable<void> expire(std::string token, std::chrono::steady_clock::duration wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    boost::system::error_code ignored;
    // The error goes into `ignored` instead of being thrown, so a wait that ends early still goes
    // on to the clean-up.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (auto folder = take(token)) drop(*folder);
}

}  // namespace

fu::Result<std::filesystem::path> make_folder() {
    const auto parent = runtime_dir();
    std::error_code ec;
    // A failure here is not checked, as make_scratch_dir then fails in the missing parent and
    // reports it.
    std::filesystem::create_directories(parent, ec);
    auto folder = fu::fs::make_scratch_dir(kPrefix, parent);
    if (!folder) return std::unexpected(fu::NetError::from_text("box file folder: " + folder.error().message()));
    return std::move(*folder);
}

std::filesystem::path file_in(const std::filesystem::path& folder) { return folder / "file"; }

std::string offer(asio::any_io_executor executor, std::filesystem::path folder) {
    std::string token = auth::generate_admin_token();
    std::chrono::steady_clock::duration wait;
    {
        std::lock_guard lock(g_mutex);
        g_offered.emplace(token, std::move(folder));
        // Read under the lock that set_expiry() writes under; a later change affects new offers,
        // not timers already running.
        wait = g_expiry;
    }
    // Started after the entry is stored and the lock released, since expire() takes the same
    // non-recursive mutex through take().
    fu::async::spawn(std::move(executor), expire(token, wait), "box file hand-over expiry");
    return token;
}

std::optional<std::filesystem::path> take(std::string_view token) {
    std::lock_guard lock(g_mutex);
    auto it = g_offered.find(std::string(token));
    if (it == g_offered.end()) return std::nullopt;
    // Moved out first, because erase() destroys the stored path.
    auto folder = std::move(it->second);
    g_offered.erase(it);
    return folder;
}

void drop(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::size_t remove_stale() { return fu::fs::remove_stale_scratch_dirs(runtime_dir(), kPrefix); }

void set_expiry(std::chrono::steady_clock::duration wait) {
    std::lock_guard lock(g_mutex);
    g_expiry = wait;
}

}  // namespace velantrine::server::boxes::handover
