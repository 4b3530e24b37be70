// The backend's end of a box agent link in tests: opens streams with a meta
// (and body frames), and collects each stream's reply frames as they come.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/boxes.hpp"
#include "velantrine/net/http_types.hpp"

namespace vtn::testing {

struct PeerReply {
    std::vector<fennimar_utils::boxes::Frame> frames;  // in arrival order, for this stream
    std::optional<nlohmann::json> meta;                  // the first data frame, parsed
    std::string body;                                    // later data frames
    bool refused = false;
    bool ended = false;
};

class BoxAgentPeer {
public:
    explicit BoxAgentPeer(velantrine::net::WebSocket& ws) : ws_(ws) {}

    boost::asio::awaitable<bool> send(const fennimar_utils::boxes::Frame& frame);
    // The meta as the stream's first data frame, then `body` in frames of
    // `chunk` bytes, then the end frame when `end`.
    boost::asio::awaitable<bool> request(std::uint64_t id, const nlohmann::json& meta, std::string_view body = {},
                                         bool end = true, std::size_t chunk = 61'440);
    // Frames of stream `id` until its end frame (frames of other streams are kept).
    boost::asio::awaitable<PeerReply> reply(std::uint64_t id);
    // The next frame of any stream; none when the link ended.
    boost::asio::awaitable<std::optional<fennimar_utils::boxes::Frame>> next_frame();

private:
    velantrine::net::WebSocket& ws_;
    std::map<std::uint64_t, PeerReply> replies_;
};

std::uint64_t frame_stream(const fennimar_utils::boxes::Frame& frame);

}  // namespace vtn::testing
