/*
 * Returns two preprocessor macros through functions, so callers get the values without expanding
 * the macros themselves.
 */
#include "fennimar_utils/persona/deployment.hpp"

#include "persona/deployment.hpp"

namespace fennimar_utils::persona::deployment {

std::string_view site_domain() { return VTN_PERSONA_SITE_DOMAIN; }
std::string_view platform_address() { return VTN_PERSONA_PLATFORM_ADDRESS; }

}  // namespace fennimar_utils::persona::deployment
