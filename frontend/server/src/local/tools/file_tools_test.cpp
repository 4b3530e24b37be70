/*
 * Drives the workspace file tools against a local store, a temporary home and a fake backend
 * server. A test puts bytes on disk, calls a tool by name, compares the reply with the expected
 * text, and looks at the disk, the stored rows or the requests the backend received. Calls take
 * one of two routes: through the built tool list, where the approval gate comes first, or straight
 * to a handler, where the tool's own path rules answer. Store, runtime and tool context are tied
 * together by persona p1 and session s1, so both ids must match throughout.
 */
#include "local/tools/file_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;
using vtn::testing::run_async;
namespace stdfs = std::filesystem;

// GoogleTest builds a new instance for each test, so files, rows, grants and a switched workspace
// do not carry over to the next one.
struct FileTools : ::testing::Test {
    FileTools() {
        // This setting lies outside the fixture and would outlive it, which is why the destructor
        // clears it again.
        backend::credentials::set_credential_store(creds);
        backend.use_as_backend();
        auto opened = run_async(LocalStore::open(home.path() / "local.db"));
        // ASSERT_ macros return from the enclosing function and cannot be used in a constructor,
        // hence EXPECT_ here and below.
        EXPECT_TRUE(opened);
        store = *opened;
        // Both folders must match the ones in build and direct, and ws also the one in put and
        // file. Otherwise a test would look in a different place from the tools.
        runtime = std::make_shared<LocalRuntime>(store, "http://127.0.0.1:1", (home.path() / "ws").string(),
                                                 (home.path() / "blobs").string());
        add_file_tools(catalogue);
        // Granted for the session, so no call waits for an approval.
        const json grants = {"switch_workspace", "copy_file_to_workspace", "copy_dir_to_workspace", "file_read",
                             "file_write",       "file_edit",              "file_list",             "file_mkdir",
                             "file_delete",      "file_mv",                "file_cp",               "file_cpdir"};
        EXPECT_TRUE(run_async(store->upsert_session("p1", {{"id", "s1"}, {"granted_tool_permissions", grants}})));
    }
    ~FileTools() override { backend::credentials::set_credential_store(nullptr); }

    // The turn's tools, as the registry builds them; in a room when `room` is set.
    void build(std::optional<std::string> room = std::nullopt, bool group = false) {
        // Session s1 is the one holding the grants; with another id a gated call could wait for an
        // approval that nobody gives.
        ToolContext context{.workspace = Workspace(store, "p1", home.path() / "ws", home.path() / "blobs"),
                            .session_id = "s1",
                            .conversation_id = std::move(room),
                            .conversation_name = "Crew",
                            .group_selected = group,
                            .runtime = runtime};
        auto built = build_tools(catalogue, std::move(context));
        // On failure this returns from build only: tools keeps its former contents and the calling
        // test runs on.
        ASSERT_TRUE(built);
        tools = std::move(*built);
    }
    agent::ToolOutcome call(const std::string& name, json args) {
        // Built on first use, without a room. A test that needs a room calls build itself
        // beforehand, because a filled list is kept.
        if (tools.empty()) build();
        for (const auto& tool : tools)
            if (tool.name == name) return run_async(tool.handler(std::move(args)));
        // An unknown name fails the test but still yields an error outcome, so the caller has
        // something to read.
        ADD_FAILURE() << "no tool " << name;
        return std::unexpected(agent::ToolFailure{});
    }
    // The handler alone, without the approval gate in front of it.
    agent::ToolOutcome direct(const std::string& name, json args) {
        // No conversation is set, so handlers called this way work on the persona's own workspace.
        ToolContext context{.workspace = Workspace(store, "p1", home.path() / "ws", home.path() / "blobs"),
                            .session_id = "s1",
                            .runtime = runtime};
        // The tool is a temporary that lives until the end of this expression; run_async has to
        // finish the coroutine within it. An unknown name throws from at().
        return run_async(catalogue.makers.at(name)(context).handler(std::move(args)));
    }
    std::string text(const std::string& name, json args) {
        auto out = call(name, std::move(args));
        // The streamed part is evaluated only when the check fails, so error() is not called on a
        // success.
        EXPECT_TRUE(out) << name << ": " << out.error().message;
        return out ? out->joined_text() : "";
    }
    void put(const std::string& relative, const std::string& bytes) {
        const auto path = home.path() / "ws/p1" / relative;
        stdfs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the bytes are written before
        // a tool reads them. No row is stored for a file made this way.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string, so use a check for existence where
    // absence matters.
    std::string file(const std::string& relative) {
        std::ifstream in(home.path() / "ws/p1" / relative, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The token comes back in the room test as the Cookie header vtn_web=tok.
    void sign_in() { backend::proxy::WebSessionStore(default_session_file()).set_session("tok", std::string("0xabc")); }

    // Declared first and therefore destroyed last, after the store and the runtime that work on
    // files inside it.
    vtn::testing::TempHome home;
    std::shared_ptr<backend::credentials::MemoryCredentialStore> creds =
        std::make_shared<backend::credentials::MemoryCredentialStore>();
    vtn::testing::FakeBackend backend;
    std::shared_ptr<LocalStore> store;
    std::shared_ptr<LocalRuntime> runtime;
    Catalogue catalogue;
    std::vector<agent::Tool> tools;
};

// Arguments may be an object or an array that gives the fields in order. Each way of getting them
// wrong has its own exact message, which callers of the tool get to see.
TEST_F(FileTools, ArgumentRecordsGiveTheReaderMessages) {
    struct Case {
        const char* tool;
        json args;
        const char* message;
    };
    // Keys are case-sensitive, so "Path" counts as a missing `path`. For arrays the wording
    // depends on the direction: none for one field names the record and its size, two for one
    // field asks for fewer elements.
    const Case cases[] = {
        {"file_read", json::object(), "missing field `path`"},
        {"file_read", {{"Path", "a"}}, "missing field `path`"},
        {"file_read", {{"path", 5}}, "invalid type: integer `5`, expected a string"},
        {"file_read", json::array(), "invalid length 0, expected struct PathArgs with 1 element"},
        {"file_read", json::array({"a", "b"}), "invalid length 2, expected fewer elements in array"},
        {"file_read", "a.md", "invalid type: string \"a.md\", expected struct PathArgs"},
        {"file_write", {{"path", "a"}}, "missing field `content`"},
        {"file_edit", json::array({"a", "b"}), "invalid length 2, expected struct EditArgs with 3 elements"},
        {"file_edit", {{"path", "a"}, {"old", true}, {"new", ""}}, "invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto out = call(c.tool, c.args);
        ASSERT_FALSE(out);
        // The kind separates arguments that could not be read from a tool that ran and failed.
        EXPECT_EQ(out.error().kind, agent::FailureKind::InvalidArguments);
        EXPECT_EQ(out.error().message, c.message);
    }
    // A positional record reads like the object form.
    put("a.md", "hello");
    EXPECT_EQ(text("file_read", json::array({"a.md"})), "hello");
}

// The limit is inclusive: 512 * 1024 = 524288 bytes are read whole, and one byte more is refused
// instead of being cut.
TEST_F(FileTools, ReadStopsAtHalfAMebibyte) {
    put("exact.txt", std::string(524288, 'a'));
    put("over.txt", std::string(524289, 'a'));
    put("bin.png", "\x89PNG\xff");
    EXPECT_EQ(text("file_read", {{"path", "exact.txt"}}).size(), 524288u);
    const auto over = call("file_read", {{"path", "over.txt"}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "file is larger than 512 KB; read a smaller file");
    // The bytes 89 and FF are not valid UTF-8 here, so each becomes one U+FFFD (EF BF BD) while
    // PNG stays. A binary file is read with replacements, not refused.
    EXPECT_EQ(text("file_read", {{"path", "bin.png"}}), "\xEF\xBF\xBDPNG\xEF\xBF\xBD");
}

// Uses direct for the writes, since the gate would refuse memory.md first and with a different
// text. The handler's own rules are what is compared here.
TEST_F(FileTools, WritesAreGuardedAndCreateFolders) {
    const std::string refusal =
        "Error: memory.md is managed by the memory tool. Use the memory tool (action add, replace, remove, or a batch "
        "operations call) to change it.";
    struct Case {
        const char* path;
        std::string text;   // an ordinary answer
        const char* error;  // else this tool error
    };
    // The spelling decides the form of the refusal: "memory.md/" gets an ordinary answer beginning
    // with "Error:", "./memory.md" a tool failure. Only the name at the workspace root is
    // reserved, so notes/memory.md is written.
    const Case cases[] = {
        {"MEMORY.MD", refusal, ""},
        {"/memory.md", refusal, ""},
        {"memory.md/", refusal, ""},
        {"./memory.md", "", "memory.md is managed by the memory tool"},
        {".agent/x.md", "", "the .agent/ directory is read-only"},
        {"../x.md", "", "path must be relative to the workspace and may not contain '..'"},
        {"notes/memory.md", "File written: notes/memory.md", ""},
        {"a/b/c.txt", "File written: a/b/c.txt", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto out = direct("file_write", {{"path", c.path}, {"content", "body"}});
        if (*c.error) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().message, c.error);
        } else {
            ASSERT_TRUE(out) << out.error().message;
            EXPECT_EQ(out->joined_text(), c.text);
        }
    }
    EXPECT_FALSE(stdfs::exists(home.path() / "ws/p1/memory.md"));
    EXPECT_EQ(file("a/b/c.txt"), "body");
    // The folder already exists from writing a/b/c.txt; making it again still succeeds.
    EXPECT_EQ(text("file_mkdir", {{"path", "a/b"}}), "Directory created: a/b");
    // A file is in the way here. Only the "mkdir: " prefix is compared, leaving the reason after
    // it open.
    EXPECT_EQ(call("file_mkdir", {{"path", "a/b/c.txt"}}).error().message.rfind("mkdir: ", 0), 0u);
}

TEST_F(FileTools, EditReplacesTheFirstOccurrenceInTheRawBytes) {
    put("x.txt", "x x x");
    EXPECT_EQ(text("file_edit", {{"path", "x.txt"}, {"old", "x"}, {"new", "y"}}), "File edited: x.txt");
    EXPECT_EQ(file("x.txt"), "y x x");
    // An empty `old` matches at position 0, so the new text is put in front: "y x x" becomes ">y x
    // x".
    EXPECT_EQ(text("file_edit", {{"path", "x.txt"}, {"old", ""}, {"new", ">"}}), "File edited: x.txt");
    EXPECT_EQ(file("x.txt"), ">y x x");
    // FF and FE are invalid UTF-8. They must survive the edit, which would fail if it worked on
    // the text file_read returns, where they are already replaced.
    put("raw.txt", "\xff head \xfe tail");
    ASSERT_TRUE(call("file_edit", {{"path", "raw.txt"}, {"old", "tail"}, {"new", "end"}}));
    EXPECT_EQ(file("raw.txt"), "\xff head \xfe end");
    const auto missing = call("file_edit", {{"path", "x.txt"}, {"old", "zzz"}, {"new", ""}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "`old` was not found in the file; read it first");
}

// Names sort by byte value, so "A" (41 hex) comes before "a/" (61 hex) and "b.txt". The test needs
// a case-sensitive file system, because file A and folder a stand side by side.
TEST_F(FileTools, ListShowsOneFolderSorted) {
    put("b.txt", "");
    put("A", "");
    stdfs::create_directories(home.path() / "ws/p1/a");
    // Empty, blank and "." all name the workspace root, whereas "./" below is refused as a missing
    // path.
    for (const char* root : {"", "  ", "."}) EXPECT_EQ(text("file_list", {{"path", root}}), "A\na/\nb.txt");
    // An empty folder gives an empty text, which is different from the error for a folder that is
    // not there.
    EXPECT_EQ(text("file_list", {{"path", "a"}}), "");
    EXPECT_EQ(call("file_list", {{"path", "./"}}).error().message, "path is required");
    EXPECT_EQ(call("file_list", {{"path", "gone"}}).error().message, "list: No such file or directory");
}

TEST_F(FileTools, MovesAndCopiesFollowTheRecordedFiles) {
    const auto done = [&](const std::string& name, json args) {
        auto out = direct(name, std::move(args));
        EXPECT_TRUE(out) << name << ": " << out.error().message;
        return out ? out->joined_text() : std::string();
    };
    const auto failed = [&](const std::string& name, json args) {
        auto out = direct(name, std::move(args));
        EXPECT_FALSE(out) << name;
        return out ? std::string() : out.error().message;
    };
    const auto exists = [&](const char* relative) { return stdfs::exists(home.path() / "ws/p1" / relative); };
    // Each file holds its own path as content, so a copy shows where it came from. The folder
    // docs2 is there because its name begins with docs.
    for (const char* path : {"docs/x.md", "docs/sub/y.png", "docs2/z.md"}) done("file_write", {{"path", path}, {"content", path}});

    EXPECT_EQ(done("file_cpdir", {{"source", "docs"}, {"destination", "copy"}}), "Copied directory docs \u2192 copy.");
    EXPECT_EQ(file("copy/sub/y.png"), "docs/sub/y.png");
    // The copy has a row of its own in the store, with the type image/png for a .png name although
    // the content is plain text.
    EXPECT_EQ(run_async(store->get_artifact_by_path("p1", "copy/sub/y.png")).value().value()["mime"], "image/png");
    // The source must match up to a slash: docs2/z.md does not belong to docs.
    EXPECT_FALSE(exists("copy/z.md"));
    // A source that turns out to be one file is copied as that file. Outer slashes are ignored for
    // the lookup but repeated as given in the reply.
    EXPECT_EQ(done("file_cpdir", {{"source", "/docs/x.md/"}, {"destination", "one.md"}}),
              "Copied directory /docs/x.md/ \u2192 one.md.");
    EXPECT_EQ(file("one.md"), "docs/x.md");
    // The root, an unknown name and an unknown child of a real folder get the same answer. A blank
    // source has its own message below.
    for (const char* source : {"/", "never", "docs/sub/nothing"})
        EXPECT_EQ(failed("file_cpdir", {{"source", source}, {"destination", "d"}}),
                  "source path does not exist in the workspace");
    EXPECT_EQ(failed("file_cpdir", {{"source", " "}, {"destination", "d"}}), "`source` is required");

    // Nothing is copied when the destination lies in the source.
    for (const char* destination : {"docs", "docs/inner", "./docs/", " docs/sub/x"})
        EXPECT_EQ(failed("file_mv", {{"source", "docs"}, {"destination", destination}}),
                  "cannot move a path into itself");
    EXPECT_FALSE(exists("docs/inner"));
    // A folder move takes the files and their mirrored blobs away from the old place but leaves
    // the emptied folder docs/sub behind.
    EXPECT_EQ(done("file_mv", {{"source", "docs"}, {"destination", "moved"}}), "Moved directory docs \u2192 moved.");
    EXPECT_EQ(file("moved/sub/y.png"), "docs/sub/y.png");
    EXPECT_FALSE(exists("docs/x.md"));
    EXPECT_FALSE(stdfs::exists(home.path() / "blobs/p1/docs/x.md"));
    EXPECT_TRUE(exists("docs/sub"));
    EXPECT_TRUE(exists("docs2/z.md"));
    EXPECT_EQ(done("file_mv", {{"source", "one.md"}, {"destination", "two.md"}}), "Moved file one.md \u2192 two.md.");
    EXPECT_EQ(failed("file_mv", {{"source", ".agent/a"}, {"destination", "b"}}), "the .agent/ directory is read-only");

    // A platform file may be copied out, never in.
    put(".agent/skills/s/SKILL.md", "skill");
    // The source was put on disk without a row, so file_cp must be able to work from the file
    // alone.
    EXPECT_EQ(done("file_cp", {{"source", ".agent/skills/s/SKILL.md"}, {"destination", "s.md"}}),
              "Copied .agent/skills/s/SKILL.md \u2192 s.md.");
    EXPECT_EQ(file("s.md"), "skill");
    EXPECT_EQ(failed("file_cp", {{"source", "s.md"}, {"destination", ".agent/s.md"}}),
              "the .agent/ directory is read-only");

    // Delete takes one file with its row and mirror; a folder stays.
    EXPECT_EQ(done("file_delete", {{"path", "docs2/z.md"}}), "Deleted: docs2/z.md");
    EXPECT_FALSE(exists("docs2/z.md"));
    EXPECT_FALSE(stdfs::exists(home.path() / "blobs/p1/docs2/z.md"));
    EXPECT_FALSE(run_async(store->get_artifact_by_path("p1", "docs2/z.md")).value());
    EXPECT_EQ(done("file_delete", {{"path", "moved"}}), "Deleted: moved");
    EXPECT_TRUE(exists("moved/sub/y.png"));
}

// The tool list is built once and never rebuilt here, so the same tools have to notice each switch
// at the time of the call.
TEST_F(FileTools, TheRoomWorkspaceTakesOverWhenSwitchedOnMidTurn) {
    sign_in();
    build("c1", false);
    put("local.md", "mine");
    backend.server().on("POST", "/api/web/tools/persona", [](const velantrine::net::Request&) {
        velantrine::net::Response r;
        r.body = json{{"text", "from the room"}, {"metadata", {{"n", 1}}}}.dump();
        return r;
    });
    // Answers 404 for missing.md alone, so that the read half of file_edit fails before anything
    // is written.
    backend.server().on("GET", "/api/web/conversations/c1/workspace/file", [](const velantrine::net::Request& req) {
        return velantrine::net::Response::empty(req.query == "path=missing.md" ? 404 : 200);
    });
    // The reply carries no error text, which is why the failure below ends in "unknown error".
    backend.reply_json("POST", "/api/web/conversations/c1/workspace/file", 403, json::object());

    EXPECT_EQ(text("file_read", {{"path", "local.md"}}), "mine");
    // Before the switch a read stays local and causes no request at all.
    EXPECT_TRUE(backend.requests().empty());

    // The value is trimmed and compared without regard to case, so " GROUP " counts as group.
    EXPECT_EQ(text("switch_workspace", {{"workspace", " GROUP "}}),
              "Active workspace: the \"Crew\" group's shared workspace (shared by all members).");
    // The choice is held by the runtime under persona and session, where later calls find it.
    EXPECT_EQ(runtime->workspace_mode("p1", "s1"), "group");
    // Malformed arguments go to the room unchanged.
    const json odd{{"Path", 3}};
    // The room's metadata is merged with its text into one JSON object; keys come out in sorted
    // order, n before text.
    EXPECT_EQ(text("file_read", odd), R"({"n":1,"text":"from the room"})");
    const auto sent = backend.requests().back();
    EXPECT_EQ(sent.header("Cookie").value_or(""), "vtn_web=tok");
    const json body = json::parse(sent.body);
    EXPECT_EQ(body, (json{{"persona_id", "p1"}, {"tool", "file_read"}, {"args", odd}, {"conversation_id", "c1"},
                          {"workspace", "group"}}));

    // file_edit reaches the room's files one by one.
    const auto read = call("file_edit", {{"path", "missing.md"}, {"old", "a"}, {"new", "b"}});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "read from the group workspace failed (404)");
    const auto written = call("file_write", {{"path", "a b.md"}, {"content", "x"}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "write to the group workspace failed: unknown error");
    // The blank in "a b.md" is sent as %20 in the query.
    EXPECT_EQ(backend.requests().back().target, "/api/web/conversations/c1/workspace/file?path=a%20b.md");
    // A refused write to the room must not fall back to the persona's own folder.
    EXPECT_FALSE(stdfs::exists(home.path() / "ws/p1/a b.md"));

    EXPECT_EQ(text("switch_workspace", {{"workspace", "mine"}}), "Active workspace: your own.");
    EXPECT_EQ(text("file_read", {{"path", "local.md"}}), "mine");
    // An unknown workspace is answered in ordinary text, not as a tool failure; text() would fail
    // the test on the latter.
    EXPECT_EQ(text("switch_workspace", {{"workspace", "theirs"}}),
              "Error: switch_workspace requires 'workspace' to be \"mine\" or \"group\".");
}

TEST_F(FileTools, SwitchIsOfferedOnlyInARoomAndTheCopyToolsAlways) {
    // Reads the current list at each call, so it shows whatever the latest build produced.
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& tool : tools) out.push_back(tool.name);
        return out;
    };
    build();
    EXPECT_EQ(names(), (std::vector<std::string>{"copy_file_to_workspace", "copy_dir_to_workspace", "file_read",
                                                 "file_write", "file_edit", "file_list", "file_delete", "file_mkdir",
                                                 "file_mv", "file_cp", "file_cpdir"}));
    build("c1");
    EXPECT_EQ(names().front(), "switch_workspace");
    // In a room the switch tool takes index 0 and moves the rest up by one, so index 4 is
    // file_write, which was at 3 without a room.
    EXPECT_EQ(tools[4].parameters["required"], json::array({"path", "content"}));
}

}  // namespace
}  // namespace velantrine::server::local::tools
