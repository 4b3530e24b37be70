/*
 * Pins the wire format of the frames from both sides: one table decodes bytes into frames or error
 * texts, the other encodes frames and decodes the result again. Byte sequences are spelled out in
 * full, so a change of tag numbers or field order fails here even if encoder and decoder still
 * agree with each other.
 */
#include "fennimar_utils/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fennimar_utils::boxes {
namespace {

constexpr StreamId kSeven{0, 0, 0, 0, 0, 0, 0, 7};
constexpr StreamId kMixed{0x0a, 0xff, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};

// Lets the tables write bytes as plain integers, without a cast on each one.
Bytes bytes(std::initializer_list<int> list) {
    Bytes out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// Decoding: a frame, or the error text.
struct DecodeCase {
    const char* name;
    Bytes message;
    // Holds either outcome, so one comparison covers both the success and the error rows.
    std::expected<Frame, std::string> want;
};

TEST(FrameTest, DecodeTable) {
    // The two rows with type 9 differ by one byte of length: 8 bytes report "frame too short", 9
    // bytes get as far as "unknown tag".
    const std::vector<DecodeCase> cases = {
        {"empty", {}, std::unexpected<std::string>("empty frame")},
        {"ping alone", bytes({5}), Ping{}},
        {"ping ignores what follows", bytes({5, 1, 2}), Ping{}},
        {"short open", bytes({1, 0, 0, 0, 0, 0, 0, 7}), std::unexpected<std::string>("frame too short")},
        {"short unknown type", bytes({9, 0, 0, 0, 0, 0, 0, 7}),
         std::unexpected<std::string>("frame too short")},
        {"unknown type 9", bytes({9, 0, 0, 0, 0, 0, 0, 0, 7}), std::unexpected<std::string>("unknown tag")},
        {"unknown type 0", bytes({0, 0, 0, 0, 0, 0, 0, 0, 7}), std::unexpected<std::string>("unknown tag")},
        {"type 6 is not ours", bytes({6, 0, 0, 0, 0, 0, 0, 0, 7}), std::unexpected<std::string>("unknown tag")},
        {"type 255", bytes({255, 0, 0, 0, 0, 0, 0, 0, 7}), std::unexpected<std::string>("unknown tag")},
        {"open", bytes({1, 0x0a, 0xff, 0, 1, 2, 3, 4, 5}), Open{kMixed}},
        {"data with empty payload", bytes({2, 0, 0, 0, 0, 0, 0, 0, 7}), Data{kSeven, {}}},
        {"data payload", bytes({2, 0, 0, 0, 0, 0, 0, 0, 7, 0x41, 0x42}), Data{kSeven, bytes({0x41, 0x42})}},
        {"end drops trailing bytes", bytes({3, 0x0a, 0xff, 0, 1, 2, 3, 4, 5, 9, 9, 9}), End{kMixed}},
        {"refuse", bytes({4, 0, 0, 0, 0, 0, 0, 0, 7}), Refuse{kSeven}},
    };
    for (const auto& c : cases) {
        // The explicit span selects the overload that takes bytes.
        EXPECT_EQ(decode_frame(std::span<const std::uint8_t>(c.message)), c.want) << c.name;
    }
}

TEST(FrameTest, EncodeTable) {
    const std::vector<std::pair<Frame, Bytes>> cases = {
        {Ping{}, bytes({5, 0, 0, 0, 0, 0, 0, 0, 0})},
        {Data{kSeven, bytes({0x41, 0x42})}, bytes({2, 0, 0, 0, 0, 0, 0, 0, 7, 0x41, 0x42})},
        {Data{kSeven, {}}, bytes({2, 0, 0, 0, 0, 0, 0, 0, 7})},
        {Open{kMixed}, bytes({1, 0x0a, 0xff, 0, 1, 2, 3, 4, 5})},
        {End{kMixed}, bytes({3, 0x0a, 0xff, 0, 1, 2, 3, 4, 5})},
        {Refuse{kMixed}, bytes({4, 0x0a, 0xff, 0, 1, 2, 3, 4, 5})},
    };
    for (const auto& [frame, wire] : cases) {
        const Bytes encoded = encode_frame(frame);
        EXPECT_EQ(encoded, wire) << frame.index();
        // Equal capacity and size show that the encoder reserved the final length up front;
        // growing step by step would usually leave spare room.
        EXPECT_EQ(encoded.capacity(), wire.size()) << "one exact allocation";
        EXPECT_EQ(decode_frame(std::span<const std::uint8_t>(encoded)), frame) << "round trip";
    }
}

TEST(FrameTest, DecodesTextMessages) {
    // The length 11 is passed because the text contains NUL bytes. The literal is split before
    // "AB" since A and B are hex digits and would otherwise join the \x07 escape.
    const std::string message("\x02\x00\x00\x00\x00\x00\x00\x00\x07" "AB", 11);
    EXPECT_EQ(decode_frame(message), Frame(Data{kSeven, bytes({0x41, 0x42})}));
}

TEST(FrameTest, StreamKey) {
    EXPECT_EQ(stream_key(StreamId{0, 0, 0, 0, 0, 0, 0, 1}), "0000000000000001");
    EXPECT_EQ(stream_key(kMixed), "0aff000102030405");
    EXPECT_EQ(stream_key(StreamId{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "ffffffffffffffff");
}

}  // namespace
}  // namespace fennimar_utils::boxes
