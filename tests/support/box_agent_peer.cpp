/*
 * Plays the far end of a box agent link over one WebSocket: frames are encoded into binary
 * messages on the way out and decoded on the way in. reply() sorts incoming frames by stream
 * number into replies_, so answers to several open streams may interleave. Nothing reads in the
 * background: frames move only while a caller awaits next_frame() or reply(), and a frame a caller
 * takes with next_frame() is not added to replies_.
 */
#include "support/box_agent_peer.hpp"
#include "fennimar_utils/json.hpp"

namespace vtn::testing {

namespace boxes = fennimar_utils::boxes;
using velantrine::net::WsMessage;

namespace {

// Lowest byte first: 258 becomes the bytes 2, 1 and six zeros, which from_le turns back into 258.
boxes::StreamId le(std::uint64_t id) {
    boxes::StreamId out{};
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(id >> (8 * i));
    return out;
}

std::uint64_t from_le(const boxes::StreamId& id) {
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < 8; ++i) out |= std::uint64_t{id[i]} << (8 * i);
    return out;
}

}  // namespace

std::uint64_t frame_stream(const boxes::Frame& frame) {
    return std::visit(
        [](const auto& f) -> std::uint64_t {
            // Frame kinds without an `id` member count as stream 0.
            if constexpr (requires { f.id; }) return from_le(f.id);
            else return 0;
        },
        frame);
}

boost::asio::awaitable<bool> BoxAgentPeer::send(const boxes::Frame& frame) {
    const auto wire = boxes::encode_frame(frame);
    WsMessage message{WsMessage::Kind::Binary, std::string(wire.begin(), wire.end())};
    auto st = co_await ws_.write(std::move(message));
    co_return st.has_value();
}

boost::asio::awaitable<bool> BoxAgentPeer::request(std::uint64_t id, const nlohmann::json& meta, std::string_view body,
                                                   bool end, std::size_t chunk) {
    const std::string text = meta.dump();
    const boxes::Frame first = boxes::Data{le(id), boxes::Bytes(text.begin(), text.end())};
    if (!co_await send(first)) co_return false;
    while (!body.empty()) {
        // With the default chunk a body of 100,000 bytes goes out as 61,440 and then 38,560.
        // `chunk` must be above zero, or the body would never shrink.
        const auto n = std::min(body.size(), chunk);
        const boxes::Frame piece = boxes::Data{le(id), boxes::Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n))};
        if (!co_await send(piece)) co_return false;
        body.remove_prefix(n);
    }
    const boxes::Frame last = boxes::End{le(id)};
    if (end) co_return co_await send(last);
    co_return true;
}

boost::asio::awaitable<std::optional<boxes::Frame>> BoxAgentPeer::next_frame() {
    for (;;) {
        auto message = co_await ws_.read();
        if (!message) co_return std::nullopt;
        if (message->kind != WsMessage::Kind::Binary) continue;
        auto frame = boxes::decode_frame(std::string_view(message->data));
        // A message that does not decode is skipped like a non-binary one, so an empty result
        // means only that the read failed.
        if (frame) co_return std::move(*frame);
    }
}

boost::asio::awaitable<PeerReply> BoxAgentPeer::reply(std::uint64_t id) {
    for (;;) {
        // Looked up before reading, since the end of this stream may have been collected while
        // another id was awaited. Erasing the entry lets the id be used again.
        if (auto it = replies_.find(id); it != replies_.end() && it->second.ended) {
            PeerReply out = std::move(it->second);
            replies_.erase(it);
            co_return out;
        }
        auto frame = co_await next_frame();
        if (!frame) {
            // The link is gone: the caller gets what had arrived, with `ended` still false. A
            // stream without frames yields an empty reply.
            PeerReply out = std::move(replies_[id]);
            replies_.erase(id);
            co_return out;
        }
        if (std::holds_alternative<boxes::Ping>(*frame)) continue;
        PeerReply& r = replies_[frame_stream(*frame)];
        r.frames.push_back(*frame);
        if (auto* d = std::get_if<boxes::Data>(&*frame)) {
            const std::string_view bytes(reinterpret_cast<const char*>(d->payload.data()), d->payload.size());
            // A first frame that is not JSON still sets `meta`, to a discarded value, so the
            // frames after it go to `body`.
            if (!r.meta) r.meta = fennimar_utils::json::parse_json(bytes).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
            else r.body.append(bytes);
        } else if (std::holds_alternative<boxes::Refuse>(*frame)) {
            r.refused = true;
        } else if (std::holds_alternative<boxes::End>(*frame)) {
            r.ended = true;
        }
    }
}

}  // namespace vtn::testing
