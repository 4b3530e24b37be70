#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "config.hpp"
#include "controller.hpp"
#include "lib.hpp"
#include "native/native.hpp"
#include "notifications/client.hpp"
#include "server.hpp"
#include "updater/updater.hpp"
#include "window.hpp"

namespace {

// The server in the foreground, to its end: 0 after a normal end, 1 when its
// runtime cannot be built, 2 when the server failed.
int run_server(velantrine::server::ServerConfig config) {
    auto st = velantrine::server::run_on_own_runtime(std::move(config));
    if (st) return 0;
    const auto& msg = st.error().message;
    if (msg && msg->starts_with("failed to start velantrine-server runtime")) {
        std::fprintf(stderr, "%s\n", msg->c_str());
        return 1;
    }
    std::fprintf(stderr, "velantrine-server exited: %s\n", st.error().to_string().c_str());
    return 2;
}

int open_app(int argc, char** argv) {
    namespace app = velantrine::app;
    auto module = app::gtk::load_window_module();
    if (!module) {
        std::fprintf(stderr, "velantrine: %s\n", module.error().message.value_or("no window module").c_str());
        return 1;
    }
    // Checked before any server is started for a window that cannot open.
    if (!(*module)->open_display(argc, argv)) {
        std::fprintf(stderr,
                     "velantrine: no display to open the window on (is DISPLAY or WAYLAND_DISPLAY set?); "
                     "run `velantrine --serve` for the headless server\n");
        return 1;
    }
    app::gtk::WindowSetup setup;
    const app::LocalServer server = app::start_local_server();
    setup.base_url = server.base_url;
    // An id that cannot be read is not replaced by a fresh one: the window
    // opens without it (no device banners) and the file stays for the next start.
    if (auto device = velantrine::server::device_id()) setup.device_id = std::move(*device);
    else std::fprintf(stderr, "velantrine: device id: %s\n", device.error().to_string().c_str());
    setup.window_id = velantrine::server::new_window_id();
    setup.hooks.relaunch_requested_since = velantrine::server::updater::relaunch_requested_since;
    setup.hooks.set_window_focused = velantrine::server::native::set_window_focused;
    // Set in on_ready, before the loop can run the control.
    auto sender = std::make_shared<app::HostEventSender>();
    setup.hooks.open_pairing = [sender, port = server.port] {
        // Off the window's thread: the exchange may wait for the server.
        std::thread([send = *sender, port] {
            if (auto st = app::open_watch_pairing(port); !st)
                std::fprintf(stderr, "velantrine: pair a watch: %s\n", st.error().to_string().c_str());
            if (send) send(app::NavigateEvent{app::kPairingViewRoute});
        }).detach();
    };
    setup.on_ready = [device = setup.device_id, window = setup.window_id, focus = setup.focus_flag,
                      port = server.port, sender](app::HostEventSender send) {
        *sender = send;
        namespace native = velantrine::server::native;
        native::set_navigate_handler(std::make_shared<native::NavigateHandler>(
            [send](std::string route) { send(app::NavigateEvent{std::move(route)}); }));
        velantrine::server::notifications::spawn({
            .device_id = device,
            .window_id = window,
            .session_file = velantrine::server::default_session_file(),
            .window_focused = focus,
            .message_banner = [send](const nlohmann::json& value) { send(app::MessageBannerEvent{value}); },
            .local_port = port,
        });
    };
    auto code = app::gtk::run_window(**module, std::move(setup));
    if (!code) {
        std::fprintf(stderr, "velantrine: %s\n", code.error().message.value_or("window failed").c_str());
        return 1;
    }
    return *code;
}

}  // namespace

int main(int argc, char** argv) {
    namespace app = velantrine::app;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const app::Command command = app::parse_command_line(args);
    if (std::holds_alternative<app::ServeCommand>(command)) return run_server(app::shared_server_config());
    if (const auto* plain = std::get_if<app::PlainCommand>(&command)) return run_server(plain->config);
    if (std::holds_alternative<app::HelpCommand>(command)) {
        std::fputs(app::usage_text().c_str(), stdout);
        return 0;
    }
    if (const auto* bad = std::get_if<app::UsageError>(&command)) {
        std::fprintf(stderr, "velantrine: %s\n\n%s", bad->message.c_str(), app::usage_text().c_str());
        return 2;
    }
    const int code = open_app(argc, argv);
    // An in-process server may still be running on its thread: leave without
    // running static destructors under it.
    std::fflush(nullptr);
    std::_Exit(code);
}
