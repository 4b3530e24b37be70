// Box actions on a box driven by an agent and hosted here: this computer
// (in-process) or a local VM (through its attached agent). Each persona tool
// action becomes agent requests; the replies become the command route's answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "fennimar_utils/boxes.hpp"
#include "fennimar_utils/error.hpp"

namespace velantrine::server::boxes::local_ops {

// One reply of the agent: the reply document and the bytes after it (held,
// or in the call's file: then `file_bytes` counts them).
struct Reply {
    nlohmann::json value;
    std::string bytes;
    std::uint64_t file_bytes = 0;
    bool ok() const;
    std::optional<std::string> error() const;
};

// The channel to a box's agent: this process's own, or the box's attached
// agent. Each call names the most it takes back.
struct Chan {
    using Bound = fennimar_utils::boxes::ReplyBound;
    enum class Kind { Local, Agent } kind;
    std::string box_id;

    boost::asio::awaitable<fennimar_utils::Result<Reply>> rpc(nlohmann::json request, std::string payload = {},
                                                             Bound bound = {}) const;
    boost::asio::awaitable<fennimar_utils::Result<Reply>> rpc_timeout(nlohmann::json request, std::string payload,
                                                                     std::chrono::steady_clock::duration timeout,
                                                                     Bound bound = {}) const;
};

boost::asio::awaitable<fennimar_utils::Result<nlohmann::json>> execute(bool this_computer, std::string box_id,
                                                                        std::string action, nlohmann::json args);
boost::asio::awaitable<fennimar_utils::Result<nlohmann::json>> execute_agent(Chan chan, std::string action,
                                                                              nlohmann::json args);

// The most a side of a box's screen counts for, whatever its agent reports.
inline constexpr std::uint32_t kMaxScreenSide = 16384;
// The most a screenshot may bring: four bytes a pixel of an 8K screen, and
// the reply's document.
inline constexpr std::uint64_t kScreenshotBound = std::uint64_t{7680} * 4320 * 4 + (1u << 20);

// The screen's PNG, received into a capture file in pieces up to
// kScreenshotBound, whatever size the agent reports, then read from it.
boost::asio::awaitable<fennimar_utils::Result<std::string>> screenshot(const Chan& chan);
// The same PNG left in its capture file (not a capture read() serves),
// which the caller removes.
boost::asio::awaitable<fennimar_utils::Result<std::filesystem::path>> screenshot_file(const Chan& chan);
// The agent's screen size, each side clamped to kMaxScreenSide.
boost::asio::awaitable<fennimar_utils::Result<std::pair<std::uint32_t, std::uint32_t>>> screen_size(const Chan& chan);
boost::asio::awaitable<fennimar_utils::Result<std::string>> window_list(const Chan& chan);
boost::asio::awaitable<fennimar_utils::Result<Reply>> fs_op(const Chan& chan, std::string op, nlohmann::json args,
                                                            Chan::Bound bound = {});

// The in-process path for this computer's box; tests replace it.
using LocalRpc = std::function<boost::asio::awaitable<std::expected<Reply, std::string>>(
    nlohmann::json, std::string, std::chrono::steady_clock::duration, fennimar_utils::boxes::ReplyBound)>;
void set_local_rpc(LocalRpc rpc);

}  // namespace velantrine::server::boxes::local_ops
