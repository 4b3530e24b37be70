// Every tool that touches the disk, called the way a steered model would:
// links planted in the workspace, NUL bytes in paths and playlists posing as
// videos. A refused call leaves the folder the links lead to as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "support/test_ffmpeg.hpp"
#include "fennimar_utils/base64.hpp"
#include "local/tools/deliver_tools.hpp"
#include "local/tools/file_tools.hpp"
#include "local/tools/media_fixture_test.hpp"
#include "local/tools/memory_tools.hpp"
#include "local/tools/pdf_tool.hpp"
#include "local/tools/video_tools.hpp"
#include "local/tools/zip_tools.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kLeaves = "path leaves the workspace";
constexpr const char* kReadLeaves = "read: path leaves the workspace";
constexpr const char* kWriteLeaves = "write: path leaves the workspace";
constexpr const char* kInvalid = "path contains an invalid character";

const std::string kNulMemory("memory.md\0x", 11);
const std::string kNulAgent(".agent\0/x", 9);

// A tool call and what it must answer: a refusal with exactly this message,
// or an output that starts with this text.
struct Row {
    std::string tool;
    json args;
    bool ok;
    std::string text;
    std::function<void()> setup = [] {};
};

struct Containment : MediaFixture {
    Containment() {
        add_file_tools(catalogue);
        add_zip_tools(catalogue);
        add_pdf_tool(catalogue);
        add_deliver_tools(catalogue);
        add_memory_tools(catalogue);
        fs::create_directories(outside() / "keys");
        std::ofstream(outside() / "seed.json") << "canary";
        text("file_write", {{"path", "a.txt"}, {"content", "inside"}});
        fs::create_directory_symlink(outside(), root() / "dirlink");
        fs::create_symlink(outside() / "seed.json", root() / "filelink");
    }
    // The data directory's own files stand beside the workspaces.
    fs::path outside() const { return home.path() / "outside"; }

    // Every entry below the outside folder with its content ("dir" for folders).
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(outside())) {
            const auto name = fs::relative(entry.path(), outside()).string();
            if (entry.is_directory()) {
                out[name] = "dir";
            } else {
                std::ifstream in(entry.path(), std::ios::binary);
                out[name] = std::string(std::istreambuf_iterator<char>(in), {});
            }
        }
        return out;
    }

    void expect_rows(const std::vector<Row>& rows) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.tool + " " + row.args.dump());
            row.setup();
            const auto before = snapshot();
            const auto out = call(row.tool, row.args);
            if (row.ok) {
                ASSERT_TRUE(out) << out.error().message;
                EXPECT_TRUE(out->joined_text().starts_with(row.text)) << out->joined_text();
            } else {
                ASSERT_FALSE(out) << out->joined_text();
                EXPECT_EQ(out.error().message, row.text);
            }
            EXPECT_EQ(snapshot(), before);
        }
    }
};

TEST_F(Containment, FileToolsStayInsideTheWorkspace) {
    const auto blob_link = [this] {
        fs::create_directories(home.path() / "blobs/p1");
        fs::create_directory_symlink(outside(), home.path() / "blobs/p1/mirrored");
    };
    const auto memory_link = [this] {
        fs::remove(root() / "memory.md");
        fs::create_symlink(outside() / "seed.json", root() / "memory.md");
    };
    const std::vector<Row> rows{
        {"file_read", {{"path", "dirlink/seed.json"}}, false, kReadLeaves},
        {"file_read", {{"path", "filelink"}}, false, kReadLeaves},
        {"file_read", {{"path", kNulMemory}}, false, kInvalid},
        {"file_write", {{"path", "dirlink/new.txt"}, {"content", "x"}}, false, kWriteLeaves},
        {"file_write", {{"path", "dirlink/deep/new.txt"}, {"content", "x"}}, false, kWriteLeaves},
        {"file_write", {{"path", "filelink"}, {"content", "x"}}, false, kWriteLeaves},
        {"file_write", {{"path", kNulMemory}, {"content", "x"}}, false, kInvalid},
        {"file_write", {{"path", kNulAgent}, {"content", "x"}}, false, kInvalid},
        {"file_edit", {{"path", "dirlink/seed.json"}, {"old", "canary"}, {"new", "x"}}, false, kReadLeaves},
        {"file_edit", {{"path", kNulMemory}, {"old", ""}, {"new", "x"}}, false, kInvalid},
        {"file_list", {{"path", "dirlink"}}, false, kLeaves},
        {"file_list", {{"path", "dirlink/keys"}}, false, kLeaves},
        {"file_delete", {{"path", "dirlink/seed.json"}}, false, kLeaves},
        {"file_delete", {{"path", "filelink"}}, false, kLeaves},
        {"file_delete", {{"path", kNulMemory}}, false, kInvalid},
        {"file_mkdir", {{"path", "dirlink/made"}}, false, kLeaves},
        {"file_mkdir", {{"path", kNulAgent}}, false, kInvalid},
        {"file_mv", {{"source", "a.txt"}, {"destination", "dirlink/a.txt"}}, false, kWriteLeaves},
        {"file_mv", {{"source", "dirlink/seed.json"}, {"destination", "b.txt"}}, false,
         "source path does not exist in the workspace"},
        {"file_cp", {{"source", "filelink"}, {"destination", "copy.txt"}}, false, kReadLeaves},
        {"file_cp", {{"source", "a.txt"}, {"destination", "dirlink/copy.txt"}}, false, kWriteLeaves},
        {"file_cpdir", {{"source", "docs"}, {"destination", "dirlink/docs"}}, false, kWriteLeaves,
         [this] { text("file_write", {{"path", "docs/x.md"}, {"content", "x"}}); }},
        {"zip_archive", {{"source", "a.txt"}, {"destination", "dirlink/a.zip"}}, false, kWriteLeaves},
        {"zip_extract", {{"archive_path", "filelink"}}, false, kReadLeaves},
        {"zip_extract", {{"archive_path", "a.zip"}, {"dest_dir", "dirlink"}}, false, kWriteLeaves,
         [this] { text("zip_archive", {{"source", "a.txt"}, {"destination", "a.zip"}}); }},
        {"pdf_read", {{"path", "filelink"}}, false, kReadLeaves},
        {"artifacts_create", {{"path", "dirlink/seed.json"}}, false, kReadLeaves},
        {"memory", {{"action", "add"}, {"section", "user"}, {"content", "x"}}, false,
         "write memory.md: path leaves the workspace", memory_link},
        // A link in the blob folder does not carry the mirror copy out, on
        // writing nor on deleting.
        {"file_write", {{"path", "mirrored/seed.json"}, {"content", "x"}}, true, "File written: mirrored/seed.json",
         blob_link},
        {"file_delete", {{"path", "mirrored/seed.json"}}, true, "Deleted: mirrored/seed.json"},
        // The same tools inside the workspace.
        {"file_read", {{"path", "a.txt"}}, true, "inside"},
        {"file_write", {{"path", "notes/b.txt"}, {"content", "b"}}, true, "File written: notes/b.txt"},
        {"file_edit", {{"path", "notes/b.txt"}, {"old", "b"}, {"new", "c"}}, true, "File edited: notes/b.txt"},
        {"file_list", {{"path", "notes"}}, true, "b.txt"},
        {"file_mkdir", {{"path", "made/here"}}, true, "Directory created: made/here"},
        {"file_cp", {{"source", "a.txt"}, {"destination", "c.txt"}}, true, "Copied a.txt"},
        {"file_mv", {{"source", "c.txt"}, {"destination", "d.txt"}}, true, "Moved file c.txt"},
        {"zip_extract", {{"archive_path", "a.zip"}, {"dest_dir", "unpacked"}}, true, "Extracted 1 file(s)"},
        {"file_delete", {{"path", "d.txt"}}, true, "Deleted: d.txt"},
    };
    expect_rows(rows);
    EXPECT_EQ(read("notes/b.txt"), "c");
    EXPECT_EQ(read("unpacked/a.txt"), "inside");
    EXPECT_FALSE(fs::exists(root() / "d.txt"));
}

TEST_F(Containment, FileReadOfAHugeFileReadsOnlyPastTheLimit) {
    // Sparse: a gibibyte on paper, nothing on the disk.
    { std::ofstream(root() / "huge.bin"); }
    fs::resize_file(root() / "huge.bin", std::uintmax_t{1} << 30);
    const auto out = call("file_read", {{"path", "huge.bin"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "file is larger than 512 KB; read a smaller file");
}

// The media tools with the real ffmpeg: a playlist named like a video lists
// a clip outside the workspace by its absolute path.
struct MediaContainment : Containment {
    void SetUp() override {
        if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ffmpeg is not installed";
        add_video_tools(catalogue, [this] { return base(); });
        fake.reply_json("GET", "/api/v1/vision/models", 200, {{"data", {{{"id", "vision-1"}}}}});
        fake.reply_json("POST", "/api/web/tools/vision", 200, {{"text", "a test pattern"}});
        make(outside() / "clip.ts", "-c:v libx264 -pix_fmt yuv420p");
        make(root() / "in.mp4", "-c:v libx264 -pix_fmt yuv420p");
        playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\n" + (outside() / "clip.ts").string() +
                   "\n#EXT-X-ENDLIST\n";
        put("p.mp4", playlist);
        put("q.mp4", "#EXTM3U\n#EXTINF:1.0,\n" + (outside() / "clip.ts").string() + "\n");
        fs::create_symlink(outside() / "clip.ts", root() / "cliplink.mp4");
    }
    void make(const fs::path& file, const std::string& codec) {
        ASSERT_TRUE(vtn::testing::run_ffmpeg("-f lavfi -i testsrc=duration=1:size=32x24:rate=5 " + codec, file))
            << file;
    }
    std::string playlist;
};

TEST_F(MediaContainment, MediaToolsOpenOnlyWorkspaceFilesOfAcceptedContainers) {
    const char* not_stitched = "Error: failed to stitch the video clips.";
    const auto out_link = [this] {
        fs::remove_all(root() / "out");
        fs::create_directory_symlink(outside(), root() / "out");
    };
    const auto no_out_link = [this] { fs::remove(root() / "out"); };
    const std::vector<Row> rows{
        {"video_info", {{"path", "p.mp4"}}, false, "ffprobe failed"},
        {"video_info", {{"path", "q.mp4"}}, false, "ffprobe failed"},
        {"image_info", {{"path", "p.mp4"}}, false, "ffprobe failed"},
        {"studio_extract_video", {{"path", "p.mp4"}}, false, "ffprobe failed"},
        {"studio_extract_video", {{"path", "p.mp4"}, {"end", 1}}, false, "ffmpeg failed"},
        {"studio_convert_video_to_audio", {{"path", "p.mp4"}}, false,
         "Error: ffmpeg failed to extract audio. The video may have no audio track or the format is unsupported."},
        {"video_watch", {{"path", "p.mp4"}, {"start", "0"}, {"end", "1"}}, false, "ffmpeg trim failed"},
        {"studio_video_stitch", {{"segments", {{{"path", "in.mp4"}}, {{"path", "p.mp4"}}}}}, false, not_stitched},
        {"studio_video_stitch", {{"segments", {{{"path", "q.mp4"}}, {{"path", "in.mp4"}}}}}, false, not_stitched},
        {"studio_video_audio", {{"video_path", "p.mp4"}}, false, "ffmpeg failed"},
        {"studio_video_audio", {{"video_path", "in.mp4"}, {"tracks", {{{"audio_path", "p.mp4"}}}}}, false,
         "Error: failed to process the video audio. The video or audio file may be in an unsupported format."},
        {"video_info", {{"path", "dirlink/clip.ts"}}, false, kLeaves},
        {"video_info", {{"path", "cliplink.mp4"}}, false, kLeaves},
        {"video_watch", {{"path", "cliplink.mp4"}}, false, kLeaves},
        {"studio_video_stitch", {{"segments", {{{"path", "in.mp4"}}, {{"path", kNulMemory}}}}}, false,
         "Error: segment 1 has an invalid 'path'."},
        // What ffmpeg writes lands in the workspace or nowhere.
        {"studio_extract_video", {{"path", "in.mp4"}, {"end", 1}}, false, kLeaves, out_link},
        {"studio_convert_video_to_audio", {{"path", "in.mp4"}}, false, kLeaves},
        {"video_watch", {{"path", "in.mp4"}, {"start", "0"}, {"end", "1"}}, false, kLeaves},
        {"studio_video_audio", {{"video_path", "in.mp4"}}, false, kLeaves},
        // The same tools on a real clip inside.
        {"video_info", {{"path", "in.mp4"}}, true, "path: in.mp4\n", no_out_link},
        {"studio_extract_video", {{"path", "in.mp4"}, {"end", 1}}, true, "Extracted 0s-1s of in.mp4"},
        {"video_watch", {{"path", "in.mp4"}, {"start", "0"}, {"end", "1"}}, true, "a test pattern"},
        {"studio_video_stitch", {{"segments", {{{"path", "in.mp4"}}, {{"path", "in.mp4"}}}}}, true,
         "Stitched 2 clips"},
    };
    expect_rows(rows);
}

TEST_F(MediaContainment, BoxVideoBytesCannotNameHostFiles) {
    std::ifstream in(root() / "in.mp4", std::ios::binary);
    const std::string clip(std::istreambuf_iterator<char>(in), {});
    auto sent = std::make_shared<std::string>(playlist);
    use_box("b1", json::object());
    fake.server().on("POST", "/api/web/tools/boxes/command", [sent](const velantrine::net::Request&) {
        return velantrine::net::Response::json(
            200, {{"ok", true}, {"result", {{"content_base64", fennimar_utils::base64_encode(*sent)}}}});
    });
    const json args{{"box", "b1"}, {"path", "/home/u/clip.mp4"}};
    expect_rows({{"box_video_watch", args, false, "ffmpeg failed"},
                 {"box_video_watch", args, true, "{\"description\":", [&] { *sent = clip; }}});
}

}  // namespace
}  // namespace velantrine::server::local::tools
