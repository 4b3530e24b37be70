// ffmpeg for making the tests' own media (generated pictures and tones, no
// outside input), through the same media command and child-process path as
// the server: argv only, descriptors closed, a time limit.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fennimar_utils/media.hpp"
#include "fennimar_utils/process.hpp"

namespace vtn::testing {

// Runs `ffmpeg -nostdin -loglevel error -y` with `args`, the last of them
// the output; true on exit status 0. Inputs are generated ones ("-f lavfi
// -i <graph>"); any other "-i" spoils the command and it does not start. The
// output is bound to 4 GiB and to the test's own "-t" (24 hours without).
inline bool run_ffmpeg(std::vector<std::string> args) {
    using fennimar_utils::media::Device;
    if (args.empty()) return false;
    auto command = fennimar_utils::media::Command::ffmpeg();
    command.args({"-nostdin", "-loglevel", "error", "-y"});
    fennimar_utils::media::OutputBound bound{.bytes = 4ULL << 30, .seconds = 86'400};
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (i + 3 < args.size() && args[i] == "-f" && args[i + 1] == "lavfi" && args[i + 2] == "-i") {
            command.device_input(Device::Lavfi, args[i + 3]);
            i += 3;
            continue;
        }
        if (args[i] == "-t" && i + 2 < args.size()) bound.seconds = std::stod(args[i + 1]);
        command.arg(args[i]);
    }
    command.output(args.back(), bound);
    if (command.refusal()) return false;
    auto finished = fennimar_utils::process::run_to_end({.program = "ffmpeg", .argv = command.argv(), .media = &command},
                                                        std::chrono::seconds(120),
                                                        fennimar_utils::process::kOutputNotRead);
    return finished && WIFEXITED(finished->wait_status) && WEXITSTATUS(finished->wait_status) == 0;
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
