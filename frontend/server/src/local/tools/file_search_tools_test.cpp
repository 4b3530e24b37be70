/*
 * Checks file_glob and file_grep through the catalogue, as registered, on a temporary store and
 * workspace. Files are set up in two ways: write() goes through the Workspace, while row() stores
 * a hand-made document and puts the file on disk itself, so that odd or missing fields can be
 * tested. The tests cover which rows are shown, the wording of pattern errors, the prefix and
 * media type filters, and the size and line limits. The last one shows that calls made in a group
 * go to the backend instead.
 */
#include "local/tools/file_search_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "local/db.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;
using vtn::testing::run_async;
namespace stdfs = std::filesystem;

struct FileSearch : ::testing::Test {
    FileSearch() {
        auto opened = run_async(LocalStore::open(home.path() / "local.db"));
        EXPECT_TRUE(opened);
        store = *opened;
        add_file_search_tools(catalogue);
    }
    Workspace workspace() const { return Workspace(store, "p1", home.path() / "ws", home.path() / "blobs"); }
    agent::ToolOutcome call(const std::string& name, json args, ToolContext context) {
        // at() throws for a name that was not registered, so a missing maker fails the test. The
        // tool is a temporary that lives until run_async has returned, which keeps the handler's
        // captures alive while it runs.
        return run_async(catalogue.makers.at(name)(context).handler(std::move(args)));
    }
    agent::ToolOutcome call(const std::string& name, json args) {
        return call(name, std::move(args), ToolContext{.workspace = workspace(), .session_id = "s1"});
    }
    // A tool error is recorded as a failure and turned into an empty string, so the test goes on
    // and its comparison fails too. Neither tool reports an empty result this way; they answer "No
    // files match." or "No matches.".
    std::string text(const std::string& name, json args) {
        auto out = call(name, std::move(args));
        EXPECT_TRUE(out) << name << ": " << out.error().message;
        return out ? out->joined_text() : "";
    }
    void write(const std::string& path, const std::string& bytes, const std::string& mime = "text/plain") {
        ASSERT_TRUE(run_async(workspace().write(path, bytes, mime)));
    }
    // A row with a chosen document, for its file written on disk by hand.
    void row(json doc, const std::string& bytes = "") {
        // Fills in the fields every row needs, with an id derived from the path, such as
        // "id-notes/a.md", so rows with different paths do not collide.
        doc["persona_id"] = "p1";
        doc["id"] = "id-" + doc["path"].get<std::string>();
        const auto file = home.path() / "ws/p1" / doc["path"].get<std::string>();
        stdfs::create_directories(file.parent_path());
        // For a folder row only the parent directory is made, since the tools go by the row.
        if (!doc.value("is_dir", false)) std::ofstream(file, std::ios::binary) << bytes;
        ASSERT_TRUE(run_async(store->put_artifact(doc)));
    }

    vtn::testing::TempHome home;
    std::shared_ptr<LocalStore> store;
    Catalogue catalogue;
};

TEST_F(FileSearch, GlobListsRecordedFilesSorted) {
    for (const char* path : {"notes/a.md", "b.md", "user/a.png", "user/x/y/b.png", "out/r.pdf", "out/sub/s.pdf",
                             ".agent/skills/k.md", "Z.md"})
        write(path, "x");
    // Its name fits "*.md", so its absence from the first case's result shows that folders are
    // left out.
    row({{"path", "dir.md"}, {"is_dir", true}});
    // On disk without a row: invisible.
    stdfs::create_directories(home.path() / "ws/p1");
    std::ofstream(home.path() / "ws/p1/loose.md") << "x";

    struct Case {
        const char* pattern;
        const char* listed;
    };
    const Case cases[] = {
        {"*.md", "Z.md\nb.md\nnotes/a.md"},  // "*" crosses "/"; byte order
        {"user/**/*.png", "user/a.png\nuser/x/y/b.png"},
        {"out/*.pdf", "out/r.pdf\nout/sub/s.pdf"},
        {"  ?.md ", "Z.md\nb.md"},  // trimmed
        {"**/k.md", "No files match."},
        {"loose.md", "No files match."},
        {"[!a-z]*", "Z.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(text("file_glob", {{"pattern", c.pattern}}), c.listed);
    }
}

TEST_F(FileSearch, BadPatternsAreToolErrors) {
    struct Case {
        const char* tool;
        json args;
        const char* message;
    };
    // Positions count from 0: in "out/a**" the first star is at 5. A pattern of one space is
    // trimmed to nothing and reported like a missing one, while "(ab" returns RE2's own message.
    const Case cases[] = {
        {"file_glob", {{"pattern", "[z-a"}}, "Pattern syntax error near position 0: invalid range pattern"},
        {"file_glob", {{"pattern", "out/a**"}},
         "Pattern syntax error near position 5: recursive wildcards must form a single path component"},
        {"file_glob", {{"pattern", "***"}},
         "Pattern syntax error near position 0: wildcards are either regular `*` or recursive `**`"},
        {"file_glob", json::object(), "`pattern` is required"},
        {"file_grep", {{"pattern", " "}}, "`pattern` is required"},
        {"file_grep", {{"pattern", "(ab"}}, "missing ): (ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto out = call(c.tool, c.args);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message, c.message);
    }
}

TEST_F(FileSearch, GrepSearchesTextRowsUnderThePrefix) {
    row({{"path", "data.json"}, {"mime", "application/json"}}, "{\"hit\": 1}");
    // The JSON type must match exactly, so this row is not searched, while the text/plain row
    // below is accepted with the same parameter.
    row({{"path", "charset.json"}, {"mime", "application/json; charset=utf-8"}}, "hit");
    row({{"path", "plain.txt"}, {"mime", "text/plain; charset=utf-8"}}, "hit\n");
    row({{"path", "nomime.txt"}}, "hit");
    row({{"path", "pic.png"}, {"mime", "image/png"}}, "hit");
    row({{"path", ".agent/skills/s.md"}, {"mime", "text/markdown"}}, "hit");
    row({{"path", "notes/a.md"}, {"mime", "text/markdown"}}, "one\nhit two\n\nhit four");
    row({{"path", "notes2/b.md"}, {"mime", "text/markdown"}}, "hit");
    row({{"path", "notes.md"}, {"mime", "text/markdown"}}, "hit");
    // A row whose file is gone: the read fails and the search goes on without it.
    row({{"path", "gone.md"}, {"mime", "text/markdown"}});
    stdfs::remove(home.path() / "ws/p1/gone.md");

    // Runs the search for "hit" and splits the answer into sorted lines. args is taken by value,
    // so adding the pattern does not change the caller's object.
    const auto lines = [&](json args) {
        args["pattern"] = "hit";
        std::vector<std::string> out;
        std::stringstream in(text("file_grep", args));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        std::ranges::sort(out);  // the store's order is not fixed
        return out;
    };
    using Lines = std::vector<std::string>;
    EXPECT_EQ(lines(json::object()), (Lines{"data.json:1:{\"hit\": 1}", "notes.md:1:hit", "notes/a.md:2:hit two",
                                            "notes/a.md:4:hit four", "notes2/b.md:1:hit", "plain.txt:1:hit"}));
    // A plain prefix: "notes" also admits notes2/ and notes.md.
    const Lines notes{"notes.md:1:hit", "notes/a.md:2:hit two", "notes/a.md:4:hit four", "notes2/b.md:1:hit"};
    EXPECT_EQ(lines({{"path", "/notes/"}}), notes);
    EXPECT_EQ(lines({{"path", "notes/a"}}), (Lines{"notes/a.md:2:hit two", "notes/a.md:4:hit four"}));
    // Six is the count of the unfiltered search above, so the odd path was ignored and not
    // reported as an error.
    EXPECT_EQ(lines({{"path", 7}}).size(), 6u);  // not text: no prefix
    EXPECT_EQ(lines({{"path", "//"}}).size(), 6u);
    EXPECT_EQ(text("file_grep", {{"pattern", "absent"}}), "No matches.");
}

TEST_F(FileSearch, GrepLinesAndLimits) {
    const std::string two_mib(2 * 1024 * 1024, 'a');
    // 6 bytes of "needle" plus 2097152 - 6 make exactly the limit, so this file is searched. The
    // next one keeps one more "a" and is a single byte over.
    write("exact.txt", "needle" + two_mib.substr(6));
    write("over.txt", "needle" + two_mib.substr(5));
    write("crlf.txt", "abc\r\nxbc\r\n\r\n");
    write("bad.txt", "q\xff" "q\nqq");
    // The matching line is the whole 2 MiB file, so only its start is compared: "exact.txt:1:" is
    // 12 characters and "need" the other 4.
    EXPECT_EQ(text("file_grep", {{"pattern", "needle"}}).substr(0, 16), "exact.txt:1:need");
    EXPECT_EQ(text("file_grep", {{"pattern", "needle"}}).find("over.txt"), std::string::npos);
    EXPECT_EQ(text("file_grep", {{"pattern", "c$"}}), "crlf.txt:1:abc\ncrlf.txt:2:xbc");
    EXPECT_EQ(text("file_grep", {{"pattern", "^$"}, {"path", "crlf"}}), "crlf.txt:3:");
    // The byte 0xFF becomes U+FFFD, three bytes in UTF-8 but one character, so the dot matches it.
    // "qq" has nothing between its letters and does not match.
    EXPECT_EQ(text("file_grep", {{"pattern", "q.q"}}), "bad.txt:1:q\xEF\xBF\xBDq");

    std::string many;
    for (int i = 0; i < 150; ++i) many += "m\n";
    write("m1.txt", many);
    write("m2.txt", many);
    const std::string capped = text("file_grep", {{"pattern", "^m$"}});
    // 300 lines match, but the answer stops at 200: all 150 of one file and 50 of the other,
    // whichever comes first. Joined, 200 lines have 199 newlines between them.
    EXPECT_EQ(std::count(capped.begin(), capped.end(), '\n'), 199);
    EXPECT_FALSE(capped.ends_with("\n"));
}

TEST_F(FileSearch, InTheRoomBothGoToTheRoom) {
    auto creds = std::make_shared<backend::credentials::MemoryCredentialStore>();
    // The credential store is set globally, so it is put back to null at the end to keep this one
    // out of other tests.
    backend::credentials::set_credential_store(creds);
    vtn::testing::FakeBackend backend;
    backend.use_as_backend();
    backend::proxy::WebSessionStore(default_session_file()).set_session("tok", std::string("0xabc"));
    // The reply names the tool it was asked for, so the check below also shows that each call
    // arrived under its own name.
    backend.server().on("POST", "/api/web/tools/persona", [](const velantrine::net::Request& request) {
        velantrine::net::Response r;
        r.body = json{{"text", "room " + json::parse(request.body)["tool"].get<std::string>()}}.dump();
        return r;
    });
    // The workspace and the tool context share this one flag, so both see the call as made in the
    // group.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    const ToolContext room{.workspace = workspace().with_group("c1", flag),
                           .session_id = "s1",
                           .conversation_id = "c1",
                           .group_flag = flag};
    for (const char* tool : {"file_glob", "file_grep"}) {
        // "[z-a" is not a valid pattern for either tool locally. A successful answer therefore
        // shows that the call was forwarded before the pattern was compiled.
        const auto out = call(tool, {{"pattern", "[z-a"}}, room);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->joined_text(), std::string("room ") + tool);
    }
    backend::credentials::set_credential_store(nullptr);
}

}  // namespace
}  // namespace velantrine::server::local::tools
