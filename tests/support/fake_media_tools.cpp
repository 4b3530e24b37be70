/*
 * Writes shell scripts named ffmpeg and ffprobe into a temporary directory and puts that directory
 * first in PATH, so code under test runs them instead of the real programs. The scripts and this
 * class talk only through files there: setters write files that a script reads on its next call,
 * and scripts append their arguments and outputs to logs that the getters parse. Settings
 * therefore apply to calls made after them and stay until changed.
 */
#include "support/fake_media_tools.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vtn::testing {

namespace fs = std::filesystem;

namespace {

// Replaces the whole file, so the latest setting wins.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Logs each argument on its own line and ends the call with a marker line.
std::string script(const fs::path& dir, const std::string& name, const std::string& body) {
    return "#!/bin/sh\ndir='" + dir.string() +
           "'\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo "
           "'--end--'; } >> \"$dir/" +
           name + ".calls\"\nfor last in \"$@\"; do :; done\n" + body;
}

// When told to hang: a grandchild and a wait that never end, both pids noted.
std::string hang_line(const std::string& name) {
    return "if [ -f \"$dir/" + name + ".hang\" ]; then /bin/sleep 60 & echo $$ $! > \"$dir/" + name +
           ".pids\"; wait; fi\n";
}

}  // namespace

FakeMediaTools::FakeMediaTools() {
    const auto& d = dir_.path();
    // Holds one answer per file name, looked up without its directory.
    fs::create_directories(d / "probe");
    // A packet listing ("-f framecrc") is the length of its input as ffprobe
    // would tell it, in two packets, the last 40 ms long; its calls are kept
    // apart from the others.
    const std::string listing =
        "case \" $* \" in *' framecrc '*)\n"
        "  { for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo '--end--'; } >> \"$dir/packets.calls\"\n"
        "  for last in \"$@\"; do :; done; prev=; input=\n"
        "  for a in \"$@\"; do [ \"$prev\" = -i ] && input=\"$a\"; prev=\"$a\"; done\n"
        "  if [ -f \"$dir/probe/${input##*/}\" ]; then\n"
        "    seconds=$(/bin/sed -n 's/.*\"duration\":\"\\([^\"]*\\)\".*/\\1/p' \"$dir/probe/${input##*/}\")\n"
        "  elif [ -f \"$dir/written\" ] && /bin/grep -qxF -- \"$input\" \"$dir/written\"; then\n"
        "    seconds=$(/bin/cat \"$dir/output.lasts\")\n"
        "  else exit 1; fi\n"
        "  /usr/bin/awk -v s=\"$seconds\" 'BEGIN { ms = int(s * 1000 + 0.5); if (ms <= 40) exit 1;\n"
        "    printf \"#tb 0: 1/1000\\n0, 0, 0, %d, 1, 0x0\\n0, %d, %d, 40, 1, 0x0\\n\", ms - 40, ms - 40, ms - 40 }' "
        "> \"$last\" || exit 1\n"
        "  exit 0;;\n"
        "esac\n";
    auto ffmpeg = script(d, "ffmpeg", "");
    // Puts the listing right after the `dir=` line: it needs $dir, but must exit before the normal
    // logging. Listings thus appear under calls("packets") and ignore hang and fail_ffmpeg. For a
    // length of 1.000000 it writes packets of 960 and 40 ms; at 40 ms or less it fails.
    ffmpeg.insert(ffmpeg.find('\n', ffmpeg.find("dir=")) + 1, listing);
    // The steps run in order: hang, copy any concat.txt, exit with a set status, write the output.
    // A failing call thus still leaves its list, but its output is not noted in "written", so
    // ffprobe won't know it. Output to pipe:1 goes to stdout and isn't noted either.
    write_file(d / "ffmpeg", ffmpeg + hang_line("ffmpeg") +
                                    "for a in \"$@\"; do case \"$a\" in *concat.txt) /bin/cat "
                                    "\"$a\" >> \"$dir/concat.lists\";; esac; done\n"
                                    "if [ -f \"$dir/ffmpeg.status\" ]; then exit \"$(/bin/cat "
                                    "\"$dir/ffmpeg.status\")\"; fi\n"
                                    "[ \"$last\" = pipe:1 ] && last=/dev/stdout || "
                                    "printf '%s\\n' \"$last\" >> \"$dir/written\"\n"
                                    "if [ -f \"$dir/ffmpeg.output\" ]; then /bin/cat "
                                    "\"$dir/ffmpeg.output\" > \"$last\"; "
                                    "else printf media > \"$last\"; fi\n");
    // A scripted answer comes first, then any path ffmpeg has written, matched as a whole line,
    // else status 1. The length is read at probe time, so outputs_last also changes outputs
    // already written.
    write_file(d / "ffprobe", script(d, "ffprobe",
                                     hang_line("ffprobe") + "name=\"${last##*/}\"\n"
                                     "if [ -f \"$dir/probe/$name\" ]; then "
                                     "/bin/cat \"$dir/probe/$name\"; exit 0; fi\n"
                                     "if [ -f \"$dir/written\" ] && /bin/grep -qxF -- \"$last\" \"$dir/written\"; then "
                                     "printf '{\"format\":{\"duration\":\"%s\"},\"streams\":[{\"codec_type\":\"video\"},"
                                     "{\"codec_type\":\"audio\"}]}' \"$(/bin/cat \"$dir/output.lasts\")\"; "
                                     "exit 0; fi\n"
                                     "exit 1\n"));
    // The scripts read this file without checking for it, so it needs a value from the start.
    write_file(d / "output.lasts", "1.000000");
    ::chmod((d / "ffmpeg").c_str(), 0755);
    ::chmod((d / "ffprobe").c_str(), 0755);
    const char* old = std::getenv("PATH");
    // The scripts call their helpers by absolute path, so they do not rely on this PATH.
    path_.emplace("PATH", (d.string() + ":" + (old ? old : "/usr/bin:/bin")).c_str());
}

void FakeMediaTools::probe(const std::string& file_name, const nlohmann::json& answer) {
    // dump() writes compact JSON on one line, the form the listing's sed expects. It finds only a
    // duration given as a string, "duration":"1.5"; with a number the listing fails.
    write_file(dir_.path() / "probe" / file_name, answer.dump());
}

std::string FakeMediaTools::concat_lists() const {
    std::ifstream in(dir_.path() / "concat.lists", std::ios::binary);
    std::stringstream text;
    // If no list was copied the file is missing and the result is empty.
    text << in.rdbuf();
    return text.str();
}

// A status of 0 also ends the call early, reporting success without writing an output.
void FakeMediaTools::fail_ffmpeg(int status) { write_file(dir_.path() / "ffmpeg.status", std::to_string(status)); }

void FakeMediaTools::hang(const std::string& program, bool on) {
    std::error_code ec;
    if (on) write_file(dir_.path() / (program + ".hang"), "");
    else fs::remove(dir_.path() / (program + ".hang"), ec);
}

std::vector<pid_t> FakeMediaTools::hung_pids(const std::string& program) const {
    std::ifstream in(dir_.path() / (program + ".pids"));
    std::vector<pid_t> out;
    // Gives the script's pid and then the sleep's, or nothing while no call has hung.
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
}

void FakeMediaTools::ffmpeg_writes(const std::string& bytes) { write_file(dir_.path() / "ffmpeg.output", bytes); }
void FakeMediaTools::outputs_last(const std::string& seconds) { write_file(dir_.path() / "output.lasts", seconds); }

std::vector<std::vector<std::string>> FakeMediaTools::calls(const std::string& program) const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_.path() / (program + ".calls"));
    std::vector<std::string> call;
    for (std::string line; std::getline(in, line);) {
        // Only a marker line completes a call, so one still being logged is left out. An argument
        // containing a line break would come back as several.
        if (line == "--end--") {
            out.push_back(std::move(call));
            // A moved-from vector has unspecified contents, so it is cleared before the next
            // call's arguments go in.
            call.clear();
        } else {
            call.push_back(line);
        }
    }
    return out;
}

}  // namespace vtn::testing
