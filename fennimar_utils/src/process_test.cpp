#include "fennimar_utils/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/process_ended.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;

// waitpid returns 0 while a child still runs and a pid when it finds a zombie; only with no child
// of either kind does it give -1 with ECHILD. A zombie it finds is reaped by this very call, so
// asking a second time could give another answer.
bool no_children_left() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// A file that is missing or cannot be opened reads as an empty string, not as an error. The
// polling loops depend on that: empty means "not written yet".
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(DetachedSpawnTest, RunsInItsOwnSessionWithNullStdioAndLeavesNoZombie) {
    vtn::testing::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    int inheritable[2];
    // Plain pipe() leaves close-on-exec unset, so both ends would pass through an exec unless the
    // spawn closes them. They are the bait for the descriptor check below.
    ASSERT_EQ(::pipe(inheritable), 0);
    // The program records its pid, then lives long enough to be inspected.
    ASSERT_TRUE(fennimar_utils::process::spawn_detached(
        "/bin/sh", {"-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; exec sleep 5", pid_file.string()}));

    // The script gets the path as $0, writes beside it and renames, so the first non-empty read
    // holds the whole pid. Its final exec keeps the pid, so the number recorded by the shell is
    // the sleep inspected below. The wait is at most 200 rounds of 10 ms, about 2 s.
    std::string pid;
    for (int i = 0; i < 200 && pid.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        pid = read_all(pid_file);
    }
    ASSERT_FALSE(pid.empty());
    // Cuts the newline that echo added: in "123\n" the last other character is at 2, so erasing
    // starts at 3. Without this the /proc path below would contain a line break.
    pid.erase(pid.find_last_not_of("\n") + 1);

    // A session of its own, so closing our terminal does not hang it up.
    const pid_t session = ::getsid(std::stoi(pid));
    // getsid gives -1 for a process that is gone, and -1 also differs from our session; this check
    // keeps the next one from passing for that reason.
    EXPECT_GT(session, 0);
    EXPECT_NE(session, ::getsid(0));
    // Only the three standard descriptors, all on /dev/null; the pipe open here is not passed on.
    // The loader briefly holds descriptors of its own while the program starts: look again
    // until they are gone, an inherited one would stay.
    const std::vector<std::string> expected{"0 /dev/null", "1 /dev/null", "2 /dev/null"};
    // It starts empty and so unequal to the expected list, which makes the loop look at least
    // once.
    std::vector<std::string> fds;
    for (int i = 0; i < 100 && fds != expected; ++i) {
        if (i > 0) std::this_thread::sleep_for(20ms);
        fds.clear();
        // With an error code, a folder that cannot be opened yields an empty range instead of
        // throwing, and a descriptor closed between the listing and the readlink is skipped.
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
            auto target = std::filesystem::read_symlink(fd.path(), ec);
            if (!ec) fds.push_back(fd.path().filename().string() + " " + target.string());
        }
        // Directory order is unspecified, while the comparison is by position.
        std::sort(fds.begin(), fds.end());
    }
    EXPECT_EQ(fds, expected);
    // The sleep lasts 5 s and is still running, so having no child at all shows that it is not a
    // child of this process and that nothing used to start it was left behind.
    EXPECT_TRUE(no_children_left());
    ::kill(std::stoi(pid), SIGKILL);
    ::close(inheritable[0]);
    ::close(inheritable[1]);
}

// The exec fails in another process, yet its reason has to come back to the caller: the messages
// are the system's texts for ENOENT and EACCES. A failed start must leave no child behind either.
TEST(DetachedSpawnTest, ReportsWhyTheProgramCouldNotRun) {
    auto st = fennimar_utils::process::spawn_detached("/nonexistent/velantrine", {"--serve"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "No such file or directory");

    vtn::testing::TempDir dir;
    // A directory exists but cannot be executed, which execve reports as EACCES, for root as well.
    auto not_executable = fennimar_utils::process::spawn_detached(dir.path(), {});
    ASSERT_FALSE(not_executable);
    EXPECT_EQ(not_executable.error().message, "Permission denied");
    EXPECT_TRUE(no_children_left());
}

// What a child of `spawn` wrote to its standard output, and its exit status.
std::pair<std::string, int> run_capturing(fennimar_utils::process::SpawnOptions options) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The options came by value, so whatever the caller put in this slot is replaced in our copy
    // alone.
    options.stdio[1] = out[1];
    auto pid = fennimar_utils::process::spawn(options);
    ::close(out[1]);
    EXPECT_TRUE(pid) << (pid ? "" : pid.error().message());
    // Reading comes before waiting: a child that fills the pipe blocks until someone reads, so a
    // wait placed first could hang.
    std::string text;
    char buf[512];
    // read returns 0 only once no write end is open anywhere. Our own end is therefore closed
    // after the spawn and before this loop, which would otherwise never finish.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Stays -1 when nothing was spawned, so a caller that expects status 0 fails too.
    int status = -1;
    if (pid) ::waitpid(*pid, &status, 0);
    return {text, status};
}

// Descriptors opened without close-on-exec, here or by a library, stay here.
TEST(SpawnTest, TheChildSeesOnlyItsThreeStandardDescriptors) {
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);
    // dup never carries close-on-exec over, so this is a third descriptor that an exec would let
    // through, with a number of its own.
    const int dup_fd = ::dup(leaky[1]);
    ASSERT_GE(dup_fd, 0);
    // The shell lists its own table; ls, a child of it, opens the folder itself.
    const auto [text, status] = run_capturing({.program = "/bin/sh", .argv = {"sh", "-c", "ls /proc/$$/fd; exit 0"}});
    // The "exit 0" after ls keeps the shell from replacing itself with ls as its last command; $$
    // would then be ls, and its open folder would add a fourth number.
    EXPECT_EQ(text, "0\n1\n2\n");
    EXPECT_EQ(status, 0);
    ::close(leaky[0]);
    ::close(leaky[1]);
    ::close(dup_fd);
}

TEST(SpawnTest, StandardDescriptorsEnvironmentAndFolder) {
    vtn::testing::TempDir dir;
    {
        std::ofstream(dir.path() / "in.txt") << "from a file";
    }
    const int in = ::open((dir.path() / "in.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    // VTN_A is given twice and PATH is normally inherited already: the later value must win, and
    // each name may appear once, because programs differ in which duplicate they read.
    const auto env = fennimar_utils::process::environment_with({{"VTN_A", "1"}, {"VTN_A", "2"}, {"PATH", "/bin"}});
    EXPECT_EQ(std::count(env.begin(), env.end(), "VTN_A=2"), 1);
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("VTN_A="); }), 1);
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); }), 1);
    const auto [text, status] = run_capturing({.program = "sh",  // found on our PATH
                                               .argv = {"sh", "-c", "cat; echo \" $VTN_A $PATH $(pwd)\"; echo e >&2"},
                                               .env = env,
                                               .stdio = {in, -1, fennimar_utils::process::kDevNull},
                                               .cwd = dir.path()});
    // cat copies standard input, opened above with close-on-exec and still expected to reach the
    // child. The "e" written to standard error goes to /dev/null and must not appear. canonical
    // resolves symbolic links, since pwd may print the physical path when the temporary folder is
    // reached through one.
    EXPECT_EQ(text, "from a file 2 /bin " + std::filesystem::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(status, 0);
    ::close(in);
    auto missing = fennimar_utils::process::spawn({.program = "/nonexistent/tool", .argv = {"tool"}});
    ASSERT_FALSE(missing);
    // spawn reports a std::error_code, comparable with std::errc, whereas spawn_detached is
    // checked by its message text.
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace

TEST(RunToEndTest, AtTheLimitTheWholeGroupIsKilledAndTheChildReaped) {
    vtn::testing::TempDir dir;
    const auto pids = dir.path() / "pids";
    // A child that starts a grandchild holding the output pipe, and never ends.
    const std::string script = "sleep 60 & echo $$ $! > " + pids.string() + "; echo partial; wait";
    const auto start = std::chrono::steady_clock::now();
    // Killing the shell alone would leave the background sleep holding the write end of the pipe,
    // and a reader waiting for its end would sit there for 60 s. Returning in under 4 s therefore
    // shows that the sleep was dealt with too. The "partial" already printed does not turn the
    // timeout into a result.
    auto ran = fennimar_utils::process::run_to_end({.program = "/bin/sh", .argv = {"sh", "-c", script}}, 1s, 4096);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, "sh timed out after 1 s");
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(no_children_left());
    // The script wrote $$ and then $! on one line, so the shell comes first and its background
    // sleep second.
    std::istringstream both(read_all(pids));
    pid_t child = 0, grandchild = 0;
    ASSERT_TRUE(both >> child >> grandchild);
    // The grandchild is not ours to wait for, so its end is polled for, at most 100 rounds of 20
    // ms. The child needs no such wait: no_children_left has just shown it reaped.
    for (int i = 0; i < 100 && !vtn::testing::process_ended(grandchild); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(vtn::testing::process_ended(child));
    EXPECT_TRUE(vtn::testing::process_ended(grandchild));

    // In time: the output and the status; run_and_wait's exit codes.
    auto quick = fennimar_utils::process::run_to_end({.program = "/bin/sh", .argv = {"sh", "-c", "echo hi; exit 3"}},
                                                     5s, 4096);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->out, "hi\n");
    // wait_status is the raw value from waitpid, so it goes through the W macros; run_and_wait
    // below returns a plain code.
    EXPECT_EQ(WEXITSTATUS(quick->wait_status), 3);
    // Death by a signal becomes 128 plus its number, as shells report it: SIGKILL is 9, giving
    // 137.
    EXPECT_EQ(fennimar_utils::process::run_and_wait("/bin/sh", {"-c", "kill -9 $$"}, 5s), 128 + 9);
    EXPECT_EQ(fennimar_utils::process::run_and_wait("/bin/sleep", {"30"}, 1s).error().message,
              "sleep timed out after 1 s");
    EXPECT_TRUE(no_children_left());
}

namespace {

// The pids a script wrote to `file`, one a word, once it has written them all.
std::vector<pid_t> pids_in(const std::filesystem::path& file, std::size_t count) {
    // Each round reads the file from its start, so the list is cleared first or earlier pids would
    // be counted twice. After about 2 s the list is returned as it is, perhaps too short, so
    // callers assert its size before indexing.
    std::vector<pid_t> pids;
    for (int i = 0; i < 200 && pids.size() < count; ++i) {
        pids.clear();
        std::istringstream words(read_all(file));
        for (pid_t pid = 0; words >> pid;) pids.push_back(pid);
        if (pids.size() < count) std::this_thread::sleep_for(10ms);
    }
    return pids;
}

bool ends_soon(pid_t pid) {
    // Gives up after about 2 s; the check after the loop then decides, so a process that ends
    // during the last sleep still counts as ended.
    for (int i = 0; i < 200 && !vtn::testing::process_ended(pid); ++i) std::this_thread::sleep_for(10ms);
    return vtn::testing::process_ended(pid);
}

}  // namespace

TEST(RunToEndTest, NothingItStartedOutlivesItsLimitOrItsCap) {
    namespace process = fennimar_utils::process;
    vtn::testing::TempDir dir;
    const auto pids = dir.path() / "pids";
    // The scripts below splice this between single quotes, so the outer shell leaves $$ alone and
    // the inner one expands it to its own pid. The exec that follows keeps that pid, so the sleep
    // is what gets recorded.
    const std::string record = " echo $$ >> " + pids.string() + ";";

    // A grandchild in a session of its own keeps the output pipe after the child exits.
    const std::string escaped = "setsid sh -c '" + record + " exec sleep 999' & exit 0";
    // setsid takes the grandchild out of the child's process group, so a signal to the group does
    // not reach it. The shell exits at once with 0, but the pipe stays open, so the call runs to
    // its limit and reports a timeout.
    auto ran = process::run_to_end({.program = "/bin/sh", .argv = {"sh", "-c", escaped}}, 1s, 4096);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, "sh timed out after 1 s");
    auto found = pids_in(pids, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(ends_soon(found[0]));
    EXPECT_TRUE(no_children_left());

    // Past its cap by default: the rest is read and dropped, the child runs to its end.
    const auto done = dir.path() / "done";
    // The loop prints 38890 bytes, far over the cap of 1000. The marker is touched only after the
    // last line, so it exists only if the shell got through all its output; a closed pipe would
    // have ended it with SIGPIPE.
    const std::string chatty = "i=0; while [ $i -lt 4000 ]; do echo line $i; i=$((i+1)); done; touch " +
                               done.string() + "; exit 0";
    auto whole = process::run_to_end({.program = "/bin/sh", .argv = {"sh", "-c", chatty}}, 30s, 1000);
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_TRUE(whole->over_cap);
    EXPECT_EQ(whole->out.size(), 1000u);
    EXPECT_TRUE(WIFEXITED(whole->wait_status) && WEXITSTATUS(whole->wait_status) == 0);
    EXPECT_TRUE(std::filesystem::exists(done));
    // An endless one then ends at its time limit, not at the cap.
    const auto endless_start = std::chrono::steady_clock::now();
    auto endless = process::run_to_end({.program = "/bin/sh", .argv = {"sh", "-c", "yes"}}, 1s, 1000);
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().message, "sh timed out after 1 s");
    // The cap is passed almost at once, so a full second shows that the time limit, not the cap,
    // ended the run.
    EXPECT_GE(std::chrono::steady_clock::now() - endless_start, 1s);
    EXPECT_TRUE(no_children_left());

    // Ending at the cap, where asked: the kept part, and the group (a sleeper too) is gone.
    std::filesystem::remove(pids);
    // The scripts append to the pid file, so it had to be removed first; otherwise pids_in would
    // return the dead pid of the step above.
    const std::string loud = "sleep 60 & echo $! >> " + pids.string() + "; yes";
    auto over = process::run_to_end({.program = "/bin/sh", .argv = {"sh", "-c", loud}}, 30s, 1000,
                                    process::PastCap::End);
    // Ending at the cap is a result, not an error, unlike a timeout: the caller gets the first
    // 1000 bytes and has to look at over_cap.
    ASSERT_TRUE(over);
    EXPECT_TRUE(over->over_cap);
    EXPECT_EQ(over->out.size(), 1000u);
    EXPECT_EQ(over->out.substr(0, 4), "y\ny\n");
    // yes never stops by itself, so the status must show a death by signal rather than an exit
    // code.
    EXPECT_TRUE(WIFSIGNALED(over->wait_status));
    found = pids_in(pids, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(ends_soon(found[0]));
    EXPECT_TRUE(no_children_left());

    // A service started with its pipes closed is the script's intent: it stays.
    std::filesystem::remove(pids);
    const std::string service = "sh -c '" + record + " exec sleep 30' </dev/null >/dev/null 2>&1 & exit 0";
    // With its three standard descriptors on /dev/null the service does not hold the output pipe,
    // so the pipe closes when the shell exits and the call returns without a timeout.
    auto started = process::run_to_end({.program = "/bin/sh", .argv = {"sh", "-c", service}}, 5s, 4096);
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->over_cap);
    found = pids_in(pids, 1);
    ASSERT_EQ(found.size(), 1u);
    // Gives a late kill time to land, so that the check below does not pass merely by being early.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(vtn::testing::process_ended(found[0]));
    ::kill(found[0], SIGKILL);
    EXPECT_TRUE(ends_soon(found[0]));
}

TEST(SpawnTest, FfmpegAndFfprobeStartOnlyFromTheirMediaCommand) {
    using fennimar_utils::media::Command;
    using fennimar_utils::media::Demuxers;
    namespace process = fennimar_utils::process;
    vtn::testing::TempDir dir;
    // Stand-ins that would record a start.
    for (const char* name : {"ffmpeg", "ffprobe"}) {
        // Each start appends one line, so the file counts the starts over all cases.
        std::ofstream(dir.path() / name) << "#!/bin/sh\necho started >> " << (dir.path() / "started").string() << "\n";
        std::filesystem::permissions(dir.path() / name, std::filesystem::perms::owner_all);
    }
    const std::string ffmpeg = (dir.path() / "ffmpeg").string();
    const std::string ffprobe = (dir.path() / "ffprobe").string();
    const auto guarded =
        Command::ffmpeg().args({"-y"}).input("clip.mp4", Demuxers::Containers).output("out.png", {1 << 20, 10});
    const auto probe = Command::probe_json("clip.mp4", Demuxers::AudioOnly, true);
    // This command is the caller's own and matches its argument list, but its input came in as a
    // bare "-i" and not through input(), so it must be refused all the same.
    auto with_i = Command::ffmpeg();
    with_i.args({"-i", "clip.mp4", "out.png"});
    auto probe_more = Command::probe_json("clip.mp4", Demuxers::Containers, false);
    probe_more.arg("other.mp4");
    // One start to try: the command is null where no media command backs the arguments, and
    // otherwise points at a local above that outlives the loop.
    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> argv;
        const Command* command;
        bool starts;
    };
    // The same length and the same program, with only the output path changed: the arguments have
    // to equal the command's own, not merely come along with a command.
    auto tampered = guarded.argv();
    tampered.back() = "/etc/passwd";
    const Case cases[] = {
        {"a plain argument list", ffmpeg, {"ffmpeg", "-i", "clip.mp4", "out.png"}, nullptr, false},
        {"found by name", "ffmpeg", {"ffmpeg", "-version"}, nullptr, false},
        {"another argv[0]", "/bin/sh", {"ffprobe", "clip.mp4"}, nullptr, false},
        {"plain ffprobe", ffprobe, {"ffprobe", "clip.mp4"}, nullptr, false},
        {"\"-i\" as an option", ffmpeg, with_i.argv(), &with_i, false},
        {"ffprobe given more", ffprobe, probe_more.argv(), &probe_more, false},
        {"other arguments than the command's", ffmpeg, tampered, &guarded, false},
        {"the command's own", ffmpeg, guarded.argv(), &guarded, true},
        {"a probe", ffprobe, probe.argv(), &probe, true},
    };
    // Each case goes through both run_to_end and spawn, so neither entry can be left without the
    // check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ran = process::run_to_end({.program = c.program, .argv = c.argv, .media = c.command}, 5s,
                                       process::kOutputNotRead);
        EXPECT_EQ(ran.has_value(), c.starts);
        auto pid = process::spawn({.program = c.program, .argv = c.argv, .media = c.command});
        if (c.starts) {
            ASSERT_TRUE(pid);
            // Waiting here reaps the child and also makes sure its line is in the file before the
            // count below.
            int status = 0;
            ::waitpid(*pid, &status, 0);
        } else {
            ASSERT_FALSE(pid);
            EXPECT_EQ(pid.error().value(), EPERM);
        }
    }
    // Only the two allowed cases ran, twice each.
    EXPECT_EQ(read_all(dir.path() / "started"), "started\nstarted\nstarted\nstarted\n");
    EXPECT_EQ(process::run_to_end({.program = ffmpeg, .argv = {"ffmpeg", "-i", "x"}}, 5s, process::kOutputNotRead)
                  .error()
                  .message,
              "ffmpeg runs from a media command only, not from a plain argument list");
}

TEST(MediaCommandTest, FfmpegStartsWithinItsAddressSpace) {
    vtn::testing::TempDir dir;
    // A stand-in that tells the limit it was given, in KiB, read as its
    // first act: the limit must be there before it runs at all.
    const auto fake = dir.path() / "ffmpeg";
    std::ofstream(fake) << "#!/bin/sh\n"
                           "ulimit -v\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    const auto command = fennimar_utils::media::Command::version();
    auto ran = fennimar_utils::process::run_to_end({.program = fake.string(), .argv = command.argv(), .media = &command},
                                                   5s, 4096);
    ASSERT_TRUE(ran) << ran.error().to_string();
    // ulimit -v counts in KiB, hence the division by 1024; the shell adds the newline.
    EXPECT_EQ(ran->out, std::to_string(fennimar_utils::media::kAddressSpaceBytes / 1024) + "\n");
    // A command sized from its work starts within that, up to half the memory.
    auto sized = fennimar_utils::media::Command::version();
    sized.address_space(6ULL << 30);
    auto larger = fennimar_utils::process::run_to_end({.program = fake.string(), .argv = sized.argv(), .media = &sized},
                                                      5s, 4096);
    ASSERT_TRUE(larger) << larger.error().to_string();
    // 6ULL << 30 is 6442450944 bytes, or 6291456 KiB. On a machine whose ceiling is lower the
    // ceiling is expected instead, so the test does not depend on the memory present.
    const auto expected = std::min<std::uint64_t>(6ULL << 30, fennimar_utils::media::address_space_ceiling());
    EXPECT_EQ(larger->out, std::to_string(expected / 1024) + "\n");
    // Other children keep ours.
    auto plain = fennimar_utils::process::run_to_end({.program = "/bin/sh", .argv = {"sh", "-c", "ulimit -v"}}, 5s, 4096);
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->out, ran->out);
}

TEST(MediaCommandTest, EveryOutsideInputHasTheGuardInFront) {
    using fennimar_utils::media::Command;
    using fennimar_utils::media::Demuxers;
    using fennimar_utils::media::RawFormat;
    using V = std::vector<std::string>;
    // The order matters as much as the content: ffmpeg applies input options to the next input
    // only, so these must stand directly before each "-i".
    const V tools{"-threads", "2", "-protocol_whitelist", "file", "-format_whitelist",
                  "mov,mp4,m4a,matroska,webm,avi,flv,mpegts,mpeg,ogg,wav,mp3,flac,aac,gif,png_pipe,jpeg_pipe,webp_"
                  "pipe,bmp_pipe"};
    // Element 5, the list of formats, is reused in the concat expectation below, so these entries
    // cannot be reordered alone.
    const V audio{"-threads", "2", "-protocol_whitelist", "file", "-format_whitelist",
                  "wav,mp3,ogg,flac,matroska,webm,mov,mp4,m4a,aac"};
    auto cat = [](std::initializer_list<V> parts) {
        V out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const auto two = Command::ffmpeg().arg("-y").input("a.mp4", Demuxers::Containers).input("b.mp3", Demuxers::AudioOnly);
    EXPECT_EQ(two.argv(), cat({{"ffmpeg", "-y"}, tools, {"-i", "a.mp4"}, audio, {"-i", "b.mp3"}}));
    EXPECT_EQ(Command::probe_json("a.mp4", Demuxers::Containers, false).argv(),
              cat({{"ffprobe", "-v", "quiet", "-print_format", "json", "-show_format"}, tools, {"a.mp4"}}));
    // No playlist, concat list or image sequence demuxer in either set.
    for (const auto set : {Demuxers::Containers, Demuxers::AudioOnly})
        for (const std::string banned : {"hls", "concat", "image2", "dash", "ffconcat", "tee", "lavfi"}) {
            // Commas around both the list and the name make the match a whole entry, at either end
            // of the list too; a longer name that merely contains a banned one does not count.
            const std::string list = "," + std::string(fennimar_utils::media::demuxer_list(set)) + ",";
            EXPECT_EQ(list.find("," + banned + ","), std::string::npos) << banned;
        }
    // The server's own list of clips: their whitelists are handed on to each.
    EXPECT_EQ(Command::ffmpeg().concat_list("list.txt", Demuxers::AudioOnly).argv(),
              (V{"ffmpeg", "-threads", "2", "-f", "concat", "-safe", "0", "-protocol_whitelist", "file",
                 "-format_whitelist", "concat," + audio[5], "-i", "list.txt"}));
    // Raw samples have no header to detect, so "-f" fixes the format and no format whitelist is
    // expected; "pipe" joins the protocols because pipe:0 is standard input.
    EXPECT_EQ(Command::ffmpeg().raw_input(RawFormat::S16le, "pipe:0").argv(),
              (V{"ffmpeg", "-protocol_whitelist", "file,pipe", "-f", "s16le", "-i", "pipe:0"}));
    using fennimar_utils::media::Device;
    EXPECT_EQ(Command::ffmpeg().device_input(Device::X11Grab, ":1").device_input(Device::Lavfi, "sine=duration=1").argv(),
              (V{"ffmpeg", "-f", "x11grab", "-i", ":1", "-f", "lavfi", "-i", "sine=duration=1"}));
    // Each of these options makes ffmpeg open a file named in a plain argument, past the guard
    // that input() adds, so their mere presence must yield a refusal.
    for (const char* reads : {"-i", "-attach", "-filter_script", "-filter_complex_script"}) {
        auto c = Command::ffmpeg();
        c.arg(reads).arg("x");
        EXPECT_TRUE(c.refusal()) << reads;
    }
    // argv() still works on a command that would be refused: inputs alone do not make it fit to
    // run, as it has no bounded output yet.
    EXPECT_EQ(two.refusal(), "ffmpeg's output has no size and length bound");
}

TEST(MediaCommandTest, EveryOutputHasASizeAndALengthBound) {
    using fennimar_utils::media::Command;
    using fennimar_utils::media::OutputBound;
    using V = std::vector<std::string>;
    auto bounded = Command::ffmpeg().arg("-y").output("a.wav", {.bytes = 1000, .seconds = 12.5});
    // The limit passed to ffmpeg is one byte above the bound, 1001 for 1000, so an output of
    // exactly 1000 bytes can be told from one that was cut. Seconds are written with three
    // decimals.
    EXPECT_EQ(bounded.argv(), (V{"ffmpeg", "-y", "-fs", "1001", "-t", "12.500", "a.wav"}));
    EXPECT_FALSE(bounded.refusal());
    bounded.output("pipe:1", {.bytes = 5, .seconds = 1});
    EXPECT_FALSE(bounded.refusal());
    struct Case {
        const char* what;
        Command command;
        const char* refusal;
    };
    // An argument left after the last bounded output would be one more output file to ffmpeg,
    // without limits, so it is refused by name. A zero in either half of the bound is refused as
    // well.
    const Case cases[] = {
        {"no output", Command::ffmpeg().arg("-y"), "ffmpeg's output has no size and length bound"},
        {"a plain output after the bounded one",
         Command::ffmpeg().output("a.wav", {1000, 1}).arg("b.wav"), "ffmpeg's b.wav follows its bounded output"},
        {"no bytes", Command::ffmpeg().output("a.wav", {0, 1}), "ffmpeg's output bound must be above zero"},
        {"no length", Command::ffmpeg().output("a.wav", {1000, 0}), "ffmpeg's output bound must be above zero"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.command.refusal(), c.refusal) << c.what;
    EXPECT_EQ(Command::version().argv(), (V{"ffmpeg", "-version"}));
    // Asking for the version writes no file, so here a missing output is no reason to refuse.
    EXPECT_FALSE(Command::version().refusal());

    // A file past its bound was cut there: it goes. One of exactly the bound is whole.
    vtn::testing::TempDir dir;
    const auto file = dir.path() / "out.wav";
    std::ofstream(file) << std::string(100, 'x');
    EXPECT_FALSE(fennimar_utils::media::reached_bound(file, {.bytes = 101, .seconds = 1}));
    EXPECT_FALSE(fennimar_utils::media::reached_bound(file, {.bytes = 100, .seconds = 1}));
    EXPECT_TRUE(std::filesystem::exists(file));
    // The file holds 100 bytes: bounds of 101 and 100 keep it, 99 does not. The call also deletes
    // the file when it says true, so the checks that keep it had to come first.
    EXPECT_TRUE(fennimar_utils::media::reached_bound(file, {.bytes = 99, .seconds = 1}));
    EXPECT_FALSE(std::filesystem::exists(file));
    // The file is gone by now: a missing one counts as not past its bound, not as an error.
    EXPECT_FALSE(fennimar_utils::media::reached_bound(file, {.bytes = 1, .seconds = 1}));
}
