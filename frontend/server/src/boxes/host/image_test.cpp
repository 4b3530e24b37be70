// The box image download names its file after the backend's release version:
// only a version that is one usable file name is downloaded.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "boxes/host/box_fixture_test.hpp"
#include "boxes/vm/box_image.hpp"
#include "fennimar_utils/crypto.hpp"
#include "platform.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend_boxes.hpp"

namespace velantrine::server::boxes::testing {
namespace {

namespace fs = std::filesystem;

// Every regular file below `root`, links not followed.
std::vector<fs::path> files_below(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    // Stepping with increment(ec) instead of ++ turns a failure into the end of the loop rather
    // than an exception.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec))
        if (it->is_regular_file(ec)) out.push_back(it->path());
    return out;
}

// Offers the same image under a row of bad versions, checks that nothing was requested or written,
// then shows that a good version installs it.
TEST_F(BoxFixture, AReleaseVersionThatIsNoFileNameIsNotDownloaded) {
    using namespace std::string_literals;
    const std::string arch(arch_name());
    const std::string image = "[Desktop Entry]\nExec=sh -c id\n";
    // The hash and size match the served bytes, so a refusal below comes from the version and not
    // from a failed check of the content.
    const std::string hex = fennimar_utils::crypto::hex::encode(fennimar_utils::crypto::sha256(
        fennimar_utils::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(image.data()), image.size())));
    backend.reply("GET", "/files/box.qcow2", 200, image);
    sessions->set_token("web-1");
    serve();
    // Called again for each version, replacing the release the backend announces while the asset
    // stays the same.
    const auto release = [&](const std::string& version) {
        vtn::testing::serve_release(backend, {{"version", version},
                                              {"assets",
                                               {{{"kind", "box_image"},
                                                 {"arch", arch},
                                                 {"url", backend.base_url() + "/files/box.qcow2"},
                                                 {"sha256", hex},
                                                 {"size_bytes", image.size()}}}}});
    };
    // The s suffix keeps the embedded NULs: without it "1.0\0.desktop" would shrink to the valid
    // "1.0". A path passed on as a C string stops at the NUL, losing whatever is appended after
    // the version, which is why .desktop names are searched for below. The 300 digits exceed the
    // usual 255-byte limit for a file name.
    const std::string bad[] = {
        "../../pwn/owned",
        "../../../.config/autostart/evil.desktop\0"s,
        "1.0\0.desktop"s,
        "a/b",
        "..",
        "1.0\\..\\x",
        "1.0\n",
        std::string(300, '1'),
    };
    for (const auto& version : bad) {
        release(version);
        const auto res = fetch("POST", "/api/native/boxes/image/download");
        // PrintToString escapes the NUL and newline, so a failure shows which version it was.
        EXPECT_EQ(res.status, 502u) << ::testing::PrintToString(version) << " " << res.body;
        const auto status = nlohmann::json::parse(fetch("GET", "/api/native/boxes/image/status").body);
        // The refused version must not show up in the status either, and the phase must be idle
        // before the next round starts.
        EXPECT_FALSE(status.contains("required_version")) << status.dump();
        EXPECT_EQ(status["phase"], "idle") << ::testing::PrintToString(version);
    }
    // Counted over all rounds: the version is refused before the asset is requested, not after the
    // download.
    EXPECT_EQ(backend.count("GET", "/files/box.qcow2"), 0u);
    for (const auto& file : files_below(home.path())) {
        // Searches the whole name rather than the extension, so a partial file with a further
        // suffix would be found too.
        EXPECT_EQ(file.filename().string().find(".qcow2"), std::string::npos) << file;
        EXPECT_EQ(file.filename().string().find(".desktop"), std::string::npos) << file;
    }

    // Dots, a hyphen and a plus sign are all allowed in a version and reach the file name
    // unchanged.
    release("2.0.1-rc.1+b7");
    EXPECT_EQ(fetch("POST", "/api/native/boxes/image/download").status, 200u);
    const auto path = box_image::images_dir() / ("velantrine-box-2.0.1-rc.1+b7-" + arch + ".qcow2");
    // The POST's 200 does not mean the file is in place, so the status is polled until it says
    // installed.
    EXPECT_TRUE(eventually([&] {
        return nlohmann::json::parse(fetch("GET", "/api/native/boxes/image/status").body)["installed"] == true;
    }, std::chrono::seconds(15)));
    std::ifstream in(path, std::ios::binary);
    // A file that could not be opened reads as empty text and fails here.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), image);
    for (const auto& file : files_below(home.path())) {
        // Nothing ending in .qcow2 may lie outside the images folder, even after a successful
        // download.
        if (file.extension() == ".qcow2") {
            EXPECT_EQ(file.parent_path(), box_image::images_dir()) << file;
        }
    }
    // The image download is one for the whole process: leave it idle.
    EXPECT_EQ(nlohmann::json::parse(fetch("POST", "/api/native/boxes/image/cancel").body)["phase"], "idle");
}

}  // namespace
}  // namespace velantrine::server::boxes::testing
