/*
 * Works out the backend's base address from the environment on each call, with a built-in origin
 * as the last resort and the native variant falling through to the general one.
 */
#include "backend.hpp"

#include <cstdlib>
#include <string_view>

namespace velantrine::server::backend {

namespace {
constexpr std::string_view kDefaultOrigin = "https://api.velantrine.network";
}

std::string backend_url() {
    if (const char* v = std::getenv("VELANTRINE_BACKEND_URL")) return v;
    return std::string(kDefaultOrigin);
}

std::string native_backend_url() {
    if (const char* v = std::getenv("VELANTRINE_NATIVE_BACKEND")) {
        std::string_view s(v);
        if (s.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos) return std::string(s);
    }
    return backend_url();
}

}  // namespace velantrine::server::backend
