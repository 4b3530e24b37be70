// Test-only: reads the golden vectors under fennimar_utils/testdata.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "fennimar_utils/crypto.hpp"

namespace fennimar_utils::testing {

inline std::filesystem::path testdata_dir() {
    const auto dir = std::filesystem::path(__FILE__).parent_path().parent_path() / "testdata";
    if (dir.is_absolute()) return dir;
    // ccache hands the compiler paths relative to the build folder, which is
    // an ancestor of the test binary's folder and usually of the working one.
    std::error_code ec;
    for (auto base : {std::filesystem::current_path(ec), std::filesystem::read_symlink("/proc/self/exe", ec)}) {
        for (int depth = 0; depth < 64 && !base.empty(); ++depth) {
            if (std::filesystem::exists(base / dir, ec)) return base / dir;
            if (base == base.parent_path()) break;
            base = base.parent_path();
        }
    }
    return dir;
}

inline nlohmann::json load_vectors(const std::string& name) {
    std::ifstream in(testdata_dir() / name, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// The vectors write bytes as hex; a malformed one is a broken vector file.
inline crypto::Bytes from_hex(const std::string& text) { return crypto::hex::decode(text).value(); }

}  // namespace fennimar_utils::testing
