/*
 * Downloads a file in the background into a partial file beside its destination and renames it
 * once it is complete and its checksum, if given, matches. start records the request under the
 * mutex and spawns worker, which awaits transfer for the bytes and then finalize. Every start of a
 * transfer and every cancel raises a generation number, and a worker changes the shared state only
 * while its own number is current, so an outdated one can't overwrite newer progress. Partial
 * files are normally kept after a failure, and the next start resumes from their length.
 */
#include "assets.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>
#include <vector>

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/http.hpp"
#include "fennimar_utils/redirect.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::assets {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = fennimar_utils::http;
using namespace std::chrono_literals;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::string client_text(const fennimar_utils::NetError& e) { return e.message.value_or("unknown error"); }

// Scheme, host and port of a URL; empty when it does not parse.
std::string origin_of(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return {};
    std::string port(parsed->port());
    if (port.empty()) port = parsed->scheme() == "https" ? "443" : "80";
    return fennimar_utils::utf8::to_lower(std::string(parsed->scheme()) + "://" + std::string(parsed->host()) + ":" + port);
}

// Redirects an offer's download follows, each on the offer's own origin.
constexpr int kRedirectHops = 5;

// Owns one descriptor and closes it on every way out of the coroutine. The destructor ignores
// errors from close, so a caller that needs to know whether the data got through calls close()
// itself.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // 0 or the errno of close(2).
    int close() {
        // The member becomes -1 before the call, so the destructor can't close the same number
        // again after it may have been reused for another file.
        const int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// 0 or an errno.
int write_all(int fd, std::string_view data) {
    // write may take only part of the data, so the loop drops what was written and goes on with
    // the rest. An interrupted call has written nothing and is repeated.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    // The whole trimmed text must be one decimal number that fits: " 1500 " gives 1500, while "",
    // "-1", "15x" and a value above 64 bits give none.
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The complete length in "Content-Range: bytes */1500".
std::optional<std::uint64_t> content_range_total(const http::Headers& headers) {
    auto value = http::header_value(headers, "content-range");
    if (!value) return std::nullopt;
    const auto slash = value->rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return parse_u64(value->substr(slash + 1));
}

// Swaps the extension, so "data.bin" becomes "data.part" in the same directory. cancel, worker and
// transfer must all use this one rule to mean the same file.
fs::path partial_path(fs::path dest) { return dest.replace_extension("part"); }

// A superseded worker deletes its partial file, but not one that a newer
// download has created under the same name since.
void remove_if_still_ours(const fs::path& part, int fd) {
    // Compares device and inode of the open descriptor with those of the name. The descriptor
    // keeps its inode from being reused, so a match means the name still leads to the file this
    // worker wrote.
    struct stat ours {}, named {};
    if (::fstat(fd, &ours) != 0 || ::stat(part.c_str(), &named) != 0) return;
    if (ours.st_dev == named.st_dev && ours.st_ino == named.st_ino) ::unlink(part.c_str());
}

// A missing, empty or blank checksum comes out empty, which finalize takes as nothing to check.
// Lower case matches the digits that sha256_file returns.
std::string normalised_checksum(const std::optional<std::string>& sha256) {
    std::string_view text = sha256 ? std::string_view(*sha256) : std::string_view();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Checksum (when one is expected), then the partial file becomes `dest`.
asio::awaitable<std::expected<void, std::string>> finalize(fs::path part, fs::path dest,
                                                           std::optional<std::string> sha256) {
    const std::string expected = normalised_checksum(sha256);
    if (!expected.empty()) {
        // Hashing reads the whole file, so it runs through run_blocking rather than on the
        // coroutine's thread. The path is captured by value so the task has its own copy.
        auto hash = [part] { return sha256_file(part); };
        std::expected<std::string, std::string> digest;
        try {
            digest = co_await fennimar_utils::async::run_blocking(std::move(hash));
        } catch (const std::exception& e) {
            co_return std::unexpected(fmt::format("checksum task failed: {}", e.what()));
        }
        if (!digest) co_return std::unexpected(std::move(digest.error()));
        if (*digest != expected) {
            std::error_code ignored;
            // Bytes that fail the check must go; if they stayed, the next start would resume from
            // them and fail the same way.
            fs::remove(part, ignored);
            co_return std::unexpected(fmt::format("checksum mismatch (expected {}, got {})", expected, *digest));
        }
    }
    std::error_code ec;
    // Both names are in one directory, so the rename is a single step and nobody sees a
    // half-written dest. start depends on that, because it takes any regular file at dest as a
    // finished download.
    fs::rename(part, dest, ec);
    if (ec) co_return std::unexpected("finalize download: " + ec.message());
    co_return std::expected<void, std::string>{};
}

// One download client per runtime, built on first use and shared by every
// download on it; it goes away with the runtime.
class DownloadClients final : public asio::execution_context::service {
public:
    // Asio finds the service in a context by this object, so there is one instance per context.
    static inline asio::execution_context::id id;

    explicit DownloadClients(asio::execution_context& context) : service(context) {}

    http::CurlClient& get(const asio::any_io_executor& executor) {
        // Downloads on different threads may ask at the same time, and the lock keeps them from
        // building the client twice. The first caller's executor is the one it is built with.
        std::lock_guard lock(mutex_);
        if (!client_) client_.emplace(executor);
        return *client_;
    }

private:
    // Asio calls this while the context is being torn down, so the client is destroyed before the
    // context it runs on is gone.
    void shutdown() override {
        std::lock_guard lock(mutex_);
        client_.reset();
    }

    std::mutex mutex_;
    std::optional<http::CurlClient> client_;
};

http::CurlClient& download_client(const asio::any_io_executor& executor) {
    // Goes from the executor to its context, where use_service creates the service on the first
    // call and finds it again afterwards.
    auto& context = asio::query(executor, asio::execution::context);
    return asio::use_service<DownloadClients>(context).get(executor);
}

const char* phase_text(AssetDownload::Phase phase) {
    switch (phase) {
        case AssetDownload::Phase::Idle: return "idle";
        case AssetDownload::Phase::Downloading: return "downloading";
        case AssetDownload::Phase::Ready: return "ready";
        case AssetDownload::Phase::Error: return "error";
    }
    return "idle";
}

}  // namespace

// The constructor is private, so make_shared can't reach it. Objects must come from here because
// start calls shared_from_this, which needs an owning shared_ptr.
std::shared_ptr<AssetDownload> AssetDownload::create(std::string kind, std::uint64_t ceiling) {
    return std::shared_ptr<AssetDownload>(new AssetDownload(std::move(kind), ceiling));
}

// The check and the update share one lock, so no cancel can slip in between them. `update` must
// not call start, cancel, status or is_ready on the same object, since the mutex is not recursive.
// A false result tells a worker that it has been superseded.
template <class F>
bool AssetDownload::if_current(std::uint64_t generation, F&& update) {
    std::lock_guard lock(mutex_);
    if (inner_.generation != generation) return false;
    std::forward<F>(update)(inner_);
    return true;
}

void AssetDownload::start(asio::any_io_executor executor, std::string url, fs::path dest,
                          std::optional<std::string> sha256, std::optional<std::uint64_t> size) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // While a transfer runs, the new URL, destination and checksum are ignored altogether.
        if (inner_.phase == Phase::Downloading) return;
        std::error_code ec;
        // A finished file needs no worker, so the generation stays as it is. If its size can't be
        // read, it is still reported as ready, with 0 bytes.
        if (fs::is_regular_file(dest, ec)) {
            std::uint64_t size = fs::file_size(dest, ec);
            if (ec) size = 0;
            inner_.phase = Phase::Ready;
            inner_.dest = dest;
            inner_.downloaded = size;
            inner_.total = size;
            inner_.error.clear();
            return;
        }
        inner_.phase = Phase::Downloading;
        inner_.url = url;
        inner_.dest = dest;
        inner_.sha256 = sha256;
        inner_.error.clear();
        inner_.downloaded = 0;
        inner_.total = 0;
        // Whatever older worker is still running stops matching from here on.
        generation = ++inner_.generation;
    }
    // Spawned after the lock is released. The worker holds a shared_ptr, so the object lives until
    // the transfer ends, and it has its own copies of the arguments.
    fennimar_utils::async::spawn(std::move(executor),
                                 worker(shared_from_this(), generation, std::move(url), std::move(dest),
                                        std::move(sha256), size),
                                 "asset download");
}

void AssetDownload::cancel() {
    std::optional<fs::path> dest;
    {
        std::lock_guard lock(mutex_);
        // Nothing interrupts a read in progress; the running worker finds the number changed at
        // its next if_current and gives up.
        ++inner_.generation;
        inner_.downloaded = 0;
        inner_.total = 0;
        inner_.phase = Phase::Idle;
        inner_.error.clear();
        // The path is copied under the lock so that the file can be removed without holding it.
        dest = inner_.dest;
    }
    if (dest) {
        std::error_code ignored;
        fs::remove(partial_path(*dest), ignored);
    }
}

nlohmann::json AssetDownload::status() const {
    // One lock around the whole object makes phase, counts and error belong to the same moment.
    // url and dest are null until a start has set them.
    std::lock_guard lock(mutex_);
    const auto& in = inner_;
    return nlohmann::json{
        {"kind", kind_},
        {"phase", phase_text(in.phase)},
        {"url", in.url ? nlohmann::json(*in.url) : nlohmann::json(nullptr)},
        {"dest", in.dest ? nlohmann::json(in.dest->string()) : nlohmann::json(nullptr)},
        {"downloaded", in.downloaded},
        {"total", in.total},
        {"progress", {{"downloaded", in.downloaded}, {"total", in.total}}},
        {"error", in.error},
    };
}

bool AssetDownload::is_ready() const {
    std::lock_guard lock(mutex_);
    return inner_.phase == Phase::Ready;
}

asio::awaitable<void> AssetDownload::worker(std::shared_ptr<AssetDownload> self, std::uint64_t generation,
                                            std::string url, fs::path dest, std::optional<std::string> sha256,
                                            std::optional<std::uint64_t> size) {
    const fs::path part = partial_path(dest);
    auto received = co_await self->transfer(generation, std::move(url), dest, size);
    std::expected<void, std::string> done;
    if (!received) {
        done = std::unexpected(std::move(received.error()));
    } else if (received->superseded) {
        // The state now belongs to a cancel or a newer start, so nothing is recorded, not even an
        // error.
        co_return;
    } else {
        done = co_await finalize(part, dest, std::move(sha256));
    }
    // Checked once more because a cancel may have come while the checksum was being computed.
    self->if_current(generation, [&](Inner& in) {
        if (!done) {
            in.phase = Phase::Error;
            in.error = std::move(done.error());
            return;
        }
        in.phase = Phase::Ready;
        in.downloaded = received->count;
        // The total may be too low when the server gave no length. If the first chunk of 100 bytes
        // set it and the body ended at 500, it is raised to 500 here.
        in.total = std::max(in.total, in.downloaded);
        in.error.clear();
    });
}

asio::awaitable<std::expected<AssetDownload::Finished, std::string>> AssetDownload::transfer(
    std::uint64_t generation, std::string url, fs::path dest, std::optional<std::uint64_t> size) {
    using Failed = std::unexpected<std::string>;
    // The offer's size is the most written; without one, the kind's ceiling.
    const std::uint64_t limit = size.value_or(ceiling_);
    const std::string bound = size ? fmt::format("its declared {} bytes", *size) : fmt::format("the {} bytes a download may hold", limit);
    std::error_code ec;
    if (dest.has_parent_path()) {
        fs::create_directories(dest.parent_path(), ec);
        if (ec) co_return Failed("create download dir: " + ec.message());
    }
    const fs::path part = partial_path(dest);
    const auto executor = co_await asio::this_coro::executor;
    auto& client = download_client(executor);

    bool restarted = false;
    // The loop runs a second time only after a 416 whose total didn't match the partial file. That
    // file has been deleted by then, so the second request asks for the whole body.
    for (;;) {
        std::uint64_t offset = 0;
        // A missing file sets ec and leaves the offset at 0, which means a fresh download.
        if (auto held = fs::file_size(part, ec); !ec) offset = held;
        // A partial file longer than the limit can't be the start of this download. One of exactly
        // the limit is kept: with 1500 of 1500 bytes held, the range request should bring a 416
        // that completes it without a body.
        if (offset > limit) {
            fs::remove(part, ec);
            offset = 0;
        }

        http::HttpRequest request{.method = "GET", .url = url, .connect_timeout = 20s, .idle_timeout = 120s};
        if (offset > 0) request.range_start = offset;
        // Written to the partial file as it comes. A redirect is followed on
        // the offer's own origin only, each hop judged by the client's one
        // redirect rule before it goes out.
        std::unique_ptr<http::HttpStream> stream;
        // Hop 0 is the reply to the first request, so with a limit of 5 up to five redirects are
        // followed and a sixth fails.
        for (int hop = 0;; ++hop) {
            auto opened = co_await client.open(request, http::ReplyCap::passed_on());
            if (!opened) co_return Failed("download request failed: " + client_text(opened.error()));
            stream = std::move(*opened);
            request.follow_redirects = true;
            auto next = http::redirect_hop(request, stream->status(), stream->headers());
            if (!next) break;
            if (!*next) co_return Failed("download failed: " + client_text(next->error()));
            // Compared with the URL the download started from, not with the previous hop.
            if (origin_of((*next)->url) != origin_of(url))
                co_return Failed("download failed: a redirect to another origin is refused");
            if (hop >= kRedirectHops) co_return Failed("download failed: " + http::too_many_redirects_text());
            // The redirect's own reply is dropped before the next request opens.
            stream.reset();
            request = std::move(**next);
            request.follow_redirects = false;
        }
        const int status = stream->status();

        // The range began at or past the end of the file. A total equal to the offset means all
        // bytes are already here, and finalize can check them.
        if (status == 416 && offset > 0 && !restarted) {
            // The partial file may already hold everything: check it and finish.
            if (content_range_total(stream->headers()) == offset) {
                if (!if_current(generation, [&](Inner& in) { in.downloaded = in.total = offset; }))
                    co_return Finished{.superseded = true};
                co_return Finished{.count = offset};
            }
            fs::remove(part, ec);
            restarted = true;
            continue;
        }
        if (status < 200 || status > 299) co_return Failed("download failed: HTTP " + http::status_text(status));
        // Any success other than 206 carries the body from its first byte, so appending it to the
        // held bytes would repeat the beginning.
        if (status != 206 && offset > 0) {
            // The server ignored the range: start over.
            offset = 0;
            fs::remove(part, ec);
        }
        // Content-Length counts only what this reply sends, so the offset is added: 1000 bytes
        // held and a length of 500 give a total of 1500. A declared size takes precedence, and 0
        // stands for unknown.
        std::uint64_t expected_total = size.value_or(0);
        if (auto length = http::header_value(stream->headers(), "content-length")) {
            if (auto n = parse_u64(*length); n && !size) expected_total = *n + offset;
        }

        // A resumed file is opened for appending and a fresh one is truncated, so leftover bytes
        // never mix with a new body.
        UniqueFd file(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (offset > 0 ? O_APPEND : O_TRUNC), 0666));
        if (!file) co_return Failed("open download file: " + errno_text(errno));
        if (!if_current(generation, [&](Inner& in) {
                in.downloaded = offset;
                in.total = expected_total;
            }))
            co_return Finished{.superseded = true};

        std::uint64_t count = offset;
        for (;;) {
            auto piece = co_await stream->next();
            if (!piece) co_return Failed("download stream error: " + client_text(piece.error()));
            if (!*piece) break;
            std::string chunk = std::move(**piece);
            if (chunk.empty()) continue;
            // The empty update only asks whether this worker is still current, before each chunk
            // is written.
            if (!if_current(generation, [](Inner&) {})) {
                remove_if_still_ours(part, file.get());
                co_return Finished{.superseded = true};
            }
            // count never exceeds limit, so the subtraction can't wrap, whereas adding the sizes
            // could. With a limit of 1500 and 1400 written, a chunk of 100 passes and one of 101
            // fails before any of it is written.
            if (chunk.size() > limit - count) {
                remove_if_still_ours(part, file.get());
                co_return Failed(fmt::format("download failed: the body runs past {}", bound));
            }
            // The chunk can be captured by reference because the coroutine waits for the write
            // before the variable goes out of scope. Waiting also keeps the chunks in order.
            auto write = [fd = file.get(), &chunk] { return write_all(fd, chunk); };
            if (const int err = co_await fennimar_utils::async::run_blocking(std::move(write)); err != 0) {
                // A full disk takes everything else down with it: the partial file goes.
                if (err != ENOSPC) co_return Failed("write download file: " + errno_text(err));
                remove_if_still_ours(part, file.get());
                co_return Failed("write download file: " + errno_text(err) + "; the partial file was removed");
            }
            count += chunk.size();
            if_current(generation, [&](Inner& in) {
                in.downloaded = count;
                if (in.total == 0) in.total = count;
            });
        }
        // Some file systems report a failed write only at close, so the result is checked before
        // the file counts as complete.
        if (const int err = file.close(); err != 0) co_return Failed("flush download file: " + errno_text(err));
        // Kept for the resume.
        if (size && count != *size)
            co_return Failed(fmt::format("download failed: the body ended at {} of {}", count, bound));
        co_return Finished{.count = count};
    }
}

std::expected<std::string, std::string> sha256_file(const fs::path& path) {
    auto digest = fennimar_utils::crypto::sha256_file(path);
    if (!digest) {
        // The failed step picks the prefix, which tells a file that couldn't be opened from one
        // that failed while being read.
        const bool opening = digest.error().step == fennimar_utils::crypto::FileHashError::Step::Open;
        return std::unexpected(fmt::format("{}: {}", opening ? "open" : "read", digest.error().error.message()));
    }
    return fennimar_utils::crypto::hex::encode(*digest);
}

}  // namespace velantrine::server::assets
