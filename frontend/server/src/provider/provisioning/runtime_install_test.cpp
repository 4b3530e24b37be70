/*
 * Drives ensure_runtime and fetch_raw_manifest through real HTTP exchanges with a local fake
 * server, installing under a temporary directory. The fixture builds a small archive once and
 * serves it beside a raw script and a manifest whose text a test can swap at any time. Tests judge
 * an install by the returned path or exact error text, the files and modes left on disk, and the
 * number of runtime downloads the server saw. The environment override is process-wide state, so
 * the fixture clears it before and after each test.
 */
#include "provider/provisioning/runtime_install.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "provider/provisioning/process.hpp"
#include "provider/provisioning/fixture_test.hpp"

namespace velantrine::server::provider::provisioning {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Request;
using testing::Response;

// The suffix is the runtime name "fake-rt.2" in upper case, with '-' and '.' turned into '_'. It
// has to stay in step with the name set in archive() and raw().
constexpr const char* kInstallEnv = "VTN_RUNTIME_PATH_FAKE_RT_2";

class RuntimeInstallTest : public ::testing::Test {
protected:
    // An override inherited from the outer environment would win over every install, so it is
    // cleared first. The archive is read into tgz_ right after tar has written it, and those same
    // bytes are both served and hashed by archive(). The handler captures this and reads manifest_
    // per request, so a test may replace the manifest after construction.
    RuntimeInstallTest() {
        ::unsetenv(kInstallEnv);
        // A runtime archive with one top-level folder, and a raw executable.
        testing::write_file(dir_.path() / "tree" / "fake-1" / "fake-server", "#!/bin/sh\necho fake\n");
        testing::write_file(dir_.path() / "tree" / "fake-1" / "lib.so", "lib");
        run_tool({"tar", "-czf", (dir_.path() / "rt.tgz").string(), "-C", (dir_.path() / "tree").string(), "."},
                 testing::kToolLimit);
        tgz_ = testing::read_file(dir_.path() / "rt.tgz");
        raw_ = "#!/bin/sh\necho raw\n";
        server_.on("GET", "/rt/*", [this](const Request& r) {
            // Drops the four characters of "/rt/", so "/rt/fake.tgz" becomes "fake.tgz".
            const std::string name = r.path.substr(4);
            if (name == "runtime-manifest.json") return Response::json_text(200, manifest_);
            if (name == "fake.tgz" || name == "FAKE.TGZ") return testing::file_response(tgz_, r);
            if (name == "fake-server") return testing::file_response(raw_, r);
            return Response::empty(404);
        });
    }
    ~RuntimeInstallTest() override { ::unsetenv(kInstallEnv); }

    // Hash and size are taken from the served bytes, so the default spec passes verification;
    // tests break one field at a time from there.
    RuntimeSpec archive(std::string file = "fake.tgz") const {
        return RuntimeSpec{.name = "fake-rt.2",
                           .version = "v1",
                           .url = server_.base_url() + "/rt/" + file,
                           .os = "testos",
                           .arch = "testarch",
                           .sha256 = testing::sha256_hex(tgz_),
                           .files = {"fake-server", "lib.so"},
                           .size_bytes = tgz_.size(),
                           .min_bytes = 10};
    }
    // Carries no sha256 and no size, so the pin can come only from the manifest beside the file.
    RuntimeSpec raw() const {
        return RuntimeSpec{.name = "fake-rt.2",
                           .version = "v1",
                           .url = server_.base_url() + "/rt/fake-server",
                           .os = "testos",
                           .arch = "testarch",
                           .files = {"fake-server"},
                           .min_bytes = 5};
    }
    // Filled member by member: g++ 12 at -O2 takes the shared_ptr in a nested
    // designated initializer for maybe uninitialized.
    RuntimeServices services() const {
        RuntimeServices s;
        s.fetch.client = loop_.client;
        s.fetch.backoff_unit = 1ms;
        s.backend_http = loop_.client;
        s.device = {"testos", "testarch"};
        return s;
    }
    fennimar_utils::Result<fs::path> ensure(RuntimeSpec runtime, bool skip = false) {
        // The root is handed over with two trailing slashes, while installed() and the expected
        // messages have none, so each test also checks that they are stripped.
        return loop_.run(ensure_runtime(services(), std::move(runtime), root().string() + "//", skip,
                                        [](std::uint64_t, std::optional<std::uint64_t>) {}));
    }
    fs::path root() const { return dir_.path() / "runtimes"; }
    fs::path installed(const std::string& file) const { return root() / "fake-rt.2" / "v1" / file; }
    // Manifest requests are left out, so zero means that no runtime was fetched even where the
    // manifest was read.
    std::size_t downloads() const {
        return server_.count("GET", "/rt/fake.tgz") + server_.count("GET", "/rt/FAKE.TGZ") +
               server_.count("GET", "/rt/fake-server");
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        // Masks off the file type bits: a regular file with st_mode 0100755 yields 0755.
        return st.st_mode & 07777;
    }

    vtn::testing::TempDir dir_;
    testing::Loop loop_;
    vtn::testing::FakeHttpServer server_;
    std::string tgz_;
    std::string raw_;
    std::string manifest_ = "{}";
};

TEST_F(RuntimeInstallTest, OverrideWinsOverEverything) {
    testing::write_file(dir_.path() / "mine", "x");
    ::setenv(kInstallEnv, (dir_.path() / "mine").c_str(), 1);
    // The platform is wrong and downloading is disabled, yet the override must still be returned.
    RuntimeSpec foreign = archive();
    foreign.os = "otheros";
    EXPECT_EQ(ensure(foreign, true), dir_.path() / "mine");

    ::setenv(kInstallEnv, dir_.path().c_str(), 1);
    // A directory exists but is not a file, so it is refused, with no fallback to the normal
    // install path.
    EXPECT_EQ(ensure(foreign).error().message,
              fmt::format("{} points at a missing file: {}", kInstallEnv, dir_.path().string()));
    ::setenv(kInstallEnv, "", 1);  // empty is unset
    EXPECT_TRUE(ensure(foreign).error().message->starts_with("runtime fake-rt.2 requires otheros-testarch"));
    EXPECT_EQ(downloads(), 0u);
}

TEST_F(RuntimeInstallTest, RefusalsBeforeAnyDownload) {
    RuntimeSpec unpinned = archive();
    unpinned.sha256.clear();
    // The refusals come from separate gates: platform, disabled download, then a missing pin for
    // an archive and for a raw file. The default manifest "{}" lists nothing, so raw() stays
    // unpinned.
    struct Case {
        RuntimeSpec runtime;
        bool skip;
        std::string error;
    } cases[] = {
        {[&] { auto r = archive(); r.arch = "arm"; return r; }(), false,
         "runtime fake-rt.2 requires testos-arm; this device runs testos-testarch"},
        {archive(), true,
         fmt::format("runtime fake-rt.2 v1 is not provisioned under {}/fake-rt.2/v1 and downloading is disabled; "
                     "stage it manually or drop --skip-download",
                     root().string())},
        {unpinned, false,
         fmt::format("runtime fake-rt.2 v1 has no pinned sha256 (built-in or runtime-manifest.json); refusing to "
                     "install an unverified executable; set {} to a runtime you trust",
                     kInstallEnv)},
        {raw(), false,  // the manifest has no entry for it
         fmt::format("runtime fake-rt.2 v1 has no pinned sha256 (built-in or runtime-manifest.json); refusing to "
                     "install an unverified executable; set {} to a runtime you trust",
                     kInstallEnv)},
    };
    for (const Case& c : cases) EXPECT_EQ(ensure(c.runtime, c.skip).error().message, c.error);
    EXPECT_EQ(downloads(), 0u);
}

TEST_F(RuntimeInstallTest, ArchiveIsInstalledOnceAndThenFound) {
    auto path = ensure(archive("FAKE.TGZ"));  // the ending is compared in lower case
    ASSERT_TRUE(path) << path.error().to_string();
    EXPECT_EQ(*path, installed("fake-server"));
    EXPECT_EQ(mode_of(installed("fake-server")), 0755u);
    EXPECT_TRUE(fs::exists(installed("lib.so")));
    EXPECT_FALSE(fs::exists(installed("velantrine-mining-fake_rt_2_v1")));  // the archive is gone
    // The install path depends on name and version, not on the address, so the lower-case spec
    // finds what "FAKE.TGZ" installed. Skipping downloads does not matter once the files exist.
    EXPECT_EQ(ensure(archive(), true), installed("fake-server"));        // present: nothing fetched
    EXPECT_EQ(downloads(), 1u);
}

TEST_F(RuntimeInstallTest, ArchiveWithoutTheListedFileFails) {
    // The archive itself still matches its hash, so the failure comes from checking the listed
    // files after unpacking.
    RuntimeSpec runtime = archive();
    runtime.files = {"missing-server"};
    EXPECT_EQ(ensure(runtime).error().message,
              fmt::format("runtime fake-rt.2 v1 is missing missing-server at {}", installed("missing-server").string()));
}

TEST_F(RuntimeInstallTest, RawRuntimeNeedsItsManifestEntry) {
    // The size is right and only the hash is wrong, so the download gets as far as the hash check.
    // Doubled braces are fmt's escape for literal ones.
    manifest_ = fmt::format(R"({{"files":{{"fake-server":{{"size_bytes":{},"sha256":"{}"}}}}}})", raw_.size(),
                            std::string(64, 'a'));
    EXPECT_TRUE(ensure(raw()).error().message->find("failed the sha256 check") != std::string::npos);
    EXPECT_FALSE(fs::exists(installed("fake-server")));

    // The hash is now correct but the size is a quoted string, which makes the whole entry
    // unusable; the runtime counts as unpinned.
    manifest_ = fmt::format(R"({{"files":{{"fake-server":{{"size_bytes":"{}","sha256":"{}"}}}}}})", raw_.size(),
                            testing::sha256_hex(raw_));
    EXPECT_TRUE(ensure(raw()).error().message->find("has no pinned sha256") != std::string::npos);

    // A valid entry succeeds in the same directory, so the earlier failed attempt must leave
    // nothing that blocks a retry.
    manifest_ = fmt::format(R"({{"files":{{"fake-server":{{"size_bytes":{},"sha256":"{}"}}}}}})", raw_.size(),
                            testing::sha256_hex(raw_));
    auto path = ensure(raw());
    ASSERT_TRUE(path) << path.error().to_string();
    EXPECT_EQ(testing::read_file(*path), raw_);
    EXPECT_EQ(mode_of(*path), 0755u);
    EXPECT_TRUE(fs::exists(installed("velantrine-mining-fake_rt_2_v1")));  // the download stays beside it
}

// Chat models share a runtime: two installs at once download it once.
TEST_F(RuntimeInstallTest, ConcurrentInstallsAreSerialised) {
    const auto services = this->services();
    const auto ignore = [](std::uint64_t, std::optional<std::uint64_t>) {};
    auto first = boost::asio::co_spawn(loop_.ioc, ensure_runtime(services, archive(), root().string(), false, ignore),
                                       boost::asio::use_future);
    auto second = boost::asio::co_spawn(loop_.ioc, ensure_runtime(services, archive(), root().string(), false, ignore),
                                        boost::asio::use_future);
    // Both coroutines run on this thread, in slices of 5 ms for at most 2000 rounds, about 10
    // seconds. restart() is needed because an io_context that ran out of work stays stopped.
    for (int i = 0; i < 2000 && (first.wait_for(0s) != std::future_status::ready ||
                                 second.wait_for(0s) != std::future_status::ready);
         ++i) {
        loop_.ioc.restart();
        loop_.ioc.run_for(5ms);
    }
    ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(first.get(), installed("fake-server"));
    EXPECT_EQ(second.get(), installed("fake-server"));
    // One download for two successes shows that the second install waited and then found the first
    // one's files.
    EXPECT_EQ(downloads(), 1u);
}

TEST(RuntimeManifest, OnlyAUsableEntryCounts) {
    testing::Loop loop;
    vtn::testing::FakeHttpServer server;
    std::string body;
    server.on("GET", "/d/runtime-manifest.json", [&](const Request&) { return Response::json_text(200, body); });
    // Names match case-sensitively, and the size must be a non-negative integer. The two-character
    // hash "ab" is accepted, so hash length is not checked at this stage.
    const std::pair<std::string, std::optional<ManifestEntry>> cases[] = {
        {R"({"files":{"x":{"size_bytes":3,"sha256":"ab"}}})", ManifestEntry{3, "ab"}},
        {R"({"files":{"X":{"size_bytes":3,"sha256":"ab"}}})", std::nullopt},
        {R"({"files":{"x":{"size_bytes":-3,"sha256":"ab"}}})", std::nullopt},
        {R"({"files":{"x":{"size_bytes":3.5,"sha256":"ab"}}})", std::nullopt},
        {R"({"files":{"x":{"size_bytes":3,"sha256":1}}})", std::nullopt},
        {R"({"other":{}})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        body = text;
        // For "/d/x" the manifest is read from "/d/runtime-manifest.json" and looked up under "x".
        EXPECT_EQ(loop.run(fetch_raw_manifest(loop.client, server.base_url() + "/d/x")), expected) << text;
    }
    // Without a slash there is no folder in which to look for a manifest.
    EXPECT_EQ(loop.run(fetch_raw_manifest(loop.client, "no-slash")), std::nullopt);
}

}  // namespace
}  // namespace velantrine::server::provider::provisioning
