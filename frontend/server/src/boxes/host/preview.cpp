#include "boxes/host/preview.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "boxes/host/host.hpp"
#include "boxes/host/local_ops.hpp"
#include "boxes/host/views.hpp"
#include "fennimar_utils/time.hpp"
#include "router.hpp"

namespace velantrine::server::boxes::preview {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A frame kept in its capture file, never in memory: the file goes when the
// cache and every answer still opening it have let it go.
struct Frame {
    std::filesystem::path file;
    std::uint64_t size = 0;
    Frame(std::filesystem::path f, std::uint64_t n) : file(std::move(f)), size(n) {}
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
};

struct Cached {
    std::shared_ptr<const Frame> frame;
    std::string etag;
    std::uint64_t created = 0;
    std::chrono::steady_clock::time_point captured;
};

constexpr auto kKept = std::chrono::seconds(1);

std::mutex g_mutex;
std::map<std::string, Cached> g_cache;

// SipHash-1-3 with zero keys of the length (8 bytes, little-endian) and
// the bytes `feed` hands over piece by piece, through OpenSSL's SipHash MAC.
// `feed(add)` calls add(piece) for each piece; false from it fails the hash.
template <class Feed>
std::optional<std::uint64_t> length_siphash13(std::uint64_t n, Feed&& feed) {
    const unsigned char key[16] = {};
    std::optional<std::uint64_t> out;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    if (ctx) {
        unsigned int c_rounds = 1, d_rounds = 3;
        std::size_t size = 8;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
        unsigned char length[8];
        for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>((n >> (8 * i)) & 0xFF);
        const auto add = [ctx](std::string_view piece) {
            return EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(piece.data()), piece.size()) == 1;
        };
        unsigned char digest[8] = {};
        std::size_t len = 0;
        if (EVP_MAC_init(ctx, key, sizeof key, params) && EVP_MAC_update(ctx, length, sizeof length) && feed(add) &&
            EVP_MAC_final(ctx, digest, &len, sizeof digest) && len == 8) {
            std::uint64_t v = 0;
            for (int i = 7; i >= 0; --i) v = (v << 8) | digest[i];
            out = v;
        }
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

std::string etag_text(std::uint64_t hash, std::uint64_t n) { return fmt::format("{:016x}-{}", hash, n); }

// The tag of a file's bytes, read in pieces; none when it cannot be read whole.
std::optional<std::string> etag_for_file(const std::filesystem::path& file, std::uint64_t n) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::uint64_t read_in = 0;
    const auto hash = length_siphash13(n, [&](const auto& add) {
        std::string piece(1u << 20, '\0');
        for (;;) {
            const ssize_t got = ::read(fd, piece.data(), piece.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return false;
            if (got == 0) return read_in == n;
            read_in += static_cast<std::uint64_t>(got);
            if (!add(std::string_view(piece.data(), static_cast<std::size_t>(got)))) return false;
        }
    });
    ::close(fd);
    if (!hash) return std::nullopt;
    return etag_text(*hash, n);
}

std::string unquote_tag(std::string_view v) {
    const auto* ws = " \t\r\n\f\v";
    const auto b = v.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    v = v.substr(b, v.find_last_not_of(ws) - b + 1);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
}

bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

}  // namespace

std::string etag_for(std::string_view bytes) {
    const auto hash = length_siphash13(bytes.size(), [&](const auto& add) { return add(bytes); });
    return etag_text(hash.value_or(0), bytes.size());
}

asio::awaitable<net::Response> handle(Call& call) {
    const std::string box_id = call.param("id");
    if (!host::origin_ok(call.request)) co_return net::Response::error(403, "origin not allowed");
    auto kind = cached_kind(box_id);
    if (!kind)
        co_return net::Response::json(
            409, json{{"error", "preview is only available on the host device"}, {"reason", "host_device_only"}});
    const auto offline = [] {
        return net::Response::json(503, json{{"error", "Box is not reachable right now."}, {"reason", "offline"}});
    };
    std::optional<Cached> frame;
    {
        std::lock_guard lock(g_mutex);
        const auto now = std::chrono::steady_clock::now();
        // Frames past their second go with their files, whichever box they show.
        std::erase_if(g_cache, [&](const auto& entry) { return now - entry.second.captured >= kKept; });
        if (auto it = g_cache.find(box_id); it != g_cache.end()) frame = it->second;
    }
    if (!frame) {
        fennimar_utils::Result<std::filesystem::path> file =
            std::unexpected(fennimar_utils::NetError::from_text("preview is not available for SSH boxes"));
        if (*kind != "ssh") {
            local_ops::Chan chan{*kind == "local" ? local_ops::Chan::Kind::Local : local_ops::Chan::Kind::Agent, box_id};
            file = co_await local_ops::screenshot_file(chan);
        }
        if (!file) {
            spdlog::debug("box preview {} capture failed: {}", box_id, file.error().message.value_or(""));
            co_return offline();
        }
        std::error_code ec;
        const std::uint64_t size = std::filesystem::file_size(*file, ec);
        auto kept = std::make_shared<const Frame>(*file, ec ? 0 : size);
        auto etag = ec ? std::nullopt : etag_for_file(kept->file, kept->size);
        if (!etag) {
            spdlog::debug("box preview {} capture unreadable", box_id);
            co_return offline();
        }
        frame = Cached{std::move(kept), std::move(*etag), fennimar_utils::time::now_seconds(),
                       std::chrono::steady_clock::now()};
        std::lock_guard lock(g_mutex);
        g_cache[box_id] = *frame;
    }
    if (auto inm = call.request.header("If-None-Match"); inm && !inm->empty() && visible_ascii(*inm) &&
                                                          unquote_tag(*inm) == frame->etag)
        co_return net::Response::empty(304);
    // Opened while this answer holds the frame: the descriptor keeps the bytes
    // even when the next frame replaces the file.
    const int fd = ::open(frame->frame->file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) co_return offline();
    auto served = net::Response::file(200, fd, "image/png");
    if (!served) {
        spdlog::debug("box preview {} serve failed: {}", box_id, served.error().message.value_or(""));
        co_return offline();
    }
    net::Response res = std::move(*served);
    net::set_header(res.headers, "Content-Type", "image/png");
    net::set_header(res.headers, "ETag", frame->etag);
    net::set_header(res.headers, "X-Frame-Created", std::to_string(frame->created));
    net::set_header(res.headers, "Cache-Control", "no-cache");
    co_return res;
}

}  // namespace velantrine::server::boxes::preview
