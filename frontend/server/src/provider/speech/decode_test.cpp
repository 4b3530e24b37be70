/*
 * Checks decoding from three sides: hand-written PCM and ramps with exact results, one-second
 * clips made in several containers, and WebM bytes that are damaged or built by hand to drive the
 * repair. The helpers be, size8 and element write EBML, while damage_first_track_entry breaks a
 * real clip. Tests that expect a container to decode, or a probe error, need the FFmpeg module to
 * load.
 */
#include "provider/speech/decode.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "provider/speech/speech_fixture_test.hpp"

namespace velantrine::server::provider::speech {
namespace {

using testing::ScratchDir;

TEST(RawPcm, SamplesDurationAndEmptyInputs) {
    // The length is given because the first byte is NUL. Little-endian, the bytes are 0x8000 and
    // 0x7FFF, the two ends of the 16-bit range.
    const std::string bytes("\x00\x80\xFF\x7F", 4);
    auto out = decode_to_mono_16k(bytes, "pcm");
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_EQ(out->samples.size(), 2u);
    EXPECT_FLOAT_EQ(out->samples[0], -1.0f);
    EXPECT_FLOAT_EQ(out->samples[1], 32767.0f / 32768.0f);
    // Two samples at 16 kHz: 2 / 16000 s.
    EXPECT_DOUBLE_EQ(out->duration, 0.000125);

    // A lone byte is not empty input, so the decode succeeds, but it holds no whole sample.
    auto one = decode_to_mono_16k(std::string("\x01", 1), "pcm");
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->samples.empty());

    auto none = decode_to_mono_16k("", "pcm");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no audio decoded");

    // Only the exact lowercase hint takes the raw road; "PCM" is an extension for the probe.
    auto upper = decode_to_mono_16k(bytes, "PCM");
    ASSERT_FALSE(upper);
    EXPECT_TRUE(upper.error().message->starts_with("probing audio container || ")) << *upper.error().message;
}

TEST(Resample, LinearInterpolationTo16k) {
    std::vector<float> ramp(44100);
    // Each sample equals its own index, so an output value is the source position it was read
    // from.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    const std::vector<float> out = resample_to_16k(ramp, 44100);
    ASSERT_EQ(out.size(), 16000u);
    for (std::size_t i : {1u, 7u, 15999u}) {
        // 44100 / 16000 = 2.75625 input samples per output. The last index, 15999, lands on
        // 44097.24375, where floats are about 0.004 apart, hence the loose tolerance.
        const double x = 2.75625 * static_cast<double>(i);
        EXPECT_NEAR(out[i], x, 1e-2) << i;
    }
    // 1 * 16000 / 44100 rounds down to 0 and is raised to 1, so a single sample survives.
    EXPECT_EQ(resample_to_16k({0.25f}, 44100), std::vector<float>{0.25f});
}

// One clip to make and how far its decoded length may be off. The tolerance applies to the
// duration and, scaled by 16000, to the sample count.
struct Fixture {
    const char* name;
    int rate;
    int channels;
    std::vector<std::string> args;
    double tolerance;  // seconds; lossy codecs pad their ends
};

TEST(DecodeFixtures, ContainersDecodeToTheExpectedLength) {
    ScratchDir dir;
    const std::vector<Fixture> fixtures{
        {"a.wav", 44100, 2, {"-c:a", "pcm_s16le"}, 0},
        {"b.wav", 8000, 1, {"-c:a", "pcm_mulaw"}, 0},
        {"c.flac", 16000, 1, {"-c:a", "flac"}, 0},
        {"d.mp3", 44100, 1, {"-c:a", "libmp3lame", "-b:a", "64k"}, 0.03},
        {"e.ogg", 48000, 2, {"-c:a", "libvorbis"}, 0.01},
        {"f.m4a", 44100, 1, {"-c:a", "aac"}, 0.03},
        {"g.aac", 22050, 1, {"-c:a", "aac", "-f", "adts"}, 0.1},
        {"h.webm", 48000, 1, {"-c:a", "libvorbis"}, 0.02},  // Matroska keeps Vorbis' priming
    };
    for (const auto& f : fixtures) {
        const std::string clip = testing::make_clip(dir, f.name, f.rate, f.channels, f.args);
        ASSERT_FALSE(clip.empty()) << f.name;
        // No hint is given, so the format has to be found from the bytes alone.
        auto out = decode_to_mono_16k(clip, std::nullopt);
        ASSERT_TRUE(out) << f.name << ": " << out.error().to_string();
        // The tiny slack lets the lossless formats use a tolerance of 0; the extra sample on the
        // next line covers rounding in the resampler.
        EXPECT_NEAR(out->duration, 1.0, f.tolerance + 1e-9) << f.name;
        EXPECT_NEAR(static_cast<double>(out->samples.size()), 16000.0, 16000.0 * f.tolerance + 1) << f.name;
        float peak = 0;
        for (float s : out->samples) peak = std::max(peak, std::fabs(s));
        EXPECT_GT(peak, 0.05f) << f.name;  // a tone, not silence
    }
}

// Same container as h.webm above, so the codec is what gets refused. The message is compared
// whole: a context put in front of it would fail the test.
TEST(DecodeFixtures, OpusIsRefused) {
    ScratchDir dir;
    const std::string clip = testing::make_clip(dir, "o.webm", 48000, 1, {"-c:a", "libopus"});
    ASSERT_FALSE(clip.empty());
    auto out = decode_to_mono_16k(clip, "webm");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "opus decoding not supported node-side; refusing the job");
}

TEST(DecodeFixtures, GarbageFailsWithTheProbeContext) {
    // The input does not start with an EBML header, so no repair is tried and the probe's error
    // comes back as it was.
    auto out = decode_to_mono_16k(std::string(4096, 'x'), "wav");
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message->starts_with("probing audio container || "));
}

// ---- WebM repair -------------------------------------------------------------

std::string be(std::uint64_t v, int n) {
    std::string s;
    // Highest byte first, the byte order of EBML IDs and sizes.
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}
// An eight-byte size field with value 0. The explicit length keeps the NULs.
const std::string kDamaged("\x01\x00\x00\x00\x00\x00\x00\x00", 8);
// Uses the eight-byte form even for small values, which makes offsets easy to count: an element
// with a one-byte ID and one byte of content takes 10 bytes.
std::string size8(std::uint64_t v) { return "\x01" + be(v, 7); }
std::string element(std::uint32_t id, int id_width, const std::string& content) {
    return be(id, id_width) + size8(content.size()) + content;
}
std::string ebml_prefix() {
    // A small valid header, then a Segment whose size is all ones, meaning unknown. Elements
    // appended to the result become its children.
    return element(0x1A45DFA3, 4, element(0x4286, 2, "\x01")) + be(0x18538067, 4) + "\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF";
}

// A live WebM (unknown segment size, as browsers write them) whose first
// TrackEntry lost its size: 8 zero-length bytes. Tracks' own size is kept right.
std::string damage_first_track_entry(const std::string& webm) {
    // Skips the header's four-byte ID; its size field comes next.
    std::size_t p = 4;
    auto header = ebml_read_size(webm, p);
    p += header->second + header->first;                // Segment ID
    p += 4 + ebml_read_size(webm, p + 4)->second;      // first top-level element
    while (p + 4 < webm.size()) {
        const auto first = static_cast<unsigned char>(webm[p]);
        // ID width from the first byte, by the same marker rule as in the decoder.
        const std::size_t idw = first >= 0x80 ? 1 : first >= 0x40 ? 2 : first >= 0x20 ? 3 : 4;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < idw; ++i) value = (value << 8) | static_cast<unsigned char>(webm[p + i]);
        auto size = ebml_read_size(webm, p + idw);
        const std::size_t content = p + idw + size->second;
        if (value == 0x1654AE6B) {
            // Tracks: rewrite its size (8 bytes) and its first TrackEntry's (damaged).
            auto entry_size = ebml_read_size(webm, content + 1);
            // Relies on TrackEntry being the first child of Tracks, with its one-byte ID.
            const std::size_t entry_content = content + 1 + entry_size->second;
            const std::string entry_body = webm.substr(entry_content, entry_size->first);
            const std::string rest_of_tracks = webm.substr(entry_content + entry_size->first,
                                                           content + size->first - entry_content - entry_size->first);
            const std::string tracks_content = "\xAE" + kDamaged + entry_body + rest_of_tracks;
            // Rewriting the size fields can change the length of the file, which the unknown
            // Segment size allows.
            return webm.substr(0, p) + be(0x1654AE6B, 4) + size8(tracks_content.size()) + tracks_content +
                   webm.substr(content + size->first);
        }
        p = content + size->first;
    }
    // Empty when no Tracks was found; the caller asserts on that.
    return {};
}

TEST(WebmRepair, DamagedTrackEntryIsMeasuredAndDecodes) {
    ScratchDir dir;
    const std::string clip = testing::make_clip(dir, "live.webm", 48000, 1, {"-c:a", "libvorbis", "-live", "1"});
    ASSERT_FALSE(clip.empty());
    const std::string damaged = damage_first_track_entry(clip);
    ASSERT_FALSE(damaged.empty());
    // Without this failure decode_to_mono_16k would return before the repair and the rest would
    // prove nothing.
    ASSERT_FALSE(decode_container(damaged, "webm"));  // the first decode fails

    const std::vector<RepairEdit> edits = find_repair_edits(damaged);
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_FALSE(edits[0].remove);
    // Writing a size replaces eight bytes with eight, so the length stays.
    EXPECT_EQ(apply_repair_edits(damaged, edits).size(), damaged.size());

    auto out = decode_to_mono_16k(damaged, "webm");
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_NEAR(out->duration, 1.0, 0.02);
}

TEST(WebmRepair, CraftedLayouts) {
    // Two TrackEntries, the first damaged: its size becomes the distance to the second.
    const std::string first_body = element(0xD7, 1, "\x01");
    const std::string second = element(0xAE, 1, element(0xD7, 1, "\x02"));
    const std::string tracks_content = "\xAE" + kDamaged + first_body + second;
    const std::string file1 = ebml_prefix() + element(0x1654AE6B, 4, tracks_content);
    // Tracks comes last in the file, so its content is located by counting back from the end.
    const std::size_t tracks_content_at = file1.size() - tracks_content.size();
    const auto edits1 = find_repair_edits(file1);
    ASSERT_EQ(edits1.size(), 1u);
    // The size field starts one byte after the 0xAE ID, and the distance to the second entry is
    // the 10 bytes of first_body.
    EXPECT_EQ(edits1[0], (RepairEdit{false, tracks_content_at + 1, first_body.size()}));
    const std::string fixed1 = apply_repair_edits(file1, edits1);
    EXPECT_EQ(fixed1.size(), file1.size());
    EXPECT_EQ(fixed1.substr(tracks_content_at + 1, 8), size8(first_body.size()));

    // A damaged, empty Tags right before a Cluster is removed: ID and size field.
    const std::string file2 = ebml_prefix() + be(0x1254C367, 4) + kDamaged + element(0x1F43B675, 4, "xyz");
    const auto edits2 = find_repair_edits(file2);
    ASSERT_EQ(edits2.size(), 1u);
    EXPECT_TRUE(edits2[0].remove);
    // Four bytes of ID and eight of size; the Cluster that follows at once leaves no content.
    EXPECT_EQ(edits2[0].amount, 12u);
    EXPECT_EQ(apply_repair_edits(file2, edits2).size(), file2.size() - 12);

    // Nothing damaged, or not EBML at all: no edits, the first error stands.
    EXPECT_TRUE(find_repair_edits(ebml_prefix() + element(0x1549A966, 4, "abc")).empty());
    // Damaged fields are present here, but the missing EBML header ends the search before they are
    // read.
    EXPECT_TRUE(find_repair_edits("RIFF" + kDamaged + kDamaged).empty());
}

TEST(WebmRepair, DeepNestingDoesNotCrash) {
    // ~1.8 MB of damaged elements nested in each other: one stack frame each if
    // walked without a bound.
    std::string file = ebml_prefix() + be(0x1549A966, 4) + kDamaged;
    // 0xEC is not a stop ID and its size reads as zero, so each one is taken as the child of the
    // one before.
    for (int i = 0; i < 200'000; ++i) file += "\xEC" + kDamaged;
    // The depth limit stops the walk and discards its edits, so the decode below reports its first
    // error.
    EXPECT_TRUE(find_repair_edits(file).empty());
    auto out = decode_to_mono_16k(file, "webm");
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message->starts_with("probing audio container"));
}

}  // namespace
}  // namespace velantrine::server::provider::speech
