/*
 * Finds executables by name in a list of directories. The list is the process's PATH with a few
 * common install directories put in front when they exist and PATH lacks them, and a caller can
 * hand it to the search as its `path` argument.
 */
#include "fennimar_utils/search_path.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

namespace fennimar_utils::search_path {

const std::string& path_env() {
    // Built on the first call and kept for the life of the process, so later changes to PATH are
    // not seen. Empty entries are dropped.
    static const std::string value = [] {
        std::vector<std::string> own;
        if (const char* path = std::getenv("PATH")) {
            std::stringstream in{std::string(path)};
            for (std::string entry; std::getline(in, entry, ':');) {
                if (!entry.empty()) own.push_back(entry);
            }
        }
        std::string out;
        for (const char* dir : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
            std::error_code ec;
            // With an error code passed in, a directory that cannot be read counts as absent
            // instead of throwing.
            if (!std::filesystem::is_directory(dir, ec)) continue;
            if (std::find(own.begin(), own.end(), dir) != own.end()) continue;
            if (!out.empty()) out += ':';
            out += dir;
        }
        for (const auto& entry : own) {
            if (!out.empty()) out += ':';
            out += entry;
        }
        return out;
    }();
    return value;
}

// A name with a slash is checked as a path and never searched for. Otherwise the first match from
// the left wins.
std::optional<std::string> find_program(std::string_view program, std::string_view path) {
    auto usable = [](const std::string& candidate) {
        std::error_code ec;
        // Directories often carry the execute bit too, hence the test for a regular file.
        return std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
    };
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string_view::npos) {
        std::string candidate(program);
        return usable(candidate) ? std::optional(candidate) : std::nullopt;
    }
    while (true) {
        const auto colon = path.find(':');
        const std::string_view dir = path.substr(0, colon);
        if (!dir.empty()) {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate += '/';
            candidate += program;
            if (usable(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        path.remove_prefix(colon + 1);
    }
}

}  // namespace fennimar_utils::search_path
