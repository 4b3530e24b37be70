// ffmpeg for making the tests' own media (generated pictures and tones, no
// outside input): started straight from the test, argv only, no shell; the
// server's spawn path takes ffmpeg from its media command alone.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vtn::testing {

// Runs `ffmpeg -nostdin -loglevel error -y` with `args`; true on exit status 0.
inline bool run_ffmpeg(std::vector<std::string> args) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, raw.data(), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The same with the test's options written as one line (words without
// blanks of their own) and the output file.
inline bool run_ffmpeg(std::string_view options, const std::filesystem::path& output) {
    std::vector<std::string> args;
    std::istringstream words{std::string(options)};
    for (std::string word; words >> word;) args.push_back(word);
    args.push_back(output.string());
    return run_ffmpeg(std::move(args));
}

}  // namespace vtn::testing
