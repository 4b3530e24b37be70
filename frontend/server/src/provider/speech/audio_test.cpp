#include "provider/speech/audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "provider/speech/speech_fixture_test.hpp"

namespace velantrine::server::provider::speech {
namespace {

std::vector<float> tone(std::size_t n, std::uint32_t rate) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / rate));
    return s;
}


TEST(ToI16, ClampScaleTruncate) {
    const std::vector<float> in{1.5f, -2.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(), 1.0f};
    const std::string out = to_i16_le(in);
    ASSERT_EQ(out.size(), 10u);
    const std::vector<std::int16_t> want{32767, -32767, 16383, 0, 32767};
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(out[2 * i]) |
                                                 (static_cast<std::uint8_t>(out[2 * i + 1]) << 8));
        EXPECT_EQ(v, want[i]) << i;
    }
}

TEST(AudioEncoder, FormatsAndPlainKinds) {
    for (const char* bad : {"MP3", "flac", ""}) EXPECT_FALSE(AudioEncoder::create(bad, 24000)) << bad;

    auto wav = AudioEncoder::create("wav", 24000);
    auto first = wav->push({{}, true}, 24000);
    ASSERT_TRUE(first);
    const std::string header("RIFF\xFF\xFF\xFF\xFFWAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\xC0\x5D\x00\x00"
                             "\x80\xBB\x00\x00\x02\x00\x10\x00" "data\xFF\xFF\xFF\xFF", 44);
    EXPECT_EQ(*first, header);
    EXPECT_EQ(wav->push({{0.5f}, false}, 24000)->size(), 2u);  // the header only once
    EXPECT_EQ(wav->finish(), "");

    auto pcm = AudioEncoder::create("pcm", 24000);
    EXPECT_EQ(*pcm->push({{}, false}, 24000), "");
    EXPECT_EQ(pcm->push({{0.5f, -0.5f}, false}, 24000)->size(), 4u);
}

TEST(AudioEncoder, Mp3FramesAreWholeAndTheStreamEnds) {
    auto mp3 = AudioEncoder::create("mp3", 24000);
    std::string out;
    const std::vector<float> samples = tone(24000, 24000);
    for (std::size_t off = 0; off < samples.size(); off += 4800) {
        auto bytes = mp3->push({std::vector<float>(samples.begin() + off, samples.begin() + off + 4800), false}, 24000);
        ASSERT_TRUE(bytes) << bytes.error().to_string();
        out += *bytes;
    }
    EXPECT_GT(out.size(), 0u) << "frames come out before the end";
    auto tail = mp3->push({{}, true}, 24000);
    ASSERT_TRUE(tail);
    EXPECT_FALSE(tail->empty());
    out += *tail;
    EXPECT_EQ(mp3->finish(), "");
    const int frames = testing::mp3_frames(out);
    EXPECT_GE(frames, 24000 / 576);
}

TEST(AudioEncoder, Mp3RefusesRatesMpegLacks) {
    auto mp3 = AudioEncoder::create("mp3", 7000);
    EXPECT_EQ(*mp3->push({{}, false}, 7000), "");  // nothing fed yet
    auto fed = mp3->push({tone(700, 7000), false}, 7000);
    ASSERT_FALSE(fed);
    EXPECT_TRUE(fed.error().message->starts_with("mp3 push || ")) << *fed.error().message;
}

}  // namespace
}  // namespace velantrine::server::provider::speech
