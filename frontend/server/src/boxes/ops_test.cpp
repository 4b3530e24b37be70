#include "boxes/ops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "boxes/command.hpp"
#include "boxes/fs_helpers.hpp"
#include "boxes/rig_test.hpp"
#include "fennimar_utils/glob.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::box_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BothRoads;
using testing::Road;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

json op_err(std::string_view text) { return json_err(text); }

class ShellOps : public BothRoads {};

TEST_P(ShellOps, RunCommandReplies) {
    struct Case {
        json request;
        json want;
    };
    const Case cases[] = {
        {{{"op", "run_command"}, {"command", "exit 3"}}, {{"code", 3}, {"stdout", ""}, {"stderr", ""}}},
        {{{"op", "run_command"}, {"command", "echo hi; echo oops >&2"}}, {{"code", 0}, {"stdout", "hi\n"}, {"stderr", "oops\n"}}},
        {{{"op", "run_command"}, {"command", "kill -9 $$"}}, {{"code", -1}, {"stdout", ""}, {"stderr", ""}}},
        {{{"op", "run_command"}, {"command", "sleep 5"}, {"timeout", 1}}, op_err("spawn: command timed out after 1s")},
        {{{"op", "run_command"}, {"command", "sleep 5"}, {"timeout", 0}}, op_err("spawn: command timed out after 1s")},
        // Not a non-negative integer: the 30-second default.
        {{{"op", "run_command"}, {"command", "sleep 1.5; echo done"}, {"timeout", -5}}, {{"code", 0}, {"stdout", "done\n"}, {"stderr", ""}}},
        {{{"op", "run_command"}, {"command", "sleep 1.5; echo done"}, {"timeout", 0.5}}, {{"code", 0}, {"stdout", "done\n"}, {"stderr", ""}}},
    };
    for (const auto& c : cases) {
        auto r = call(c.request);
        ASSERT_TRUE(r.meta) << c.request << r.error;
        EXPECT_EQ(*r.meta, c.want) << c.request;
    }
}

TEST_P(ShellOps, TimedOutCommandLeavesNoProcess) {
    vtn::testing::TempDir dir;
    const auto pidfile = dir.path() / "pid";
    auto r = call(json{{"op", "run_command"},
                       {"command", "sleep 30 & echo $! > " + pidfile.string() + "; wait"},
                       {"timeout", 1}});
    ASSERT_TRUE(r.meta);
    EXPECT_EQ(*r.meta, op_err("spawn: command timed out after 1s"));
    const pid_t pid = std::stoi(slurp(pidfile));
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        gone = stat.empty() || (close != std::string::npos && stat[close + 2] == 'Z');
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << pid;
}

TEST_P(ShellOps, HugeOutputStillGivesAOneFrameMeta) {
    auto r = call(json{{"op", "run_command"}, {"command", "head -c 200000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2"}});
    ASSERT_TRUE(r.meta) << r.error;
    EXPECT_LE(r.meta->dump().size(), kMaxPayload);
    // Past its cap the shell is ended: the rest it would have written never comes.
    EXPECT_THAT((*r.meta)["stdout"].get<std::string>(), ::testing::EndsWith(std::string(kTruncatedMarker)));
    EXPECT_LE((*r.meta)["stderr"].get<std::string>().size(), kOutputCap + kTruncatedMarker.size());
}

TEST(RunLocalCommand, CapsAtWholeCharacters) {
    auto ascii = vtn::testing::run_async(run_local_command("head -c 200000 /dev/zero | tr '\\0' a", 30));
    ASSERT_TRUE(ascii);
    EXPECT_EQ(ascii->stdout_text, std::string(kOutputCap, 'a') + std::string(kTruncatedMarker));
    // "é" straddles the cut: left out whole.
    auto straddle = vtn::testing::run_async(
        run_local_command("head -c 102399 /dev/zero | tr '\\0' a; printf '\\303\\251tail'", 30));
    ASSERT_TRUE(straddle);
    EXPECT_EQ(straddle->stdout_text, std::string(102'399, 'a') + std::string(kTruncatedMarker));
}

TEST_P(ShellOps, FileTransfer) {
    vtn::testing::TempHome home;
    const auto target = home.path() / "x" / "y" / "z.txt";
    auto w = call(json{{"op", "write_file"}, {"path", target.string()}}, "abcdefg");
    ASSERT_TRUE(w.meta) << w.error;
    EXPECT_EQ(*w.meta, (json{{"ok", true}, {"size", 7}}));
    EXPECT_EQ(slurp(target), "abcdefg");
    for (const auto& e : fs::directory_iterator(target.parent_path())) {
        EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::HasSubstr(".vtn-part."))) << "left behind";
    }

    put(home.path() / "big.bin", std::string(150'000, 'q'));
    auto rd = call(json{{"op", "read_file"}, {"path", (home.path() / "big.bin").string()}});
    ASSERT_TRUE(rd.meta);
    EXPECT_EQ(*rd.meta, (json{{"ok", true}, {"size", 150000}}));
    EXPECT_EQ(rd.body, std::string(150'000, 'q'));
    if (GetParam() == Road::Link) {
        EXPECT_EQ(rd.data_frames, 4u);  // meta + 3 body frames
    }

    const std::pair<json, json> errors[] = {
        {{{"op", "read_file"}, {"path", home.path().string()}}, op_err("not a file: " + home.path().string())},
        {{{"op", "read_file"}}, op_err("read : No such file or directory")},
        {{{"op", "list_dir"}, {"path", "/nonexistent-vtn"}},
         op_err("list_dir /nonexistent-vtn: No such file or directory")},
        {{{"op", "read_file"}, {"path", (home.data_dir() / "seed.json").string()}}, op_err(kAppDataRefused)},
    };
    fs::create_directories(home.data_dir());
    put(home.data_dir() / "seed.json", "secret");
    for (const auto& [req, want] : errors) {
        auto r = call(req);
        ASSERT_TRUE(r.meta) << req;
        EXPECT_EQ(*r.meta, want) << req;
    }

    fs::create_directories(home.path() / "d" / "sub");
    fs::create_symlink(home.path() / "d" / "sub", home.path() / "d" / "link");
    auto ls = call(json{{"op", "list_dir"}, {"path", (home.path() / "d").string()}});
    ASSERT_TRUE(ls.meta);
    EXPECT_EQ(*ls.meta, (json{{"ok", true}, {"count", 2}}));
    EXPECT_THAT(json::parse(ls.body), ::testing::UnorderedElementsAre(json{{"is_dir", true}, {"name", "sub"}},
                                                                        json{{"is_dir", false}, {"name", "link"}}));
}

INSTANTIATE_TEST_SUITE_P(Roads, ShellOps, ::testing::Values(Road::Local, Road::Link), testing::road_name);

class WorkspaceOps : public BothRoads {
protected:
    vtn::testing::TempHome home;
};

TEST_P(WorkspaceOps, WriteLimitEditAndGuards) {
    const std::string limit(16'777'216, 'w');
    auto ok = call(json{{"op", "fs_write"}, {"path", "~/a/b/c.txt"}}, limit);
    ASSERT_TRUE(ok.meta) << ok.error;
    EXPECT_EQ(*ok.meta, (json{{"ok", true}, {"size", 16777216}}));
    auto big = call(json{{"op", "fs_write"}, {"path", "~/over.txt"}}, limit + "w");
    ASSERT_TRUE(big.meta);
    EXPECT_EQ(*big.meta, op_err("write too large (16777217 bytes)"));
    EXPECT_FALSE(fs::exists(home.path() / "over.txt"));

    // An edit holds the file: one past the write limit is refused, one at it is edited.
    put(home.path() / "huge.txt", limit + "w");
    put(home.path() / "edge.txt", "x" + std::string(limit.size() - 1, 'w'));
    const std::string huge = (home.path() / "huge.txt").string();
    auto refused = call(json{{"op", "fs_edit"}, {"path", "~/huge.txt"}, {"old_string", "w"}, {"new_string", "v"}});
    ASSERT_TRUE(refused.meta);
    EXPECT_EQ(*refused.meta, op_err(huge + " is larger than 16777216 bytes: too large to edit in place"));
    auto edited = call(json{{"op", "fs_edit"}, {"path", "~/edge.txt"}, {"old_string", "xw"}, {"new_string", "y"}});
    ASSERT_TRUE(edited.meta);
    EXPECT_EQ(*edited.meta, (json{{"ok", true}, {"replacements", 1}}));
    EXPECT_EQ(fs::file_size(home.path() / "edge.txt"), limit.size() - 1);

    put(home.path() / "e.txt", "xx");
    const std::pair<json, json> cases[] = {
        {{{"op", "fs_edit"}, {"path", "~/e.txt"}, {"old_string", "x"}},
         op_err("old_string appears 2 times; include more context to make it unique")},
        {{{"op", "fs_edit"}, {"path", "~/e.txt"}, {"old_string", ""}}, op_err("old_string must not be empty")},
        {{{"op", "fs_edit"}, {"path", "~/e.txt"}, {"old_string", "xx"}}, {{"ok", true}, {"replacements", 1}}},
        {{{"op", "fs_read"}}, op_err("missing 'path'")},
        {{{"op", "fs_stat"}, {"path", "~/missing"}}, {{"ok", true}, {"exists", false}}},
        {{{"op", "fs_mkdir"}, {"path", "~/n/m"}}, {{"ok", true}, {"created", true}}},
        {{{"op", "fs_mkdir"}, {"path", "~/n/m"}}, {{"ok", true}, {"created", false}}},
        {{{"op", "fs_glob"}, {"pattern", "["}}, op_err("invalid glob pattern: invalid range pattern")},
        {{{"op", "fs_read"}, {"path", "~/.velantrine/seed.json"}}, op_err(kAppDataRefused)},
        {{{"op", "fs_write"}, {"path", "~/.velantrine/x"}}, op_err(kAppDataRefused)},
        {{{"op", "fs_delete"}, {"path", "~/.velantrine"}}, op_err(kAppDataRefused)},
    };
    for (const auto& [req, want] : cases) {
        auto r = call(req);
        ASSERT_TRUE(r.meta) << req;
        EXPECT_EQ(*r.meta, want) << req;
    }
    EXPECT_EQ(slurp(home.path() / "e.txt"), "");
    for (const char* p : {"/", "//", ".", "./", "..", "~", "~/", "", "  "}) {
        for (const char* op : {"fs_delete", "fs_move", "fs_copy"}) {
            json req{{"op", op}, {"path", p}, {"from", p}, {"to", "~/dst"}};
            auto r = call(req);
            ASSERT_TRUE(r.meta) << req;
            EXPECT_EQ(*r.meta, op_err("refusing to operate on the filesystem root")) << req;
        }
    }
}

TEST_P(WorkspaceOps, GlobAndGrep) {
    put(home.path() / "src" / "main.rs", "fn main() {\r\n}\r\n");
    put(home.path() / "src" / "util" / "mod.rs", "pub fn x() {}\n");
    put(home.path() / "src" / "big.rs", std::string(5 << 20, 'z') + "\nfn main\n");
    put(home.path() / "other" / "hidden.rs", "fn main() {}\n");
    fs::create_symlink(home.path() / "other", home.path() / "src" / "linked");
    fs::create_symlink(home.path() / "other" / "hidden.rs", home.path() / "src" / "file_link.rs");
    put(home.data_dir() / "key.rs", "fn main() {}\n");

    auto glob = call(json{{"op", "fs_glob"}, {"pattern", "*.rs"}, {"root", "~/src"}});
    ASSERT_TRUE(glob.meta) << glob.error;
    EXPECT_EQ(*glob.meta, (json{{"ok", true}, {"count", 3}}));
    EXPECT_THAT(json::parse(glob.body), ::testing::UnorderedElementsAre("main.rs", "util/mod.rs", "big.rs"));

    auto abs = call(json{{"op", "fs_glob"}, {"pattern", (home.path() / "src" / "**" / "mod.rs").string()}});
    ASSERT_TRUE(abs.meta);
    EXPECT_EQ(json::parse(abs.body), json::array({(home.path() / "src" / "util" / "mod.rs").string()}));

    auto grep = call(json{{"op", "fs_grep"}, {"pattern", "fn main"}});
    ASSERT_TRUE(grep.meta) << grep.error;
    EXPECT_THAT(json::parse(grep.body),
                ::testing::UnorderedElementsAre(json::parse(R"({"line":"fn main() {","line_number":1,"path":"src/main.rs"})"),
                                                json::parse(R"({"line":"fn main() {}","line_number":1,"path":"other/hidden.rs"})")))
        << "the data folder and files over 4 MiB stay unsearched";

    auto bad = call(json{{"op", "fs_grep"}, {"pattern", "("}});
    ASSERT_TRUE(bad.meta);
    EXPECT_THAT((*bad.meta)["error"].get<std::string>(), ::testing::StartsWith("invalid regex pattern: "));

    std::string many;
    for (int i = 0; i < 2'500; ++i) many += "hit\n";
    put(home.path() / "many.txt", many);
    auto capped = call(json{{"op", "fs_grep"}, {"pattern", "hit"}, {"root", "~"}});
    ASSERT_TRUE(capped.meta);
    EXPECT_EQ((*capped.meta)["count"], 2000);
}

TEST_P(WorkspaceOps, MoveCopyDelete) {
    put(home.path() / "t" / "a.txt", "a");
    put(home.path() / "t" / "b" / "c.txt", "c");
    put(home.path() / "t" / "b" / "d.txt", "d");
    const std::pair<json, json> cases[] = {
        {{{"op", "fs_copy"}, {"from", "~/t"}, {"to", "~/t2"}}, {{"ok", true}, {"files", 3}}},
        {{{"op", "fs_copy"}, {"from", "~/t/a.txt"}, {"to", "~/one/a.txt"}}, {{"ok", true}, {"files", 1}}},
        {{{"op", "fs_move"}, {"from", "~/t2"}, {"to", "~/t3/inner"}}, {{"ok", true}}},
        {{{"op", "fs_delete"}, {"path", "~/t3"}}, {{"ok", true}}},
    };
    for (const auto& [req, want] : cases) {
        auto r = call(req);
        ASSERT_TRUE(r.meta) << req;
        EXPECT_EQ(*r.meta, want) << req;
    }
    EXPECT_EQ(slurp(home.path() / "one" / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(home.path() / "t2"));
    EXPECT_FALSE(fs::exists(home.path() / "t3"));
}

// Writes replace the file whole: a link stays a link, its target gets the text.
TEST_P(WorkspaceOps, WritesGoThroughLinksAndKeepTheMode) {
    put(home.path() / "real.txt", "old");
    fs::permissions(home.path() / "real.txt", fs::perms(0640));
    fs::create_symlink(home.path() / "real.txt", home.path() / "alias.txt");
    auto r = call(json{{"op", "fs_write"}, {"path", "~/alias.txt"}}, "new");
    ASSERT_TRUE(r.meta);
    EXPECT_TRUE(fs::is_symlink(home.path() / "alias.txt"));
    EXPECT_EQ(slurp(home.path() / "real.txt"), "new");
    EXPECT_EQ(fs::status(home.path() / "real.txt").permissions() & fs::perms::all, fs::perms(0640));
}

// A copy replaces its target whole: another name linked to the old file (a
// workspace file's mirror) keeps the old bytes, a symbolic link gets the copy
// at its target, and the copy takes its source's mode; over a tree too.
TEST_P(WorkspaceOps, ACopyReplacesItsTargetNeverRewritesIt) {
    const auto at = [&](const char* name) { return home.path() / name; };
    put(at("src.txt"), "new");
    fs::permissions(at("src.txt"), fs::perms(0750));
    put(at("dst.txt"), "old");
    fs::create_hard_link(at("dst.txt"), at("mirror.txt"));
    put(at("real.txt"), "old");
    fs::create_symlink(at("real.txt"), at("alias.txt"));
    put(at("t/x.txt"), "x2");
    put(at("t2/x.txt"), "x1");
    fs::create_hard_link(at("t2/x.txt"), at("kept.txt"));
    const std::pair<json, json> cases[] = {
        {{{"op", "fs_copy"}, {"from", "~/src.txt"}, {"to", "~/dst.txt"}}, {{"ok", true}, {"files", 1}}},
        {{{"op", "fs_copy"}, {"from", "~/src.txt"}, {"to", "~/alias.txt"}}, {{"ok", true}, {"files", 1}}},
        {{{"op", "fs_copy"}, {"from", "~/t"}, {"to", "~/t2"}}, {{"ok", true}, {"files", 1}}},
    };
    for (const auto& [req, want] : cases) {
        auto r = call(req);
        ASSERT_TRUE(r.meta) << req;
        EXPECT_EQ(*r.meta, want) << req;
    }
    EXPECT_EQ(slurp(at("dst.txt")), "new");
    EXPECT_EQ(slurp(at("mirror.txt")), "old");
    EXPECT_EQ(fs::hard_link_count(at("dst.txt")), 1u);
    EXPECT_EQ(fs::status(at("dst.txt")).permissions() & fs::perms::all, fs::perms(0750));
    EXPECT_TRUE(fs::is_symlink(at("alias.txt")));
    EXPECT_EQ(slurp(at("real.txt")), "new");
    EXPECT_EQ(slurp(at("t2/x.txt")), "x2");
    EXPECT_EQ(slurp(at("kept.txt")), "x1");
    // A file beside is left as the copy found it: no temp file stays.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(at("t2"))) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"x.txt"});
}

INSTANTIATE_TEST_SUITE_P(Roads, WorkspaceOps, ::testing::Values(Road::Local, Road::Link), testing::road_name);

TEST(FsHelpers, ExpandSearchRootAndGlob) {
    vtn::testing::ScopedEnv home("HOME", "/home/a/");
    EXPECT_EQ(fs_expand("~/docs"), "/home/a/docs");
    EXPECT_EQ(fs_expand("~"), "/home/a/");
    EXPECT_EQ(fs_expand("~bob/x"), "~bob/x");
    EXPECT_EQ(fs_search_root(json{{"root", "  ~/src "}}, std::nullopt), "/home/a/src");
    EXPECT_EQ(fs_search_root(json::object(), std::string_view("/var/log/*.log")), "/var/log");
    EXPECT_EQ(fs_search_root(json::object(), std::string_view("/*.txt")), "/home/a/");
    {
        vtn::testing::ScopedEnv none("HOME", nullptr);
        EXPECT_EQ(fs_expand("~/docs"), "/root/docs");
    }
    const std::tuple<const char*, const char*, bool> globs[] = {
        {"*.rs", "util/mod.rs", true},   {"**/mod.rs", "mod.rs", true},   {"**/mod.rs", "a/b/mod.rs", true},
        {"?.txt", "ab.txt", false},      {"[a-c]x", "bx", true},         {"[!a-c]x", "bx", false},
        {"*.RS", "main.rs", false},      {"*", ".hidden", true},          {"src/*.rs", "src/a/b.rs", true},
    };
    for (const auto& [pattern, text, want] : globs) {
        auto g = fennimar_utils::glob::Pattern::compile(pattern);
        ASSERT_TRUE(g) << pattern;
        EXPECT_EQ(g->matches(text), want) << pattern << " " << text;
    }
}

}  // namespace
}  // namespace velantrine::server::box_agent
