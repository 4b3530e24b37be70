#include "domains/protocol.hpp"

#include <fmt/format.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "fennimar_utils/frame.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::domains {

namespace boxes = fennimar_utils::boxes;
namespace json = fennimar_utils::json;

namespace {

StreamId read_le64(const char* p) {
    StreamId id = 0;
    for (int i = 7; i >= 0; --i) id = (id << 8) | static_cast<std::uint8_t>(p[i]);
    return id;
}

boxes::StreamId wire_id(StreamId id) {
    boxes::StreamId out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(id >> (8 * i));
    return out;
}

}  // namespace

std::expected<Packet, std::string> decode_packet(std::string_view m) {
    if (m.empty()) return std::unexpected<std::string>("empty packet");
    const auto tag = static_cast<std::uint8_t>(m[0]);
    if (tag == static_cast<std::uint8_t>(PacketKind::Ping)) return Packet{PacketKind::Ping, 0, {}};
    if (m.size() < kPacketHeader) return std::unexpected(fmt::format("packet too short: {}", m.size()));
    Packet p;
    p.id = read_le64(m.data() + 1);
    switch (tag) {
        case static_cast<std::uint8_t>(PacketKind::Open): p.kind = PacketKind::Open; break;
        case static_cast<std::uint8_t>(PacketKind::End): p.kind = PacketKind::End; break;
        case static_cast<std::uint8_t>(PacketKind::Refuse): p.kind = PacketKind::Refuse; break;
        case static_cast<std::uint8_t>(PacketKind::Data):
            p.kind = PacketKind::Data;
            p.payload = m.substr(kPacketHeader);
            break;
        default: return std::unexpected(fmt::format("unknown tag: 0x{:02x}", tag));
    }
    return p;
}

std::string encode_packet(PacketKind kind, StreamId id, std::string_view payload) {
    boxes::Frame frame;
    switch (kind) {
        case PacketKind::Open: frame = boxes::Open{wire_id(id)}; break;
        case PacketKind::End: frame = boxes::End{wire_id(id)}; break;
        case PacketKind::Refuse: frame = boxes::Refuse{wire_id(id)}; break;
        case PacketKind::Ping: frame = boxes::Ping{}; break;
        case PacketKind::Data:
            frame = boxes::Data{wire_id(id), boxes::Bytes(payload.begin(), payload.end())};
            break;
    }
    const boxes::Bytes bytes = boxes::encode_frame(frame);
    return std::string(bytes.begin(), bytes.end());
}

std::string client_hello(const std::string& token) {
    return json::to_compact(nlohmann::ordered_json{{"tunnel_token", token}});
}

fennimar_utils::Status read_json(const json::Value& v, ServerHello& out) {
    return json::RecordReader(v, "struct ServerHello")
        .required("status", out.status)
        .optional("subdomain", out.subdomain)
        .optional("error", out.error)
        .finish();
}

std::optional<ServerHello> read_server_hello(std::string_view text) {
    auto hello = json::parse_record<ServerHello>(text);
    if (!hello) return std::nullopt;
    return std::move(*hello);
}

std::string derive_domains_ws_url(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    std::string_view scheme = "ws://";
    if (url.starts_with("https://")) {
        scheme = "wss://";
        url.remove_prefix(8);
    } else if (url.starts_with("http://")) {
        url.remove_prefix(7);
    }
    const std::string_view authority = url.substr(0, url.find('/'));
    std::string_view host = authority;
    std::optional<std::string_view> port;
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        const auto digits = authority.substr(colon + 1);
        if (digits.find_first_not_of("0123456789") == std::string_view::npos) {
            host = authority.substr(0, colon);
            port = digits;
        }
    }
    if (host != "localhost" && host != "127.0.0.1") return std::string(kProductionTunnelBase);
    const std::string_view chosen = (!port || *port == "9400") ? std::string_view("9500") : *port;
    return fmt::format("{}{}:{}", scheme, host, chosen);
}

std::string display_domain(std::string_view subdomain) {
    if (subdomain.find('.') != std::string_view::npos) return std::string(subdomain);
    return fmt::format("{}.{}", subdomain, kPublicSiteDomain);
}

}  // namespace velantrine::server::domains
