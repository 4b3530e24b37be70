// Standard base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "fennimar_utils/error.hpp"

namespace fennimar_utils {

std::string base64_encode(std::string_view bytes);
// Strict: padding required, no white space, and canonical (the unused bits of
// the last symbol are zero), so one text decodes to one byte string only.
Result<std::string> base64_decode(std::string_view text);

}  // namespace fennimar_utils
