// How the rest of the server sees this device's boxes: the boxes kept from
// the backend's list, lookups over the files of local_state, the views the
// persona box tools list, the request records of the two tool routes, and
// the small conversions the host-box operations use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::boxes {

struct SshTarget {
    std::string host;
    std::uint16_t port = 22;
    std::string user = "root";
    bool operator==(const SshTarget&) const = default;
};

struct LocalBox {
    std::string id;
    std::string kind;
    std::string name;
    std::string status;
    std::string platform;
    std::optional<std::string> device_id;
    std::optional<SshTarget> ssh;
    std::optional<std::string> arch;
    std::optional<std::uint32_t> vm_cpu;
    std::optional<std::uint32_t> vm_memory_mb;
    std::optional<std::uint32_t> vm_disk_gb;
    bool remote_control = true;

    // The description stored as meta.json.
    nlohmann::json meta() const;
};

// The "vm" and "local" boxes of this device and every "ssh" box, in reply order.
std::vector<LocalBox> parse_local_boxes(const nlohmann::json& reply, std::string_view device_id);

std::optional<std::string> cached_kind(std::string_view box_id);
std::optional<SshTarget> cached_ssh(std::string_view box_id);
std::optional<bool> cached_shell_enabled(std::string_view box_id);
// The cached list with "local" and a live "status" on the boxes hosted here;
// none without a cache.
std::optional<std::vector<nlohmann::json>> local_box_views();

struct ToolsListRequest {
    std::optional<std::string> persona_id;
};
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, ToolsListRequest& out);

struct ToolsCommandRequest {
    std::optional<std::string> persona_id;
    std::string box_id;
    std::string action;
    nlohmann::json args;  // null when absent
};
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, ToolsCommandRequest& out);

namespace local_ops {

std::pair<std::int64_t, std::int64_t> scroll_xy(std::string_view direction, std::int64_t amount);
std::string mime_for_path(std::string_view path);
std::string normalize_key(std::string key);
std::optional<nlohmann::json> verdict(const nlohmann::json& reply);
// "missing numeric '{}'" unless the member is a number; fractions cut toward zero.
fennimar_utils::Result<std::int64_t> i64_from(const nlohmann::json& args, std::string_view name);

}  // namespace local_ops

// Lower-cased text after the last "." (the whole lower-cased path without one).
std::string lower_extension(std::string_view path);

}  // namespace velantrine::server::boxes
