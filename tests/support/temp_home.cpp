#include "support/temp_home.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

namespace vtn::testing {
namespace {
constexpr std::pair<const char*, const char*> kWatchEnv[] = {{"VELANTRINE_WATCH_BIND", "127.0.0.1"},
                                                             {"VELANTRINE_WATCH_PORT", "0"}};

std::filesystem::path make_temp_dir(const char* prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    return templ;
}
}  // namespace

TempHome::TempHome() : path_(make_temp_dir("vtn-home-")) {
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    setenv("HOME", path_.c_str(), 1);
    // Tests never reach the real backend: unless a test names one, a closed
    // loopback port stands in (child servers inherit it too).
    if (!std::getenv("VELANTRINE_BACKEND_URL") && !std::getenv("VELANTRINE_NATIVE_BACKEND")) {
        setenv("VELANTRINE_BACKEND_URL", kNoBackend, 1);
        set_backend_ = true;
    }
    // A watch server that a server under test starts listens on loopback, on a
    // port the system picks (child servers inherit it too).
    for (const auto& [name, value] : kWatchEnv)
        if (!std::getenv(name)) setenv(name, value, 1);
}

TempHome::~TempHome() {
    if (set_backend_) {
        const char* now = std::getenv("VELANTRINE_BACKEND_URL");
        if (now && std::string(now) == kNoBackend) unsetenv("VELANTRINE_BACKEND_URL");
    }
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    else unsetenv("HOME");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir() : path_(make_temp_dir("vtn-dir-")) {}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace vtn::testing
