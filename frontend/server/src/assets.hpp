// Downloads one large file in the background to a fixed place, with progress,
// resumption from a partial file, cancellation and an optional SHA-256 check.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velantrine::server::assets {

class AssetDownload : public std::enable_shared_from_this<AssetDownload> {
public:
    enum class Phase { Idle, Downloading, Ready, Error };

    // The most a download without a declared size may write.
    static constexpr std::uint64_t kDefaultCeiling = std::uint64_t{64} << 30;

    // Shared by reference counting; `kind` names what is downloaded, and
    // `ceiling` is the most any one of that kind may be.
    static std::shared_ptr<AssetDownload> create(std::string kind, std::uint64_t ceiling = kDefaultCeiling);

    // Returns at once. Reports an existing `dest` as ready without a request,
    // otherwise starts a transfer on `executor`; a running transfer is kept.
    // With `size` (the offer's declared size) the file is exactly that long:
    // a longer body fails at it, a shorter end is an error.
    void start(boost::asio::any_io_executor executor, std::string url, std::filesystem::path dest,
               std::optional<std::string> sha256, std::optional<std::uint64_t> size = std::nullopt);
    // Stops the current transfer, resets the progress, deletes the partial file.
    void cancel();
    // {"kind","phase","url","dest","downloaded","total","progress":{...},"error"}
    nlohmann::json status() const;
    bool is_ready() const;

private:
    struct Inner {
        std::string error;
        std::optional<std::string> url;
        std::optional<std::filesystem::path> dest;
        std::optional<std::string> sha256;
        std::uint64_t downloaded = 0;
        std::uint64_t total = 0;
        std::uint64_t generation = 0;
        Phase phase = Phase::Idle;
    };
    // What a transfer left behind: the bytes in the partial file, or nothing
    // to record because a cancel or a newer start took over.
    struct Finished {
        std::uint64_t count = 0;
        bool superseded = false;
    };

    AssetDownload(std::string kind, std::uint64_t ceiling) : kind_(std::move(kind)), ceiling_(ceiling) {}

    static boost::asio::awaitable<void> worker(std::shared_ptr<AssetDownload> self, std::uint64_t generation,
                                               std::string url, std::filesystem::path dest,
                                               std::optional<std::string> sha256, std::optional<std::uint64_t> size);
    boost::asio::awaitable<std::expected<Finished, std::string>> transfer(std::uint64_t generation,
                                                                         std::string url,
                                                                         std::filesystem::path dest,
                                                                         std::optional<std::uint64_t> size);
    // Runs `update` under the lock only while `generation` is current.
    template <class F>
    bool if_current(std::uint64_t generation, F&& update);

    const std::string kind_;
    const std::uint64_t ceiling_;
    mutable std::mutex mutex_;
    Inner inner_;
};

// SHA-256 of a file as 64 lower-case hex digits, read in 1 MiB blocks; blocks
// the calling thread. Errors: "open: {}", "read: {}".
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

}  // namespace velantrine::server::assets
