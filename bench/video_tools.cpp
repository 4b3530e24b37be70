// studio_video_audio (two tracks, the second ducked under the first) and a
// faded studio_video_stitch on 60-second clips, each against the final ffmpeg
// command the tool ran, started directly on the same files in the same run.
// The tool's share is its probes, reading the result and storing it in the
// workspace. The commands are taken from one first call through a logging
// ffmpeg on PATH; the timed calls use the real one.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "local/tools/tool_list.hpp"
#include "local/tools/video_tools.hpp"
#include "local/db.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

// Generates its own clips with ffmpeg, then times each tool call beside a bare spawn of the
// command that call ended with. One shared Setup, built on first use, holds the clips, the store,
// the tool catalogue and the two recorded command lines. Tool benchmarks go through Setup::call(),
// the anchors through direct(), and either one aborts the program on failure, so a broken run
// gives no figures.
extern char** environ;

namespace {

using nlohmann::json;
using namespace velantrine::server::local;
using vtn::testing::run_async;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

constexpr int kSeconds = 60;

// The inputs go to the shell unquoted so that they split into arguments, while the output path is
// in single quotes and must not contain one itself.
void make(const fs::path& out, const std::string& inputs) {
    const std::string command = "ffmpeg -nostdin -loglevel error -y " + inputs + " '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) std::abort();
}

struct Setup {
    // Declared first and therefore destroyed last: the folder is still there while the store,
    // whose database lies in it, is torn down.
    vtn::testing::TempDir dir;
    std::shared_ptr<LocalStore> store;
    tools::Catalogue catalogue;
    Args soundtrack, stitch;  // the tools' final ffmpeg commands

    Setup() {
        // The last folder name must match the "p1" that call() gives the Workspace, so that
        // "clips/a.mp4" is found under ws/p1.
        const auto ws = dir.path() / "ws/p1";
        fs::create_directories(ws / "clips");
        const std::string length = std::to_string(kSeconds);
        const std::string video = "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest";
        make(ws / "clips/a.mp4", "-f lavfi -i testsrc=duration=" + length + ":size=640x360:rate=30 -f lavfi -i " +
                                     "sine=frequency=440:duration=" + length + " " + video);
        make(ws / "clips/b.mp4", "-f lavfi -i testsrc2=duration=" + length + ":size=640x360:rate=30 -f lavfi -i " +
                                     "sine=frequency=550:duration=" + length + " " + video);
        make(ws / "clips/voice.mp3", "-f lavfi -i sine=frequency=660:duration=" + length + " -c:a libmp3lame");
        make(ws / "clips/music.mp3", "-f lavfi -i anoisesrc=color=pink:duration=" + length + " -c:a libmp3lame");
        store = run_async(LocalStore::open(dir.path() / "local.db")).value();
        tools::add_video_tools(catalogue);

        // One call of each through a logging ffmpeg gives the commands.
        const auto bin = dir.path() / "bin";
        fs::create_directories(bin);
        {
            // The redirection truncates the log on each start, so after a tool call it holds only
            // the last ffmpeg command. Each argument takes one line, and the exec uses an absolute
            // path because a lookup on PATH would find this script again.
            std::ofstream script(bin / "ffmpeg");
            script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir.path() / "args").string()
                   << "'\nexec /usr/bin/ffmpeg \"$@\"\n";
        }
        ::chmod((bin / "ffmpeg").c_str(), 0755);
        // Copied into a string, since the pointer from getenv may not stay valid once setenv
        // changes the variable.
        const std::string old_path = std::getenv("PATH");
        ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
        call("studio_video_audio", soundtrack_args());
        // Must be read before the next tool call overwrites the log.
        soundtrack = logged();
        call("studio_video_stitch", stitch_args());
        stitch = logged();
        ::setenv("PATH", old_path.c_str(), 1);
        if (soundtrack.empty() || stitch.empty()) std::abort();
    }
    Args logged() const {
        std::ifstream in(dir.path() / "args");
        // The script's "$@" leaves out the program name, so it is put back as argv[0].
        Args out{"ffmpeg"};
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Used for both the recorded call and the timed ones, so the anchor's command belongs to the
    // same request.
    static json soundtrack_args() {
        return {{"video_path", "clips/a.mp4"},
                {"keep_original", true},
                {"tracks",
                 {{{"audio_path", "clips/voice.mp3"}, {"start", 1.5}, {"volume", 1.2}, {"fade_in", 0.5}},
                  {{"audio_path", "clips/music.mp3"}, {"volume", 0.4}, {"fade_out", 2}, {"duck", json::object()}}}}};
    }
    static json stitch_args() {
        return {{"segments", {{{"path", "clips/a.mp4"}}, {{"path", "clips/b.mp4"}}}}, {"transition", "fade"}};
    }
    // Builds a new context and handler for each call, and that cost is part of the tool's time.
    void call(const std::string& name, json args) {
        tools::ToolContext context{.workspace = Workspace(store, "p1", dir.path() / "ws", dir.path() / "blobs")};
        auto out = run_async(catalogue.makers.at(name)(context).handler(std::move(args)));
        if (!out) std::abort();
    }
};

Setup& setup() {
    // Built on the first call only. The benchmarks call setup() before their loop, so making the
    // clips is never timed.
    static Setup s;
    return s;
}

// The anchor: the same ffmpeg command started bare, outside the server's spawn path.
void direct(const Args& argv) {
    std::vector<char*> raw;
    // The spawn call wants char* but does not change the strings; the pointers stay valid as long
    // as argv does.
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Standard input comes from /dev/null so ffmpeg cannot wait on the terminal, and its messages
    // on stderr are discarded.
    posix_spawn_file_actions_addopen(&quiet, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Searches PATH, which Setup has restored by now, so the logging script is not used. Errors
    // come back as the return value, not in errno.
    const int rc = ::posix_spawnp(&pid, "ffmpeg", &quiet, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (rc != 0) std::abort();
    int status = 0;
    // A signal can interrupt the wait; only then is it repeated.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) std::abort();
    // Death by a signal counts as failure too, not just a non-zero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    std::error_code ec;
    // The last argument is taken as the output file. Removing it lets each iteration start without
    // the previous result.
    fs::remove(argv.back(), ec);
}

void BM_SoundtrackTool(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) s.call("studio_video_audio", Setup::soundtrack_args());
}
void BM_SoundtrackDirect(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) direct(s.soundtrack);
}
void BM_FadedStitchTool(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) s.call("studio_video_stitch", Setup::stitch_args());
}
void BM_FadedStitchDirect(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) direct(s.stitch);
}

// Encoding happens in a child process, which this process's CPU time does not show, so all four
// report wall time. Three iterations keep the run short, as each one processes whole 60-second
// clips.
BENCHMARK(BM_SoundtrackTool)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SoundtrackDirect)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FadedStitchTool)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FadedStitchDirect)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
