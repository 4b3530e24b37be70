#include "boxes/host/local_state.hpp"

#include <sys/stat.h>

#include "config.hpp"
#include "fennimar_utils/file_name.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::boxes::local_state {

namespace fs = std::filesystem;
namespace fu = fennimar_utils;

namespace {

fs::path boxes_root() { return runtime_dir() / "boxes"; }

// The folder and its missing parents; the box folders hold secrets, so 0700.
fu::Status make_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fu::err(ec.message());
    if (::chmod(dir.c_str(), 0700) != 0) return fu::err(std::error_code(errno, std::generic_category()).message());
    return {};
}

std::string trim(std::string_view s) {
    const auto* ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Box ids come from the backend and name folders here.
bool valid_box_id(std::string_view id) { return fu::file_name::usable(id); }

fs::path box_dir(std::string_view id) { return boxes_root() / std::string(id); }

fu::Result<fs::path> ensure_box_dir(std::string_view id) {
    if (!valid_box_id(id)) return fu::err("invalid box id");
    if (auto st = make_private_dir(boxes_root()); !st) return std::unexpected(st.error());
    const auto dir = box_dir(id);
    if (auto st = make_private_dir(dir); !st) return std::unexpected(st.error());
    return dir;
}

std::optional<std::string> load_token(std::string_view id) {
    if (!valid_box_id(id)) return std::nullopt;
    auto text = fu::fs::read_file_to_string(box_dir(id) / "agent-token");
    if (!text) return std::nullopt;
    auto token = trim(*text);
    if (token.empty()) return std::nullopt;
    return token;
}

fu::Status store_token(std::string_view id, std::string_view token) {
    auto dir = ensure_box_dir(id);
    if (!dir) return fu::err("create box dir: " + dir.error().message.value_or(""));
    if (auto st = fu::fs::write_secret_file(*dir / "agent-token", token); !st)
        return fu::err("write box token: " + st.error().message.value_or(""));
    return {};
}

std::optional<nlohmann::json> read_json_file(const fs::path& path) {
    auto text = fu::fs::read_file_to_string(path);
    if (!text) return std::nullopt;
    auto parsed = fu::json::parse_json(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::optional<nlohmann::json> load_meta(std::string_view id) {
    if (!valid_box_id(id)) return std::nullopt;
    return read_json_file(box_dir(id) / "meta.json");
}

fu::Status store_meta(std::string_view id, const nlohmann::json& meta) {
    auto dir = ensure_box_dir(id);
    if (!dir) return fu::err("create box dir: " + dir.error().message.value_or(""));
    std::string text;
    try {
        text = meta.dump(2);
    } catch (const std::exception& e) {
        return fu::err(std::string("serialize box meta: ") + e.what());
    }
    if (auto st = fu::fs::write_string_to_file(*dir / "meta.json", text); !st)
        return fu::err("write box meta: " + st.error().message.value_or(""));
    return {};
}

fs::path list_cache_path() { return boxes_root() / "cache.json"; }

std::optional<nlohmann::json> read_list_cache() { return read_json_file(list_cache_path()); }

void write_list_cache(const nlohmann::json& list) {
    if (!make_private_dir(boxes_root())) return;
    std::string text;
    try {
        text = list.dump();
    } catch (const std::exception&) {
        return;
    }
    (void)fu::fs::write_string_to_file(list_cache_path(), text);
}

}  // namespace velantrine::server::boxes::local_state
