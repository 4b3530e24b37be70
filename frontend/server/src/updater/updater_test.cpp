/*
 * Exercises the updater from the version helpers up to a real install into temporary folders.
 * DownloadTest serves images and signed manifests from a local HTTP server and polls the status
 * until the spawned transfer ends. ScriptTest runs the generated shell script on small fake trees,
 * and ApplyTest packs real tar archives and drives relaunch(). The fixtures use their own
 * UpdaterShared and UpdaterOptions, so they touch neither the process-wide record nor its default
 * options. Programs started by the scripts leave marker files, which the tests wait for.
 */
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/process.hpp"
#include "platform.hpp"
#include "support/fake_backend.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::updater {
namespace {

namespace fs = std::filesystem;
namespace crypto = fennimar_utils::crypto;
using namespace std::chrono_literals;
using net::Request;
using net::Response;
using vtn::testing::run_async;

// A file that doesn't exist reads as an empty string and doesn't fail, so it can be polled with
// eventually() before some other process has created it.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// Makes the missing parent folders and replaces old content. The stream is a temporary and closes
// at the end of its statement, so the content is written before the permissions are set. By
// default only the owner may read and write; scripts that are started directly need owner_all.
void write(const fs::path& p, std::string_view text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}
using vtn::testing::eventually;

TEST(Semver, ParseAndCompare) {
    struct Case {
        std::string candidate;
        bool parses;
        bool newer_than_359;
    };
    // Besides plain versions: 3.5.10 is newer than 3.5.9 only when compared as numbers, 4294967296
    // is one more than 32 bits hold, and " 3.6.0\n" shows that is_newer() trims white space while
    // parse_semver() refuses it.
    const std::vector<Case> cases = {
        {"3.5.10", true, true},   {"3.10.0", true, true},   {"3.5.9", true, false},  {"+3.6.0", true, true},
        {"v3.6.0", false, false}, {"3.6.0-beta", false, false}, {"3.6", false, false}, {"3.6.0.1", false, false},
        {"3..0", false, false},   {"4294967296.0.0", false, false}, {" 3.6.0\n", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_semver(c.candidate).has_value(), c.parses) << c.candidate;
        EXPECT_EQ(is_newer(c.candidate, "3.5.9"), c.newer_than_359) << c.candidate;
    }
}

TEST(PickArtifact, ThisPlatformFirst) {
    const std::string here = fmt::format("/{}/{}/", os_name(), arch_name());
    const std::string os = fmt::format("/{}/", os_name());
    struct Case {
        std::vector<std::string> downloads;
        std::string want;
    };
    // In the first case the exact match wins although it is listed second. The second has only a
    // URL for the platform, and the third has none that fits and falls back to the release origin.
    const std::vector<Case> cases = {
        {{"https://x/4.0.0" + os + "other/a.tar.gz", "https://x/4.0.0" + here + "b.tar.gz"},
         "https://x/4.0.0" + here + "b.tar.gz"},
        {{"https://x/macos/aarch64/a.dmg", "https://x" + os + "c.tar.gz"}, "https://x" + os + "c.tar.gz"},
        {{"https://x/macos/aarch64/a.dmg"},
         "https://api.velantrine.network/static/release/4.0.0" + here + "velantrine.tar.gz"},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_artifact(c.downloads, "4.0.0"), c.want);
}

TEST(ShellQuote, OneWordWhateverThePath) {
    // Holds the characters a shell would act on: a single quote, blanks, a variable, backticks,
    // double quotes and a backslash.
    const std::string path = "/tmp/it's a $HOME `x` \"y\"\\ path";
    vtn::testing::TempDir dir;
    const fs::path out = dir.path() / "out";
    auto rc = fennimar_utils::process::run_and_wait(
        "/bin/sh", {"-c", "printf '%s|%s' " + shell_quote(path) + " \"$#\" > " + shell_quote(out.string())},
        std::chrono::seconds(60));
    // Had the path split into several words, printf would have reused its format for the extra
    // ones and the text would differ. "$#" is 0 because sh -c gets no arguments after the command.
    ASSERT_TRUE(rc && *rc == 0);
    EXPECT_EQ(read(out), path + "|0");
}

// An Ed25519 test key that signs manifests.
struct TestKey {
    // Frees the key with OpenSSL's own function. It starts out empty because keygen hands back a
    // raw pointer, which the constructor then puts under this owner.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
    TestKey() {
        EVP_PKEY* k = nullptr;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &k);
        EVP_PKEY_CTX_free(ctx);
        key.reset(k);
    }
    std::string public_hex() const {
        // A raw Ed25519 public key has 32 bytes, which gives the 64 hex digits that
        // options.public_key_hex takes.
        std::array<unsigned char, 32> raw{};
        std::size_t len = raw.size();
        EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &len);
        return crypto::hex::encode(raw);
    }
    std::string sign(const std::string& text) const {
        std::array<unsigned char, 64> sig{};
        std::size_t len = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 hashes inside its own scheme, so the digest argument has to be null, and the
        // text is signed in one EVP_DigestSign call and not through updates. The signature has 64
        // bytes.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        EVP_MD_CTX_free(ctx);
        return crypto::hex::encode(sig);
    }
};

// Builds a manifest whose size and digest fit the given bytes. A digest passed in sha replaces the
// computed one before signing, which gives a manifest with a valid signature and a wrong digest.
std::string manifest_json(const TestKey& key, const std::string& version, const std::string& bytes,
                          std::string sha = "") {
    Manifest m{version, bytes.size(), sha.empty() ? crypto::hex::encode(crypto::sha256(crypto::ByteView(
                                                        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())))
                                                  : sha, ""};
    m.signature = key.sign(m.signed_text());
    return nlohmann::json{{"version", m.version}, {"size", m.size}, {"sha256", m.sha256}, {"signature", m.signature}}
        .dump();
}

struct DownloadTest : ::testing::Test {
    vtn::testing::TempHome home;
    vtn::testing::FakeHttpServer files;
    TestKey key;
    UpdaterShared record;
    UpdaterOptions options;
    // 3 MiB, or 3145728 bytes: enough to be sent in several pieces with progress to see in
    // between.
    std::string image = std::string(3 * 1024 * 1024, 'u');

    DownloadTest() {
        options.runtime = home.data_dir();
        options.current_version = "3.5.9";
        options.public_key_hex = key.public_hex();
        // Short, so that a stalled transfer ends in half a second and not after the default 120 s.
        options.stall_timeout = 500ms;
    }
    // Puts the record into the state that check() leaves after finding version 4.0.0, without
    // asking a backend.
    void release(const std::string& path) {
        record.with([&](UpdaterFields& f) {
            f.release = ReleaseInfo{"4.0.0", "", {files.base_url() + path}};
            f.artifact_url = files.base_url() + path;
        });
    }
    // Serves the image at path and its manifest at path + ".json", the address transfer() asks
    // first. An empty manifest argument means a correct one made from the joined pieces. With
    // length false the reply carries no Content-Length.
    void serve(const std::string& path, std::vector<std::string> pieces, std::chrono::milliseconds delay,
               bool length = true, std::string manifest = "") {
        if (manifest.empty()) {
            std::string all;
            for (auto& p : pieces) all += p;
            manifest = manifest_json(key, "4.0.0", all);
        }
        files.on("GET", path + ".json", [manifest](const Request&) { return Response::json_text(200, manifest); });
        files.on("GET", path, [pieces, delay, length](const Request&) {
            Response r = Response::empty(200);
            std::size_t n = 0;
            for (auto& p : pieces) n += p.size();
            if (length) r.headers.emplace_back("Content-Length", std::to_string(n));
            r.stream = vtn::testing::pieces_source(pieces, delay);
            return r;
        });
    }
    nlohmann::json status() { return nlohmann::json::parse(status_json(record, options).body); }
    // Runs download() and then the transfer to its end, on one runtime.
    nlohmann::json download_and_wait(std::vector<std::uint64_t>* progress = nullptr) {
        // download() spawns the transfer on the executor it runs on, so this coroutine has to stay
        // alive until the phase changes; its sleeps are what give the transfer time to run. 3000
        // rounds of 5 ms bound the wait at roughly 15 s. The lambda lives to the end of the return
        // statement, so its captures are valid throughout.
        return run_async([&]() -> boost::asio::awaitable<nlohmann::json> {
            co_await download(record, options);
            for (int i = 0; i < 3000; ++i) {
                auto s = status();
                // Samples the byte count in every round, the last one included, so a caller can
                // look for values between zero and the full size.
                if (progress) progress->push_back(s["progress"]["downloaded"].get<std::uint64_t>());
                if (s["phase"] != "downloading") co_return s;
                co_await fennimar_utils::async::sleep_for(5ms);
            }
            co_return status();
        }());
    }
    fs::path image_path(const std::string& name) { return home.data_dir() / "updates/4.0.0" / name; }
};

TEST_F(DownloadTest, StreamsWithProgressAndKeepsTheManifest) {
    release("/r/4.0.0/linux/velantrine.tar.gz");
    // Eight pieces of 393216 bytes. With 30 ms between them and a poll about every 5 ms, some
    // samples have to fall in the middle of the transfer.
    std::vector<std::string> pieces(8, std::string(image.size() / 8, 'u'));
    serve("/r/4.0.0/linux/velantrine.tar.gz", pieces, 30ms);
    std::vector<std::uint64_t> progress;
    auto s = download_and_wait(&progress);
    EXPECT_EQ(s["phase"], "ready");
    EXPECT_EQ(s["error"], "");
    EXPECT_EQ(s["progress"]["downloaded"], image.size());
    EXPECT_EQ(s["progress"]["total"], image.size());
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [&](auto n) { return n > 0 && n < image.size(); }));
    EXPECT_EQ(read(image_path("velantrine.tar.gz")), image);
    EXPECT_TRUE(fs::exists(image_path("velantrine.tar.gz.json")));
    // The temporary name replaces only ".gz", hence velantrine.tar.part. It must be gone because
    // the rename turned it into the image.
    EXPECT_FALSE(fs::exists(image_path("velantrine.tar.part")));

    // Asked again: the image on disk, no transfer.
    record.with([](UpdaterFields& f) { f.phase = Phase::Idle; });
    // Forgets the first transfer's requests, so the count of 0 below also proves that the manifest
    // wasn't fetched again. The phase had to be set to Idle first, because a Ready record with a
    // path makes download() return before it looks at the disk.
    files.clear_requests();
    s = download_and_wait();
    EXPECT_EQ(s["phase"], "ready");
    EXPECT_EQ(s["progress"]["downloaded"], image.size());
    EXPECT_EQ(s["progress"]["total"], image.size());
    EXPECT_EQ(files.requests().size(), 0u);
}

TEST_F(DownloadTest, WithoutContentLengthTheTotalStaysZero) {
    release("/r/");
    // The URL ends in '/', so its last part is empty and the default file name is used. The two
    // pieces add up to 6 bytes, while the total stays 0 for want of a Content-Length.
    serve("/r/", {"abc", "def"}, 20ms, false);
    auto s = download_and_wait();
    EXPECT_EQ(s["phase"], "ready");
    EXPECT_EQ(s["progress"]["total"], 0);
    EXPECT_EQ(s["progress"]["downloaded"], 6);
    EXPECT_EQ(read(image_path("velantrine-update")), "abcdef");
}

TEST_F(DownloadTest, AURLWhoseLastPartIsNoFileNameGivesTheDefaultName) {
    // 200 characters without a dot: a last part that the file name check refuses for this test, so
    // the image lands under the default name.
    const std::string path = "/r/" + std::string(200, 'a');
    release(path);
    serve(path, {"abc"}, 0ms, true);
    EXPECT_EQ(download_and_wait()["phase"], "ready");
    EXPECT_EQ(read(image_path("velantrine-update")), "abc");
}

TEST_F(DownloadTest, FailuresLeaveNoImage) {
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        std::chrono::milliseconds delay;
        std::string manifest;
        std::string error_prefix;
    };
    const std::string good = "0123456789";
    // Each case stops at a different step. The first pauses 2 s against a stall limit of 500 ms.
    // The second announces 10 bytes under a manifest that says 11, which passes the early size
    // test and fails at the count. The third has the right size, so only the digest can refuse it.
    const std::vector<Case> cases = {
        {"stall.tar.gz", {"01234", "56789"}, 2s, "", "download stream error: "},
        {"size.tar.gz", {good}, 0ms, manifest_json(key, "4.0.0", good + "x"), "download failed its check: 10 bytes"},
        {"sha.tar.gz", {good}, 0ms, manifest_json(key, "4.0.0", good, std::string(64, '0')),
         "download failed its check: SHA-256"},
        {"gone.tar.gz", {}, 0ms, "-", "download failed: HTTP 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from an empty record, so an error or a path left by the case before
        // can't satisfy the checks below.
        record.with([](UpdaterFields& f) { f = UpdaterFields{}; });
        release("/f/" + c.name);
        // "-" stands for a path that isn't served at all: the manifest request, which comes first,
        // already gets the 404.
        if (c.manifest != "-") serve("/f/" + c.name, c.pieces, c.delay, true, c.manifest);
        auto s = download_and_wait();
        EXPECT_EQ(s["phase"], "error");
        EXPECT_TRUE(s["error"].get<std::string>().starts_with(c.error_prefix)) << s["error"];
        EXPECT_FALSE(fs::exists(image_path(c.name)));
        fs::path part = image_path(c.name);
        // Derived in the same way as in part_path(), so for stall.tar.gz it looks for
        // stall.tar.part. The stall case is the one that breaks off with such a file partly
        // written.
        part.replace_extension("part");
        EXPECT_FALSE(fs::exists(part));
    }
}

TEST_F(DownloadTest, AReleaseNotNewerThanTheRunningOneIsNeverFetched) {
    // One version older than the running 3.5.9 and one equal to it: both have to be refused.
    for (const std::string version : {"3.0.0", "3.5.9"}) {
        SCOPED_TRACE(version);
        record.with([&](UpdaterFields& f) {
            f = UpdaterFields{};
            f.release = ReleaseInfo{version, "", {files.base_url() + "/old.tar.gz"}};
            f.artifact_url = files.base_url() + "/old.tar.gz";
        });
        // The files are really on offer with a fitting manifest, so the refusal can't come from a
        // 404 or a failed check.
        serve("/old.tar.gz", {"abc"}, 0ms, true, manifest_json(key, version, "abc"));
        auto s = download_and_wait();
        EXPECT_EQ(s["phase"], "error");
        EXPECT_EQ(s["error"], "release " + version + " is not newer than the running 3.5.9");
        EXPECT_TRUE(files.requests().empty());
        // The refusal comes before transfer() makes the version's folder, so not even an empty one
        // may appear.
        EXPECT_FALSE(fs::exists(home.data_dir() / "updates" / version));
    }
}

TEST_F(DownloadTest, NothingToDownload) {
    // No polling is needed: without an artifact URL download() records the error itself and spawns
    // nothing.
    run_async(download(record, options));
    auto s = status();
    EXPECT_EQ(s["phase"], "error");
    EXPECT_EQ(s["error"], "no update available to download");
    EXPECT_EQ(s["downloaded"], false);
}

// The apply script, run in the foreground with a temp HOME and install root.
struct ScriptTest : ::testing::Test {
    // Has to stay the first member: the paths below are built from it, and members are initialized
    // in the order they are declared.
    vtn::testing::TempHome home;
    fs::path base = home.data_dir();
    fs::path root = home.path() / "opt" / "velantrine";
    fs::path stage = home.path() / "stage";
    fs::path marker_new = home.path() / "new-started";
    fs::path marker_old = home.path() / "old-started";

    ScriptTest() {
        // The new and the old program each write their own marker file when started, so a test can
        // tell which of the two the script launched.
        write(stage / "velantrine/bin/velantrine", "#!/bin/sh\necho new > " + shell_quote(marker_new.string()) + "\n",
              fs::perms::owner_all);
        write(stage / "velantrine/web/web/index.html", "<new>");
        write(root / "bin/velantrine", "#!/bin/sh\necho old > " + shell_quote(marker_old.string()) + "\n",
              fs::perms::owner_all);
        write(root / "web/web/index.html", "<old>");
        // The relaunch marker; both the successful and the failed run are expected to remove it.
        write(base / ".relaunch", "1");
    }
    ScriptParams params() {
        // No pause and at most two polls keep the runs short. server_pid stays unset, so by
        // default the script has no server to wait for.
        return ScriptParams{.base = base, .stage = stage, .install_root = root, .old_executable = root / "bin/velantrine",
                            .sleep_secs = 0, .wait_polls = 2};
    }
    // Writes the script for p and runs it to its end, giving its exit code, or -1 when it couldn't
    // be run or didn't finish in 60 s. A path_prefix goes in front of PATH, so a fake command in
    // that folder is found before the real one.
    int run(const ScriptParams& p, const std::string& path_prefix = "") {
        const fs::path script = base / "run/apply-update.sh";
        write(script, apply_script(p));
        std::string cmd = "sh " + shell_quote(script.string());
        if (!path_prefix.empty()) cmd = "PATH=" + shell_quote(path_prefix) + ":\"$PATH\" " + cmd;
        auto rc = fennimar_utils::process::run_and_wait("/bin/sh", {"-c", cmd}, std::chrono::seconds(60));
        return rc ? *rc : -1;
    }
};

TEST_F(ScriptTest, InstallsTheNewTreeAndStartsIt) {
    EXPECT_EQ(run(params()), 0);
    EXPECT_EQ(read(root / "web/web/index.html"), "<new>");
    // Polled, since the started program may still be running when the script has already returned.
    EXPECT_TRUE(eventually([&] { return read(marker_new) == "new\n"; }));
    EXPECT_FALSE(fs::exists(marker_old));
    EXPECT_FALSE(fs::exists(base / ".relaunch"));
    EXPECT_FALSE(fs::exists(stage));
    // The install keeps nothing of the previous tree on success: neither the stage nor a ".old"
    // folder next to the root.
    EXPECT_FALSE(fs::exists(root.string() + ".old"));
    EXPECT_NE(read(base / "updates/apply.log").find("done"), std::string::npos);
}

TEST_F(ScriptTest, AFailedCopyKeepsAndRestartsTheOldApp) {
    const fs::path bin = home.path() / "fakebin";
    // This cp is found first through the PATH prefix and always fails, which breaks the install at
    // its copy step without touching any permissions.
    write(bin / "cp", "#!/bin/sh\nexit 1\n", fs::perms::owner_all);
    EXPECT_NE(run(params(), bin.string()), 0);
    // The old tree must be intact and its program started again, so a failed update still leaves
    // the user with a running app.
    EXPECT_EQ(read(root / "web/web/index.html"), "<old>");
    EXPECT_TRUE(eventually([&] { return read(marker_old) == "old\n"; }));
    EXPECT_FALSE(fs::exists(marker_new));
    const std::string err = read(base / "updates/apply-error.txt");
    EXPECT_TRUE(err.starts_with("Self-update apply failed (exit 1):")) << err;
    EXPECT_NE(err.find("copy new app failed"), std::string::npos);
    EXPECT_FALSE(fs::exists(base / ".relaunch"));
}

TEST_F(ScriptTest, SignalsOnlyTheServerThatWroteIt) {
    // Two children that stand in for a server: one named with the right
    // start time, one with a start time that is not its own (a reused pid).
    auto spawn_sleep = [] {
        // The child turns into a 30 s sleep, longer than the script should need. _exit ends a
        // child whose exec failed without running the test program's exit handlers.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    const pid_t foreign = spawn_sleep();
    const pid_t server = spawn_sleep();
    auto p = params();
    p.server_pid = static_cast<std::uint32_t>(foreign);
    // The pid is real but the start time isn't that process's, as when a pid has been given to a
    // new process. The script must leave it alone and still install.
    p.server_start_time = "1";
    EXPECT_EQ(run(p), 0);
    EXPECT_EQ(::waitpid(foreign, nullptr, WNOHANG), 0);  // still running

    p.server_pid = static_cast<std::uint32_t>(server);
    // The start time read from the live child matches, so this time the script may signal it.
    p.server_start_time = process_start_time(static_cast<std::uint32_t>(server)).value();
    // The first run used up the stage, so the second needs a new program to install. This one does
    // nothing when started.
    write(stage / "velantrine/bin/velantrine", "#!/bin/sh\n", fs::perms::owner_all);
    // The signalled server stays a zombie until waitpid below: the script must
    // take it for gone instead of waiting out its 10 s after SIGTERM.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(p), 0);
    // Just under the script's 10 s wait after SIGTERM, so a run that sat out the whole wait would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
    int status = 0;
    EXPECT_EQ(::waitpid(server, &status, 0), server);
    // Proves that the child died from SIGTERM and didn't just come to the end of its sleep.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    ::kill(foreign, SIGKILL);
    ::waitpid(foreign, nullptr, 0);
}

// The apply step with real archives: what fails its check leaves no script and no marker.
struct ApplyTest : ::testing::Test {
    vtn::testing::TempHome home;
    TestKey key;
    UpdaterShared record;
    UpdaterOptions options;
    fs::path image = home.data_dir() / "updates/4.0.0/velantrine.tar.gz";
    fs::path root = home.path() / "opt/velantrine";

    // Built without default_options(), so server_pid stays empty and the script has no reason to
    // signal the test process itself. /bin/true stands in for the program to restart after a
    // failure, and sleeps and polls are 0 to keep the runs short.
    ApplyTest() {
        options.runtime = home.data_dir();
        options.current_version = "3.5.9";
        options.public_key_hex = key.public_hex();
        options.install_root = root;
        options.script_sleep_secs = 0;
        options.server_wait_polls = 0;
        options.running_executable = "/bin/true";
        // The record as a finished download leaves it: a release, a path and Ready. The image
        // itself is written only by pack().
        record.with([&](UpdaterFields& f) {
            f.release = ReleaseInfo{"4.0.0", "", {}};
            f.artifact_path = image;
            f.phase = Phase::Ready;
        });
    }
    // Packs `tree` (files under velantrine/ unless told otherwise) and writes its manifest.
    void pack(const std::function<void(const fs::path&)>& tree, std::string version = "4.0.0",
              bool sign_right = true) {
        // The tree is built in a folder of its own and packed relative to it, so the archive holds
        // no absolute paths. The folder is needed only until tar has finished.
        vtn::testing::TempDir src;
        tree(src.path());
        fs::create_directories(image.parent_path());
        auto rc = fennimar_utils::process::run_and_wait("/bin/tar",
                                                        {"-czf", image.string(), "-C", src.path().string(), "."},
                                                        std::chrono::seconds(60));
        ASSERT_TRUE(rc && *rc == 0);
        // Read after packing, because the manifest needs the size and the digest of the finished
        // archive.
        const std::string bytes = read(image);
        std::string manifest = manifest_json(key, version, bytes);
        // A fresh key signs the same content: the signature is valid in itself but doesn't belong
        // to options.public_key_hex.
        if (!sign_right) manifest = manifest_json(TestKey(), version, bytes);
        write(image.string() + ".json", manifest);
    }
    // The smallest tree that the apply step accepts: an executable program and one web file. The
    // program leaves its marker in the home folder, where the install test looks for it.
    static void good_tree(const fs::path& src) {
        write(src / "velantrine/bin/velantrine", "#!/bin/sh\necho new > \"$HOME/new-started\"\n", fs::perms::owner_all);
        write(src / "velantrine/web/web/index.html", "<new>");
    }
    // relaunch() runs on this thread, so when it returns, the record already holds the outcome
    // that the status reports.
    nlohmann::json apply() {
        relaunch(record, options);
        return nlohmann::json::parse(status_json(record, options).body);
    }
};

TEST_F(ApplyTest, RefusedImagesLeaveNoScriptAndNoMarker) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string why;
    };
    // The lambdas run one at a time in the loop below, so each case packs its own image over the
    // last one. Most start from the good tree and change one thing, which leaves a single reason
    // for the refusal. The changed image gets its extra byte after the manifest was made, so it is
    // one byte longer than the manifest says.
    const std::vector<Case> cases = {
        {"no key", [&] { pack(good_tree); options.public_key_hex.clear(); }, "this build has no update signing key"},
        {"other signer", [&] { pack(good_tree, "4.0.0", false); }, "the manifest's signature does not verify"},
        {"other version", [&] { pack(good_tree, "4.0.1"); }, "the manifest is for version 4.0.1, the release is 4.0.0"},
        {"changed image", [&] { pack(good_tree); std::ofstream(image, std::ios::app) << "x"; },
         "its size differs from the manifest's"},
        {"link out", [&] { pack([](const fs::path& s) { good_tree(s); fs::create_symlink("/etc/passwd", s / "velantrine/web/p"); }); },
         "velantrine/web/p links outside the image"},
        {"extra top entry", [&] { pack([](const fs::path& s) { good_tree(s); write(s / "evil", "x"); }); },
         "unexpected entry evil at the top of the image"},
        {"not executable", [&] { pack([](const fs::path& s) { good_tree(s); fs::permissions(s / "velantrine/bin/velantrine", fs::perms::owner_read); }); },
         "velantrine/bin/velantrine is missing or not executable"},
        // Signed, and older than or the same as what runs: a rollback.
        {"older release",
         [&] {
             // The manifest and the record both say 3.0.0 and the signature is right, so only the
             // comparison with the running 3.5.9 can refuse it.
             pack(good_tree, "3.0.0");
             record.with([](UpdaterFields& f) { f.release = ReleaseInfo{"3.0.0", "", {}}; });
         },
         "release 3.0.0 is not newer than the running 3.5.9"},
        {"same release",
         [&] {
             // The same with equal versions: installing what already runs is refused as well.
             pack(good_tree, "3.5.9");
             record.with([](UpdaterFields& f) { f.release = ReleaseInfo{"3.5.9", "", {}}; });
         },
         "release 3.5.9 is not newer than the running 3.5.9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the case before left: the first one clears the key, and each one ends in
        // Phase::Error. The release isn't reset, so the two cases that change it have to stay at
        // the end of the list.
        options.public_key_hex = key.public_hex();
        record.with([](UpdaterFields& f) { f.phase = Phase::Ready; });
        c.prepare();
        auto s = apply();
        EXPECT_EQ(s["phase"], "error");
        // Comparing the whole text makes sure that the case failed for its own reason and not at
        // an earlier check.
        EXPECT_EQ(s["error"], "update image failed its check: " + c.why);
        EXPECT_FALSE(fs::exists(options.runtime / "run/apply-update.sh"));
        EXPECT_FALSE(fs::exists(options.runtime / ".relaunch"));
        // No staging folder is left behind.
        for (auto& e : fs::directory_iterator(image.parent_path().parent_path()))
            EXPECT_FALSE(e.path().filename().string().starts_with("stage-")) << e.path();
    }
}

TEST_F(ApplyTest, AVerifiedImageIsInstalledAndStarted) {
    pack(good_tree);
    auto s = apply();
    EXPECT_EQ(s["phase"], "applying");
    EXPECT_EQ(s["error"], "");
    EXPECT_TRUE(fs::exists(options.runtime / "run/apply-update.sh"));
    // The script is detached from the test, so its effects have to be waited for; the phase
    // "applying" says only that it was handed over.
    EXPECT_TRUE(eventually([&] { return fs::exists(home.path() / "new-started"); }));
    EXPECT_TRUE(eventually([&] { return read(options.runtime / "updates/apply.log").find("done") != std::string::npos; }));
    // Read only after the log says "done", since before that the old or a half-copied tree could
    // still be there.
    EXPECT_EQ(read(root / "web/web/index.html"), "<new>");
}

TEST_F(ApplyTest, RelaunchNeedsAnImage) {
    record.with([](UpdaterFields& f) { f.artifact_path.reset(); });
    EXPECT_EQ(apply()["error"], "nothing downloaded to apply");
    // Now a path is recorded but pack() was never called, so the file it names doesn't exist and a
    // different error is due.
    record.with([&](UpdaterFields& f) {
        f.artifact_path = image;
        f.phase = Phase::Ready;
    });
    EXPECT_EQ(apply()["error"], "update file missing: " + image.string());
}

TEST(RelaunchRequested, MarkerTimeDecides) {
    vtn::testing::TempHome home;
    const auto now = std::chrono::system_clock::now();
    EXPECT_FALSE(relaunch_requested_since(now - 10s));
    write(home.data_dir() / ".relaunch", "1");
    // Taken from the file and not from the clock before the write, so the test compares with the
    // exact time the file system stored. An equal time counts as requested; one second later
    // doesn't.
    const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(home.data_dir() / ".relaunch"));
    EXPECT_TRUE(relaunch_requested_since(written - 1ms));
    EXPECT_TRUE(relaunch_requested_since(written));
    EXPECT_FALSE(relaunch_requested_since(written + 1s));
}

TEST(Check, RecordsTheReleaseOrItsAbsence) {
    vtn::testing::TempHome home;
    vtn::testing::FakeBackend backend;
    backend.use_as_backend();
    UpdaterShared record;
    UpdaterOptions options;
    options.current_version = "3.5.9";
    struct Case {
        unsigned status;
        std::string body;
        std::string phase;
        nlohmann::json latest;
        std::string error;
    };
    // The cases share one record, so their order matters. The versions that can't be file names
    // count as no release. After the 404, the good answer sets the phase back to idle but keeps
    // the old error text, and the unreadable answer at the end leaves 4.0.0 in place.
    const std::vector<Case> cases = {
        {200, R"({"version":"3.10.0","release_notes":"n","downloads":[1,"https://x/linux/a.tar.gz"]})", "idle", "3.10.0",
         ""},
        {200, R"({"version":".."})", "idle", nullptr, ""},
        {200, R"({"version":"4.0.0\u0000.desktop"})", "idle", nullptr, ""},
        {200, R"({"version":"..\\..\\4.0.0"})", "idle", nullptr, ""},
        {200, R"({"version":"4.0.0-)" + std::string(300, 'x') + R"("})", "idle", nullptr, ""},
        {404, "{}", "error", nullptr, "update check: backend returned 404 Not Found"},
        {200, R"({"version":"4.0.0"})", "idle", "4.0.0", "update check: backend returned 404 Not Found"},
        {200, "not json", "error", "4.0.0", "update check response parse failed: "},
    };
    for (const auto& c : cases) {
        backend.reply("GET", "/api/version/latest", c.status, c.body);
        run_async(check(record, options));
        auto s = nlohmann::json::parse(status_json(record, options).body);
        EXPECT_EQ(s["phase"], c.phase) << c.body;
        EXPECT_EQ(s["latest_version"], c.latest) << c.body;
        EXPECT_TRUE(s["error"].get<std::string>().starts_with(c.error)) << s["error"];
    }
    auto s = nlohmann::json::parse(status_json(record, options).body);
    EXPECT_EQ(s["platform"], "linux");
    // Still true after the failed last check, because the stored 4.0.0 is newer than the running
    // 3.5.9.
    EXPECT_EQ(s["update_available"], true);
}

}  // namespace
}  // namespace velantrine::server::updater
