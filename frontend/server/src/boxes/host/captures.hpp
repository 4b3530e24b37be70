// Screenshots and recordings that box tool actions produced, kept as files
// under <data>/boxes/{id}/captures and served again by id.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fennimar_utils/error.hpp"

namespace velantrine::server::boxes::captures {

// A capture's file, served from there in pieces (a recording of an hour is
// never read whole).
struct Capture {
    std::filesystem::path file;
    std::string mime;
};

// None for an unsafe box or capture id, or a missing folder or file.
std::optional<Capture> read(std::string_view box_id, std::string_view capture_id);
// Writes a new capture and returns its id (a UUID v4).
fennimar_utils::Result<std::string> persist(std::string_view box_id, std::string_view bytes, std::string_view extension);
// A name for a capture still arriving, in the box's capture folder (not yet
// there, and never served by read()); adopt() then makes it a capture.
fennimar_utils::Result<std::filesystem::path> incoming(std::string_view box_id);
// Moves the finished file from incoming() in and returns its new id.
fennimar_utils::Result<std::string> adopt(std::string_view box_id, const std::filesystem::path& file,
                                          std::string_view extension);

}  // namespace velantrine::server::boxes::captures
