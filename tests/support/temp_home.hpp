// A fresh HOME for one test: created under the system temp folder, set as
// $HOME for the test's life and removed afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vtn::testing {

// A backend address where nothing listens.
inline constexpr const char* kNoBackend = "http://127.0.0.1:1";

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // "$HOME/.velantrine"
    std::filesystem::path data_dir() const { return path_ / ".velantrine"; }

private:
    std::filesystem::path path_;
    std::optional<std::string> old_home_;
    bool set_backend_ = false;
};

// A fresh empty folder, removed at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace vtn::testing
