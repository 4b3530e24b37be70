#include "boxes/host/preview.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <map>
#include <mutex>

#include "boxes/host/host.hpp"
#include "boxes/host/local_ops.hpp"
#include "boxes/host/views.hpp"
#include "fennimar_utils/time.hpp"
#include "router.hpp"

namespace velantrine::server::boxes::preview {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

struct Cached {
    std::string png;
    std::string etag;
    std::uint64_t created = 0;
    std::chrono::steady_clock::time_point captured;
};

std::mutex g_mutex;
std::map<std::string, Cached> g_cache;

// SipHash-1-3 with zero keys, through OpenSSL's SipHash MAC.
std::uint64_t siphash13(std::string_view message) {
    const unsigned char key[16] = {};
    std::uint64_t out = 0;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    if (ctx) {
        unsigned int c_rounds = 1, d_rounds = 3;
        std::size_t size = 8;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
        unsigned char digest[8] = {};
        std::size_t len = 0;
        if (EVP_MAC_init(ctx, key, sizeof key, params) &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) &&
            EVP_MAC_final(ctx, digest, &len, sizeof digest) && len == 8)
            for (int i = 7; i >= 0; --i) out = (out << 8) | digest[i];
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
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
    std::string message(8, '\0');
    const std::uint64_t n = bytes.size();
    for (int i = 0; i < 8; ++i) message[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    message.append(bytes);
    return fmt::format("{:016x}-{}", siphash13(message), n);
}

asio::awaitable<net::Response> handle(Call& call) {
    const std::string box_id = call.param("id");
    if (!host::origin_ok(call.request)) co_return net::Response::error(403, "origin not allowed");
    auto kind = cached_kind(box_id);
    if (!kind)
        co_return net::Response::json(
            409, json{{"error", "preview is only available on the host device"}, {"reason", "host_device_only"}});
    std::optional<Cached> frame;
    {
        std::lock_guard lock(g_mutex);
        if (auto it = g_cache.find(box_id);
            it != g_cache.end() && std::chrono::steady_clock::now() - it->second.captured < std::chrono::seconds(1))
            frame = it->second;
    }
    if (!frame) {
        fennimar_utils::Result<std::string> png = std::unexpected(fennimar_utils::NetError::from_text("preview is not available for SSH boxes"));
        if (*kind != "ssh") {
            local_ops::Chan chan{*kind == "local" ? local_ops::Chan::Kind::Local : local_ops::Chan::Kind::Agent, box_id};
            png = co_await local_ops::screenshot(chan);
        }
        if (!png) {
            spdlog::debug("box preview {} capture failed: {}", box_id, png.error().message.value_or(""));
            co_return net::Response::json(503, json{{"error", "Box is not reachable right now."}, {"reason", "offline"}});
        }
        frame = Cached{*png, etag_for(*png), fennimar_utils::time::now_seconds(), std::chrono::steady_clock::now()};
        std::lock_guard lock(g_mutex);
        g_cache[box_id] = *frame;
    }
    if (auto inm = call.request.header("If-None-Match"); inm && !inm->empty() && visible_ascii(*inm) &&
                                                          unquote_tag(*inm) == frame->etag)
        co_return net::Response::empty(304);
    net::Response res;
    res.status = 200;
    res.body = std::move(frame->png);
    net::set_header(res.headers, "Content-Type", "image/png");
    net::set_header(res.headers, "ETag", frame->etag);
    net::set_header(res.headers, "X-Frame-Created", std::to_string(frame->created));
    net::set_header(res.headers, "Cache-Control", "no-cache");
    co_return res;
}

}  // namespace velantrine::server::boxes::preview
