// OpenSSL's error queue as text, for the error messages of its callers.
#pragma once

#include <string>

namespace fennimar_utils::crypto {

// The reason of the oldest queued error ("unknown error" when none); clears the queue.
std::string openssl_error_text();

}  // namespace fennimar_utils::crypto
