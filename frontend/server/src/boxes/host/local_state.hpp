// What this device keeps on disk for its boxes under <data>/boxes: one folder
// per box (agent token, description, captures) and the last box list the
// backend sent. Synchronous, no locks, nothing kept in memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fennimar_utils/error.hpp"

namespace velantrine::server::boxes::local_state {

// A box id may name a folder only when it is one plain path component.
bool valid_box_id(std::string_view id);

// <data>/boxes/{id}; touches no file and checks nothing.
std::filesystem::path box_dir(std::string_view id);
// <data>/boxes/{id}, created 0700 with its parents; "invalid box id" otherwise.
fennimar_utils::Result<std::filesystem::path> ensure_box_dir(std::string_view id);

// The trimmed token; none when missing, unreadable or blank.
std::optional<std::string> load_token(std::string_view id);
// Written 0600 from the start, replacing the earlier file in one step.
fennimar_utils::Status store_token(std::string_view id, std::string_view token);

std::optional<nlohmann::json> load_meta(std::string_view id);
fennimar_utils::Status store_meta(std::string_view id, const nlohmann::json& meta);

std::filesystem::path list_cache_path();
std::optional<nlohmann::json> read_list_cache();
// Failures leave the earlier file as it was and are not reported.
void write_list_cache(const nlohmann::json& list);

// Reads a small JSON file with the depth-limited reader; none on any failure.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

}  // namespace velantrine::server::boxes::local_state
