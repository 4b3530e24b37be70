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

namespace {

fu::Result<std::filesystem::path> capture_dir(std::string_view box_id) {
    auto dir = local_state::ensure_box_dir(box_id);
    if (!dir) return std::unexpected(fu::NetError::from_text("create capture dir: " + dir.error().message.value_or("")));
    const auto captures = *dir / "captures";
    std::error_code ec;
    std::filesystem::create_directories(captures, ec);
    if (ec) return std::unexpected(fu::NetError::from_text("create capture dir: " + ec.message()));
    return captures;
}

std::string file_name(const std::string& id, std::string_view extension) {
    while (extension.starts_with('.')) extension.remove_prefix(1);
    return extension.empty() ? id : id + "." + std::string(extension);
}

}  // namespace

fu::Result<std::string> persist(std::string_view box_id, std::string_view bytes, std::string_view extension) {
    auto captures = capture_dir(box_id);
    if (!captures) return std::unexpected(captures.error());
    std::string id = new_window_id();
    if (auto st = fu::fs::write_string_to_file(*captures / file_name(id, extension), bytes); !st)
        return std::unexpected(fu::NetError::from_text("write capture: " + st.error().message.value_or("")));
    return id;
}

fu::Result<std::filesystem::path> incoming(std::string_view box_id) {
    auto captures = capture_dir(box_id);
    if (!captures) return std::unexpected(captures.error());
    // A leading dot: no capture id names it.
    return *captures / ("." + new_window_id() + ".incoming");
}

fu::Result<std::string> adopt(std::string_view box_id, const std::filesystem::path& file, std::string_view extension) {
    auto captures = capture_dir(box_id);
    if (!captures) return std::unexpected(captures.error());
    std::string id = new_window_id();
    std::error_code ec;
    std::filesystem::rename(file, *captures / file_name(id, extension), ec);
    if (ec) return std::unexpected(fu::NetError::from_text("keep capture: " + ec.message()));
    return id;
}

}  // namespace velantrine::server::boxes::captures
