/*
 * Pins the packet byte layout and decode errors, then the connection helpers, record parsing and
 * job routing of the mining client and relay. The tests call functions directly with literal
 * inputs, mostly in tables, and need no server or shared fixture. Packet tests compare exact bytes
 * as well as round trips, since an encoder and decoder that changed together would still agree
 * with each other.
 */
#include "mining/packet.hpp"

#include <gtest/gtest.h>

#include "mining/client.hpp"
#include "mining/relay.hpp"

namespace velantrine::server::mining {
namespace {

// Builds a message from numbers, so zero bytes and values above 127 can be written plainly; a C
// string literal converted to std::string would stop at the first zero.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

TEST(MiningPacket, DecodeErrorsAndEdges) {
    struct Case {
        std::string message;
        std::string error;  // empty: decodes
    };
    // The rows also fix the order of the checks. Tag 9 with eight bytes fails on length, while
    // tags 0 and 200 with a full head fail on the tag. The cancel row carries 0xff, which cannot
    // occur in UTF-8.
    const Case cases[] = {
        {"", "empty packet"},
        {bytes({1}), "packet too short: 1"},
        {bytes({9, 0, 0, 0, 0, 0, 0, 0}), "packet too short: 8"},
        {bytes({0, 0, 0, 0, 0, 0, 0, 0, 0}), "unknown tag: 0x00"},
        {bytes({200, 0, 0, 0, 0, 0, 0, 0, 0}), "unknown tag: 0xc8"},
        {bytes({7, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}), "cancel packet has invalid request id"},
        {bytes({5}), ""},
        {bytes({6}), ""},
    };
    for (const Case& c : cases) {
        auto decoded = decode(c.message);
        if (c.error.empty()) {
            EXPECT_TRUE(decoded.has_value()) << c.message.size();
        } else {
            // ASSERT leaves the test here, because reading error() from a result that holds a
            // value is undefined.
            ASSERT_FALSE(decoded.has_value()) << c.error;
            EXPECT_EQ(decoded.error(), c.error);
        }
    }
    // The first two are arrays with a wrong element, the next two are not arrays, and the last has
    // text after a complete array. Only the common prefix is compared, as the rest of the message
    // depends on the cause.
    for (std::string payload : {"[null]", "[1]", "null", "{}", "[\"a\"] x"}) {
        auto decoded = decode(bytes({8, 0, 0, 0, 0, 0, 0, 0, 0}) + payload);
        ASSERT_FALSE(decoded.has_value()) << payload;
        EXPECT_TRUE(decoded.error().starts_with("inflight packet payload invalid: ")) << decoded.error();
    }
}

TEST(MiningPacket, LayoutAndRoundTrips) {
    // The encoder writes all nine bytes for a ping, although decode() accepts the tag byte alone.
    EXPECT_EQ(encode(packet::Ping{}), bytes({5, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(encode(packet::End{1}), bytes({3, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(encode(packet::Inflight{}), bytes({8, 0, 0, 0, 0, 0, 0, 0, 0}) + "[]");
    EXPECT_EQ(encode(packet::Cancel{"r"}), bytes({7, 0, 0, 0, 0, 0, 0, 0, 0}) + "r");
    // Extra bytes after Open are dropped; a Cancel's stream field is ignored.
    EXPECT_EQ(decode(bytes({1, 2, 1, 0, 0, 0, 0, 0, 0, 9})).value(), ControlPacket(packet::Open{258}));
    EXPECT_EQ(decode(bytes({7, 4, 4, 4, 4, 4, 4, 4, 4}) + "id").value(), ControlPacket(packet::Cancel{"id"}));
    // A bare head is a complete Data packet with an empty payload, not a short one.
    EXPECT_EQ(decode(bytes({2, 0, 0, 0, 0, 0, 0, 0, 0})).value(), ControlPacket(packet::Data{0, ""}));

    // Holds one packet of each kind with awkward contents. ~0 fills all eight id bytes and 256
    // sets just the second. The Data payload has a zero byte and one that is not UTF-8, so its
    // length of 3 is passed explicitly. The inflight list contains a quote that JSON must escape.
    const ControlPacket packets[] = {packet::Open{~0ull},         packet::Data{7, std::string("\0x\xff", 3)},
                                     packet::End{1},              packet::Refuse{256},
                                     packet::Ping{},              packet::Pong{},
                                     packet::Cancel{"req-\xc3\xa9"}, packet::Inflight{{"a", "b\"c"}}};
    // The index printed on failure tells which variant alternative broke.
    for (const ControlPacket& p : packets) EXPECT_EQ(decode(encode(p)).value(), p) << p.index();
}

// The value 256 tells the byte orders apart: its 1 appears in the second pair of digits, whereas a
// big-endian key would end in "0100".
TEST(MiningPacket, SlotKeysAreLittleEndianHex) {
    EXPECT_EQ(hex_stream_id(0), "0000000000000000");
    EXPECT_EQ(hex_stream_id(1), "0100000000000000");
    EXPECT_EQ(hex_stream_id(255), "ff00000000000000");
    EXPECT_EQ(hex_stream_id(256), "0001000000000000");
}

TEST(MiningHelpers, WebSocketBaseAndRequest) {
    EXPECT_EQ(derive_ws_base("https://api.example/"), "wss://api.example");
    EXPECT_EQ(derive_ws_base("http://h:1//"), "ws://h:1");
    EXPECT_EQ(derive_ws_base("host"), "ws://host");
    EXPECT_EQ(derive_ws_base("HTTPS://h"), "ws://HTTPS://h");
    EXPECT_EQ(derive_ws_base("/"), "ws://");

    auto cookie = build_ws_request("ws://h/x", std::string("mly-m-abc"));
    ASSERT_TRUE(cookie);
    // The exact count shows that a token sent as a cookie does not add an Authorization header
    // too, and it guards the index below.
    ASSERT_EQ(cookie->headers.size(), 1u);
    EXPECT_EQ(cookie->headers[0], (std::pair<std::string, std::string>{"cookie", "vtn_web=mly-m-abc"}));
    auto bearer = build_ws_request("ws://h/x", std::string("tok"));
    ASSERT_TRUE(bearer);
    EXPECT_EQ(bearer->headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer tok"}));
    // An empty token gives a request without headers, not a "Bearer " header with nothing after
    // it.
    EXPECT_TRUE(build_ws_request("ws://h/x", std::string())->headers.empty());
    // A line break in the token makes the build fail; written out as it is, it would end the
    // header and start another one.
    EXPECT_FALSE(build_ws_request("ws://h/x", std::string("a\r\nX: y")));
    EXPECT_FALSE(build_ws_request("not a uri", std::nullopt));
}

TEST(MiningHelpers, EncodingLoopbackAndBase64) {
    const std::pair<const char*, bool> loopback[] = {
        {"  http://127.0.0.1:8080/x  ", true}, {"http://localhost.evil", true}, {"http://127.0.0.2", false},
        {"HTTP://127.0.0.1", false},           {"http://[::1]:9", true},        {"http://0.0.0.0", false}};
    for (const auto& [endpoint, expected] : loopback) EXPECT_EQ(endpoint_is_loopback(endpoint), expected) << endpoint;


    // An unset name falls back to one made from the platform, but a name set to the empty string
    // is kept, as the last check shows.
    const DeviceIdentity unset = device_identity(std::nullopt, std::nullopt, "linux");
    EXPECT_EQ(unset.device_id, "");
    EXPECT_EQ(unset.name, "velantrine-linux");
    EXPECT_EQ(device_identity(std::string("d"), std::string(), "linux").name, "");
}

TEST(MiningHelpers, BackoffTable) {
    const MiningTimings timings;
    // The wait doubles from 2 seconds: the fifth failure gives 32, and the sixth would give 64 but
    // is held at 60. Zero failures wait as long as one.
    const std::pair<unsigned, int> waits[] = {{0, 2}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 60}, {10, 60}, {11, 60}};
    for (const auto& [failures, seconds] : waits)
        EXPECT_EQ(backoff(timings, failures), std::chrono::seconds(seconds)) << failures;
}

TEST(MiningRecords, NodeRecordAndDescriptorReading) {
    namespace json = fennimar_utils::json;
    auto only_id = json::parse_record<NodeRecord>(R"({"node_id":"n","quantization":null})");
    ASSERT_TRUE(only_id);
    // A null quantization reads the same as a missing one, and fields not given keep their
    // defaults.
    EXPECT_EQ(*only_id, (NodeRecord{.node_id = "n"}));
    // A record may also be an array in field order, so the third element is the quantization;
    // later fields may be left out.
    auto positional = json::parse_record<NodeRecord>(R"(["n","m","q8"])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->quantization, "q8");
    // Refused are a missing or repeated node_id, one of the wrong type, an empty array, an array
    // of seven elements and a bare string.
    for (const char* bad : {R"({"model_id":"m"})", R"({"node_id":"n","node_id":"o"})", R"({"node_id":1})", "[]",
                            R"(["n","m",null,"e",null,"d","x"])", "\"n\""})
        EXPECT_FALSE(json::parse_record<NodeRecord>(bad)) << bad;

    // content_type may be absent, but the second row below shows that an explicit null is refused,
    // unlike the null quantization above. The third row has text after the object.
    EXPECT_TRUE(json::parse_record<JobDescriptor>(R"({"request_id":"r","method":"GET","path":"/p","body_base64":""})"));
    for (const char* bad : {R"({"request_id":"r","path":"/p","body_base64":""})",
                            R"({"request_id":"r","method":"POST","path":"/p","body_base64":"","content_type":null})",
                            R"({"request_id":"r","method":"POST","path":"/p","body_base64":""} x)"})
        EXPECT_FALSE(json::parse_record<JobDescriptor>(bad)) << bad;
}

TEST(MiningRelay, OnlyJobRoutesPassAfterTheChatRewrite) {
    // Just the exact path is rewritten; a query, a trailing slash or different case leaves it as
    // it was.
    EXPECT_EQ(rewrite_job_path("/api/chat/completions"), "/v1/chat/completions");
    for (const char* kept : {"/api/chat/completions?x=1", "/api/chat/completions/", "/API/chat/completions"})
        EXPECT_EQ(rewrite_job_path(kept), kept);
    for (const char* ok : {"/v1/chat/completions", "/api/v1/images", "/v1/images/generations", "/api/v1/videos",
                           "/v1/videos/generations", "/api/v1/music", "/v1/decide", "/api/stt/transcriptions",
                           "/v1/audio/transcriptions", "/api/tts/speech", "/v1/audio/speech", "/v1/decide?x=1"})
        EXPECT_TRUE(is_job_route(ok)) << ok;
    // "/api/chat/completions" is refused here, so the rewrite has to run before this check. A path
    // with dot segments is refused too, since resolving it would lead to another route. A fragment
    // is refused, while a query passes.
    for (const char* refused : {"/api/shutdown", "/api/wallet/init-seed", "/v1/chat/completions/../../api/shutdown",
                                "/api/chat/completions", "", "/v1/decide#x", "/V1/decide"})
        EXPECT_FALSE(is_job_route(refused)) << refused;
}

TEST(MiningRelay, JobUrlIsTheEndpointsOriginAndPrefixThenTheJobRoute) {
    // Dot segments in the endpoint are resolved before the route is appended, also when written as
    // %2e, and they cannot climb above the root: "/a/../../b/" becomes "/b". The rows marked local
    // have no prefix left after that step, which is why they are accepted.
    const struct {
        const char* endpoint;
        const char* path;
        const char* url;
        bool local;
    } sent[] = {
        {"http://127.0.0.1:8080", "/v1/chat/completions", "http://127.0.0.1:8080/v1/chat/completions", true},
        {"http://localhost:8080/.", "/v1/decide?x=1", "http://localhost:8080/v1/decide?x=1", true},
        {"https://node.example:9/base/./a/..", "/api/v1/images", "https://node.example:9/base/api/v1/images", false},
        {"http://node.example/../../up", "/v1/audio/speech", "http://node.example/up/v1/audio/speech", false},
        {"http://node.example/%2e%2e/up", "/v1/audio/speech", "http://node.example/up/v1/audio/speech", false},
        {"http://node.example/a/../../b/", "/v1/decide", "http://node.example/b/v1/decide", false},
        {"http://[::1]:8080/..", "/v1/decide", "http://[::1]:8080/v1/decide", true},
    };
    for (const auto& c : sent) {
        SCOPED_TRACE(c.endpoint);
        const auto target = job_target(c.endpoint, c.path);
        ASSERT_TRUE(target);
        EXPECT_EQ(target->url.buffer(), c.url);
        EXPECT_EQ(target->local, c.local);
    }

    // For a local host the resolved prefix counts: "/x/../api" still leaves "/api" and is refused.
    // 127.1, 2130706433 and 0x7f.0.0.1 are other spellings of 127.0.0.1. The last group shows that
    // the route check is applied here as well.
    const std::pair<const char*, const char*> refused[] = {
        // User info, a query or a fragment in the endpoint.
        {"http://user@node.example", "/v1/decide"},
        {"http://@node.example", "/v1/decide"},
        {"http://node.example/x?y=", "/v1/decide"},
        {"http://node.example/api/shutdown#", "/v1/decide"},
        // A path prefix on this machine, however the host is written.
        {"http://127.0.0.1:8080/api/shutdown", "/v1/decide"},
        {"http://127.0.0.1:8080/x/../api", "/v1/decide"},
        {"http://127.0.0.1:8080/%2e%2e/api", "/v1/decide"},
        {"http://127.1:8080/api", "/v1/decide"},
        {"http://2130706433:8080/api", "/v1/decide"},
        {"http://0x7f.0.0.1:8080/api", "/v1/decide"},
        {"http://0.0.0.0:8080/api", "/v1/decide"},
        {"http://[::1]:8080/api", "/v1/decide"},
        {"http://[::]:8080/api", "/v1/decide"},
        {"http://[::ffff:127.0.0.1]:8080/api", "/v1/decide"},
        {"http://LocalHost.:8080/api", "/v1/decide"},
        {"http://ui.localhost:8080/api", "/v1/decide"},
        {"http://local%68ost:8080", "/v1/decide"},
        // Not an http(s) URL with a host.
        {"ftp://node.example", "/v1/decide"},
        {"file:///tmp", "/v1/decide"},
        {"http:/node.example", "/v1/decide"},
        {"node.example:80", "/v1/decide"},
        // Not a job route.
        {"http://node.example", "/api/shutdown"},
        {"http://node.example", "/v1/decide#x"},
        {"http://node.example", "/v1/decide?x#y"},
        {"http://node.example", "/v1/chat/completions/../../api/shutdown"},
    };
    for (const auto& [endpoint, path] : refused) {
        const auto target = job_target(endpoint, path);
        // The streamed text is evaluated just when the expectation fails, that is when `target`
        // holds a value, so reading through it is valid.
        EXPECT_FALSE(target) << endpoint << " " << path << " -> " << target->url.buffer();
    }
}

}  // namespace
}  // namespace velantrine::server::mining
