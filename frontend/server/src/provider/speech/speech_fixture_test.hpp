// Test helpers for the speech engines: clips made by Debian's ffmpeg, a
// scratch folder, the stand-in libraries' scripts and call records.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_ffmpeg.hpp"
#include "fennimar_utils/json.hpp"

extern char** environ;

namespace velantrine::server::provider::speech::testing {

class ScratchDir {
public:
    ScratchDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("vtn-speech-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

using vtn::testing::run_ffmpeg;

// One second of a 440 Hz tone (stereo when `channels` is 2) encoded as asked.
inline std::string make_clip(const ScratchDir& dir, const std::string& name, int rate, int channels,
                             std::vector<std::string> codec_args) {
    std::vector<std::string> args{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=1",
                                  "-ac", std::to_string(channels)};
    args.insert(args.end(), codec_args.begin(), codec_args.end());
    args.push_back((dir / name).string());
    if (!run_ffmpeg(args)) return {};
    return read_file(dir / name);
}

inline std::vector<nlohmann::json> records(const std::filesystem::path& path, const std::string& call) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto doc = fennimar_utils::json::parse_json(line);
        if (doc && doc->is_object() && doc->value("call", "") == call) out.push_back(std::move(*doc));
    }
    return out;
}

// 1 s of s16le mono at 16 kHz: a quiet ramp.
inline std::string pcm_second() {
    std::string bytes;
    for (int i = 0; i < 16000; ++i) {
        const auto v = static_cast<std::int16_t>((i % 200) * 10);
        bytes.push_back(static_cast<char>(v & 0xFF));
        bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    return bytes;
}

// Walks the frame headers from the first byte to the last: every frame must be
// MPEG-2 Layer III, 48 kbit/s, 24 kHz, mono. The frame count, or -1.
inline int mp3_frames(const std::string& mp3) {
    std::size_t p = 0;
    int frames = 0;
    while (p < mp3.size()) {
        if (p + 4 > mp3.size()) return -1;
        const auto b1 = static_cast<unsigned char>(mp3[p + 1]);
        const auto b2 = static_cast<unsigned char>(mp3[p + 2]);
        const auto b3 = static_cast<unsigned char>(mp3[p + 3]);
        if (static_cast<unsigned char>(mp3[p]) != 0xFF || (b1 & 0xE0) != 0xE0) return -1;
        if (((b1 >> 3) & 0x3) != 0x2 || ((b1 >> 1) & 0x3) != 0x1) return -1;  // MPEG-2, Layer III
        if ((b2 >> 4) != 6 || ((b2 >> 2) & 0x3) != 1) return -1;              // 48 kbit/s, 24 kHz
        if ((b3 >> 6) != 3) return -1;                                         // mono
        const std::size_t length = 144 + ((b2 >> 1) & 1);                      // 72 * 48000 / 24000 + padding
        if (p + length > mp3.size()) return -1;
        p += length;
        ++frames;
    }
    return frames;
}

}  // namespace velantrine::server::provider::speech::testing
