// The box agent's operation table: one request (the JSON meta that opened a
// stream) in, one reply (meta, optional body, end frame) out on the same stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "fennimar_utils/media.hpp"
#include "boxes/driver.hpp"
#include "boxes/outgoing.hpp"
#include "fennimar_utils/async.hpp"

namespace velantrine::server::box_agent {

// Frames that arrive on a request's stream after its meta.
using Incoming = fennimar_utils::async::Channel<Frame>;

struct Request {
    nlohmann::json meta;
    std::uint64_t id = 0;
    std::shared_ptr<Driver> driver;  // absent when the driver could not start
    Out out;
    std::shared_ptr<Incoming> incoming;

    // The error meta, then the end frame.
    void fail(std::string_view message) const;
    // The meta, then the end frame.
    void reply(const nlohmann::json& meta) const;
};

// Always finishes the stream with exactly one end frame.
boost::asio::awaitable<void> op_dispatch(Request request);

// Families of the table.
boost::asio::awaitable<void> health_handler(const Request& r);
boost::asio::awaitable<void> run_command_handler(const Request& r);
boost::asio::awaitable<void> write_file_handler(const Request& r);
boost::asio::awaitable<void> read_file_handler(const Request& r);
boost::asio::awaitable<void> list_dir_handler(const Request& r);
boost::asio::awaitable<void> fs_handler(std::string_view op, const Request& r);
boost::asio::awaitable<void> desktop_handler(std::string_view op, const Request& r);
boost::asio::awaitable<void> record_start_handler(const Request& r);
boost::asio::awaitable<void> record_stop_handler(const Request& r);

// What a screen recording of `duration` seconds may hold: what the
// recorder's settings can make of a moving `width` x `height` screen at its
// frame rate (kRecordingBytesPerPixel a frame), at most half the free space
// where it is written. A recording that reached it was cut.
inline constexpr std::uint64_t kRecordingFrameRate = 30;
inline constexpr double kRecordingBytesPerPixel = 0.25;
std::uint64_t recording_bound(std::uint64_t width, std::uint64_t height, std::uint64_t duration,
                              std::uint64_t free_bytes);
fennimar_utils::media::Command recorder_command(const std::string& display, std::uint64_t duration,
                                                const std::string& file, std::uint64_t bound);

// Argument reading shared by the operations.
std::optional<std::string> text_arg(const nlohmann::json& request, std::string_view name);
std::optional<std::int64_t> int_arg(const nlohmann::json& request, std::string_view name);

// ffmpeg on the search path; "ffmpeg is not installed ..." otherwise (nothing is installed here).
boost::asio::awaitable<bool> ffmpeg_present();
boost::asio::awaitable<std::expected<void, std::string>> ensure_local_ffmpeg();
bool is_wayland_session();
std::expected<std::string, std::string> local_recording_path(const nlohmann::json& result,
                                                            const std::optional<std::string>& dir);

}  // namespace velantrine::server::box_agent
