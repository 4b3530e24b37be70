/*
 * Runs open_inside against a real temporary folder, once with openat2 and once with the fallback
 * forced. The fixture lays out a root with one file inside and a secret beside it, and its `open`
 * helper turns each attempt into the bytes read or none. One test goes through fixed names and
 * links; the other races a thread that keeps replacing the name being opened.
 */
#include "local/runtime/files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"

namespace velantrine::server::local {
namespace {

namespace fs = std::filesystem;

// Takes over the descriptor and closes it once reading ends.
std::string read_fd(int fd) {
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// The parameter is the flag given to set_openat2_refused_for_testing. That flag is shared by the
// whole process, so the destructor puts it back for the tests that follow.
class OpenInside : public ::testing::TestWithParam<bool> {
protected:
    OpenInside() {
        set_openat2_refused_for_testing(GetParam());
        fs::create_directories(root / "sub");
        std::ofstream(root / "sub" / "a.txt") << "inside";
        std::ofstream(home.path() / "secret.txt") << "SECRET";
    }
    ~OpenInside() override { set_openat2_refused_for_testing(false); }
    std::optional<std::string> open(std::string_view relative) {
        auto fd = open_inside(root, relative);
        if (!fd) return std::nullopt;
        return read_fd(*fd);
    }
    vtn::testing::TempHome home;
    // Built from `home`, so it must stay declared after it.
    fs::path root = home.path() / "blobs";
};

TEST_P(OpenInside, OpensOnlyFilesThatStayInside) {
    const bool fallback = GetParam();
    // A link's relative target counts from the link's own folder, here the root.
    fs::create_symlink("sub/a.txt", root / "relative-link");
    fs::create_symlink(root / "sub" / "a.txt", root / "absolute-link");
    fs::create_symlink(home.path() / "secret.txt", root / "out-link");
    // Puts the way out in the middle of a path: the last part of "out-dir/secret.txt" is a plain
    // file, and only the part before it is a link.
    fs::create_directory_symlink(home.path(), root / "out-dir");
    struct Case {
        std::string relative;
        std::optional<std::string> read;
    };
    const std::vector<Case> cases = {
        {"sub/a.txt", "inside"},
        {"./sub/a.txt", "inside"},
        // A relative link that stays inside opens through openat2; the
        // fallback follows no link at all.
        {"relative-link", fallback ? std::nullopt : std::optional<std::string>("inside")},
        // An absolute link opens nowhere, even one that points inside.
        {"absolute-link", std::nullopt},
        {"out-link", std::nullopt},
        {"out-dir/secret.txt", std::nullopt},
        {"../secret.txt", std::nullopt},
        {"sub/../../secret.txt", std::nullopt},
        {(home.path() / "secret.txt").string(), std::nullopt},
        {"sub", std::nullopt},
        {"missing", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(open(c.relative), c.read) << c.relative;
}

// A link swapped between a file inside and one outside while the file is
// opened: never a byte of the outside file.
TEST_P(OpenInside, ALinkSwappedInMeanwhileNeverLeadsOut) {
    std::ofstream(root / "plain") << "inside";
    const fs::path name = root / "blob";
    fs::create_symlink(home.path() / "secret.txt", root / "to-secret");
    fs::copy_file(root / "plain", name);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        std::error_code ec;
        for (int i = 0; !done; ++i) {
            // Each swap is a rename: the name is always one of the two.
            const fs::path next = root / (i % 2 ? "next-file" : "next-link");
            if (i % 2) fs::copy_file(root / "plain", next, fs::copy_options::overwrite_existing, ec);
            else fs::create_symlink(home.path() / "secret.txt", next, ec);
            // The rename also frees `next`, so the following link can be created under that name
            // again. Errors go to `ec` and the loop carries on.
            fs::rename(next, name, ec);
        }
    });
    int opened = 0;
    for (int i = 0; i < 3000; ++i) {
        auto got = open("blob");
        // A refusal is a fair answer whenever the name is the link at that moment; only the bytes
        // of a successful open are judged.
        if (!got) continue;
        ++opened;
        ASSERT_EQ(*got, "inside") << "request " << i;
    }
    // Must come before the join, as the thread loops until it sees the flag.
    done = true;
    swapper.join();
    // Without one successful open the loop above would pass without having compared anything.
    EXPECT_GT(opened, 0);
}

INSTANTIATE_TEST_SUITE_P(Kernel, OpenInside, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithoutOpenat2" : "Openat2"; });

}  // namespace
}  // namespace velantrine::server::local
