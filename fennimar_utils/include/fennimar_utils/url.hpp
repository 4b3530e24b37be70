// Percent-encoding of one URL component, shared by every module that puts
// outside text (ids, names) into an address.
#pragma once

#include <string>
#include <string_view>

namespace fennimar_utils::url {

// Every byte except ASCII letters, digits and "-", ".", "_", "~" becomes "%"
// and two upper-case hex digits, so "/" and "?" stay inside one segment;
// "." and ".." alone are encoded whole, so no id becomes a dot segment.
std::string percent_encode(std::string_view text);

}  // namespace fennimar_utils::url
