// Loads vectors.json beside this header (tests only). The path comes from
// __FILE__, which is relative to the build directory when ccache rewrites it.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vtn::testing {

inline const nlohmann::json& chain_vectors() {
    static const nlohmann::json vectors = [] {
        namespace fs = std::filesystem;
        const fs::path file = fs::path(__FILE__).parent_path() / "vectors.json";
        fs::path found = file;
        if (file.is_relative()) {
            // Compiled from the build directory: one of the executable's parents.
            for (fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();; dir = dir.parent_path()) {
                if (fs::exists(dir / file)) {
                    found = dir / file;
                    break;
                }
                if (dir == dir.root_path()) break;
            }
        }
        std::ifstream in(found);
        if (!in) throw std::runtime_error("cannot open " + found.string());
        return nlohmann::json::parse(in);
    }();
    return vectors;
}

}  // namespace vtn::testing
