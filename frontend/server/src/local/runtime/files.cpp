#include "local/runtime/files.hpp"

#include <limits>
#include <system_error>

#include "fennimar_utils/fs.hpp"

namespace velantrine::server::local {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_inside(const fs::path& root, std::string_view relative) {
    const auto inside = fennimar_utils::fs::contained_path(root, relative);
    if (!inside) return std::nullopt;
    // An existing entry below the root, by its real name.
    std::error_code ec;
    fs::path real = fs::canonical(*inside, ec);
    if (ec || real == fs::canonical(root, ec) || ec) return std::nullopt;
    return real;
}

std::optional<std::string> read_inside(const fs::path& root, std::string_view relative, std::size_t max_bytes) {
    const auto path = resolve_inside(root, relative);
    if (!path) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) return std::nullopt;
    // One byte past the limit tells a file that is too large.
    const std::size_t cap = max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
    auto bytes = fennimar_utils::fs::read_file_bytes(*path, cap);
    if (!bytes || bytes->size() > max_bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace velantrine::server::local
