#include "fennimar_utils/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace fennimar_utils::url {

std::string percent_encode(std::string_view text) {
    // "." and ".." would be dot segments that clients and servers squash
    // into the parent path, so a text of only dots has them encoded too.
    if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
    return boost::urls::encode(text, boost::urls::unreserved_chars);
}

}  // namespace fennimar_utils::url
