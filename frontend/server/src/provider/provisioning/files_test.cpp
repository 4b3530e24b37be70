/*
 * Tests the file checks, unpacking and placement against real files in a temporary directory, with
 * the real tar, unzip and sh run through run_tool. Tar archives are built by tar itself, while zip
 * archives are assembled byte by byte so that entry names can hold paths which climb out of the
 * folder. Many tests compare the complete error text, so a change to a context string in the code
 * shows up here. Others look at what is left on disk afterwards: the archive, the staging
 * directory and the destination.
 */
#include "provider/provisioning/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "provider/provisioning/process.hpp"
#include "provider/provisioning/fixture_test.hpp"

namespace velantrine::server::provider::provisioning {
namespace {

using testing::read_file;
using testing::write_file;

// Success becomes the empty string, so a table of cases can hold "" for the ones that must pass.
std::string message(const fennimar_utils::Status& s) { return s ? "" : s.error().message.value_or(""); }

// stat follows links, so this gives the mode of a link's target. If stat fails, the zeroed struct
// makes the result 0, which matches none of the modes expected below.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// A zip archive with stored (uncompressed) entries, names taken as given.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The CRC-32 that zip stores for each entry, which unzip compares with the data it unpacks; a
    // wrong sum would make good archives fail too.
    const auto crc32 = [](std::string_view data) {
        std::uint32_t crc = 0xffffffffu;
        for (const unsigned char c : data) {
            crc ^= c;
            // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
            // polynomial is applied only when the bit shifted out was 1.
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    // Appends the lowest bytes of v, least significant first, as zip wants them: le(out, 20, 2)
    // adds 0x14 and then 0x00.
    const auto le = [](std::string& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // The central directory follows all the entries but describes each one, so it grows in its own
    // string during the same pass.
    std::string out, central;
    for (const auto& [name, data] : entries) {
        // Taken before the local header is written, because the central record must point to the
        // start of that header.
        const auto offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = crc32(data);
        const auto size = static_cast<std::uint32_t>(data.size());
        le(out, 0x04034b50, 4), le(out, 20, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 2);
        // The size is written twice, as packed and unpacked length, which are equal for stored
        // data.
        le(out, crc, 4), le(out, size, 4), le(out, size, 4), le(out, static_cast<std::uint32_t>(name.size()), 2);
        le(out, 0, 2);
        out += name + data;
        le(central, 0x02014b50, 4), le(central, 20, 2), le(central, 20, 2), le(central, 0, 2), le(central, 0, 2);
        le(central, 0, 2), le(central, 0, 2), le(central, crc, 4), le(central, size, 4), le(central, size, 4);
        le(central, static_cast<std::uint32_t>(name.size()), 2), le(central, 0, 2), le(central, 0, 2);
        // The external attributes are left at zero, so the archive carries no Unix mode. An
        // executable bit seen after unpacking must come from mark_executable.
        le(central, 0, 2), le(central, 0, 2), le(central, 0, 4), le(central, offset, 4);
        central += name;
    }
    // The closing record needs the place where the central directory starts, so the size is read
    // before that directory is appended.
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2), le(out, static_cast<std::uint32_t>(entries.size()), 2);
    le(out, static_cast<std::uint32_t>(entries.size()), 2), le(out, static_cast<std::uint32_t>(central.size()), 4);
    le(out, central_offset, 4), le(out, 0, 2);
    return out;
}

// GoogleTest builds a new fixture object for each test, so every test has its own dir_, and all
// paths made with at() lie below it.
class FilesTest : public ::testing::Test {
protected:
    fs::path at(const std::string& rel) const { return dir_.path() / rel; }
    // A gzip'ed tar of the tree under `tree`.
    fs::path tgz_of(const fs::path& tree, const std::string& name) {
        const fs::path archive = at(name);
        // Packing "." makes each top-level item of the tree a top-level item of the archive, which
        // is what decides whether a runtime archive is flattened. The comparison with true also
        // fails when tar could not be run.
        EXPECT_EQ(run_tool({"tar", "-czf", archive.string(), "-C", tree.string(), "."}, testing::kToolLimit),
                  true);
        return archive;
    }
    vtn::testing::TempDir dir_;
};

TEST_F(FilesTest, Sha256Check) {
    write_file(at("f"), "abc");
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(check_sha256(at("f"), digest));
    EXPECT_TRUE(check_sha256(at("f"), upper));
    // The extra space makes the lengths differ, which is enough to fail. It also shows up before
    // the closing bracket, since the expected text is quoted as given.
    EXPECT_EQ(message(check_sha256(at("f"), digest + " ")),
              fmt::format("download of {} failed the sha256 check (got {}, expected {} )", at("f").string(), digest,
                          digest));
    EXPECT_TRUE(message(check_sha256(at("missing"), digest)).starts_with("opening downloaded artifact || "));
    EXPECT_TRUE(fs::exists(at("f")));  // never deleted here
}

TEST_F(FilesTest, GgmlHeader) {
    // Three bytes with the right start fail as too short, before any comparison with the magic.
    // Only a full header of four bytes can be reported as bad magic.
    struct Case {
        std::string content;
        std::string error;
    } cases[] = {
        {"lmgg rest", ""},
        {"lmg", "reading weights header || failed to fill whole buffer"},
        {"GGUF....", fmt::format("{} is not a ggml weights file (bad magic)", at("model.bin").string())},
    };
    for (const Case& c : cases) {
        write_file(at("model.bin"), c.content);
        EXPECT_EQ(message(check_ggml_magic(at("model.bin"))), c.error) << c.content;
    }
}

TEST_F(FilesTest, ValidateDownloadJudgesFilesByLength) {
    const EngineSpec spec{.model_id = "org/m"};
    const auto file = [](std::string name, std::optional<std::uint64_t> size) {
        return DownloadSpec{.url = "u", .target = {DownloadTarget::File{std::move(name)}}, .size_bytes = size};
    };
    // One byte short of the declared 1000 is enough to be refused, so the two files differ in
    // nothing but length.
    write_file(at("w/ok.gguf"), std::string(1000, 'x'));
    write_file(at("w/short.gguf"), std::string(999, 'x'));
    fs::create_directories(at("w/a-dir"));
    struct Case {
        DownloadSpec artifact;
        std::string error;
    } cases[] = {
        {file("ok.gguf", 1000), ""},
        {file("a-dir", std::nullopt), ""},
        {{.url = "u", .target = {DownloadTarget::Archive{1}}}, ""},
        {{.url = "u", .target = {DownloadTarget::Torrent{}}}, ""},
        {file("short.gguf", 1000),
         fmt::format("weights file {} for org/m is 999 bytes, expected 1000 (truncated or corrupt); it will be "
                     "re-downloaded",
                     at("w/short.gguf").string())},
        {file("absent.gguf", std::nullopt), fmt::format("missing weights file {} for org/m", at("w/absent.gguf").string())},
    };
    for (const Case& c : cases) EXPECT_EQ(message(validate_download(at("w"), spec, c.artifact)), c.error);
}

TEST_F(FilesTest, RequiredFilesFollowThePlan) {
    const EngineSpec spec{.model_id = "m", .files = {"own.gguf"}};
    DownloadPlan plan;
    // The empty plan gives an empty list although the spec names own.gguf.
    EXPECT_TRUE(required_files_from_plan(spec, plan).empty());
    plan.variant.push_back({.url = "u", .target = {DownloadTarget::File{"a.gguf"}}});
    plan.base.push_back({.url = "u", .target = {DownloadTarget::File{"base.gguf"}}});
    EXPECT_EQ(required_files_from_plan(spec, plan), std::vector<std::string>{"a.gguf"});
    // One archive among the variant artifacts switches the whole answer to the spec's list,
    // because the names inside an archive are not known from the plan.
    plan.variant.push_back({.url = "u", .target = {DownloadTarget::Archive{0}}});
    EXPECT_EQ(required_files_from_plan(spec, plan), spec.files);
}

// Only path text is worked on, so no fixture is needed. The extension starts at the last dot of
// the last part: ltx-2.3 loses ".3", and 1.5.10-macos loses ".10-macos".
TEST(StagingDir, ReplacesTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"models/gemma", "models/gemma.staging"},
        {"models/ltx-2.3", "models/ltx-2.staging"},
        {"runtimes/acestep/1.5.10-macos", "runtimes/acestep/1.5.staging"},
        {"runtimes/llama-server/b10819/", "runtimes/llama-server/b10819.staging"},
    };
    for (const auto& [dest, staging] : cases) EXPECT_EQ(staging_dir(dest), fs::path(staging)) << dest;
}

TEST_F(FilesTest, ExtractTarStripsAndReplaces) {
    write_file(at("tree/top/model.gguf"), "new weights");
    write_file(at("tree/top/sub/x.txt"), "x");
    // Entries are stored as top/..., so the strip count of 1 used below brings model.gguf directly
    // into dest.
    ASSERT_EQ(run_tool({"tar", "-cf", at("w.tar").string(), "-C", at("tree").string(), "top"}, testing::kToolLimit),
              true);
    write_file(at("dest/model.gguf"), "old");
    // Gives dest/sub an entry of its own, so a plain rename onto it would fail and a merge would
    // leave stale behind.
    fs::create_directories(at("dest/sub/stale"));

    ASSERT_TRUE(extract_tar(at("w.tar"), at("dest"), 1));
    EXPECT_EQ(read_file(at("dest/model.gguf")), "new weights");
    EXPECT_TRUE(fs::exists(at("dest/sub/x.txt")));
    EXPECT_FALSE(fs::exists(at("dest/sub/stale")));  // a directory is replaced whole
    EXPECT_FALSE(fs::exists(at("w.tar")));
    EXPECT_FALSE(fs::exists(at("dest.staging")));

    write_file(at("bad.tar"), "not a tar archive at all");
    // tar runs but ends with a failure code, which leads to the fixed message and not to the
    // "running tar" context.
    EXPECT_EQ(message(extract_tar(at("bad.tar"), at("dest"), 0)), "weights archive extraction failed");
    EXPECT_FALSE(fs::exists(at("bad.tar")));
    EXPECT_FALSE(fs::exists(at("dest.staging")));
}

TEST_F(FilesTest, AToolThatNeverEndsIsStoppedAtItsLimit) {
    // The shell waits on a grandchild: the whole group must go.
    const auto start = std::chrono::steady_clock::now();
    const auto ran = run_tool({"sh", "-c", "sleep 60 & wait"}, std::chrono::seconds(1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message.value_or(""), "sh timed out after 1 s");
    // A tool that ends by itself with a failure code is the value false, not an error.
    // unpack_into_staging relies on this difference to choose its message.
    EXPECT_EQ(run_tool({"sh", "-c", "exit 3"}, std::chrono::seconds(5)), false);
}

TEST_F(FilesTest, RuntimeArchiveIsFlattenedAndMadeExecutable) {
    write_file(at("tree/llama-b1/llama-server"), "#!/bin/sh\n");
    write_file(at("tree/llama-b1/lib.dylib"), "lib");
    // The second name is absent from the archive on purpose: mark_executable passes over missing
    // files, so the unpack must still succeed.
    const std::vector<std::string> exes = {"llama-server", "not-in-archive"};
    ASSERT_TRUE(extract_tgz(tgz_of(at("tree"), "rt.tar.gz"), at("rt/b1"), exes));
    EXPECT_EQ(mode_of(at("rt/b1/llama-server")), 0755u);
    EXPECT_TRUE(fs::exists(at("rt/b1/lib.dylib")));
    EXPECT_FALSE(fs::exists(at("rt/b1/llama-b1")));
    EXPECT_FALSE(fs::exists(at("rt/b1.staging")));

    write_file(at("z/server"), "#!/bin/sh\n");
    // Two top-level entries, server and data, so nothing is flattened here and data/a.txt keeps
    // its folder.
    write_file(at("rt.zip"), stored_zip({{"server", "#!/bin/sh\n"}, {"data/a.txt", "a"}}));
    ASSERT_TRUE(extract_zip(at("rt.zip"), at("rt/z1"), std::vector<std::string>{"server"}));
    EXPECT_EQ(mode_of(at("rt/z1/server")), 0755u);
    EXPECT_EQ(read_file(at("rt/z1/data/a.txt")), "a");
}

// Archives that reach outside their folder are refused and leave nothing
// behind, outside or in place.
TEST_F(FilesTest, EscapingArchivesAreRefused) {
    // The folder has to exist, otherwise an escaping entry could fail merely for want of a place
    // to land. Seen from rt/a.staging, ../../outside is exactly this folder.
    fs::create_directories(at("outside"));
    write_file(at("slip.zip"), stored_zip({{"ok.txt", "ok"}, {"../../outside/evil.txt", "bad"}}));
    EXPECT_EQ(message(extract_zip(at("slip.zip"), at("rt/a"), {})), "runtime archive extraction failed");

    fs::create_directories(at("links"));
    write_file(at("links/ok.txt"), "ok");
    fs::create_symlink(at("outside"), at("links/abs"));
    const fs::path absolute_link = tgz_of(at("links"), "abs.tgz");
    // The same tree is packed again each time, so the previous link is removed first and each
    // archive holds a single link to judge.
    fs::remove(at("links/abs"));
    fs::create_symlink("../../outside", at("links/rel"));
    const fs::path relative_link = tgz_of(at("links"), "rel.tgz");
    fs::remove(at("links/rel"));
    fs::create_directories(at("links/d"));
    fs::create_symlink("../ok.txt", at("links/d/inside"));  // stays inside: fine
    const fs::path inside_link = tgz_of(at("links"), "in.tgz");

    EXPECT_TRUE(message(extract_tgz(absolute_link, at("rt/b"), {})).starts_with("archive entry abs links outside"));
    EXPECT_TRUE(message(extract_tgz(relative_link, at("rt/c"), {})).starts_with("archive entry rel links outside"));
    // The link is relative and the tree keeps its shape, so it still resolves after the move from
    // rt/d.staging to rt/d.
    EXPECT_TRUE(extract_tgz(inside_link, at("rt/d"), {}));
    EXPECT_EQ(read_file(at("rt/d/d/inside")), "ok");

    // ok.txt is harmless in all three archives. Its absence shows that a refused archive is
    // dropped as a whole and not moved in part.
    for (const char* gone : {"rt/a/ok.txt", "rt/b/ok.txt", "rt/c/ok.txt", "outside/evil.txt", "rt/a.staging",
                             "rt/b.staging", "rt/c.staging", "slip.zip"})
        EXPECT_FALSE(fs::exists(at(gone))) << gone;
}

TEST_F(FilesTest, MarkExecutableNeverLeavesTheRoot) {
    write_file(at("outside/tool"), "x");
    fs::permissions(at("outside/tool"), fs::perms(0644));
    fs::create_directories(at("root"));
    fs::create_symlink(at("outside/tool"), at("root/tool"));
    EXPECT_FALSE(mark_executable(at("root/tool"), at("root")));
    // Changing the mode through the link would have altered this file, so the unchanged 0644 shows
    // that the refusal came first.
    EXPECT_EQ(mode_of(at("outside/tool")), 0644u);
    EXPECT_TRUE(mark_executable(at("root/missing"), at("root")));
}

TEST_F(FilesTest, MoveFileReplacesTheDestination) {
    // Both files lie in the same directory, so this goes through the rename and not the copy that
    // stands in for it.
    write_file(at("src"), "new");
    write_file(at("dst"), "old");
    ASSERT_TRUE(move_file(at("src"), at("dst")));
    EXPECT_EQ(read_file(at("dst")), "new");
    EXPECT_FALSE(fs::exists(at("src")));
}

}  // namespace
}  // namespace velantrine::server::provider::provisioning
