// Recording stand-ins for ffmpeg and ffprobe, first on PATH for one scope:
// every call's arguments are kept; ffprobe prints the answer set for the
// input's file name, else for a file ffmpeg wrote a length (outputs_last),
// else fails; ffmpeg writes a few bytes to its last argument ("pipe:1": its
// output) and exits 0, or exits with the status set; either may be told to
// hang.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace vtn::testing {

class FakeMediaTools {
public:
    FakeMediaTools();

    // ffprobe of any file called `file_name` prints `answer`.
    void probe(const std::string& file_name, const nlohmann::json& answer);
    // ffmpeg then exits with `status` without writing anything.
    void fail_ffmpeg(int status = 1);
    // The program (or no longer) starts a grandchild and waits for it for a
    // minute; hung_pids are the two processes of its last hung call.
    void hang(const std::string& program, bool on = true);
    std::vector<pid_t> hung_pids(const std::string& program) const;
    // What ffmpeg writes to its last argument (default "media").
    void ffmpeg_writes(const std::string& bytes);
    // How long a file ffmpeg wrote lasts to ffprobe, in its text (default "1.000000").
    void outputs_last(const std::string& seconds);

    // The argument lists of the calls of "ffmpeg" or "ffprobe", oldest first
    // (without the program name).
    std::vector<std::vector<std::string>> calls(const std::string& program) const;
    // The clip lists ffmpeg was given (files ending in "concat.txt"), in turn.
    std::string concat_lists() const;
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<ScopedEnv> path_;
};

}  // namespace vtn::testing
