#include "boxes/host/captures.hpp"

#include "boxes/host/local_state.hpp"
#include "boxes/host/views.hpp"
#include "config.hpp"
#include "fennimar_utils/file_name.hpp"
#include "fennimar_utils/fs.hpp"

namespace velantrine::server::boxes::captures {

namespace fu = fennimar_utils;

namespace {

std::string capture_mime(std::string_view file_name) {
    if (file_name.find('.') == std::string_view::npos) return "application/octet-stream";
    const auto ext = lower_extension(file_name);
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "mp4") return "video/mp4";
    if (ext == "webm") return "video/webm";
    return "application/octet-stream";
}

}  // namespace

std::optional<Capture> read(std::string_view box_id, std::string_view capture_id) {
    if (!fu::file_name::usable(capture_id)) return std::nullopt;
    if (!local_state::valid_box_id(box_id)) return std::nullopt;
    const auto dir = local_state::box_dir(box_id) / "captures";
    auto names = fu::fs::list_dir(dir);
    if (!names) return std::nullopt;
    for (const auto& name : *names) {
        if (std::string_view(name).substr(0, name.find('.')) != capture_id) continue;
        return Capture{dir / name, capture_mime(name)};
    }
    return std::nullopt;
}

fu::Result<std::string> persist(std::string_view box_id, std::string_view bytes, std::string_view extension) {
    auto dir = local_state::ensure_box_dir(box_id);
    if (!dir) return std::unexpected(fu::NetError::from_text("create capture dir: " + dir.error().message.value_or("")));
    const auto captures = *dir / "captures";
    std::error_code ec;
    std::filesystem::create_directories(captures, ec);
    if (ec) return std::unexpected(fu::NetError::from_text("create capture dir: " + ec.message()));
    std::string id = new_window_id();
    while (extension.starts_with('.')) extension.remove_prefix(1);
    const std::string file = extension.empty() ? id : id + "." + std::string(extension);
    if (auto st = fu::fs::write_string_to_file(captures / file, bytes); !st)
        return std::unexpected(fu::NetError::from_text("write capture: " + st.error().message.value_or("")));
    return id;
}

}  // namespace velantrine::server::boxes::captures
