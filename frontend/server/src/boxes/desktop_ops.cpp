// Desktop operations: input and windows through the desktop-control driver,
// screenshots and recordings (the driver in a Wayland session, otherwise
// ffmpeg grabbing the X11 display).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

#include <fmt/format.h>

#include "boxes/command.hpp"
#include "boxes/fs_helpers.hpp"
#include "boxes/ops.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::box_agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using fennimar_utils::async::run_blocking;
using nlohmann::json;

namespace {

constexpr auto kScreenshotLimit = std::chrono::seconds(30);

std::optional<std::string> x11_display() {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) return std::nullopt;
    return std::string(d);
}

json verdict_of(const json& result) {
    auto v = driver_verdict(result);
    return v ? *v : json(nullptr);
}

asio::awaitable<void> input_op(std::string_view op, const Request& r) {
    if (!r.driver) co_return r.fail("cua-driver not available");
    const json& m = r.meta;
    json args{{"scope", "desktop"}};
    auto coord = [&](const char* name) { return static_cast<double>(int_arg(m, name).value_or(0)); };
    if (op == "click") {
        args["x"] = coord("x");
        args["y"] = coord("y");
        args["button"] = text_arg(m, "button").value_or("left");
    } else if (op == "drag") {
        for (const char* k : {"from_x", "from_y", "to_x", "to_y"}) args[k] = coord(k);
    } else if (op == "type_text") {
        args["text"] = text_arg(m, "text").value_or("");
    } else if (op == "hotkey") {
        json keys = json::array();
        if (auto it = m.find("keys"); it != m.end() && it->is_array())
            for (const auto& k : *it)
                if (k.is_string()) keys.push_back(driver_key_name(k.get<std::string>()));
        args["keys"] = std::move(keys);
    } else {  // scroll
        args["direction"] = text_arg(m, "direction").value_or("down");
        args["amount"] = int_arg(m, "amount").value_or(3);
        if (auto x = int_arg(m, "x")) args["x"] = *x;
        if (auto y = int_arg(m, "y")) args["y"] = *y;
    }
    auto result = co_await r.driver->call_tool(std::string(op), std::move(args));
    if (!result) co_return r.fail(fmt::format("{} failed", op));
    r.reply(json{{"ok", true}, {"verdict", verdict_of(*result)}});
}

std::uint64_t dimension(const json& source, const char* name, const char* alt, std::uint64_t fallback) {
    if (!source.is_object()) return fallback;
    auto it = source.find(name);
    if (it == source.end()) it = source.find(alt);
    if (it == source.end()) return fallback;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return fallback;
}

// The size of the X11 screen that DISPLAY names (the one ffmpeg grabs).
std::optional<std::pair<std::uint64_t, std::uint64_t>> x11_screen_size() {
    const auto display = x11_display();
    if (!display) return std::nullopt;
    int screen = 0;
    xcb_connection_t* c = xcb_connect(display->c_str(), &screen);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> size;
    if (!xcb_connection_has_error(c)) {
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
        if (it.rem > 0) size = std::pair<std::uint64_t, std::uint64_t>{it.data->width_in_pixels, it.data->height_in_pixels};
    }
    xcb_disconnect(c);
    return size;
}

asio::awaitable<void> screen_size(const Request& r) {
    std::uint64_t w = 1280, h = 800;
    std::expected<json, std::string> result = std::unexpected(std::string("no driver"));
    if (r.driver) result = co_await r.driver->call_tool("get_screen_size", json::object());
    if (result) {
        const json& res = *result;
        const json* source = &res;
        if (res.is_object() && res.contains("structuredContent")) source = &res["structuredContent"];
        else if (res.is_object() && res.contains("content")) source = &res["content"];
        w = dimension(*source, "width", "screen_width", 1280);
        h = dimension(*source, "height", "screen_height", 800);
    } else if (auto size = co_await run_blocking(x11_screen_size)) {
        // Without the driver the display itself answers: a made-up size would
        // put every click and the recording's frame in the wrong place.
        std::tie(w, h) = *size;
    }
    r.reply(json{{"ok", true}, {"width", w}, {"height", h}});
}

asio::awaitable<void> windows(const Request& r) {
    std::string text;
    if (r.driver) {
        auto result = co_await r.driver->call_tool("list_windows", json::object());
        if (result && result->is_object() && (*result)["content"].is_array()) {
            bool first = true;
            for (const auto& item : (*result)["content"]) {
                if (!item.is_object() || !item.contains("text") || !item["text"].is_string()) continue;
                if (!first) text += '\n';
                text += item["text"].get<std::string>();
                first = false;
            }
        }
    }
    r.reply(json{{"ok", true}, {"windows", text}});
}

asio::awaitable<void> mcp(const Request& r) {
    if (!r.driver) co_return r.fail("mcp not available on this box");
    auto tool = text_arg(r.meta, "tool");
    if (!tool || tool->empty()) co_return r.fail("mcp requires 'tool'");
    json args = r.meta.contains("arguments") ? r.meta["arguments"] : json::object();
    auto result = co_await r.driver->call_tool(*tool, std::move(args));
    if (!result) co_return r.fail(fmt::format("mcp: {}", result.error()));
    const json& res = *result;
    std::string text;
    json images = json::array();
    if (res.is_object() && res.contains("content") && res["content"].is_array()) {
        for (const auto& item : res["content"]) {
            if (!item.is_object()) continue;
            const auto type = item.value("type", json()).is_string() ? item["type"].get<std::string>() : "";
            if (type == "text") {
                if (!text.empty()) text += '\n';
                if (item.contains("text") && item["text"].is_string()) text += item["text"].get<std::string>();
            } else if (type == "image") {
                const bool has_mime = item.contains("mimeType") && item["mimeType"].is_string();
                const bool has_data = item.contains("data") && item["data"].is_string();
                images.push_back(json{{"mime_type", has_mime ? item["mimeType"] : json("image/png")},
                                      {"base64", has_data ? item["data"] : json("")}});
            }
        }
    }
    const bool is_error = res.is_object() && res.contains("isError") && res["isError"] == json(true);
    const json structured = res.is_object() && res.contains("structuredContent") ? res["structuredContent"] : json(nullptr);
    json body{{"text", text}, {"images", images}, {"is_error", is_error}, {"structured", structured}};
    send_meta(r.out, r.id, json{{"ok", true}});
    co_await send_body(r.out, r.id, body.dump(-1, ' ', false, json::error_handler_t::replace));
    send_end(r.out, r.id);
}

// The X11 grab replaces the avfoundation input; the rest of each list is as on macOS.
fennimar_utils::media::Command screenshot_command(const std::string& display, const std::string& file) {
    using fennimar_utils::media::Device;
    auto command = fennimar_utils::media::Command::ffmpeg().args({"-y", "-loglevel", "error", "-draw_mouse", "1"});
    command.device_input(Device::X11Grab, display).args({"-frames:v", "1", "-c:v", "png"});
    // One PNG of the screen: 8K RGBA uncompressed is 128 MiB.
    command.output(file, {.bytes = 128ULL << 20, .seconds = 10});
    return command;
}

}  // namespace

std::uint64_t recording_bound(std::uint64_t width, std::uint64_t height, std::uint64_t duration,
                              std::uint64_t free_bytes) {
    // ultrafast at crf 23 made about 0.03 bytes a pixel of a moving 4K screen
    // (7.6 MiB a second); a quarter byte leaves room for a busier one.
    const double capture = static_cast<double>(width) * static_cast<double>(height) *
                           static_cast<double>(kRecordingFrameRate) * kRecordingBytesPerPixel *
                           static_cast<double>(duration + 8);
    return std::max<std::uint64_t>(1, std::min(static_cast<std::uint64_t>(capture), free_bytes / 2));
}

fennimar_utils::media::Command recorder_command(const std::string& display, std::uint64_t duration,
                                                const std::string& file, std::uint64_t bound) {
    using fennimar_utils::media::Device;
    auto command = fennimar_utils::media::Command::ffmpeg().args(
        {"-y", "-framerate", std::to_string(kRecordingFrameRate), "-draw_mouse", "1"});
    command.device_input(Device::X11Grab, display);
    // Four encoder threads keep an 8K screen within ffmpeg's address space.
    command.args({"-c:v", "libx264", "-preset", "ultrafast", "-crf", "23", "-pix_fmt", "yuv420p", "-threads", "4"});
    command.output(file, {.bytes = bound, .seconds = std::max(static_cast<double>(duration), 0.001)});
    return command;
}

namespace {

// The bound a recording was started with, kept beside it in its own folder.
constexpr const char* kBoundFile = "/bound";

std::uint64_t free_bytes_at(const std::string& dir) {
    std::error_code ec;
    const auto space = fs::space(dir, ec);
    return ec ? 0 : space.available;
}


json recording_request(const std::string& dir) { return json{{"output_dir", dir}, {"record_video", true}}; }

asio::awaitable<std::expected<std::string, std::string>> capture_screenshot(const Request& r) {
    if (is_wayland_session()) {
        if (!r.driver) co_return std::unexpected("cua-driver not available for Wayland screenshot");
        auto result = co_await r.driver->call_tool("get_desktop_state", json::object());
        if (!result) co_return std::unexpected(result.error());
        if (result->is_object() && result->contains("content") && (*result)["content"].is_array()) {
            for (const auto& item : (*result)["content"]) {
                if (item.is_object() && item.contains("type") && item["type"] == "image" && item.contains("data") &&
                    item["data"].is_string()) {
                    auto bytes = base64_decode(item["data"].get<std::string>());
                    if (!bytes) co_return std::unexpected(bytes.error());
                    co_return std::move(*bytes);
                }
            }
        }
        co_return std::unexpected("no desktop image from driver");
    }
    if (auto ok = co_await ensure_local_ffmpeg(); !ok) co_return std::unexpected(ok.error());
    // A new private folder: another local user can neither read the capture
    // nor plant the file that ffmpeg -y would write through.
    const auto made = fennimar_utils::fs::make_scratch_dir("velantrine-box-shot");
    if (!made) co_return std::unexpected(fmt::format("create screenshot dir: {}", sys_text(made.error())));
    const std::string dir = made->string();
    auto drop_dir = [&] {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    };
    const std::string file = dir + "/screenshot.png";
    const auto display = x11_display();
    if (!display) {
        drop_dir();
        co_return std::unexpected("no X11 DISPLAY available for screenshot");
    }
    // Named before the await: g++ 12 frees a temporary argument of a coroutine too early.
    SpawnSpec spec{.media = screenshot_command(*display, file)};
    auto status = co_await run_to_end(std::move(spec), kScreenshotLimit);
    if (!status) {
        drop_dir();
        co_return std::unexpected(fmt::format("ffmpeg screenshot failed: {}", status.error()));
    }
    if (exit_code(*status) != 0) {
        drop_dir();
        co_return std::unexpected("ffmpeg screenshot failed");
    }
    auto bytes = co_await run_blocking([&]() -> std::expected<std::string, std::string> {
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::unexpected(fmt::format("read screenshot: {}", sys_text({errno, std::generic_category()})));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    });
    drop_dir();
    co_return bytes;
}

asio::awaitable<void> screenshot(const Request& r) {
    auto image = co_await capture_screenshot(r);
    if (!image) co_return r.fail(image.error());
    send_meta(r.out, r.id, json{{"ok", true}, {"mime", "image/png"}, {"size", image->size()}});
    co_await send_body(r.out, r.id, *image);
    send_end(r.out, r.id);
}

// A stop that came before the recorder wrote its first frame: ffmpeg left no
// file (interrupted while it started) or an empty one.
bool nothing_recorded(const std::string& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec == std::errc::no_such_file_or_directory || (!ec && size == 0);
}

// Interrupts a recorder and waits up to `limit`; one still running then is killed.
asio::awaitable<void> stop_recorder(Child& recorder, std::chrono::seconds limit) {
    if (recorder.pid() > 0) {
        SpawnSpec spec;
        spec.argv = {"kill", "-INT", std::to_string(recorder.pid())};
        (void)co_await run_to_end(std::move(spec), std::chrono::seconds(10));
    }
    if (!co_await recorder.wait(limit)) co_await recorder.kill();
}

}  // namespace

bool is_wayland_session() {
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return w && *w;
}

asio::awaitable<bool> ffmpeg_present() {
    auto out = co_await run_local_command("command -v ffmpeg >/dev/null 2>&1 && echo present", 10);
    co_return out && fennimar_utils::utf8::trim_white_space(out->stdout_text) == "present";
}

asio::awaitable<std::expected<void, std::string>> ensure_local_ffmpeg() {
    // Nothing is installed on Linux: the package manager is the user's.
    std::expected<void, std::string> result;
    const bool present = co_await ffmpeg_present();
    if (!present)
        result = std::unexpected(
            std::string("ffmpeg is not installed and could not be auto-installed; install it to enable screen capture"));
    co_return result;
}

std::expected<std::string, std::string> local_recording_path(const json& result, const std::optional<std::string>& dir) {
    if (result.is_object() && result.contains("structuredContent")) {
        const json& sc = result["structuredContent"];
        if (sc.is_object()) {
            auto it = sc.find("last_video_path");
            if (it == sc.end()) it = sc.find("path");
            if (it != sc.end() && it->is_string()) return it->get<std::string>();
        }
    }
    auto unquote = [](std::string_view rest) {
        rest = fennimar_utils::utf8::trim_white_space(rest);
        while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
        return std::string(fennimar_utils::utf8::trim_white_space(rest));
    };
    if (result.is_object() && result.contains("content") && result["content"].is_array()) {
        for (const auto& item : result["content"]) {
            if (!item.is_object() || !item.contains("text") || !item["text"].is_string()) continue;
            std::string_view text = item["text"].get_ref<const std::string&>();
            for (;;) {
                const auto nl = text.find('\n');
                std::string_view line = text.substr(0, nl);
                if (line.ends_with('\r')) line.remove_suffix(1);
                line = fennimar_utils::utf8::trim_white_space(line);
                if (line.starts_with("last_video_path:")) {
                    if (auto p = unquote(line.substr(16)); !p.empty()) return p;
                } else if (line.starts_with("path:")) {
                    if (auto p = unquote(line.substr(5)); !p.empty()) return p;
                } else if (line.size() >= 2 && line.front() == '"' && line.back() == '"' &&
                           line.substr(1, line.size() - 2).find("recording") != std::string_view::npos) {
                    return std::string(line.substr(1, line.size() - 2));
                }
                if (nl == std::string_view::npos) break;
                text.remove_prefix(nl + 1);
            }
        }
    }
    if (dir) {
        std::error_code ec;
        const std::string file = *dir + "/recording.mp4";
        if (fs::exists(file, ec)) return file;
    }
    return std::unexpected("could not locate recording path in stop_recording result");
}

asio::awaitable<void> record_start_handler(const Request& r) {
    if (!r.driver) co_return r.fail("cua-driver not available");
    std::uint64_t duration = 600;
    if (auto it = r.meta.find("duration"); it != r.meta.end() && it->is_number_integer()) {
        if (it->is_number_unsigned()) duration = std::min<std::uint64_t>(it->get<std::uint64_t>(), 3600);
        else if (it->get<std::int64_t>() >= 0) duration = std::min<std::uint64_t>(it->get<std::int64_t>(), 3600);
    }
    Driver& driver = *r.driver;
    if (is_wayland_session()) {
        const auto made = fennimar_utils::fs::make_scratch_dir("velantrine-box-rec");
        if (!made) co_return r.fail(fmt::format("record_start: {}", sys_text(made.error())));
        const std::string dir = made->string();
        auto started = co_await driver.call_tool("start_recording", recording_request(dir));
        if (!started) co_return r.fail(fmt::format("record_start: {}", started.error()));
        {
            auto slot = co_await driver.rec_dir.lock();
            *slot = dir;
        }
        co_return r.reply(json{{"ok", true}});
    }
    if (auto ok = co_await ensure_local_ffmpeg(); !ok) co_return r.fail(ok.error());
    const auto display = x11_display();
    if (!display) co_return r.fail("record_start: no X11 DISPLAY available for screenshot");
    const auto made = fennimar_utils::fs::make_scratch_dir("velantrine-box-rec");
    if (!made) co_return r.fail(fmt::format("record_start: {}", sys_text(made.error())));
    const std::string dir = made->string();
    // A screen of unknown size counts as 8K.
    const auto screen = co_await run_blocking(x11_screen_size);
    const auto [width, height] = screen.value_or(std::pair<std::uint64_t, std::uint64_t>{7680, 4320});
    const auto bound = recording_bound(width, height, duration, free_bytes_at(dir));
    if (auto kept = fennimar_utils::fs::write_new_file(dir + kBoundFile, std::to_string(bound)); !kept)
        co_return r.fail("record_start: could not note the recording's bound");
    auto recorder =
        Child::spawn(SpawnSpec{.media = recorder_command(*display, duration, dir + "/recording.mp4", bound)});
    if (!recorder) co_return r.fail(fmt::format("record_start: spawn ffmpeg: {}", recorder.error()));
    {
        auto slot = co_await driver.rec_child.lock();
        if (auto earlier = std::exchange(*slot, std::nullopt)) co_await stop_recorder(*earlier, std::chrono::seconds(5));
    }
    {
        auto slot = co_await driver.rec_dir.lock();
        *slot = dir;
    }
    {
        auto slot = co_await driver.rec_child.lock();
        *slot = std::move(*recorder);
    }
    r.reply(json{{"ok", true}});
}

asio::awaitable<void> record_stop_handler(const Request& r) {
    if (!r.driver) co_return r.fail("no active recording");
    Driver& driver = *r.driver;
    // The recording is opened, not read: it goes out from the file in pieces,
    // and stays readable once its folder is gone.
    std::expected<int, std::string> outcome = std::unexpected("no active recording");
    auto read_recording = [](const std::string& path) -> asio::awaitable<std::expected<int, std::string>> {
        co_return co_await run_blocking([&path]() -> std::expected<int, std::string> {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return std::unexpected(fmt::format("read recording: {}", sys_text({errno, std::generic_category()})));
            return fd;
        });
    };
    if (is_wayland_session()) {
        auto stopped = co_await driver.call_tool("stop_recording", json::object());
        if (!stopped) {
            outcome = std::unexpected(fmt::format("stop_recording: {}", stopped.error()));
        } else {
            std::optional<std::string> dir;
            {
                auto slot = co_await driver.rec_dir.lock();
                dir = *slot;
            }
            auto path = local_recording_path(*stopped, dir);
            if (!path) outcome = std::unexpected(path.error());
            else outcome = co_await read_recording(*path);
        }
    } else {
        std::optional<std::string> dir;
        {
            auto slot = co_await driver.rec_dir.lock();
            dir = *slot;
        }
        {
            auto slot = co_await driver.rec_child.lock();
            if (auto recorder = std::exchange(*slot, std::nullopt))
                co_await stop_recorder(*recorder, std::chrono::seconds(10));
        }
        if (dir) {
            // ffmpeg ends a recording at its bound with success: such a file is cut.
            std::uint64_t bound = 0;
            std::ifstream(*dir + kBoundFile) >> bound;
            const std::string file = *dir + "/recording.mp4";
            if (bound == 0 || fennimar_utils::media::reached_bound(file, {.bytes = bound, .seconds = 1}))
                outcome = std::unexpected(fmt::format(
                    "record_stop: the recording was cut: it reached the {} bytes it may hold", bound));
            else if (nothing_recorded(file))
                outcome = std::unexpected("record_stop: nothing was recorded");
            else
                outcome = co_await read_recording(file);
        }
    }
    {
        auto slot = co_await driver.rec_dir.lock();
        if (auto dir = std::exchange(*slot, std::nullopt)) {
            std::error_code ignored;
            fs::remove_all(*dir, ignored);
        }
    }
    if (!outcome) co_return r.fail(outcome.error());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{*outcome};
    struct stat st{};
    const std::uint64_t size = ::fstat(closer.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    send_meta(r.out, r.id, json{{"ok", true}, {"mime", "video/mp4"}, {"size", size}});
    co_await send_file_body(r.out, r.id, closer.fd);
    send_end(r.out, r.id);
}

asio::awaitable<void> desktop_handler(std::string_view op, const Request& r) {
    if (op == "screenshot") co_return co_await screenshot(r);
    if (op == "screen_size") co_return co_await screen_size(r);
    if (op == "windows") co_return co_await windows(r);
    if (op == "mcp") co_return co_await mcp(r);
    co_await input_op(op, r);
}

}  // namespace velantrine::server::box_agent
