/*
 * Turns the oldest error in OpenSSL's queue into text and empties the queue, so later calls don't
 * report leftovers.
 */
#include "fennimar_utils/openssl_error.hpp"

#include <openssl/err.h>

namespace fennimar_utils::crypto {

std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char buf[256] = {};
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace fennimar_utils::crypto
