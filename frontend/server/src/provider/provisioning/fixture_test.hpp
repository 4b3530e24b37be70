// Test scaffolding for provisioning: a private io_context with a download
// client on it, and a loopback file server that honours Range requests and
// can be scripted to fail.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/curl.hpp"
#include "provider/engine/host_fixture_test.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::provider::provisioning::testing {

using velantrine::net::Request;
using velantrine::net::Response;

// How long the archive and torrent tools the tests run by hand may take.
inline constexpr std::chrono::seconds kToolLimit{60};

class Loop {
public:
    Loop() : client(std::make_shared<fennimar_utils::http::CurlClient>(ioc.get_executor())) {}

    // Runs `task` to its end on the loop's context (bounded).
    template <class T>
    T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return engine::testing::run_on(ioc, std::move(task), limit);
    }

    boost::asio::io_context ioc;
    std::shared_ptr<fennimar_utils::http::CurlClient> client;
};

// Yields `data` in pieces of `piece` bytes; with `fail_after` it breaks the
// connection once that many bytes are out.
class CutSource final : public velantrine::net::BodySource {
public:
    CutSource(std::string data, std::size_t piece, std::optional<std::size_t> fail_after,
              std::chrono::milliseconds delay = {})
        : data_(std::move(data)), piece_(piece), fail_after_(fail_after), delay_(delay) {}
    boost::asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        if (delay_.count() > 0) co_await fennimar_utils::async::sleep_for(delay_);
        if (fail_after_ && offset_ >= *fail_after_) co_return fennimar_utils::err("connection cut");
        if (offset_ >= data_.size()) co_return std::optional<std::string>();
        std::size_t n = std::min(piece_, data_.size() - offset_);
        if (fail_after_) n = std::min(n, *fail_after_ - offset_);
        std::string out = data_.substr(offset_, n);
        offset_ += n;
        co_return std::optional<std::string>(std::move(out));
    }

private:
    std::string data_;
    std::size_t piece_;
    std::optional<std::size_t> fail_after_;
    std::chrono::milliseconds delay_;
    std::size_t offset_ = 0;
};

// The start of "Range: bytes=N-".
inline std::optional<std::size_t> range_start(const Request& request) {
    auto value = request.header("range");
    if (!value || !value->starts_with("bytes=")) return std::nullopt;
    std::size_t n = 0;
    const auto text = value->substr(6, value->size() - 7);
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

// The answer a plain static server gives: 206 from the range start, 416
// past the end, 200 without a range. `cut_after` breaks the body after that
// many bytes of it; `delay` comes before every piece.
inline Response file_response(const std::string& content, const Request& request,
                              std::optional<std::size_t> cut_after = std::nullopt,
                              std::chrono::milliseconds delay = {}, std::size_t piece = 64 * 1024) {
    const std::size_t from = range_start(request).value_or(0);
    if (from > 0 && from >= content.size()) {
        Response r = Response::empty(416);
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content.size()));
        return r;
    }
    Response r = Response::empty(from > 0 ? 206 : 200);
    std::string body = content.substr(from);
    r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    if (from > 0)
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(content.size() - 1) + "/" +
                                                    std::to_string(content.size()));
    r.stream = std::make_shared<CutSource>(std::move(body), piece, cut_after, delay);
    return r;
}

// Deterministic bytes.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

inline std::string sha256_hex(std::string_view data) {
    return fennimar_utils::crypto::hex::encode(fennimar_utils::crypto::sha256(
        fennimar_utils::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, std::string_view data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace velantrine::server::provider::provisioning::testing
