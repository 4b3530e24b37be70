// How the local servers read a request head, shared with the fuzz target
// that holds it against what the key check reads. Plain types only.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "velantrine/net/http_types.hpp"

namespace velantrine::net::detail {

inline constexpr std::size_t kRequestHeadLimit = 64 * 1024;

// The head at the start of `bytes` as the server reads it, raw head kept;
// none when the parser refuses it or it is not complete.
std::optional<Request> parse_request_head(std::string_view bytes);

}  // namespace velantrine::net::detail
