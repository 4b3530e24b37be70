// A blocking HTTPS client for tests that trusts exactly one server
// certificate, named by its SHA-256 fingerprint ("sha256:" + 64 hex digits),
// whatever name it carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fennimar_utils/error.hpp"

namespace vtn::testing {

struct PinnedReply {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& lower_name) const;
};

struct PinnedRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;  // an empty value is sent empty
    std::string body;
    bool no_content_type = false;  // suppress the client's default Content-Type of a POST body
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// To https://127.0.0.1:{port}{target}; fails when the certificate is not the pinned one.
fennimar_utils::Result<PinnedReply> pinned_https(std::uint16_t port, const std::string& fingerprint,
                                                 const PinnedRequest& request);

}  // namespace vtn::testing
