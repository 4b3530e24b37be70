// Screenshots and recordings that box tool actions produced, kept as files
// under <data>/boxes/{id}/captures and served again by id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fennimar_utils/error.hpp"

namespace velantrine::server::boxes::captures {

struct Capture {
    std::string bytes;
    std::string mime;
};

// None for an unsafe box or capture id, a missing folder or file, or a read error.
std::optional<Capture> read(std::string_view box_id, std::string_view capture_id);
// Writes a new capture and returns its id (a UUID v4).
fennimar_utils::Result<std::string> persist(std::string_view box_id, std::string_view bytes, std::string_view extension);

}  // namespace velantrine::server::boxes::captures
