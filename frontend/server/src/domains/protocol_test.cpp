#include "domains/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velantrine::server::domains {
namespace {

using namespace std::string_literals;

std::string header(char tag, std::string_view id_bytes = "\x01\x02\x03\x04\x05\x06\x07\x08") {
    return std::string(1, tag) + std::string(id_bytes);
}

TEST(TunnelPacket, DecodeTable) {
    struct Case {
        const char* name;
        std::string message;
        std::string error;  // empty: decodes
        PacketKind kind = PacketKind::Ping;
        StreamId id = 0;
        std::string payload;
    };
    const Case cases[] = {
        {"empty", "", "empty packet"},
        {"lone ping byte", "\x05"s, "", PacketKind::Ping, 0},
        {"ping with an id and more", header(5) + "xyz", "", PacketKind::Ping, 0},
        {"lone open byte", "\x01"s, "packet too short: 1"},
        {"eight bytes", header(2).substr(0, 8), "packet too short: 8"},
        {"data without payload", header(2), "", PacketKind::Data, 0x0807060504030201},
        {"data", header(2) + "hello", "", PacketKind::Data, 0x0807060504030201, "hello"},
        {"open with extra bytes", header(1) + "ignored", "", PacketKind::Open, 0x0807060504030201},
        {"end", header(3), "", PacketKind::End, 0x0807060504030201},
        {"refuse", header(4), "", PacketKind::Refuse, 0x0807060504030201},
        {"tag 0", header(0), "unknown tag: 0x00"},
        {"tag 6", header(6), "unknown tag: 0x06"},
        {"tag 10", header(10), "unknown tag: 0x0a"},
        {"tag 255", header('\xff'), "unknown tag: 0xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = decode_packet(c.message);
        if (!c.error.empty()) {
            ASSERT_FALSE(p.has_value());
            EXPECT_EQ(p.error(), c.error);
            continue;
        }
        ASSERT_TRUE(p.has_value()) << p.error();
        EXPECT_EQ(p->kind, c.kind);
        EXPECT_EQ(p->id, c.id);
        EXPECT_EQ(p->payload, c.payload);
    }
}

TEST(TunnelPacket, EncodingIsLittleEndianAndPingCarriesNoId) {
    EXPECT_EQ(encode_packet(PacketKind::Ping, 0x1122334455667788), "\x05"s + std::string(8, '\0'));
    EXPECT_EQ(encode_packet(PacketKind::End, 0x0807060504030201), header(3));
    EXPECT_EQ(encode_packet(PacketKind::Refuse, 1), "\x04\x01"s + std::string(7, '\0'));
    EXPECT_EQ(encode_packet(PacketKind::Data, 0x0807060504030201, "abc"), header(2) + "abc");
    EXPECT_EQ(encode_packet(PacketKind::Data, 7, ""), "\x02\x07"s + std::string(7, '\0'));
}

TEST(TunnelHello, ClientHelloIsCompact) { EXPECT_EQ(client_hello("t\"1"), R"({"tunnel_token":"t\"1"})"); }

TEST(TunnelHello, ServerHelloTable) {
    struct Case {
        const char* text;
        bool is_hello;
        std::string status;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {R"({"status":"ok"})", true, "ok"},
        {R"({"status":"OK"})", true, "OK"},  // read, but only "ok" accepts
        {R"({"status":"ok","subdomain":"shop","extra":[1,{"a":2}]})", true, "ok"},
        {R"({"status":"denied","error":"bad token"})", true, "denied", "bad token"},
        {R"({})", false},
        {R"({"error":"no status"})", false},
        {R"({"status":"ok","status":"ok"})", false},
        {R"({"status":"ok","subdomain":"a","subdomain":"b"})", false},
        {R"({"status":1})", false},
        {R"({"status":"ok","error":5})", false},
        {R"({"status":"ok","subdomain":true})", false},
        {R"("ok")", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto hello = read_server_hello(c.text);
        ASSERT_EQ(hello.has_value(), c.is_hello);
        if (!hello) continue;
        EXPECT_EQ(hello->status, c.status);
        EXPECT_EQ(hello->error, c.error);
    }
}

TEST(TunnelAddress, DeriveTable) {
    const std::string prod(kProductionTunnelBase);
    const std::pair<const char*, std::string> cases[] = {
        {"http://localhost:9400/", "ws://localhost:9500"},
        {"http://localhost:9400", "ws://localhost:9500"},
        {"https://127.0.0.1", "wss://127.0.0.1:9500"},
        {"http://localhost:8080/api", "ws://localhost:8080"},
        {"http://localhost", "ws://localhost:9500"},
        {"localhost:7000", "ws://localhost:7000"},
        {"http://localhost:9400///", "ws://localhost:9500"},
        {"http://LOCALHOST:9400", prod},
        {"http://127.0.0.2:9400", prod},
        {"http://localhost:x9", prod},  // not a port: the host is "localhost:x9"
        {"https://api.velantrine.network", prod},
        {"", prod},
        {"http://[::1]:9400", prod},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(derive_domains_ws_url(in), out) << in;
}

TEST(TunnelAddress, DisplayDomain) {
    EXPECT_EQ(display_domain("shop"), "shop." + std::string(kPublicSiteDomain));
    EXPECT_EQ(display_domain("shop.example.org"), "shop.example.org");
}

}  // namespace
}  // namespace velantrine::server::domains
