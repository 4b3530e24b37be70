// A loopback HTTP request made by another account of this computer, from a
// child forked under that uid (and, when asked, as root of a user namespace
// that account made): the socket is the child's own, as an outside program's
// would be, with no program to install or find on PATH. Needs root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtn::testing {

struct AccountRequest {
    unsigned uid = 65534;
    bool user_namespace = false;  // root of a new user namespace that maps to `uid`
    std::uint16_t port = 0;
    std::string method = "GET";
    std::string path = "/";
    std::vector<std::string> headers;  // "Name: value", besides Host, Connection and Content-Length
    std::string body;
    bool read_answer = true;  // false: the socket is closed right after the request is written
};

struct AccountReply {
    std::string status;  // "200", "403", ...; empty with `error` set when nothing was read
    std::string body;
    std::string error;   // what stopped the request (the child's failing step and errno)
};

// Sends one request and reads the whole answer, within 20 s; or, without
// `read_answer`, closes as soon as it is written (an empty status then means
// it was sent).
AccountReply request_as(const AccountRequest& request);

// Whether this kernel lets `uid` make a user namespace; the reason when not.
std::string user_namespace_refusal(unsigned uid);

}  // namespace vtn::testing
