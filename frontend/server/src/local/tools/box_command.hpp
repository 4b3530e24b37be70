// The one way the persona tools reach a box: the grant check, the working
// directory, and the box command route of this server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/fs.hpp"
#include "local/agent.hpp"

namespace velantrine::server::local {
class LocalRuntime;
}

namespace velantrine::server::local::tools {

// Who is asking: the persona, and the runtime whose store holds its grants
// and working directories (none before the runtime runs: nothing granted).
struct BoxCaller {
    std::shared_ptr<LocalRuntime> runtime;
    std::string persona_id;
};

// The server's own address the box tools call: the runtime's, else base_url().
std::string box_base(const std::shared_ptr<LocalRuntime>& runtime);

// The string elements of the persona's "box_ids"; empty on any failure.
boost::asio::awaitable<std::vector<std::string>> box_grants(std::shared_ptr<LocalRuntime> runtime,
                                                            std::string persona_id);

struct BoxListReply {
    int status = 0;
    nlohmann::json body;  // null when the body is not JSON
};
// POST {base}/api/web/tools/boxes/list; "boxes: {}" (network) when unsent.
boost::asio::awaitable<std::expected<BoxListReply, agent::ToolFailure>> local_box_list(std::string base);

// The granted box id the trimmed reference names, by id or by the name of a
// granted box; the "not granted" failure otherwise.
boost::asio::awaitable<std::expected<std::string, agent::ToolFailure>> resolve_granted_box(BoxCaller caller,
                                                                                           std::string box);

// Relative "path", "from", "to" and "root" of an object placed under `dir`;
// anything else, and arguments that are not an object, unchanged.
nlohmann::json complete_working_dir(nlohmann::json arguments, std::string_view dir);

// A file read's content, decoded from the reply's `content_base64` to a file
// in pieces, in a private folder that goes with this.
struct BoxContent {
    explicit BoxContent(fennimar_utils::fs::ScratchDir made) : folder(std::move(made)) {}
    fennimar_utils::fs::ScratchDir folder;
    std::filesystem::path file;
    std::uint64_t size = 0;
    // The bytes, read whole (a file read stays under its 120 MiB limit).
    std::expected<std::string, agent::ToolFailure> bytes() const;
};

struct BoxReply {
    std::string box_id;     // the resolved id, for the box's other routes
    nlohmann::json result;  // the action's result; {} when the reply has none
    // Set when the result carried `content_base64` or `video_base64` (left
    // there as ""); none when that did not decode.
    std::shared_ptr<BoxContent> content;
};

// A box command's reply read from `file`: the JSON with the first
// `content_base64` or `video_base64` string's value taken out (left as "")
// and decoded to `content` in pieces, so a file read's or a recording's reply
// is never whole in memory. The rest is held
// up to kHeldWholeLimit. False `decoded` when the base64 did not decode.
struct SplitReply {
    nlohmann::json body;  // null when the rest is not JSON
    bool carried = false; // the reply had a content_base64 string
    bool decoded = false;
    std::uint64_t size = 0;  // of `content`
};
fennimar_utils::Result<SplitReply> split_content(const std::filesystem::path& file,
                                                 const std::filesystem::path& content);

// Runs one action on the box the agent named; failures are the tool's own.
boost::asio::awaitable<std::expected<BoxReply, agent::ToolFailure>> box_call(BoxCaller caller, std::string box,
                                                                             std::string action,
                                                                             nlohmann::json arguments);
// box_call's result alone.
boost::asio::awaitable<std::expected<nlohmann::json, agent::ToolFailure>> box_command(BoxCaller caller,
                                                                                     std::string box,
                                                                                     std::string action,
                                                                                     nlohmann::json arguments);

// A box path as one quoted word of a shell command that no program can take
// for an option: a relative path that starts with "-" gets "./" in front.
std::string box_path_word(std::string_view path);

// GET {base}/api/web/tools/boxes/captures/{box}/{capture}, both as one path
// segment each.
std::string capture_url(std::string_view base, std::string_view box_id, std::string_view capture_id);

}  // namespace velantrine::server::local::tools
