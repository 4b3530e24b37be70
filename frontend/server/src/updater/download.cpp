/*
 * Fetches an update image and the manifest beside it into the data directory, and keeps the shared
 * record in step meanwhile. download() decides from a locked snapshot of the record whether a
 * transfer is needed, marks the phase Downloading and spawns run_transfer(), which carries on
 * after download() has returned. transfer() works in a fixed order: manifest, stream into a
 * ".part" file, size and digest check, rename to the final name. It reports failure as text, which
 * run_transfer() turns into Phase::Error. The record must outlive the spawned coroutine, which
 * holds it by reference.
 */
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "backend/client.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/file_name.hpp"
#include "fennimar_utils/fs.hpp"
#include "updater/updater.hpp"

namespace velantrine::server::updater {

namespace fs = std::filesystem;
namespace http = fennimar_utils::http;

// The bytes the manifest's signature is made over, so field order and line ends are part of the
// format: after a change here, signatures made over the old text no longer match. For version
// 4.0.0 and size 3 the first three lines are "velantrine-update", "version=4.0.0" and "size=3".
// The signature can't be part of the text it signs.
std::string Manifest::signed_text() const {
    return fmt::format("velantrine-update\nversion={}\nsize={}\nsha256={}\n", version, size, sha256);
}

fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, Manifest& out) {
    fennimar_utils::json::RecordReader r(v, "struct Manifest");
    r.required("version", out.version);
    r.required("size", out.size);
    r.required("sha256", out.sha256);
    r.defaulted("signature", out.signature);
    return r.finish();
}

namespace {

constexpr std::size_t kMaxManifest = 64 * 1024;

// The part after the URL's last '/'; unusable names give "velantrine-update".
// The URL comes from the backend's answer: outside text.
std::string file_name_of(std::string_view url) {
    // Without a '/', rfind gives npos, and npos + 1 wraps to 0, so the whole text is taken as the
    // name. A URL ending in '/' gives an empty name.
    std::string name(url.substr(url.rfind('/') + 1));
    if (!fennimar_utils::file_name::usable(name)) return "velantrine-update";
    return name;
}

// Swaps only the last extension: velantrine.tar.gz becomes velantrine.tar.part. The result stays
// in the image's folder, so the later rename doesn't cross file systems.
fs::path part_path(const fs::path& image) {
    fs::path part = image;
    part.replace_extension("part");
    return part;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct Sha256 {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
    void update(std::string_view piece) { EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()); }
    // Finalizes the context, so call it once and after the last update(); OpenSSL takes no more
    // data until the context is initialized again.
    std::string hex() {
        fennimar_utils::crypto::Hash32 out{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
        return fennimar_utils::crypto::hex::encode(out);
    }
};

std::string errno_text(int e) { return std::strerror(e); }

// The transfer; a failure text, or nothing on success.
boost::asio::awaitable<std::optional<std::string>> transfer(UpdaterShared& record, const UpdaterOptions& options,
                                                            std::string url, fs::path image) {
    std::error_code ec;
    fs::create_directories(image.parent_path(), ec);
    if (ec) co_return fmt::format("create update dir: {}", ec.message());

    http::CurlClient* client = co_await backend::http_client();

    // The manifest first: it names the size and digest the image must have.
    http::HttpRequest manifest_req;
    manifest_req.url = url + ".json";
    manifest_req.connect_timeout = std::chrono::seconds(30);
    manifest_req.total_timeout = std::chrono::seconds(60);
    auto manifest_reply = co_await client->send(std::move(manifest_req), kMaxManifest);
    if (!manifest_reply)
        co_return fmt::format("download request failed: {}", manifest_reply.error().message.value_or(""));
    if (manifest_reply->status < 200 || manifest_reply->status > 299)
        co_return fmt::format("download failed: HTTP {} (manifest)", manifest_reply->status);
    auto manifest = fennimar_utils::json::parse_record<Manifest>(manifest_reply->body);
    if (!manifest) co_return fmt::format("download failed: manifest unreadable: {}", manifest.error().message.value_or(""));
    // The body is stored as received, not written out again from the parsed fields. It lands
    // before the image does, so an image that reaches its final name through transfer() has its
    // manifest beside it.
    const fs::path manifest_path = image.string() + ".json";
    if (auto st = fennimar_utils::fs::write_string_to_file(manifest_path, manifest_reply->body); !st)
        co_return fmt::format("create download file: {}", st.error().message.value_or(""));

    http::HttpRequest req;
    req.url = url;
    req.connect_timeout = std::chrono::seconds(30);
    req.total_timeout = std::chrono::milliseconds(0);
    // A large image on a slow line may take long, so this transfer is bounded by silence (120 s by
    // default) and not by the 60 s total that the manifest request gets.
    req.idle_timeout = options.stall_timeout;
    // The image stops at the size the signed manifest names.
    auto opened = co_await client->open(std::move(req), http::ReplyCap::at_most(manifest->size));
    if (!opened) co_return fmt::format("download request failed: {}", opened.error().message.value_or(""));
    auto& stream = **opened;
    if (stream.status() < 200 || stream.status() > 299)
        co_return fmt::format("download failed: HTTP {}", stream.status());
    // Stays 0 when Content-Length is missing or no number; the progress then shows a total of 0,
    // and only the byte count below decides about the size.
    std::uint64_t total = 0;
    if (auto len = http::header_value(stream.headers(), "Content-Length")) {
        std::uint64_t n = 0;
        if (std::from_chars(len->data(), len->data() + len->size(), n).ec == std::errc{}) total = n;
    }
    // Refuses an oversized image before a file is created. A smaller announced size passes here
    // and fails at the count after the stream ends.
    if (total > manifest->size)
        co_return fmt::format("download failed its check: {} bytes announced, the manifest says {}", total,
                              manifest->size);

    const fs::path part = part_path(image);
    // O_TRUNC drops what an earlier, interrupted attempt may have left, since a transfer starts
    // again from byte 0.
    Fd out{::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (out.fd < 0) co_return fmt::format("create download file: {}", errno_text(errno));
    const auto fail_part = [&](std::string text) {
        fs::remove(part, ec);
        return std::optional<std::string>(std::move(text));
    };

    Sha256 digest;
    std::uint64_t count = 0;
    for (;;) {
        // Three outcomes: an error, an empty optional at the end of the stream, or a piece. data
        // below is only a view, so piece has to stay alive until its last byte is written.
        auto piece = co_await stream.next();
        if (!piece) co_return fail_part(fmt::format("download stream error: {}", piece.error().message.value_or("")));
        if (!*piece) break;
        std::string_view data = **piece;
        digest.update(data);
        while (!data.empty()) {
            // write() may take fewer bytes than offered, so the loop moves the view on by n: after
            // 4096 of 10000 bytes, 5904 are left. EINTR is retried; a result of 0 counts as
            // failure, since retrying it could spin forever.
            const ssize_t n = ::write(out.fd, data.data(), data.size());
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                co_return fail_part(fmt::format("write download file: {}", n == 0 ? "wrote nothing" : errno_text(errno)));
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        // data has been used up by the write loop, so the size comes from the piece itself.
        count += (*piece)->size();
        record.with([&](UpdaterFields& f) {
            f.downloaded_bytes = count;
            f.total_bytes = total;
        });
    }
    // Flushed before the rename, so that the final name isn't given to bytes that are still only
    // in the page cache.
    if (::fsync(out.fd) != 0) co_return fmt::format("flush download file: {}", errno_text(errno));
    if (count != manifest->size)
        co_return fail_part(fmt::format("download failed its check: {} bytes, the manifest says {}", count,
                                        manifest->size));
    if (const auto got = digest.hex(); got != manifest->sha256)
        co_return fail_part(fmt::format("download failed its check: SHA-256 {} differs from the manifest's", got));
    // The image gets its final name only after size and digest match. download() relies on this
    // when it takes a file found under that name as finished.
    fs::rename(part, image, ec);
    if (ec) co_return fmt::format("finalize download file: {}", ec.message());
    spdlog::info("update download complete: {} bytes -> {}", count, image.string());
    record.with([&](UpdaterFields& f) {
        f.phase = Phase::Ready;
        f.downloaded_bytes = count;
    });
    co_return std::nullopt;
}

// options, url and image are taken by value because this coroutine runs on after download()
// returns, when the caller's options may be gone. transfer() may then borrow options from this
// frame.
boost::asio::awaitable<void> run_transfer(UpdaterShared& record, UpdaterOptions options, std::string url,
                                          fs::path image) {
    auto failure = co_await transfer(record, options, url, image);
    if (!failure) co_return;
    std::error_code ec;
    fs::remove(image, ec);
    record.with([&](UpdaterFields& f) {
        f.phase = Phase::Error;
        f.error = *failure;
    });
    spdlog::error("update download failed: {}", *failure);
}

}  // namespace

boost::asio::awaitable<void> download(UpdaterShared& record, const UpdaterOptions& options) {
    struct Copy {
        std::optional<std::string> url;
        std::string version;
        bool busy = false;
    };
    // One locked read gives a consistent picture of url, version and phase. Ready counts as busy
    // only together with an artifact path; Downloading always does, which keeps a second request
    // from starting another transfer into the same ".part" file.
    Copy c = record.with([](UpdaterFields& f) {
        return Copy{f.artifact_url, f.release ? f.release->version : std::string(),
                    (f.phase == Phase::Ready && f.artifact_path) || f.phase == Phase::Downloading};
    });
    if (c.busy) co_return;
    // The version becomes a folder name under "updates", so it has to pass the file name check
    // before a path is built from it.
    if (!c.url || !fennimar_utils::file_name::usable(c.version)) {
        record.with([&](UpdaterFields& f) {
            f.error = c.url ? "no release version recorded" : "no update available to download";
            f.phase = Phase::Error;
        });
        co_return;
    }
    if (auto why = not_newer(c.version, options.current_version)) {
        record.with([&](UpdaterFields& f) {
            f.error = *why;
            f.phase = Phase::Error;
        });
        co_return;
    }
    const fs::path image = options.runtime / "updates" / c.version / file_name_of(*c.url);
    std::error_code ec;
    // Reached for instance when check() has set a Ready record back to Idle: the file on disk
    // makes it Ready again without a request. If its size can't be read, 0 is reported.
    if (fs::is_regular_file(image, ec)) {
        const auto size = fs::file_size(image, ec);
        const std::uint64_t bytes = ec ? 0 : size;
        record.with([&](UpdaterFields& f) {
            f.phase = Phase::Ready;
            f.artifact_path = image;
            f.downloaded_bytes = f.total_bytes = bytes;
            f.error.clear();
        });
        spdlog::info("update artifact already on disk: {} ({} bytes); skipping download", image.filename().string(),
                     bytes);
        co_return;
    }
    // Set before the spawn, so the caller's next status already says "downloading" and a progress
    // left from an earlier attempt is gone.
    record.with([&](UpdaterFields& f) {
        f.phase = Phase::Downloading;
        f.error.clear();
        f.downloaded_bytes = f.total_bytes = 0;
        f.artifact_path = image;
    });
    auto ex = co_await boost::asio::this_coro::executor;
    fennimar_utils::async::spawn(ex, run_transfer(record, options, *c.url, image), "update download");
}

}  // namespace velantrine::server::updater
