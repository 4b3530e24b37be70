// The cloud backend's base address.
#pragma once

#include <string>

namespace velantrine::server::backend {

// VELANTRINE_BACKEND_URL when set (unchanged, even empty), else the built-in origin.
std::string backend_url();
// VELANTRINE_NATIVE_BACKEND when set and not blank, else backend_url().
std::string native_backend_url();

}  // namespace velantrine::server::backend
