// The deployment values that tool descriptions name, as set at build time.
#pragma once

#include <string_view>

namespace fennimar_utils::persona::deployment {

// The domain under which persona sites get their subdomains.
std::string_view site_domain();
// The public https address of the web application (share links live there).
std::string_view platform_address();

}  // namespace fennimar_utils::persona::deployment
