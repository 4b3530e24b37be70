#include "boxes/host/views.hpp"

#include <cmath>
#include <limits>

#include "boxes/host/host.hpp"
#include "boxes/host/local_state.hpp"
#include "boxes/vm/vm.hpp"

namespace velantrine::server::boxes {

namespace fu = fennimar_utils;
using nlohmann::json;

namespace {

std::optional<std::uint32_t> low_u32(const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end()) return std::nullopt;
    if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(it->get<std::int64_t>());
    return std::nullopt;
}

std::string text_or(const json& entry, const char* key, std::string fallback) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

std::optional<std::string> text_of(const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string lower_extension(std::string_view path) {
    std::string lower(path);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto dot = lower.rfind('.');
    return dot == std::string::npos ? lower : lower.substr(dot + 1);
}

json LocalBox::meta() const {
    json m{{"device_id", device_id ? json(*device_id) : json(nullptr)},
           {"id", id},
           {"kind", kind},
           {"name", name},
           {"platform", platform}};
    if (ssh) m["ssh"] = json{{"host", ssh->host}, {"port", ssh->port}, {"user", ssh->user}};
    return m;
}

std::vector<LocalBox> parse_local_boxes(const json& reply, std::string_view device_id) {
    std::vector<LocalBox> out;
    if (!reply.is_object()) return out;
    auto boxes = reply.find("boxes");
    if (boxes == reply.end() || !boxes->is_array()) return out;
    for (const auto& entry : *boxes) {
        if (!entry.is_object()) continue;
        const std::string kind = text_or(entry, "kind", "");
        const auto device = text_of(entry, "device_id");
        const bool ours = device && *device == device_id;
        const bool keep = kind == "ssh" || ((kind == "vm" || kind == "local") && ours);
        if (!keep) continue;
        auto id = text_of(entry, "id");
        if (!id) continue;
        LocalBox b;
        b.id = *id;
        b.kind = kind;
        b.name = text_or(entry, "name", *id);
        b.status = text_or(entry, "status", "unknown");
        b.platform = text_or(entry, "platform", "");
        b.device_id = device;
        b.ssh = cached_ssh(*id);
        b.arch = text_of(entry, "arch");
        b.vm_cpu = low_u32(entry, "vm_cpu");
        b.vm_memory_mb = low_u32(entry, "vm_memory_mb");
        b.vm_disk_gb = low_u32(entry, "vm_disk_gb");
        auto rc = entry.find("remote_control");
        b.remote_control = rc != entry.end() && rc->is_boolean() ? rc->get<bool>() : true;
        out.push_back(std::move(b));
    }
    return out;
}

std::optional<std::string> cached_kind(std::string_view box_id) {
    auto meta = local_state::load_meta(box_id);
    if (!meta || !meta->is_object()) return std::nullopt;
    return text_of(*meta, "kind");
}

std::optional<SshTarget> cached_ssh(std::string_view box_id) {
    auto meta = local_state::load_meta(box_id);
    if (!meta || !meta->is_object()) return std::nullopt;
    auto ssh = meta->find("ssh");
    if (ssh == meta->end() || !ssh->is_object()) return std::nullopt;
    auto host = text_of(*ssh, "host");
    if (!host) return std::nullopt;
    SshTarget t;
    t.host = *host;
    auto port = ssh->find("port");
    if (port != ssh->end() && port->is_number_unsigned())
        t.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
    else if (port != ssh->end() && port->is_number_integer() && port->get<std::int64_t>() >= 0)
        t.port = static_cast<std::uint16_t>(port->get<std::int64_t>());
    t.user = text_or(*ssh, "user", "root");
    return t;
}

std::optional<bool> cached_shell_enabled(std::string_view box_id) {
    auto cache = local_state::read_list_cache();
    if (!cache || !cache->is_object()) return std::nullopt;
    auto boxes = cache->find("boxes");
    if (boxes == cache->end() || !boxes->is_array()) return std::nullopt;
    for (const auto& entry : *boxes) {
        if (!entry.is_object()) continue;
        auto id = text_of(entry, "id");
        if (!id || *id != box_id) continue;
        auto flag = entry.find("shell_enabled");
        if (flag != entry.end() && flag->is_boolean()) return flag->get<bool>();
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::vector<json>> local_box_views() {
    auto cache = local_state::read_list_cache();
    if (!cache) return std::nullopt;
    std::vector<json> views;
    if (!cache->is_object()) return views;
    auto boxes = cache->find("boxes");
    if (boxes == cache->end() || !boxes->is_array()) return views;
    for (auto entry : *boxes) {
        if (entry.is_object()) {
            auto id = text_of(entry, "id");
            if (id && !id->empty() && local_state::load_meta(*id)) {
                const std::string kind = text_or(entry, "kind", "");
                std::string status = "unknown";
                if (kind == "vm") {
                    if (!vm::qemu_alive(*id)) status = "offline";
                    else status = host::HOST().is_up(*id) ? "online" : "starting";
                } else if (kind == "ssh") {
                    status = cached_ssh(*id) ? "online" : "unknown";
                } else if (kind == "local") {
                    status = "online";
                }
                entry["local"] = true;
                entry["status"] = status;
            }
        }
        views.push_back(std::move(entry));
    }
    return views;
}

fu::Status read_json(const fu::json::Value& v, ToolsListRequest& out) {
    fu::json::RecordReader r(v, "struct ToolsListRequest");
    r.optional("persona_id", out.persona_id);
    return r.finish();
}

fu::Status read_json(const fu::json::Value& v, ToolsCommandRequest& out) {
    fu::json::RecordReader r(v, "struct ToolsCommandRequest");
    r.optional("persona_id", out.persona_id);
    r.required("box_id", out.box_id);
    r.required("action", out.action);
    r.custom("args", fu::json::Presence::Optional, [&out](const fu::json::Value& a) -> fu::Status {
        out.args = a.to_nlohmann();
        return {};
    });
    return r.finish();
}

namespace local_ops {

std::pair<std::int64_t, std::int64_t> scroll_xy(std::string_view direction, std::int64_t amount) {
    if (direction == "up") return {0, -amount};
    if (direction == "left") return {-amount, 0};
    if (direction == "right") return {amount, 0};
    return {0, amount};
}

std::string mime_for_path(std::string_view path) {
    static const std::pair<const char*, const char*> table[] = {
        {"png", "image/png"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},        {"webp", "image/webp"},       {"svg", "image/svg+xml"},
        {"mp4", "video/mp4"},        {"mov", "video/quicktime"},   {"webm", "video/webm"},
        {"mkv", "video/x-matroska"}, {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},        {"opus", "audio/opus"},       {"flac", "audio/flac"},
        {"m4a", "audio/mp4"},        {"aac", "audio/aac"},         {"txt", "text/plain"},
        {"log", "text/plain"},       {"md", "text/plain"},         {"html", "text/html"},
        {"htm", "text/html"},        {"css", "text/css"},          {"js", "text/javascript"},
        {"json", "application/json"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
    };
    const auto ext = lower_extension(path);
    for (const auto& [e, m] : table)
        if (ext == e) return m;
    return "application/octet-stream";
}

std::string normalize_key(std::string key) {
    if (key == "pageup") return "page_up";
    if (key == "pagedown") return "page_down";
    return key;
}

std::optional<json> verdict(const json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find("verdict");
    if (it == reply.end() || it->is_null()) return std::nullopt;
    return *it;
}

fu::Result<std::int64_t> i64_from(const json& args, std::string_view name) {
    const json* v = nullptr;
    if (args.is_object()) {
        auto it = args.find(name);
        if (it != args.end()) v = &*it;
    }
    if (!v || !v->is_number()) return std::unexpected(fu::NetError::from_text("missing numeric '" + std::string(name) + "'"));
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    const double d = std::trunc(v->get<double>());
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

}  // namespace local_ops

}  // namespace velantrine::server::boxes
