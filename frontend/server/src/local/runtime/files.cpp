#include "local/runtime/files.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace velantrine::server::local {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_inside(const fs::path& root, std::string_view relative) {
    const fs::path rel(relative);
    if (relative.empty() || rel.is_absolute() || rel.has_root_name()) return std::nullopt;
    for (const auto& part : rel)
        if (part == "..") return std::nullopt;
    std::error_code ec;
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    const fs::path real = fs::canonical(root / rel, ec);
    if (ec) return std::nullopt;
    const fs::path inside = real.lexically_relative(real_root);
    if (inside.empty() || *inside.begin() == ".." || inside == ".") return std::nullopt;
    return real;
}

std::optional<std::string> read_inside(const fs::path& root, std::string_view relative, std::size_t max_bytes) {
    const auto path = resolve_inside(root, relative);
    if (!path) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) return std::nullopt;
    const auto size = fs::file_size(*path, ec);
    if (ec || size > max_bytes) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace velantrine::server::local
