// Requests to the cloud backend's web API as the signed-in web user: the
// session cookie is read from the session file on every call, so a sign-in
// or sign-out is seen by the very next request. Callers judge the status.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/error.hpp"

namespace velantrine::server::local::cloud {

// Status and body; the body is null when it is empty or not JSON.
struct JsonReply {
    std::uint16_t status = 0;
    nlohmann::json body;
};

struct BytesReply {
    std::uint16_t status = 0;
    std::string body;
    // The Content-Type before any ";", trimmed; absent without a usable header.
    std::optional<std::string> content_type;
};

// "vtn_web={token}"; "not signed in" without a session token.
fennimar_utils::Result<std::string> cookie();
bool signed_in();
// The backend address requests go to.
std::string base_url();

// Transport failures are "backend request {path}: {cause}"; a JSON reply's body
// past its kind's ceiling, or parsing to more values than its kind may, fails
// the call naming the ceiling (fennimar_utils/curl.hpp); uploads' answers are
// acknowledgements. A POST or DELETE goes out once: a broken connection fails
// it, and the caller's own retry decides.
boost::asio::awaitable<fennimar_utils::Result<JsonReply>> get_json(fennimar_utils::http::JsonKind kind, std::string path);
boost::asio::awaitable<fennimar_utils::Result<JsonReply>> post_json(fennimar_utils::http::JsonKind kind, std::string path,
                                                                    nlohmann::json body);
boost::asio::awaitable<fennimar_utils::Result<JsonReply>> post_empty(fennimar_utils::http::JsonKind kind, std::string path);
boost::asio::awaitable<fennimar_utils::Result<JsonReply>> post_bytes(std::string path, std::string bytes,
                                                                     std::string content_type);
// post_bytes with the body read from `file` in pieces as it goes out.
boost::asio::awaitable<fennimar_utils::Result<JsonReply>> post_file(std::string path, std::filesystem::path file,
                                                                    std::string content_type);
// What a body past the caller's limit does: fail the call ("backend body
// {path}: response body exceeds {limit} bytes"), or be cut at the limit, the
// rest never fetched.
enum class Overflow { Fail, Cut };

// The body in memory, at most `max_bytes` of it. A body that breaks off is
// "backend body {path}: {cause}".
boost::asio::awaitable<fennimar_utils::Result<BytesReply>> get_bytes(std::string path, std::size_t max_bytes,
                                                                     Overflow overflow = Overflow::Fail);

struct FileReply {
    std::uint16_t status = 0;
    std::uint64_t size = 0;  // of the file written
    std::optional<std::string> content_type;
};
// A 2xx body written to `file` (created new, 0600) as it arrives, at most
// `max_bytes` (a larger declared length fails before any byte), the same
// failures as get_bytes; any other status writes nothing. On failure or
// another status no file is left.
boost::asio::awaitable<fennimar_utils::Result<FileReply>> get_file(std::string path, std::filesystem::path file,
                                                                   std::uint64_t max_bytes);
// 2xx and 404 succeed; any other status is "backend delete {path} failed ({status})".
boost::asio::awaitable<fennimar_utils::Status> del(std::string path);

}  // namespace velantrine::server::local::cloud

namespace velantrine::server::local::sync {

// Percent-encodes a workspace path for a query string; letters, digits and
// "-", ".", "_", "/" stay as they are.
std::string encode_path(std::string_view path);

}  // namespace velantrine::server::local::sync
