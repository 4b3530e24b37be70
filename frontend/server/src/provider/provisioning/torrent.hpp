// Weights from BitTorrent. The client is Debian's aria2: one `aria2c` child
// per download, driven over its JSON-RPC on 127.0.0.1 with a random secret.
// Peers come from trackers, the DHT and peer exchange (a magnet link without
// trackers has only the DHT); local peer discovery stays off.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/error.hpp"
#include "fennimar_utils/fs.hpp"
#include "provider/provisioning/fetch.hpp"
#include "provider/provisioning/process.hpp"

namespace velantrine::server::provider::provisioning {

struct TorrentSettings {
    std::shared_ptr<fennimar_utils::http::CurlClient> client;  // for the RPC calls
    std::string aria2c = "aria2c";
    std::chrono::milliseconds poll_interval{std::chrono::seconds(1)};
    std::chrono::milliseconds startup_limit{std::chrono::seconds(15)};
    // The DHT starts from this node ("host:port"; none: only the nodes its
    // routing table file knows) and keeps its routing table in this file
    // (none: a throw-away one for the one download).
    std::optional<std::string> dht_entry_point;
    std::optional<std::filesystem::path> dht_file;
};

struct TorrentStats {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool finished = false;
    std::optional<std::string> error;
};

// One aria2c process writing into one output folder, holding at most one torrent.
class Aria2Session {
public:
    // Starts aria2c and waits until its RPC answers.
    static boost::asio::awaitable<fennimar_utils::Result<std::unique_ptr<Aria2Session>>> start(
        TorrentSettings settings, std::filesystem::path output_dir);
    ~Aria2Session();

    // A magnet link or the http(s) address of a .torrent file; starts at once.
    boost::asio::awaitable<fennimar_utils::Status> add(std::string link);
    // Pauses or resumes the torrent (and what the link leads to later).
    boost::asio::awaitable<fennimar_utils::Status> set_paused(bool paused);
    // Follows a metadata or .torrent download to the torrent it led to.
    boost::asio::awaitable<fennimar_utils::Result<TorrentStats>> stats();
    // Removes the torrent and deletes the files it wrote; failures are ignored.
    boost::asio::awaitable<void> remove_with_data();
    // Ends the aria2c process and reaps it.
    boost::asio::awaitable<void> stop();

private:
    Aria2Session(TorrentSettings settings, std::filesystem::path output_dir, fennimar_utils::fs::ScratchDir scratch,
                 ChildProcess child, std::string secret, std::uint16_t port);
    boost::asio::awaitable<fennimar_utils::Result<nlohmann::json>> call(std::string method, nlohmann::json params);
    // Moves the handle along "followedBy" to the download the link led to.
    boost::asio::awaitable<fennimar_utils::Status> follow();

    TorrentSettings settings_;
    std::filesystem::path output_dir_;
    // The configuration and, unless set elsewhere, the DHT file: removed once
    // the child (declared after it, so ended first) has written its last.
    fennimar_utils::fs::ScratchDir scratch_;
    ChildProcess child_;
    std::string secret_;
    std::uint16_t port_;
    std::string gid_;
    bool paused_ = false;  // applied again to a download that a link leads to
};

// Fetches the torrent's content into `dest_dir`, obeying pause and cancel
// once per poll, reporting (done, total) once per poll. A cancel deletes
// what the torrent wrote.
boost::asio::awaitable<fennimar_utils::Status> download_torrent(TorrentSettings settings, std::string link,
                                                                std::filesystem::path dest_dir,
                                                                std::shared_ptr<DownloadControl> control,
                                                                ProgressFn progress);

}  // namespace velantrine::server::provider::provisioning
