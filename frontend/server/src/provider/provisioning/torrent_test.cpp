/*
 * Runs the torrent download end to end against real aria2c children on the loopback address. Two
 * helper swarms build a torrent with mktorrent and seed it: one is found through a tracker on the
 * fake HTTP server, the other only through a DHT node started here. The fixture points TMPDIR at a
 * folder of its own, drives download_torrent on a loop and looks for what a session leaves behind.
 * The tests steer a running download from the progress callback, through the same DownloadControl
 * that the download obeys.
 */
#include "provider/provisioning/torrent.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "provider/provisioning/fixture_test.hpp"
#include "support/scoped_env.hpp"

namespace velantrine::server::provider::provisioning {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Request;
using testing::Response;

// Takes the first pair whose key matches in full: the '=' must follow directly, so "port" finds
// "port=6881" but not "portal=1". The value comes back as sent, without percent-decoding.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=')
            return std::string(pair.substr(key.size() + 1));
        // npos + 1 wraps to 0, so without this break the last pair would be examined forever.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Lets the fake server choose a port, then stops it so that an aria2c child can bind the same
// number. aria2c needs the number on its command line, before it runs.
std::uint16_t free_port() {
    vtn::testing::FakeHttpServer probe(1);
    const auto port = probe.port();
    probe.stop();
    return port;
}

// A torrent made and seeded on this machine: a tracker on the fake HTTP
// server, the .torrent file served beside it, and a second aria2c seeding
// the content from its own port. No DHT, local discovery or peer exchange.
class LocalSwarm {
public:
    // `upload_limit`: the seeder's bytes per second (0: unlimited).
    LocalSwarm(std::size_t size, std::size_t upload_limit = 0) : content_(testing::pattern(size, 7)) {
        // The tracker has to answer before the seeder starts, because the loop at the end of this
        // constructor waits for the seeder's first announce.
        server_.on("GET", "/announce", [this](const Request& r) { return announce(r); });
        testing::write_file(dir_.path() / "seed" / "weights.gguf", content_);
        const fs::path torrent = dir_.path() / "weights.torrent";
        // The piece length is given as a power of two: 2^16 is 64 KiB, so 3 MiB of content makes
        // 48 pieces.
        auto made = run_tool({"mktorrent", "-l", "16", "-a", server_.base_url() + "/announce", "-o",
                              torrent.string(), (dir_.path() / "seed" / "weights.gguf").string()},
                             testing::kToolLimit);
        if (!made || !*made) throw std::runtime_error("mktorrent failed");
        server_.on("GET", "/weights.torrent", [data = testing::read_file(torrent)](const Request&) {
            return Response::text(200, data, "application/x-bittorrent");
        });
        // The seeder offers the content without hashing it first and goes on whatever ratio it
        // reaches. Tied to this process id, it also ends when the test process dies without
        // running destructors.
        auto seeder = ChildProcess::spawn(
            {"aria2c", "--no-conf=true", "--dir=" + (dir_.path() / "seed").string(), "--seed-ratio=0.0",
             "--bt-seed-unverified=true", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
             "--enable-peer-exchange=false", "--quiet=true", fmt::format("--stop-with-process={}", ::getpid()),
             fmt::format("--max-overall-upload-limit={}", upload_limit),
             fmt::format("--listen-port={}", free_port()), torrent.string()},
            true);
        if (!seeder) throw std::runtime_error("aria2c seeder did not start");
        seeder_.emplace(std::move(*seeder));
        // Waits up to 200 x 50 ms = 10 s. Until the seeder has announced, the tracker would give a
        // downloader an empty peer list.
        for (int i = 0; i < 200 && peers().empty(); ++i) std::this_thread::sleep_for(50ms);
        if (peers().empty()) throw std::runtime_error("the seeder never announced");
    }

    std::string link() const { return server_.base_url() + "/weights.torrent"; }
    const std::string& content() const { return content_; }

private:
    std::set<std::uint16_t> peers() {
        std::lock_guard lock(mutex_);
        return peers_;
    }
    // Answers with all other known peers in the compact form: six bytes each, four of address and
    // two of port, high byte first. Port 6881 (0x1AE1) becomes 1A E1. The caller's own port is
    // left out, so a lone seeder gets "5:peers0:".
    Response announce(const Request& r) {
        std::uint16_t port = 0;
        // A missing, malformed or too large port leaves the 0 in place, and 0 is not recorded
        // below.
        if (auto p = query_value(r.query, "port")) std::from_chars(p->data(), p->data() + p->size(), port);
        std::string compact;
        {
            std::lock_guard lock(mutex_);
            for (const std::uint16_t peer : peers_) {
                if (peer == port) continue;
                // The explicit length is needed because the address holds zero bytes, at the first
                // of which a plain C string would end.
                compact += std::string("\x7f\x00\x00\x01", 4);
                compact += static_cast<char>(peer >> 8);
                compact += static_cast<char>(peer & 0xff);
            }
            if (port != 0 && query_value(r.query, "event") != "stopped") peers_.insert(port);
        }
        // The interval of 2 seconds makes clients ask again soon, so one that announced too early
        // still learns of the other. The length prefix counts raw bytes, 6 for one peer.
        return Response::text(200, fmt::format("d8:intervali2e5:peers{}:{}e", compact.size(), compact),
                              "text/plain");
    }

    std::string content_;
    vtn::testing::TempDir dir_;
    vtn::testing::FakeHttpServer server_;
    std::mutex mutex_;
    std::set<std::uint16_t> peers_;
    // Declared last and therefore destroyed first, while the folder it seeds from and the tracker
    // it announces to still exist.
    std::optional<ChildProcess> seeder_;
};

// A torrent that no tracker knows, seeded on this machine, and a DHT node here
// that the seeder announces itself to: only the DHT leads to the seeder.
class DhtSwarm {
public:
    // The torrent is made without an announce address, so it names no tracker. The node is started
    // before the seeder, which is given the node's address as its way into the DHT.
    explicit DhtSwarm(std::size_t size) : content_(testing::pattern(size, 9)), node_port_(free_port()) {
        testing::write_file(dir_.path() / "seed" / "weights.gguf", content_);
        const fs::path torrent = dir_.path() / "weights.torrent";
        auto made = run_tool({"mktorrent", "-l", "16", "-o", torrent.string(),
                              (dir_.path() / "seed" / "weights.gguf").string()}, testing::kToolLimit);
        if (!made || !*made) throw std::runtime_error("mktorrent failed");
        info_hash_ = info_hash(testing::read_file(torrent));
        // The node runs the DHT only while it has a torrent of its own, which nobody has.
        node_.emplace(aria2c({"--dir=" + (dir_.path() / "node").string(),
                              fmt::format("--dht-listen-port={}", node_port_),
                              "magnet:?xt=urn:btih:" + std::string(40, 'e')},
                             "node.dat"));
        seeder_.emplace(aria2c({"--dir=" + (dir_.path() / "seed").string(), "--seed-ratio=0.0",
                                "--bt-seed-unverified=true", "--dht-entry-point=" + entry_point(),
                                fmt::format("--dht-listen-port={}", free_port()), torrent.string()},
                               "seed.dat"));
    }

    std::string entry_point() const { return fmt::format("127.0.0.1:{}", node_port_); }
    std::string link() const { return "magnet:?xt=urn:btih:" + info_hash_; }
    const std::string& content() const { return content_; }

private:
    // The SHA-1 of the bencoded info dictionary, the last entry of mktorrent's file.
    static std::string info_hash(const std::string& torrent) {
        // The offset of 6 skips the key "4:info" but keeps the 'd' that opens the dictionary, and
        // the final -1 drops the 'e' that closes the outer one. In "d4:infod4:name1:xee" the match
        // is at 1, so 11 bytes from offset 7 are hashed: "d4:name1:xe".
        const auto at = torrent.find("4:infod");
        if (at == std::string::npos || torrent.back() != 'e') throw std::runtime_error("unexpected torrent layout");
        const std::string info = torrent.substr(at + 6, torrent.size() - (at + 6) - 1);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(info.data(), info.size(), digest, &length, EVP_sha1(), nullptr) != 1)
            throw std::runtime_error("sha1 failed");
        // The 20 bytes of SHA-1 become 40 hex digits, the length a btih magnet link takes in hex.
        return fennimar_utils::crypto::hex::encode(std::span<const unsigned char>(digest, length));
    }
    // Starts a child with the options that the node and the seeder share, followed by the caller's
    // own. Each child gets its own routing table file in the temporary folder, so it starts
    // without nodes remembered from elsewhere.
    ChildProcess aria2c(std::vector<std::string> args, const std::string& dht_file) {
        std::vector<std::string> argv = {"aria2c", "--no-conf=true", "--quiet=true", "--enable-dht=true",
                                         "--dht-file-path=" + (dir_.path() / dht_file).string(),
                                         "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                                         fmt::format("--listen-port={}", free_port()),
                                         fmt::format("--stop-with-process={}", ::getpid())};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = ChildProcess::spawn(argv, true);
        if (!child) throw std::runtime_error("aria2c did not start");
        return std::move(*child);
    }

    std::string content_;
    vtn::testing::TempDir dir_;
    std::uint16_t node_port_;
    std::string info_hash_;
    std::optional<ChildProcess> node_;
    std::optional<ChildProcess> seeder_;
};

// Each test gets a fresh loop, destination and temporary folder. The content always goes to the
// sub-folder "w" of the destination, which the fixture does not create beforehand.
class TorrentTest : public ::testing::Test {
protected:
    // Blocks until the download ends or the limit runs out. Polling every 100 ms instead of each
    // second makes pause, resume and cancel take effect quickly.
    fennimar_utils::Status download(const std::string& link, std::shared_ptr<DownloadControl> control,
                                    ProgressFn progress, std::optional<std::string> dht_entry_point = std::nullopt) {
        TorrentSettings settings{.client = loop_.client, .poll_interval = 100ms, .dht_entry_point = dht_entry_point};
        // A DHT lookup waits on aria2's own schedule, which a loaded machine
        // stretches: its test cancels at 120 s, so the loop waits past that.
        const auto limit = dht_entry_point ? 150s : 40s;
        return loop_.run(download_torrent(settings, link, dest_.path() / "w", control, progress), limit);
    }

    // What the client leaves in the temporary folder once its session is over.
    std::vector<std::string> client_leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temp_.path()))
            if (entry.path().filename().string().starts_with("velantrine-aria2")) names.push_back(entry.path().string());
        return names;
    }

    vtn::testing::TempDir temp_;
    // Must follow temp_, whose path it uses, and precede any download, since the client's scratch
    // folder is looked for under this path.
    vtn::testing::ScopedEnv temp_env_{"TMPDIR", temp_.path().c_str()};
    testing::Loop loop_;
    vtn::testing::TempDir dest_;
};

// Starts paused (the torrent is paused on the first pass, progress still
// reported), is resumed, completes and verifies.
TEST_F(TorrentTest, DownloadsFromALocalSeed) {
    LocalSwarm swarm(3 << 20);
    auto control = std::make_shared<DownloadControl>();
    control->pause();
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
    const auto done = download(swarm.link(), control, [&](std::uint64_t d, std::optional<std::uint64_t> t) {
        reports.emplace_back(d, t);
        // The count only grows, so this fires once, at the fifth report. Reaching it at all shows
        // that a paused download still reports.
        if (reports.size() == 5) control->resume();
    });
    ASSERT_TRUE(done) << done.error().to_string();
    ASSERT_GE(reports.size(), 5u);
    // The last report has to show the finished state, 3145728 of 3145728 bytes, and not the poll
    // before it.
    EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{3 << 20}, std::optional<std::uint64_t>(3 << 20)));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(testing::read_file(dest_.path() / "w" / "weights.gguf") == swarm.content());
    EXPECT_TRUE(client_leftovers().empty());
}

// A magnet link without trackers gets its metadata and content from the peer
// that the DHT names. aria2 asks the DHT on a schedule of its own: about 28 s
// here when idle, more under a loaded test run, so the bound only catches a
// download that never comes.
TEST_F(TorrentTest, AMagnetLinkWithoutTrackersFindsItsPeerThroughTheDht) {
    DhtSwarm swarm(1 << 20);
    auto control = std::make_shared<DownloadControl>();
    const auto started = std::chrono::steady_clock::now();
    const auto done = download(
        swarm.link(), control,
        [&](std::uint64_t, std::optional<std::uint64_t>) {
            // Cancelling from here ends the download with an ordinary error that the assertion
            // below can print, ahead of the 150 s loop limit.
            if (std::chrono::steady_clock::now() - started > 120s) control->cancel();
        },
        swarm.entry_point());
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(testing::read_file(dest_.path() / "w" / "weights.gguf") == swarm.content());
}

TEST_F(TorrentTest, CancelDeletesWhatWasWritten) {
    // 1 MiB at 256 KiB/s takes about 4 s, which leaves many polls of 100 ms that see a partly
    // written file.
    LocalSwarm swarm(1 << 20, 256 << 10);
    auto control = std::make_shared<DownloadControl>();
    bool had_data = false;
    const auto done = download(swarm.link(), control, [&](std::uint64_t got, std::optional<std::uint64_t>) {
        // Waits for the first bytes, and ignores reports after the cancel: by then the file may be
        // gone, and a second look would overwrite had_data with false.
        if (got == 0 || control->is_cancelled()) return;
        had_data = fs::exists(dest_.path() / "w" / "weights.gguf");
        control->cancel();
    });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "download cancelled");
    EXPECT_TRUE(had_data);
    EXPECT_FALSE(fs::exists(dest_.path() / "w" / "weights.gguf"));
    // aria2 keeps its control file under this name beside an unfinished download, so it has to go
    // along with the data.
    EXPECT_FALSE(fs::exists(dest_.path() / "w" / "weights.gguf.aria2"));
    EXPECT_TRUE(client_leftovers().empty());
}

TEST_F(TorrentTest, RefusedLinksAndFailedTorrents) {
    vtn::testing::FakeHttpServer server;
    server.on("GET", "/missing.torrent", [](const Request&) { return Response::empty(404); });
    auto control = std::make_shared<DownloadControl>();
    const auto ignore = [](std::uint64_t, std::optional<std::uint64_t>) {};

    // A local path is turned down while the link is being added, which the "adding torrent" prefix
    // shows.
    const auto local = download("/etc/passwd", control, ignore);
    ASSERT_FALSE(local);
    EXPECT_TRUE(local.error().message->starts_with("adding torrent /etc/passwd: only magnet links")) << *local.error().message;

    const std::string missing = server.base_url() + "/missing.torrent";
    // This link has an accepted form, so the error arises later, from fetching it, and carries the
    // other prefix. Only the prefix is compared, as the reason after it comes from the client.
    const auto failed = download(missing, control, ignore);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message->starts_with(fmt::format("torrent {} failed: ", missing)))
        << *failed.error().message;
}

}  // namespace
}  // namespace velantrine::server::provider::provisioning
