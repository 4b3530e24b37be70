#include "boxes/ops.hpp"

#include <array>

namespace velantrine::server::box_agent {

namespace asio = boost::asio;
using nlohmann::json;

void Request::fail(std::string_view message) const {
    send_meta(out, id, json_err(message));
    send_end(out, id);
}

void Request::reply(const json& m) const {
    send_meta(out, id, m);
    send_end(out, id);
}

std::optional<std::string> text_arg(const json& request, std::string_view name) {
    if (!request.is_object()) return std::nullopt;
    auto it = request.find(name);
    if (it == request.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> int_arg(const json& request, std::string_view name) {
    if (!request.is_object()) return std::nullopt;
    auto it = request.find(name);
    if (it == request.end()) return std::nullopt;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return std::nullopt;
}

asio::awaitable<void> health_handler(const Request& r) {
    const bool present = co_await ffmpeg_present();
    const bool display_ready = present || !is_wayland_session();
    r.reply(json{{"ok", true}, {"display_ready", display_ready}, {"ssh_ready", false}});
}

asio::awaitable<void> op_dispatch(Request r) {
    static constexpr std::array<std::string_view, 9> kDesktop = {
        "screenshot", "screen_size", "click", "drag", "type_text", "hotkey", "scroll", "windows", "mcp"};
    static constexpr std::array<std::string_view, 11> kFs = {"fs_read",   "fs_write", "fs_edit",  "fs_list",
                                                             "fs_stat",   "fs_mkdir", "fs_move",  "fs_copy",
                                                             "fs_delete", "fs_glob",  "fs_grep"};
    const auto op = text_arg(r.meta, "op");
    auto in = [&](const auto& names) {
        for (auto n : names)
            if (!n.empty() && n == *op) return true;
        return false;
    };
    if (!op) {
        send_refuse(r.out, r.id);
        send_end(r.out, r.id);
    } else if (*op == "ping") {
        r.reply(json{{"ok", true}});
    } else if (*op == "health") {
        co_await health_handler(r);
    } else if (*op == "run_command") {
        co_await run_command_handler(r);
    } else if (*op == "write_file") {
        co_await write_file_handler(r);
    } else if (*op == "read_file") {
        co_await read_file_handler(r);
    } else if (*op == "list_dir") {
        co_await list_dir_handler(r);
    } else if (*op == "record_start") {
        co_await record_start_handler(r);
    } else if (*op == "record_stop") {
        co_await record_stop_handler(r);
    } else if (in(kFs)) {
        co_await fs_handler(*op, r);
    } else if (in(kDesktop)) {
        co_await desktop_handler(*op, r);
    } else {
        send_refuse(r.out, r.id);
        send_end(r.out, r.id);
    }
}

}  // namespace velantrine::server::box_agent
