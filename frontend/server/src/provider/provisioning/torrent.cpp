/*
 * Downloads a torrent by running a private aria2c child process and steering it over JSON-RPC on
 * the loopback interface. download_torrent owns the whole run: it starts a session, adds the link,
 * then polls in a loop that applies cancel and pause requests and reports progress until the
 * download finishes or fails. The session keeps the handle of the current download in gid_, and
 * follow() moves it on when aria2 replaces one download with another, as it does once a magnet
 * link's metadata has arrived. Requests carry a random secret generated for that session.
 */
#include "provider/provisioning/torrent.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::provider::provisioning {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = fennimar_utils::http;
using fennimar_utils::err;
using fennimar_utils::NetError;
using fennimar_utils::Result;
using fennimar_utils::Status;
using namespace std::chrono_literals;

namespace {

// A port the system just handed out on 127.0.0.1; aria2c binds it next.
Result<std::uint16_t> free_loopback_port() {
    // The port in the zeroed address stays 0, which asks the kernel to choose a free one;
    // getsockname then reads back the choice.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fennimar_utils::fail(NetError::from_io({errno, std::system_category()}));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    // Saved before close(), which may overwrite errno and hide why bind or getsockname failed.
    const int e = errno;
    ::close(fd);
    if (!ok) return fennimar_utils::fail(NetError::from_io({e, std::system_category()}));
    return ntohs(addr.sin_port);
}

// The secret goes to aria2c in a private configuration file, not on its
// command line where every local user could read it.
Result<fennimar_utils::fs::ScratchDir> write_private_conf(const std::string& secret) {
    FU_TRY(auto dir, fennimar_utils::fs::ScratchDir::create("velantrine-aria2"));
    const fs::path conf = dir.path() / "aria2.conf";
    // 0600 from its first byte: the secret is never readable by others.
    if (!fennimar_utils::fs::write_new_file(conf, "rpc-secret=" + secret + "\n"))
        return err("could not write the aria2 configuration");
    // The folder is handed to the caller, because aria2c has yet to read the file in it.
    return dir;
}

// aria2 sends its counters as decimal strings, so "1048576" becomes 1048576. A missing key, a
// value that is not a string, text without leading digits and a number too large for 64 bits all
// give 0.
std::uint64_t number_field(const nlohmann::json& status, const char* key) {
    const auto it = status.find(key);
    if (it == status.end() || !it->is_string()) return 0;
    const std::string& text = it->get_ref<const std::string&>();
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The match is on lower-case prefixes, so "MAGNET:" is refused, as are local paths and other
// schemes.
bool accepted_link(std::string_view link) {
    return link.starts_with("magnet:") || link.starts_with("http://") || link.starts_with("https://");
}

// A torrent's file names are the peer's: a path aria2 reports is touched only
// where the containment rule (links included) keeps it in the output folder.
bool inside(const fs::path& root, const fs::path& path) {
    // Both sides are normalised first: with root "/d", "/d/a/b" gives "a/b", while "/d/../x"
    // becomes "/x" and gives "../x". The result is empty when no relative path exists, for example
    // between an absolute root and a relative path. This step looks at text only; contained_path
    // then decides.
    const fs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
    return !rel.empty() && fennimar_utils::fs::contained_path(root, rel.native()).has_value();
}

}  // namespace

Aria2Session::Aria2Session(TorrentSettings settings, fs::path output_dir, fennimar_utils::fs::ScratchDir scratch,
                           ChildProcess child, std::string secret, std::uint16_t port)
    : settings_(std::move(settings)),
      output_dir_(std::move(output_dir)),
      scratch_(std::move(scratch)),
      child_(std::move(child)),
      secret_(std::move(secret)),
      port_(port) {}

Aria2Session::~Aria2Session() = default;  // the child is killed and reaped

// Returns a session only after aria2c has answered a request. On an early return the locals clean
// up after themselves; once the child is spawned the session owns it, so dropping the session ends
// the process.
asio::awaitable<Result<std::unique_ptr<Aria2Session>>> Aria2Session::start(TorrentSettings settings,
                                                                           fs::path output_dir) {
    std::array<std::uint8_t, 24> random{};
    FU_CO_CHECK(fennimar_utils::crypto::random_bytes(random));
    // Hex encoding turns the 24 random bytes into 48 characters that need no quoting in the
    // configuration file or in JSON.
    std::string secret = fennimar_utils::crypto::hex::encode(random);
    FU_CO_TRY(const std::uint16_t port, free_loopback_port());
    FU_CO_TRY(auto scratch, write_private_conf(secret));
    const fs::path conf = scratch.path() / "aria2.conf";
    std::error_code ec;
    // Made absolute because inside() later compares the paths aria2 reports with this folder.
    const fs::path out = fs::absolute(output_dir, ec);
    // Some options support the code below. With --follow-torrent=mem a fetched .torrent starts a
    // second download, which follow() has to pick up. With --seed-time=0 a finished torrent stops
    // seeding and can reach "complete". --check-integrity lets data left by an earlier run be
    // verified and reused, and --stop-with-process ends aria2c if this process dies.
    std::vector<std::string> argv = {
        settings.aria2c,
        "--conf-path=" + conf.string(),
        "--enable-rpc=true",
        "--rpc-listen-all=false",
        fmt::format("--rpc-listen-port={}", port),
        "--dir=" + out.string(),
        "--enable-dht=true",
        "--enable-dht6=false",
        "--dht-file-path=" + settings.dht_file.value_or(conf.parent_path() / "dht.dat").string(),
        "--bt-enable-lpd=false",
        "--enable-peer-exchange=true",
        "--seed-time=0",
        "--follow-torrent=mem",
        "--check-integrity=true",
        "--allow-overwrite=true",
        "--auto-file-renaming=false",
        "--file-allocation=none",
        "--bt-save-metadata=false",
        "--quiet=true",
        fmt::format("--stop-with-process={}", ::getpid()),
    };
    if (settings.dht_entry_point) argv.push_back("--dht-entry-point=" + *settings.dht_entry_point);
    auto spawned = ChildProcess::spawn(argv, true);
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    // settings is moved away here, after argv has been built from it; from now on it is read
    // through the session.
    std::unique_ptr<Aria2Session> session(new Aria2Session(std::move(settings), out, std::move(scratch),
                                                           std::move(*spawned), std::move(secret), port));

    const auto deadline = std::chrono::steady_clock::now() + session->settings_.startup_limit;
    // This error stands if the loop ends without any request having been made.
    Result<nlohmann::json> version = err("no answer");
    while (std::chrono::steady_clock::now() < deadline) {
        // A child that has already exited will never answer, so there is no point in waiting for
        // the deadline.
        if (session->child_.try_wait()) break;
        auto asking = session->call("aria2.getVersion", nlohmann::json::array());
        // Failures are expected until aria2c has opened its port, so they only lead to another try
        // 50 ms later. The deadline is tested between tries, so a request under way may run past
        // it.
        version = co_await std::move(asking);
        if (version) break;
        co_await fennimar_utils::async::sleep_for(50ms);
    }
    fs::remove(conf, ec);  // the secret is read at start-up: keep it on disk no longer
    if (!version) co_return err("aria2c did not answer on its RPC port");
    co_return session;
}

// Puts the secret in front of the caller's parameters, as aria2 expects: [gid] is sent as
// ["token:<secret>", gid]. Transport failures, unreadable replies and errors reported by aria2 all
// come back as an error Result, so callers have a single failure path.
asio::awaitable<Result<nlohmann::json>> Aria2Session::call(std::string method, nlohmann::json params) {
    nlohmann::json all = nlohmann::json::array({"token:" + secret_});
    for (auto& p : params) all.push_back(std::move(p));
    const nlohmann::json body = {{"jsonrpc", "2.0"}, {"id", "vtn"}, {"method", method}, {"params", std::move(all)}};
    http::HttpRequest request{.method = "POST",
                              .url = fmt::format("http://127.0.0.1:{}/jsonrpc", port_),
                              .headers = {{"Content-Type", "application/json"}},
                              .body = body.dump(),
                              .connect_timeout = 5s,
                              .total_timeout = 10s};
    auto sending = settings_.client->send(std::move(request), fennimar_utils::http::kJsonReplyLimit);
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto parsed = fennimar_utils::json::parse_json(response->body);
    if (!parsed || !parsed->is_object()) co_return err(fmt::format("{}: unreadable answer", method));
    // Examined before the HTTP status, so that aria2's own message survives when an error arrives
    // with a status other than 200.
    if (const auto e = parsed->find("error"); e != parsed->end() && e->is_object()) {
        const auto message = e->find("message");
        co_return err(message != e->end() && message->is_string() ? message->get<std::string>()
                                                                   : fmt::format("{} failed", method));
    }
    if (response->status != 200 || !parsed->contains("result")) co_return err(fmt::format("{} failed", method));
    co_return (*parsed)["result"];
}

asio::awaitable<Status> Aria2Session::add(std::string link) {
    if (!accepted_link(link)) co_return err("only magnet links and http(s) torrent addresses are accepted");
    // The inner array is deliberate: addUri takes a list of addresses for one download as its
    // first parameter.
    auto adding = call("aria2.addUri", nlohmann::json::array({nlohmann::json::array({link})}));
    auto gid = co_await std::move(adding);
    if (!gid) co_return std::unexpected(std::move(gid.error()));
    // download_torrent compares this exact text to choose its message, so the two must change
    // together.
    if (!gid->is_string() || gid->get_ref<const std::string&>().empty()) co_return err("no handle");
    gid_ = gid->get<std::string>();
    co_return Status{};
}

// Moves gid_ along the followedBy chain to the download that holds the real content. If A leads to
// B and B to nothing, gid_ ends as B after two requests. Up to three handovers succeed; a fourth
// uses up the loop and gives an error, with gid_ left at the last handle found.
asio::awaitable<Status> Aria2Session::follow() {
    for (int hop = 0; hop < 4; ++hop) {
        auto asking = call("aria2.tellStatus", nlohmann::json::array({gid_, nlohmann::json::array({"followedBy"})}));
        auto status = co_await std::move(asking);
        if (!status) co_return std::unexpected(std::move(status.error()));
        const auto followed = status->find("followedBy");
        if (followed == status->end() || !followed->is_array() || followed->empty() || !followed->front().is_string())
            co_return Status{};
        gid_ = followed->front().get<std::string>();
        // A follow-up download does not inherit the pause of the one before it, so the pause is
        // sent again. It is best effort: the reply is ignored.
        if (paused_) {
            auto pausing = call("aria2.forcePause", nlohmann::json::array({gid_}));
            (void)co_await std::move(pausing);
        }
    }
    co_return err("torrent keeps redirecting");
}

asio::awaitable<Status> Aria2Session::set_paused(bool paused) {
    // Set before follow() runs, so that a follow-up discovered on the way is treated according to
    // the new wish.
    paused_ = paused;
    auto following = follow();
    FU_CO_CHECK(co_await std::move(following));
    auto changing = call(paused ? "aria2.forcePause" : "aria2.unpause", nlohmann::json::array({gid_}));
    auto r = co_await std::move(changing);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Status{};
}

asio::awaitable<Result<TorrentStats>> Aria2Session::stats() {
    // Following first makes the counters describe the content and not the metadata download that
    // led to it.
    auto following = follow();
    FU_CO_CHECK(co_await std::move(following));
    const nlohmann::json keys = {"status", "totalLength", "completedLength", "errorMessage", "errorCode", "followedBy"};
    auto asking = call("aria2.tellStatus", nlohmann::json::array({gid_, keys}));
    auto status = co_await std::move(asking);
    if (!status) co_return std::unexpected(std::move(status.error()));
    // The total may be 0 while aria2 does not know the size yet.
    TorrentStats stats{.done = number_field(*status, "completedLength"), .total = number_field(*status, "totalLength")};
    const std::string state = status->value("status", "");
    const auto followed = status->find("followedBy");
    // A completed metadata download also reports "complete"; its non-empty followedBy shows that
    // the content is still to come.
    const bool leads_on = followed != status->end() && followed->is_array() && !followed->empty();
    if (state == "complete" && !leads_on) stats.finished = true;  // else the next pass follows it
    // A failed download is reported inside the stats, while an error Result means that aria2 could
    // not be asked. The caller has to check both.
    if (state == "error") {
        std::string message = status->value("errorMessage", "");
        stats.error = message.empty() ? fmt::format("aria2 error {}", status->value("errorCode", "?")) : message;
    }
    if (state == "removed") stats.error = "the torrent was removed";
    co_return stats;
}

// Works in a fixed order: list the files while the download is still active, remove it, wait for
// aria2 to let go, then delete. Each request is best effort, since the caller is cancelling
// anyway.
asio::awaitable<void> Aria2Session::remove_with_data() {
    auto following = follow();
    (void)co_await std::move(following);
    auto listing = call("aria2.getFiles", nlohmann::json::array({gid_}));
    auto files = co_await std::move(listing);
    auto removing = call("aria2.forceRemove", nlohmann::json::array({gid_}));
    (void)co_await std::move(removing);
    // The files are closed once the download has left the active list.
    for (int i = 0; i < 40; ++i) {
        // Waits at most 40 times 50 ms, about two seconds plus request time. A failed request ends
        // the wait as well.
        auto asking = call("aria2.tellStatus", nlohmann::json::array({gid_, nlohmann::json::array({"status"})}));
        auto status = co_await std::move(asking);
        if (!status || status->value("status", "") == "removed") break;
        co_await fennimar_utils::async::sleep_for(50ms);
    }
    // Without a listing nothing is deleted, because the names cannot be known.
    if (!files || !files->is_array()) co_return;
    for (const auto& file : *files) {
        if (!file.is_object() || !file.contains("path") || !file["path"].is_string()) continue;
        const fs::path path = file["path"].get<std::string>();
        if (path.empty() || !inside(output_dir_, path)) continue;
        std::error_code ignored;
        fs::remove(path, ignored);
        // aria2 keeps its progress for an unfinished file in a control file of the same name plus
        // ".aria2".
        fs::remove(fs::path(path.string() + ".aria2"), ignored);
        // Empty folders of a multi-file torrent go too.
        for (fs::path dir = path.parent_path(); inside(output_dir_, dir); dir = dir.parent_path()) {
            // Removing a folder works only when it is empty, so the climb stops at the first one
            // that still holds something. For "out/t/sub/f", "sub" goes first and then "t", unless
            // another file remains in it.
            if (!fs::remove(dir, ignored)) break;
        }
    }
}

// Asks for a shutdown and gives the child about five seconds (100 times 50 ms) to exit. The wait
// polls with a timer, so other coroutines on the executor keep running.
asio::awaitable<void> Aria2Session::stop() {
    auto stopping = call("aria2.forceShutdown", nlohmann::json::array());
    (void)co_await std::move(stopping);
    for (int i = 0; i < 100 && !child_.try_wait(); ++i) co_await fennimar_utils::async::sleep_for(50ms);
    // Last resort for a child that is still alive; wait() then reaps it so that no zombie remains.
    if (!child_.try_wait()) {
        child_.signal(SIGKILL);
        (void)child_.wait();
    }
}

asio::awaitable<Status> download_torrent(TorrentSettings settings, std::string link, fs::path dest_dir,
                                         std::shared_ptr<DownloadControl> control, ProgressFn progress) {
    std::error_code ec;
    fs::create_directories(dest_dir, ec);
    if (ec) co_return fennimar_utils::fail(fennimar_utils::extend_err(ec, "creating weights dir"));
    // Copied out now because settings is moved into the session below.
    const auto poll = settings.poll_interval;

    auto starting = Aria2Session::start(std::move(settings), dest_dir);
    auto session = co_await std::move(starting);
    if (!session)
        co_return fennimar_utils::fail(
            NetError::from_text(fmt::format("torrent session: {}", session.error().message.value_or("failed"))));
    Aria2Session& client = **session;

    auto adding = client.add(link);
    if (auto added = co_await std::move(adding); !added) {
        const std::string text = added.error().message.value_or("failed");
        if (text == "no handle")
            co_return fennimar_utils::fail(NetError::from_text(fmt::format("torrent {} added but returned no handle", link)));
        co_return fennimar_utils::fail(NetError::from_text(fmt::format("adding torrent {}: {}", link, text)));
    }

    // Holds the last pause state passed on, so a request goes out only when the control changes.
    bool applied_pause = false;
    for (;;) {
        // Checked at the top of each pass, before the pause state, so a paused download can be
        // cancelled too. This is the only exit that deletes downloaded data.
        if (control->is_cancelled()) {
            co_await client.remove_with_data();
            co_await client.stop();
            co_return fennimar_utils::fail(NetError::from_text("download cancelled"));
        }
        if (const bool paused = control->is_paused(); paused != applied_pause) {
            auto changing = client.set_paused(paused);
            if (auto changed = co_await std::move(changing); !changed)
                spdlog::warn("torrent pause/resume failed for {}: {}", link, changed.error().message.value_or(""));
            // Recorded even when the change failed, so the warning is logged once per change and
            // not on each poll.
            applied_pause = paused;
        }
        auto reading = client.stats();
        auto stats = co_await std::move(reading);
        // Covers both a failed request and a failure reported by aria2. The partial files stay on
        // disk.
        if (!stats || stats->error) {
            const std::string text = stats ? *stats->error : stats.error().message.value_or("statistics unavailable");
            co_await client.stop();
            co_return fennimar_utils::fail(NetError::from_text(fmt::format("torrent {} failed: {}", link, text)));
        }
        // Called before the finished check, so the callback also receives the final counts.
        progress(stats->done, stats->total);
        if (stats->finished) {
            co_await client.stop();
            co_return Status{};
        }
        co_await fennimar_utils::async::sleep_for(poll);
    }
}

}  // namespace velantrine::server::provider::provisioning
