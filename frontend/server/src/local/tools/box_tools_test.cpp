/*
 * Drives the box tools end to end against a scripted HTTP server and checks both directions: the
 * command bodies that go out, and the texts, failures and workspace files that come back. In the
 * fixture, call() makes a tool from the catalogue for persona p1 and runs its handler to the end;
 * the tool's POST lands in the command route, which records the body and answers from `replies`. A
 * test therefore sets its reply first, then calls, then reads sent(), last_args() or the files
 * under ws/p1. Registering a route again replaces its handler, which is how single tests change
 * the server's behaviour. Tests outside the fixture check the pure text, path and reply-splitting
 * functions directly. The large-file tests also measure heap growth, to show that content passes
 * through files and not through memory.
 */
#include "local/tools/box_tools.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <limits>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "boxes/command.hpp"
#include "boxes/host/routes.hpp"
#include "boxes/ops.hpp"
#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/box_command.hpp"
#include "local/tools/box_texts.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"
#include "local/workspace.hpp"
#include "support/fake_http_server.hpp"
#include "support/heap_peak.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;
using vtn::testing::run_async;
namespace stdfs = std::filesystem;
using velantrine::net::Request;
using velantrine::net::Response;

// The box routes of the server, scripted: each action answers with the reply
// set for it ({"ok": true, "result": {}} otherwise); every command is kept.
struct BoxTools : ::testing::Test {
    // The order counts: the store must be open before the runtime takes it and before persona()
    // writes to it, and the routes must stand before a test makes its first call. EXPECT is used
    // here because the ASSERT macros return from the function, which a constructor does not allow.
    BoxTools() {
        auto opened = run_async(LocalStore::open(home.path() / "local.db"));
        EXPECT_TRUE(opened);
        store = *opened;
        runtime = std::make_shared<LocalRuntime>(store, server.base_url(), (home.path() / "ws").string(),
                                                 (home.path() / "blobs").string());
        // The number 7 between the two ids is deliberate: the tests still expect b1 and b2 to be
        // granted, so an entry that is not text must be passed over without spoiling the list.
        // Model "m" has to match the id that the model route serves, since picture handling
        // depends on finding it there.
        persona({{"box_ids", {"b1", 7, "b2"}}, {"model", "m"}});
        server.on("POST", "/api/web/tools/boxes/command", [this](const Request& request) {
            std::lock_guard lock(mutex);
            const auto key = velantrine::net::get_header(request.headers, boxes::kToolKeyHeader);
            // A request without the right key is answered before its body is recorded, so a
            // command seen through sent() has also proved that the tool sent its key.
            if (!key || *key != boxes::tool_key()) return Response::error(401, "missing or invalid tool key");
            json body = json::parse(request.body);
            commands.push_back(body);
            const std::string action = body["action"];
            if (const auto it = replies.find(action); it != replies.end()) {
                if (it->second.is_array()) {  // one reply per call, in turn
                    // The index is clamped to the last entry: with four replies, calls one to four
                    // get entries 0 to 3 and a fifth call gets entry 3 again. The array must hold
                    // at least one entry, as size() - 1 wraps around on an empty one.
                    json next = it->second.at(std::min(calls[action]++, it->second.size() - 1));
                    return Response::json(200, next);
                }
                return Response::json(200, it->second);
            }
            return Response::json(200, json{{"ok", true}, {"result", json::object()}});
        });
        // The list is built to catch wrong matching. The ungranted x9 comes first and shares the
        // name "Dev" with the granted b2, b2 stands before b1 although the persona names them the
        // other way round, and b1 has no name, kind or status, so its fallbacks show.
        server.on("POST", "/api/web/tools/boxes/list", [](const Request&) {
            return Response::json(200, json{{"boxes",
                                             {{{"id", "x9"}, {"name", "Dev"}},
                                              {{"id", "b2"}, {"name", "Dev"}, {"kind", "vm"}, {"status", "online"}},
                                              {{"id", "b1"}}}}});
        });
        // Says that the persona's model takes pictures, so by default the tools may attach them.
        // The driver test replaces this route with a text-only model to see the pictures left out.
        server.on("GET", "/api/models", [](const Request&) {
            return Response::json(200, json{{"data", {{{"id", "m"}, {"input_modalities", {"text", "image"}}}}}});
        });
        add_box_tools(catalogue);
    }

    // Works both for the first setup and for later changes in a test: a persona that is already
    // stored is updated with just the given members, otherwise a new record is inserted with its
    // id and address added. A failed lookup counts as "not stored" and leads to the insert, whose
    // own check then reports the trouble.
    void persona(json members) {
        json doc{{"id", "p1"}, {"user_address", "0xA"}};
        doc.update(members);
        if (run_async(store->get_persona("p1")).value_or(std::nullopt))
            EXPECT_TRUE(run_async(store->update_persona("p1", members)));
        else
            EXPECT_TRUE(run_async(store->insert_persona(doc)));
    }
    // The reply stays in force for later calls until it is set again. An array is taken as a
    // sequence of replies, so a single reply has to be an object. Setting a new array does not
    // reset the position in `calls`: a second sequence for the same action in one test would start
    // where the first stopped.
    void reply(const std::string& action, json body) {
        std::lock_guard lock(mutex);
        replies[action] = std::move(body);
    }
    static json ok(json result) { return json{{"ok", true}, {"result", std::move(result)}}; }
    // Returns a copy made under the lock, so a test can index it freely and compare sizes before
    // and after a call without a later command changing it.
    std::vector<json> sent() {
        std::lock_guard lock(mutex);
        return commands;
    }
    // Null when nothing was sent. After a call that sent nothing it still gives the arguments of
    // the command before, so tests of refusals compare the count from sent() instead.
    json last_args() {
        auto all = sent();
        return all.empty() ? json() : all.back()["args"];
    }

    // Builds a new context and a new tool for each call, so what carries over between two calls is
    // what the store, the runtime and the folders hold. An unknown tool name throws from at(),
    // which fails the test.
    agent::ToolOutcome call(const std::string& name, json args) {
        ToolContext context{.workspace = Workspace(store, "p1", home.path() / "ws", home.path() / "blobs"),
                            .session_id = "s1",
                            .runtime = runtime};
        // Keep this as one expression. The temporary tool lives until run_async returns, and a
        // handler written as a coroutine lambda, like the one box_file_tool makes, reads its
        // captures from that object while it runs. Keeping the awaitable and running it in a later
        // statement would leave it reading a destroyed tool.
        return run_async(catalogue.makers.at(name)(context).handler(std::move(args)));
    }
    // For calls that must succeed. A failure is reported with the tool's name and message and then
    // yields an empty string, so the test goes on to its next case instead of dereferencing an
    // error.
    std::string text(const std::string& name, json args) {
        auto out = call(name, std::move(args));
        EXPECT_TRUE(out) << name << ": " << (out ? "" : out.error().message);
        return out ? out->joined_text() : "";
    }
    // Reads in binary so that sizes and bytes compare exactly. A file that does not exist also
    // gives an empty string, so use exists() when absence is the point.
    std::string file(const std::string& relative) {
        std::ifstream in(home.path() / "ws/p1" / relative, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Whether the workspace file holds `size` bytes of the fake server's filler.
    bool filler_of(const std::string& relative, std::uint64_t size) {
        std::ifstream in(home.path() / "ws/p1" / relative, std::ios::binary);
        // Compares piece by piece with one block of 1 MiB, since the files checked here can exceed
        // 512 MiB and the check should not load them whole.
        const std::string expected(std::size_t{1} << 20, 'x');
        std::string piece(expected.size(), '\0');
        std::uint64_t read = 0;
        bool same = true;
        // The final short read makes the stream false although gcount() still holds its bytes, so
        // the second condition is what gets the tail compared. A file of 2.5 MiB gives two full
        // reads, then half a block through gcount(), then a read of zero that ends the loop.
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
            const auto n = static_cast<std::size_t>(in.gcount());
            same = same && piece.compare(0, n, expected, 0, n) == 0;
            read += n;
        }
        EXPECT_EQ(read, size) << relative;
        return same && read == size;
    }
    // The fetch folders left beside the workspaces.
    std::size_t incoming_left() {
        // Tests expect zero after failures as well as after successes, so a fetch folder has to be
        // removed on both ways out of a tool.
        std::size_t n = 0;
        for (const auto& entry : stdfs::directory_iterator(scratch_parent(home.path() / "ws")))
            if (entry.path().filename().string().starts_with(".incoming")) ++n;
        return n;
    }
    bool exists(const std::string& relative) { return stdfs::exists(home.path() / "ws/p1" / relative); }
    // Uses the error-code forms of the iterator, so a folder that was not created gives an empty
    // list instead of an exception.
    std::vector<stdfs::path> files_under(const std::string& relative) {
        std::vector<stdfs::path> out;
        std::error_code ec;
        for (stdfs::recursive_directory_iterator it(home.path() / "ws/p1" / relative, ec), end; !ec && it != end;
             it.increment(ec))
            if (it->is_regular_file()) out.push_back(it->path());
        return out;
    }

    // The order of these members matters: `cloud` asks the server for its address in its
    // initializer, so `server` must be declared above it, and the constructor body needs both the
    // home folder and the server ready.
    vtn::testing::TempHome home;
    vtn::testing::FakeHttpServer server;
    // The same server plays the cloud, whose model list the box tools read.
    vtn::testing::ScopedEnv cloud{"VELANTRINE_BACKEND_URL", server.base_url().c_str()};
    std::shared_ptr<LocalStore> store;
    std::shared_ptr<LocalRuntime> runtime;
    Catalogue catalogue;
    // Guards commands, replies and calls, which the route handlers and the test body both use.
    // Take it in a new handler that touches them, as the file route of the pull test does.
    std::mutex mutex;
    // Whole request bodies in order of arrival. Tests rely on that order, for instance to tell the
    // listing command of a sync from the file reads after it.
    std::vector<json> commands;
    std::map<std::string, json> replies;
    // How many replies were taken from an array, per action. A reply set as a single object does
    // not advance it.
    std::map<std::string, std::size_t> calls;
};

constexpr const char* kNotGranted =
    "Error: this persona is not granted access to box '{}'. Ask the owner to attach it from Persona -> Boxes.";

// Fills the placeholder by hand, as the pattern is a plain constant. The "{}" must stay in it:
// without it find() gives npos and replace() throws.
std::string not_granted(const std::string& box) {
    std::string out = kNotGranted;
    out.replace(out.find("{}"), 2, box);
    return out;
}

TEST_F(BoxTools, GrantsResolveByIdOrGrantedName) {
    struct Case {
        std::string box;
        std::optional<std::string> id;  // none: refused
    };
    // "Dev" is first listed as the ungranted x9; the walk goes on to b2.
    const std::vector<Case> cases{{"b1", "b1"}, {"  b2 ", "b2"}, {"Dev", "b2"}, {"x9", std::nullopt},
                                  {"Nope", std::nullopt}};
    // The refusal for an unknown name and for a listed but ungranted id is the same text, naming
    // the box as the caller gave it after trimming. A caller thus can't tell from the answer
    // whether box x9 exists.
    for (const auto& c : cases) {
        auto resolved = run_async(resolve_granted_box({runtime, "p1"}, c.box));
        if (c.id) {
            ASSERT_TRUE(resolved) << c.box << ": " << resolved.error().message;
            EXPECT_EQ(*resolved, *c.id) << c.box;
        } else {
            ASSERT_FALSE(resolved) << c.box;
            EXPECT_EQ(resolved.error().message, not_granted(std::string(fennimar_utils::utf8::trim_white_space(c.box))));
        }
    }
    // The trimmed, resolved id is what the route receives.
    EXPECT_EQ(text("box_state", {{"box", "  Dev "}}), "State read.");
    EXPECT_EQ(sent().back()["box_id"], "b2");
    EXPECT_EQ(sent().back()["persona_id"], "p1");

    // Three shapes that grant nothing: null, a bare string and an array without text. The bare
    // string equals the id asked for, so it shows that a grant has to stand in a list and that a
    // lone matching value is not enough.
    for (const json& ids : {json(), json("b1"), json::array({1, true})}) {
        persona({{"box_ids", ids}});
        auto refused = call("box_state", {{"box", "b1"}});
        ASSERT_FALSE(refused) << ids.dump();
        EXPECT_EQ(refused.error().message, not_granted("b1"));
    }
    // The persona has no usable grants at this point, yet the blank box is reported as a bad
    // argument and not as a missing grant, so the argument check comes first. The message says
    // box_id although the call used `box`; the input tests show that both names are read.
    auto blank = call("box_state", {{"box", "  "}});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind, agent::FailureKind::InvalidArguments);
    EXPECT_EQ(blank.error().message, "box_id is required");
}

// Covers the joining of a kept working directory with the path arguments of a command. It needs no
// server, because complete_working_dir works on the argument object alone.
TEST(BoxWorkingDir, CompletesOnlyRelativeTextPaths) {
    struct Case {
        json args;
        std::string dir;
        json sent;
    };
    // A relative `path` or `from` gets the directory in front with exactly one slash between:
    // "/srv/app//" and "a.txt" give "/srv/app/a.txt", and "/" with "a" gives "/a". Paths starting
    // with "/" or "~/" and empty ones stay as they are, as do numbers, a `command`, anything
    // inside a nested object, and arguments that are no object. An empty directory changes
    // nothing.
    const std::vector<Case> cases{
        {{{"path", "src/a.txt"}, {"root", "/etc"}, {"to", "~/x"}, {"from", ""}},
         "/home/me/proj/",
         {{"path", "/home/me/proj/src/a.txt"}, {"root", "/etc"}, {"to", "~/x"}, {"from", ""}}},
        {{{"path", "a"}}, "/", {{"path", "/a"}}},
        {{{"path", "a.txt"}, {"command", "ls"}, {"nested", {{"path", "b"}}}},
         "/srv/app//",
         {{"path", "/srv/app/a.txt"}, {"command", "ls"}, {"nested", {{"path", "b"}}}}},
        {{{"path", 3}, {"from", "x"}}, "/w", {{"path", 3}, {"from", "/w/x"}}},
        {json(), "/w", json()},
        {json::array({"a"}), "/w", json::array({"a"})},
        {{{"path", "a"}}, "", {{"path", "a"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(complete_working_dir(c.args, c.dir), c.sent) << c.args.dump();
}

TEST_F(BoxTools, WorkingDirectoryIsKeptPerBoxAndAppliedByResolvedId) {
    EXPECT_EQ(text("box_set_working_dir", {{"box", "b1"}, {"path", "/home/me/project"}}),
              "Working directory set to /home/me/project.");
    EXPECT_EQ(text("box_set_working_dir", {{"box", "Dev"}, {"path", "/named"}}), "Working directory set to /named.");
    reply("fs_read", ok({{"mime", "image/png"}, {"content_base64", fennimar_utils::base64_encode("PNG")}}));
    EXPECT_EQ(text("box_file_read", {{"box", "b1"}, {"path", "notes.txt"}}),
              "Read 3 bytes of image/png from notes.txt. Use a media tool to inspect it.");
    // The box gets the completed path, while the text checked above repeats the path as the caller
    // typed it.
    EXPECT_EQ(last_args(), json({{"path", "/home/me/project/notes.txt"}}));
    // Stored under the name as typed, so the id lookup does not find it.
    EXPECT_EQ(text("box_file_list", {{"box", "Dev"}, {"path", "rel"}}), "(empty directory)");
    EXPECT_EQ(last_args(), json({{"path", "rel"}}));

    // A member that is not an object is replaced, not left to swallow the call.
    persona({{"box_working_dirs", "junk"}});
    EXPECT_EQ(text("box_set_working_dir", {{"box", "b2"}, {"path", "/w"}}), "Working directory set to /w.");
    auto record = run_async(store->get_persona("p1"));
    // Two things are checked before the double dereference: that the read itself worked, and that
    // it found a persona.
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((**record)["box_working_dirs"], json({{"b2", "/w"}}));
}

// Setting a working directory reads the persona's map, adds an entry and writes it back. If two
// calls overlapped without protection, the later write would drop the earlier entry and fewer than
// eight would remain. The boxes k0 to k7 are not among the granted ones, so this also shows that
// setting a directory does not ask for a grant.
TEST_F(BoxTools, ConcurrentWorkingDirectoriesOfOnePersonaAllStay) {
    ToolContext context{.workspace = Workspace(store, "p1", home.path() / "ws", home.path() / "blobs"),
                        .runtime = runtime};
    // One tool serves the eight calls and is held outside the coroutine, so its handler and
    // captures outlive them.
    auto tool = catalogue.makers.at("box_set_working_dir")(context);
    const auto outcomes = run_async([&]() -> boost::asio::awaitable<std::vector<agent::ToolOutcome>> {
        auto executor = co_await boost::asio::this_coro::executor;
        // Shared ownership, because the waiting loop can give up while a spawned call is still
        // running. Its completion handler then still has a live vector to push into.
        auto done = std::make_shared<std::vector<agent::ToolOutcome>>();
        for (int i = 0; i < 8; ++i)
            boost::asio::co_spawn(executor, tool.handler({{"box", "k" + std::to_string(i)}, {"path", "/d"}}),
                                  [done](std::exception_ptr, agent::ToolOutcome out) { done->push_back(std::move(out)); });
        // Waits about ten seconds at most, 2000 rounds of 5 ms. Waiting on a timer gives the
        // executor back to the spawned calls; a blocking sleep here could keep them from making
        // progress.
        for (int spins = 0; done->size() < 8 && spins < 2000; ++spins) {
            boost::asio::steady_timer timer(executor, std::chrono::milliseconds(5));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        co_return *done;
    }());
    EXPECT_EQ(outcomes.size(), 8u);
    for (const auto& outcome : outcomes) EXPECT_TRUE(outcome);
    auto record = run_async(store->get_persona("p1"));
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((**record)["box_working_dirs"].size(), 8u);
}

TEST_F(BoxTools, CommandRepliesBecomeResultsOrFailures) {
    struct Case {
        unsigned status;
        std::string body;
        std::optional<json> result;  // none: failure with `error`
        std::string error;
    };
    // An error status or a literal `"ok": false` makes a failure, with the error text if it is a
    // string and "unknown error" otherwise, as for the number 7. Other replies with status 200
    // succeed: a missing result or a body that is not JSON becomes an empty object, "ok" as the
    // string "no" is not false, and a result that is an array is passed on unchanged.
    const std::vector<Case> cases{
        {500, "oops", std::nullopt, "box action failed: unknown error"},
        {502, R"({"error":"box offline"})", std::nullopt, "box action failed: box offline"},
        {200, R"({"ok":false,"error":7})", std::nullopt, "box action failed: unknown error"},
        {200, R"({"ok":false,"error":"shell is disabled for this box"})", std::nullopt,
         "box action failed: shell is disabled for this box"},
        {200, R"({"ok":true})", json::object(), ""},
        {200, "not json", json::object(), ""},
        {200, R"({"ok":"no","result":[1]})", json::array({1}), ""},
    };
    for (const auto& c : cases) {
        // Takes the place of the fixture's recording route, so commands of this test do not show
        // up in sent(). Capturing the case by reference works because the command finishes within
        // its own round of the loop.
        server.on("POST", "/api/web/tools/boxes/command",
                  [&](const Request&) { return Response::json_text(c.status, c.body); });
        auto result = run_async(box_command({runtime, "p1"}, "b1", "anything", json::object()));
        if (c.result) {
            ASSERT_TRUE(result) << c.body << ": " << result.error().message;
            EXPECT_EQ(*result, *c.result) << c.body;
        } else {
            ASSERT_FALSE(result) << c.body;
            EXPECT_EQ(result.error().kind, agent::FailureKind::Other);
            EXPECT_EQ(result.error().message, c.error) << c.body;
        }
    }
    // A server that can't be reached must be told apart from one that answers with an error: the
    // kind is Network here and Other above. Just the prefix is compared, since the rest of the
    // message comes from the network layer.
    server.stop();
    auto unreachable = run_async(box_command({runtime, "p1"}, "b1", "state", json::object()));
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind, agent::FailureKind::Network);
    EXPECT_TRUE(unreachable.error().message.starts_with("box: ")) << unreachable.error().message;
}

TEST(BoxTexts, VerdictLines) {
    struct Case {
        std::optional<json> verdict;
        std::optional<std::string> line;
    };
    // The line first names what the verdict holds, then any recommended way on, then the advice.
    // Either `verified` being true or the effect "confirmed" gives the "done" advice, even with
    // `verified` false beside that effect. "suspected_noop" gives the advice to climb, and a bare
    // path the advice to look again. A missing reason leaves empty parentheses. When no member has
    // a usable type, as with "yes" for `verified`, there is no line.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt},
        {json::object(), std::nullopt},
        {json{{"verified", true}}, "Verdict: verified: true: confirmed: done, do not repeat."},
        {json{{"effect", "confirmed"}, {"verified", false}}, "Verdict: effect: confirmed: confirmed: done, do not repeat."},
        {json{{"effect", "suspected_noop"}, {"escalation", {{"recommended", "keyboard"}, {"reason", "no change"}}}},
         "Verdict: effect: suspected_noop, driver recommends: keyboard (no change): ran but almost certainly did "
         "nothing: climb the recommended rung."},
        {json{{"path", "ax"}, {"escalation", {{"recommended", "mcp"}}}},
         "Verdict: path: ax, driver recommends: mcp (): not confirmed: re-observe (fresh state) before the next "
         "action."},
        {json{{"verified", "yes"}, {"escalation", "keyboard"}}, std::nullopt},
    };
    // A null pointer stands for a result without a verdict, which is a different input from an
    // empty verdict object but has the same outcome.
    for (const auto& c : cases)
        EXPECT_EQ(box_verdict_line(c.verdict ? &*c.verdict : nullptr), c.line) << (c.verdict ? c.verdict->dump() : "");
}

// For the shell action, `return_code` wins over `returncode` as soon as the key is there: null
// beside a 2 still reads as exit 0. The second spelling counts when the first is absent, as in the
// case with -2. Both output headings appear even when empty, and the output keeps its blanks.
TEST(BoxTexts, ActionTexts) {
    struct Case {
        std::string action;
        json result;
        std::string text;
    };
    // A click names its window when the name is more than blanks, trimmed, and its position when
    // both coordinates are whole numbers within the signed 64-bit range. So (-4, 3) is shown,
    // while 10.5 or 18446744073709551615 drops the position and keeps the window. A verdict is
    // added to typed text but not to the shell and state texts.
    const std::vector<Case> cases{
        {"click", {{"window", "   "}, {"x", 1}, {"y", 2}}, "Click sent."},
        {"click", {{"window", " Editor "}, {"x", 10.5}, {"y", 3}}, "Click landed in window 'Editor'."},
        {"click", {{"window", "Editor"}, {"x", -4}, {"y", 3}}, "Click at (-4, 3) landed in window 'Editor'."},
        {"click", {{"window", "E"}, {"x", 18446744073709551615u}, {"y", 3}}, "Click landed in window 'E'."},
        {"key", {{"verdict", json::object()}}, "Keystrokes sent."},
        {"type", {{"verdict", {{"verified", true}}}}, "Text typed. Verdict: verified: true: confirmed: done, do not repeat."},
        {"shell", {{"return_code", nullptr}, {"returncode", 2}, {"stdout", "o"}}, "Command finished (exit 0).\nstdout:\no\nstderr:\n"},
        {"shell", {{"returncode", -2}, {"stderr", " e "}}, "Command finished (exit -2).\nstdout:\n\nstderr:\n e "},
        {"shell", {{"return_code", 1}, {"verdict", {{"verified", true}}}}, "Command finished (exit 1).\nstdout:\n\nstderr:\n"},
        {"record_start", json::object(), "Recording started."},
        {"state", {{"verdict", {{"verified", true}}}}, "Done."},
    };
    for (const auto& c : cases) EXPECT_EQ(box_result_text(c.action, c.result), c.text) << c.result.dump();

    BoxFileArgs args;
    args.path = "p";
    // Five characters but six bytes, as the accented letter takes two in UTF-8. The written size
    // falls back to this byte count when the box reports none; a reported 9 wins over it.
    args.content = "h\u00e9llo";
    args.from = "a";
    args.to = "b";
    const std::vector<Case> files{
        {"fs_write", json::object(), "File written on box 'dev': p (6 bytes)"},
        {"fs_write", {{"size", 9}}, "File written on box 'dev': p (9 bytes)"},
        {"fs_mkdir", {{"created", true}}, "Directory created on box 'dev': p"},
        {"fs_mkdir", {{"created", 1}}, "Directory already exists on box 'dev': p"},
        {"fs_copy", json::object(), "Copied on box 'dev': a -> b"},
        {"fs_list", {{"body", {{{"name", "src"}, {"is_dir", true}}, {{"name", "a"}}}}}, "src/\na"},
        {"fs_list", {{"body", json::array()}}, "(empty directory)"},
        {"fs_glob", {{"body", {1, true}}}, "(no matches)"},
        {"fs_grep", {{"body", {json::object()}}}, ":0: "},
        {"fs_grep", {{"body", {{{"path", "x"}, {"line_number", 4}, {"line", "y"}}}}}, "x:4: y"},
    };
    for (const auto& c : files) EXPECT_EQ(box_fs_result_text(c.action, "dev", args, c.result), c.text) << c.action;
}

// Checks the exact argument object that leaves for the box. The box argument itself is not part of
// it: it selects the target and travels beside the arguments.
TEST_F(BoxTools, InputToolsSendTheirActionArguments) {
    struct Case {
        std::string tool;
        json args;
        json sent;
    };
    // Coordinates are cut toward zero, so 10.9 becomes 10 and -3.7 becomes -3, a missing one is 0,
    // and 1e30 is clamped to the largest 64-bit value. Defaults fill in what is absent, while an
    // explicit amount of 0 stays 0 and does not turn into 3. `keys` wins when `key` is given too.
    // A blank root is dropped, and the grep path goes out as `root` with its leading blank kept.
    const std::vector<Case> cases{
        {"box_click", {{"box", "b1"}, {"x", 10.9}, {"y", -3.7}}, {{"button", "left"}, {"x", 10}, {"y", -3}}},
        {"box_click", {{"box", "b1"}, {"button", "RIGHT"}}, {{"button", "RIGHT"}, {"x", 0}, {"y", 0}}},
        {"box_scroll", {{"box", "b1"}}, {{"amount", 3}, {"direction", "down"}, {"x", 0}, {"y", 0}}},
        {"box_scroll", {{"box", "b1"}, {"amount", 0}, {"x", 1e30}}, {{"amount", 0}, {"direction", "down"}, {"x", INT64_MAX}, {"y", 0}}},
        {"box_key", {{"box", "b1"}, {"keys", {"ctrl", "s"}}, {"key", "enter"}}, {{"keys", {"ctrl", "s"}}}},
        {"box_key", {{"box", "b1"}, {"key", "ctrl + s"}}, {{"keys", {"ctrl", "s"}}}},
        {"box_key", {{"box", "b1"}, {"key", "ctrl+shift+t"}}, {{"keys", {"ctrl", "shift", "t"}}}},
        {"box_key", {{"box", "b1"}, {"key", "cmd space"}}, {{"keys", {"cmd", "space"}}}},
        {"box_type", {{"box_id", "b1"}}, {{"text", ""}}},
        {"box_shell", {{"box", "b1"}, {"command", "ls"}}, {{"command", "ls"}}},
        {"box_drag", {{"box", "b1"}, {"from_x", 10.9}, {"from_y", -3.7}}, {{"from_x", 10}, {"from_y", -3}, {"to_x", 0}, {"to_y", 0}}},
        {"box_record", {{"box", "b1"}}, {{"duration_seconds", 600}}},
        {"box_file_glob", {{"box", "b1"}, {"pattern", "*.c"}, {"root", "   "}}, {{"pattern", "*.c"}}},
        {"box_file_grep", {{"box", "b1"}, {"pattern", "x"}, {"path", " src"}}, {{"pattern", "x"}, {"root", " src"}}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(call(c.tool, c.args)) << c.tool << " " << c.args.dump();
        EXPECT_EQ(last_args(), c.sent) << c.tool << " " << c.args.dump();
    }

    // Remembered so that the end of the test can show that no refused call reached the box.
    const std::size_t before = sent().size();
    struct Refusal {
        std::string tool;
        json args;
        std::string text;  // empty: the reader's own message
    };
    // An amount is stricter than a coordinate: 2.5 and -1 are refused where a coordinate would be
    // cut. A number written as text is not converted, and `keys` must be a list although `key` may
    // be one string. A `key` made of separators or blanks passes the reader but names no key, so
    // the tool answers with its own message.
    const std::vector<Refusal> refusals{
        {"box_scroll", {{"box", "b1"}, {"amount", 2.5}}, ""},
        {"box_scroll", {{"box", "b1"}, {"amount", -1}}, ""},
        {"box_click", {{"box", "b1"}, {"x", "3"}}, ""},
        {"box_key", {{"box", "b1"}, {"keys", "ctrl"}}, ""},
        {"box_key", {{"box", "b1"}, {"key", "+"}}, "box_key requires 'keys' (for example [\"ctrl\",\"s\"])."},
        {"box_key", {{"box", "b1"}, {"key", "  "}}, "box_key requires 'keys' (for example [\"ctrl\",\"s\"])."},
        {"box_drag", {{"box", "b1"}, {"from_x", "1"}}, ""},
    };
    for (const auto& r : refusals) {
        auto out = call(r.tool, r.args);
        ASSERT_FALSE(out) << r.args.dump();
        EXPECT_EQ(out.error().kind, agent::FailureKind::InvalidArguments) << r.args.dump();
        if (!r.text.empty()) EXPECT_EQ(out.error().message, r.text);
        else EXPECT_TRUE(out.error().message.starts_with("invalid ")) << out.error().message;
    }
    EXPECT_EQ(sent().size(), before);
}

TEST_F(BoxTools, BoxListShowsGrantedBoxesInListOrder) {
    // The order follows the server's list, b2 before b1, and x9 is left out for want of a grant.
    // The odd looking "( b1, unknown)" is what a box without kind and status gives: an empty kind,
    // then the fallback status.
    EXPECT_EQ(text("box_list", json::object()),
              "Boxes attached to this persona (use the box id, the value after 'box ', in the `box` argument of box_* "
              "tools):\n- box b2 \u00b7 \"Dev\" (vm b2, online)\n- box b1 \u00b7 \"\" ( b1, unknown)\n---\nUse "
              "box_state to observe a box and box_click/box_type/box_key/box_scroll to act. Screenshots use "
              "screen-space pixels.");
    persona({{"box_ids", json::array()}});
    EXPECT_EQ(text("box_list", json::object()),
              "No boxes attached to this persona yet. Ask the owner to attach a box from Persona -> Boxes.");
    // An error reply from the list route becomes ordinary text, while an unreachable server below
    // is a real failure. The persona has no grants by now, yet the text speaks of the boxes being
    // unavailable, so the list is asked for before the grants are found empty.
    server.on("POST", "/api/web/tools/boxes/list", [](const Request&) { return Response::error(503, "busy"); });
    EXPECT_EQ(text("box_list", json::object()), "Boxes are unavailable right now.");
    server.stop();
    auto unreachable = call("box_list", json::object());
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind, agent::FailureKind::Network);
    EXPECT_TRUE(unreachable.error().message.starts_with("boxes: ")) << unreachable.error().message;
}

TEST_F(BoxTools, McpAttachesAtMostFourImages) {
    // The explicit length takes the eight bytes of the PNG signature, so the decoded data begins
    // as a real picture does.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
    json images = json::array();
    // Six pictures with the second one broken. The limit of four is applied before decoding:
    // pictures one to four are taken, one of them fails to decode, three are attached, and the
    // remark counts 6 - 4 = 2 left over. The broken one is not replaced by the fifth.
    for (int i = 0; i < 6; ++i) images.push_back({{"base64", fennimar_utils::base64_encode(png)}, {"mime_type", "image/png"}});
    images[1]["base64"] = "not base64!";
    // The `structured` object is read as the verdict, which is where the verdict line in the
    // expected text comes from.
    reply("mcp", ok({{"text", "tree"}, {"images", images}, {"structured", {{"verified", true}}}}));
    auto out = call("box_mcp", {{"box", "b1"}, {"tool", "get_window_state"}, {"arguments", {{"path", "rel"}}}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->joined_text(),
              "Tool result:\ntree\nVerdict: verified: true: confirmed: done, do not repeat.\n(2 more image block(s) "
              "not attached)");
    std::size_t attached = 0;
    for (const auto& part : out->parts()) attached += std::holds_alternative<agent::ImagePart>(part);
    EXPECT_EQ(attached, 3u);  // the undecodable second one is skipped
    // The driver's own arguments are not completed with a working directory.
    EXPECT_EQ(last_args(), json({{"arguments", {{"path", "rel"}}}, {"tool", "get_window_state"}}));

    // A model without image input gets neither the pictures nor the line.
    server.on("GET", "/api/models", [](const Request&) {
        return Response::json(200, json{{"data", {{{"id", "m"}, {"input_modalities", {"text"}}}}}});
    });
    out = call("box_mcp", {{"box", "b1"}, {"tool", "observe"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->joined_text(), "Tool result:\ntree\nVerdict: verified: true: confirmed: done, do not repeat.");
    EXPECT_EQ(out->first_image(), nullptr);

    // An error flag without text still gives a failure text and not a failed outcome, and an empty
    // text is spelled out so that the model does not get a blank answer.
    reply("mcp", ok({{"is_error", true}}));
    EXPECT_EQ(text("box_mcp", {{"box", "b1"}, {"tool", "x"}}), "Tool failed: ");
    reply("mcp", ok({{"text", ""}}));
    EXPECT_EQ(text("box_mcp", {{"box", "b1"}, {"tool", "x"}}), "Tool result: (no text)");

    // Names are compared in exact case, and a tool value that is null or a number is no
    // observation. Since observation calls skip approval, anything unrecognised has to come out
    // false.
    for (const auto& [tool, observes] : std::vector<std::pair<json, bool>>{
             {"list_windows", true}, {"List_windows", false}, {"click", false}, {json(), false}, {json(3), false}})
        EXPECT_EQ(is_observation_mcp(tool), observes) << tool.dump();
}

TEST_F(BoxTools, CapturesAreFetchedUnderTheResolvedBox) {
    // A screenshot is read, a recording taken.
    for (const char* method : {"GET", "POST"})
        server.on(method, "/api/web/tools/boxes/captures/*", [](const Request& request) {
            // Matches just the resolved box id with the capture id percent-encoded. If a tool
            // asked under the typed name "Dev", or left the slash of "c/1" as it is, the path
            // would differ and the fetch would get a 404.
            if (request.path != "/api/web/tools/boxes/captures/b2/c%2F1")
                return Response::error(404, "capture not found");
            return Response::text(200, "JPEGDATA", "image/jpeg; q=1");
        });
    reply("screenshot", ok({{"capture_id", "c/1"}, {"screen", {{"width", 800}, {"height", 600}}}}));
    auto out = call("box_screenshot", {{"box", "Dev"}, {"download", true}, {"caption", "cap"}});
    ASSERT_TRUE(out) << out.error().message;
    const std::string shot = out->joined_text();
    EXPECT_TRUE(shot.starts_with("Screen: 800x600 (screen-space pixels, top-left origin)\nScreenshot (8 bytes).\n"
                                 "Screenshot saved to workspace at out/screenshots/"))
        << shot;
    ASSERT_NE(out->structured(), nullptr);
    const json& record = (*out->structured())["file_attachment"];
    EXPECT_EQ(record["mime"], "image/jpeg; q=1");
    EXPECT_EQ(record["caption"], "cap");
    // The file name ends in .png even though the server calls the picture image/jpeg; the type in
    // the record is the server's own, with its parameter.
    EXPECT_TRUE(record["path"].get<std::string>().ends_with(".png"));
    EXPECT_EQ(file(record["path"]), "JPEGDATA");

    // A `capture_id` that is present but null is not made up for by `screenshot_id`, so there is
    // nothing to fetch and the tool says so without failing.
    reply("screenshot", ok({{"capture_id", nullptr}, {"screenshot_id", "c/1"}}));
    EXPECT_EQ(text("box_screenshot", {{"box", "b2"}}), "Screenshot captured (no pixels available).");

    // The inline video does not decode, so the tool falls back to fetching by `video_id`. The
    // suggested path lies in the skills folder and is not used: the recording goes to a name under
    // out/captures/ that keeps the extension of `filename`.
    reply("record_stop", ok({{"video_base64", "%%"}, {"video_id", "c/1"}, {"filename", "x.webm"},
                             {"workspace_path", ".agent/skills/x/SKILL.md"}}));
    const std::string stop = text("box_record_stop", {{"box", "Dev"}});
    EXPECT_TRUE(stop.starts_with("Recording complete (8 bytes) and saved to the workspace: out/captures/")) << stop;
    EXPECT_TRUE(stop.ends_with(".webm.")) << stop;
    EXPECT_FALSE(exists(".agent/skills/x/SKILL.md"));

    // Here the inline video decodes and no id is given, so nothing is fetched, and the suggested
    // path is taken. The attachment is named after that path, a.webm and not rec.webm, and its
    // type is video/mp4 as the reply names none.
    reply("record_stop", ok({{"video_base64", "V0VCTQ=="}, {"filename", "rec.webm"}, {"workspace_path", "clips/a.webm"}}));
    auto saved = call("box_record_stop", {{"box", "b2"}, {"download", true}});
    ASSERT_TRUE(saved) << saved.error().message;
    const json answer = json::parse(saved->joined_text());
    EXPECT_EQ(answer["text"], "Recording complete (4 bytes) and saved to the workspace: clips/a.webm.");
    // The artifact id is not known beforehand, so it is copied from the answer itself; the
    // comparison still pins the other members and shows that there are no further ones.
    EXPECT_EQ(answer["file_attachment"],
              json({{"artifact_id", answer["file_attachment"]["artifact_id"]}, {"caption", ""}, {"filename", "a.webm"},
                    {"mime", "video/mp4"}, {"path", "clips/a.webm"}, {"size_bytes", 4}, {"workspace_path", "clips/a.webm"}}));
    EXPECT_EQ(file("clips/a.webm"), "WEBM");

    // Without a video the tool shows the box's own text, or a fixed sentence when there is none.
    reply("record_stop", ok({{"text", "still going"}}));
    EXPECT_EQ(text("box_record_stop", {{"box", "b2"}}), "still going");
    reply("record_stop", ok(json::object()));
    EXPECT_EQ(text("box_record_stop", {{"box", "b2"}}), "Recording finalized.");
}

// A recording as large as its recorder's bound allows (here over 512 MiB)
// goes to the workspace as a file, never whole in memory; a capture past the
// size the box declared is refused, nothing kept.
TEST_F(BoxTools, ARecordingAtItsBoundIsHandedOnAsAFile) {
    const std::uint64_t bound = box_agent::recording_bound(1280, 800, 64, std::numeric_limits<std::uint64_t>::max());
    // Makes sure the test keeps its purpose: if the recorder's bound ever fell to 512 MiB or less,
    // this stops it before the cases run on a smaller file.
    ASSERT_GT(bound, std::uint64_t{512} << 20);
    struct Case {
        std::uint64_t size;  // as the box declares it
        std::uint64_t served;
        bool declared_length;
    };
    // One case at the bound, one a byte over the declared size and one a byte under. The two
    // mismatched ones do not declare a length to the client, so the difference can show only while
    // the body is read.
    const std::vector<Case> cases{
        {bound, bound, true},
        {std::uint64_t{1} << 20, (std::uint64_t{1} << 20) + 1, false},
        {std::uint64_t{1} << 20, (std::uint64_t{1} << 20) - 1, false},  // ends short: no video
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.served);
        server.on("POST", "/api/web/tools/boxes/captures/*", [c](const Request&) {
            return vtn::testing::filler_response(c.served, c.declared_length, "video/mp4");
        });
        reply("record_stop", ok({{"video_id", "r1"}, {"size_bytes", c.size}, {"workspace_path", "clips/big.mp4"}}));
        std::optional<agent::ToolOutcome> out;
        const auto growth = vtn::testing::heap_growth_during([&] { out = call("box_record_stop", {{"box", "b2"}}); });
        // The allowance of 16 MiB is far below the first recording's size, so holding it whole,
        // even once, would break this check.
        EXPECT_LT(growth, std::size_t{16} << 20);
        EXPECT_EQ(incoming_left(), 0u);
        if (c.served > c.size) {
            ASSERT_FALSE(*out);
            EXPECT_EQ(out->error().message, fmt::format("capture: response body exceeds {} bytes", c.size));
            EXPECT_FALSE(exists("clips/big.mp4"));
            continue;
        }
        ASSERT_TRUE(*out) << out->error().message;
        // A video that ends early is treated as no video: the call succeeds with the plain closing
        // sentence and leaves no file. A file pulled from a box behaves differently and fails when
        // it is cut short.
        if (c.served < c.size) {
            EXPECT_EQ((*out)->joined_text(), "Recording finalized.");
            EXPECT_FALSE(exists("clips/big.mp4"));
            continue;
        }
        EXPECT_EQ((*out)->joined_text(),
                  fmt::format("Recording complete ({} bytes) and saved to the workspace: clips/big.mp4.", c.size));
        EXPECT_TRUE(filler_of("clips/big.mp4", c.size));
        // The later cases check that clips/big.mp4 does not exist, so the file of the first case
        // must be gone. Removing the blobs as well gives back the disk space of a very large
        // recording.
        stdfs::remove_all(home.path() / "ws/p1/clips");
        stdfs::remove_all(home.path() / "blobs");
    }
}

// A box file as large as a read may be is pulled as a file the host hands
// over, never whole in memory; one past the size the host took, or a hand-over
// that is gone, fails with nothing kept.
TEST_F(BoxTools, APullAtTheReadLimitIsHandedOnAsAFile) {
    struct Case {
        std::string tool;
        std::uint64_t size;  // as the host states it
        std::uint64_t served;
        unsigned status;
        std::string failure;  // empty: pulled to got/big.bin
    };
    const std::uint64_t limit = box_agent::kFsReadLimit;
    const std::uint64_t mib = std::uint64_t{1} << 20;
    // The read limit itself and 1 MiB are pulled whole. The failures are one byte too many, for
    // both tools, a token the host no longer knows, and one byte too few. Unlike a short
    // recording, a short pull is an error.
    const std::vector<Case> cases{
        {"box_scp", limit, limit, 200, ""},
        {"box_rsync", mib, mib, 200, ""},
        {"box_scp", mib, mib + 1, 200, "box file: response body exceeds 1048576 bytes"},
        {"box_rsync", mib, mib + 1, 200, "box file: response body exceeds 1048576 bytes"},
        {"box_scp", mib, 0, 404, "box file: HTTP 404"},
        {"box_scp", mib, mib - 1, 200, "box file: the transfer was cut short"},
    };
    // Needed by box_rsync, which lists the folder with a shell command before it reads; box_scp
    // goes straight to the read.
    reply("shell", ok({{"stdout", "big.bin\n"}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + std::to_string(c.served) + " " + std::to_string(c.status));
        std::vector<std::string> fetched;
        server.on("GET", "/api/web/tools/boxes/files/*", [&c, &fetched, this](const Request& request) {
            std::lock_guard lock(mutex);
            // Recorded before the key check, so a fetch without a key would also be counted and
            // show up in the comparison below.
            fetched.push_back(request.path);
            const auto key = velantrine::net::get_header(request.headers, boxes::kToolKeyHeader);
            if (!key || *key != boxes::tool_key()) return Response::error(401, "missing or invalid tool key");
            if (c.status != 200) return Response::error(c.status, "box file not found");
            // The length is declared just when it agrees with the size the host stated. In the
            // other cases the client has to notice the difference from the bytes it receives.
            return vtn::testing::filler_response(c.served, c.served == c.size);
        });
        // The reply carries a token in place of base64 content. The slash in "t/1" makes sure the
        // token is percent-encoded when it becomes part of the fetch path.
        reply("fs_read", ok({{"file_token", "t/1"}, {"mime", "application/x-big"}, {"size", c.size}}));
        // Both argument sets aim at the same two files. box_scp names them outright; box_rsync
        // joins the listed "big.bin" to "/srv" on the box and to "got" in the workspace. That is
        // why one set of checks serves both.
        const json args = c.tool == "box_scp"
                              ? json{{"box", "b1"}, {"direction", "pull"}, {"box_path", "/srv/big.bin"},
                                     {"dest_path", "got/big.bin"}, {"caption", "c"}}
                              : json{{"box", "b1"}, {"direction", "pull"}, {"box_path", "/srv"}, {"workspace_path", "got"}};
        std::optional<agent::ToolOutcome> out;
        const auto growth = vtn::testing::heap_growth_during([&] { out = call(c.tool, args); });
        EXPECT_LT(growth, std::size_t{16} << 20);
        EXPECT_EQ(incoming_left(), 0u);
        // The read is the last command for both tools, and `as_file` is how the tool asks for a
        // hand-over instead of base64.
        EXPECT_EQ(last_args(), json({{"as_file", true}, {"path", "/srv/big.bin"}}));
        {
            std::lock_guard lock(mutex);
            // Exactly one fetch in failing cases too, so a failed hand-over is not tried again.
            EXPECT_EQ(fetched, std::vector<std::string>{"/api/web/tools/boxes/files/t%2F1"});
        }
        if (!c.failure.empty()) {
            // For box_rsync a broken transfer fails the whole call, while a listed file whose
            // content merely does not decode is skipped, as the listing test further down shows.
            ASSERT_FALSE(*out);
            EXPECT_EQ(out->error().message, c.failure);
            EXPECT_FALSE(exists("got/big.bin"));
            continue;
        }
        ASSERT_TRUE(*out) << out->error().message;
        EXPECT_TRUE(filler_of("got/big.bin", c.size));
        if (c.tool == "box_scp") {
            const json answer = json::parse((*out)->joined_text());
            EXPECT_EQ(answer["file_attachment"]["size_bytes"], c.size);
            EXPECT_EQ(answer["file_attachment"]["mime"], "application/x-big");
        }
        stdfs::remove_all(home.path() / "ws/p1/got");
        stdfs::remove_all(home.path() / "blobs");
    }
}

TEST_F(BoxTools, ScpNamesItsTargets) {
    stdfs::create_directories(home.path() / "ws/p1/notes");
    std::ofstream(home.path() / "ws/p1/notes/a.txt") << "AAA";
    struct Push {
        std::string box_path;
        std::string destination;
    };
    // A box path ending in a slash is a folder and gets the file's own name: "/tmp/" becomes
    // "/tmp/a.txt". Without the slash it is the full target. The direction is compared in exact
    // case, so "PULL" is not a pull and the call pushes. The text repeats the box name as typed.
    for (const auto& c : std::vector<Push>{{"/tmp/", "/tmp/a.txt"}, {"/tmp/b.txt", "/tmp/b.txt"}}) {
        EXPECT_EQ(text("box_scp", {{"box", "Dev"}, {"direction", "PULL"}, {"box_path", c.box_path},
                                   {"workspace_path", "notes/a.txt"}}),
                  "Transferred 1 file(s) to box 'Dev' at:\n" + c.destination);
        EXPECT_EQ(last_args(), json({{"content_base64", "QUFB"}, {"path", c.destination}}));
    }
    auto missing = call("box_scp", {{"box", "b1"}, {"direction", "push"}, {"box_path", "/tmp/"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Error: box_scp/box_rsync push requires 'workspace_path'.");

    reply("fs_read", ok({{"mime", "text/plain"}, {"content_base64", "TE9H"}}));
    struct Pull {
        std::string dest_path;
        std::string target;
    };
    // An empty destination falls back to out/scp/ with the name from the box path, a trailing
    // slash means a folder that keeps that name, and any other value is the file's full path.
    for (const auto& c : std::vector<Pull>{{"", "out/scp/app.log"}, {"logs/", "logs/app.log"}, {"x.txt", "x.txt"}}) {
        EXPECT_EQ(text("box_scp", {{"box", "b1"}, {"direction", "pull"}, {"box_path", "/var/log/app.log"},
                                   {"dest_path", c.dest_path}}),
                  "Transferred 1 file(s) from box 'b1' to workspace at:\n" + c.target);
        EXPECT_EQ(file(c.target), "LOG");
    }
    // The presence of a caption, even an empty one, is what changes the answer from plain text to
    // JSON with an attachment. The same sentence then sits under "text".
    auto with_caption = call("box_scp", {{"box", "b1"}, {"direction", "pull"}, {"box_path", "/var/log/app.log"},
                                         {"caption", ""}});
    ASSERT_TRUE(with_caption);
    const json answer = json::parse(with_caption->joined_text());
    EXPECT_EQ(answer["file_attachment"]["filename"], "app.log");
    EXPECT_EQ(answer["file_attachment"]["size_bytes"], 3);
    EXPECT_EQ(answer["file_attachment"]["mime"], "text/plain");
    EXPECT_EQ(answer["text"], "Transferred 1 file(s) from box 'b1' to workspace at:\nout/scp/app.log");

    // A skill file and the persona's memory file may not be written by a pull. The call fails as a
    // whole, where box_rsync passes over such a file and goes on.
    for (const std::string dest : {".agent/skills/x/SKILL.md", "memory.md"}) {
        auto refused = call("box_scp", {{"box", "b1"}, {"direction", "pull"}, {"box_path", "/x"}, {"dest_path", dest}});
        EXPECT_FALSE(refused) << dest;
        EXPECT_FALSE(exists(dest)) << dest;
    }
    // A reply without content is not taken for an empty file: the pull fails and creates nothing.
    reply("fs_read", ok({{"mime", "text/plain"}}));
    auto undecodable = call("box_scp", {{"box", "b1"}, {"direction", "pull"}, {"box_path", "/y"}, {"dest_path", "y"}});
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error().message, "could not decode the box file");
    EXPECT_FALSE(exists("y"));
}

TEST_F(BoxTools, RsyncPullListsWithQuotedFindAndSkipsWhatItMustNotWrite) {
    // The listing mixes line endings and has a blank line, so the carriage return must be stripped
    // and the blank skipped. Four names remain, two of which must not end up in the workspace.
    reply("shell", ok({{"stdout", "a.txt\r\n\nsub/b.bin\n.agent/skills/x/SKILL.md\nbad\n"}}));
    // One reply for each listed name, in listing order. The skill file is read before it is turned
    // away: if it were skipped earlier, "bad" would receive the third reply, which decodes, and
    // the count would be 3 instead of 2.
    reply("fs_read", json::array({ok({{"mime", "text/plain"}, {"content_base64", "QQ=="}}),
                                  ok({{"content_base64", "Qg=="}}),
                                  ok({{"mime", "text/markdown"}, {"content_base64", "Uw=="}}),
                                  ok({{"mime", "text/plain"}, {"content_base64", "Q"}})}));
    EXPECT_EQ(text("box_rsync", {{"box", "b1"}, {"direction", "pull"}, {"box_path", "/srv/it's/"},
                                 {"workspace_path", "./"}}),
              R"({"files":2,"ok":true})");
    const auto all = sent();
    ASSERT_FALSE(all.empty());
    // Inside single quotes a shell gives no character a special meaning, so an apostrophe has to
    // close the quotes, stand escaped and open them again. The trailing slash of the box path is
    // dropped first.
    EXPECT_EQ(all.front()["args"]["command"], "find '/srv/it'\\''s' -type f -printf '%P\\n'");
    // The listing is command 0 and the first file command 1, so index 2 is the second file; its
    // path joins the folder and the listed name with one slash.
    EXPECT_EQ(all[2]["args"]["path"], "/srv/it's/sub/b.bin");
    EXPECT_EQ(file("a.txt"), "A");
    EXPECT_EQ(file("sub/b.bin"), "B");
    EXPECT_FALSE(exists(".agent"));
    EXPECT_FALSE(exists("bad"));
}

// Three risks are covered together: a path starting with "-" that a command would read as an
// option, a link that leads out of the workspace, and a path with a NUL byte in it.
TEST_F(BoxTools, TransfersAndCommandsKeepTheirPathsInPlace) {
    const auto outside = home.path() / "outside";
    stdfs::create_directories(outside);
    stdfs::create_directories(home.path() / "ws/p1");
    std::ofstream(outside / "seed.json") << "canary";
    std::ofstream(home.path() / "ws/p1/memory.md") << "remember";
    // Both links point out of the workspace, one as a folder on the way to the target and one as
    // the target itself, since each needs its own check when a path is resolved.
    stdfs::create_directory_symlink(outside, home.path() / "ws/p1/dirlink");
    stdfs::create_symlink(outside / "seed.json", home.path() / "ws/p1/filelink");
    reply("fs_read", ok({{"mime", "text/plain"}, {"content_base64", "TE9H"}}));
    const auto listed = [] { return ok({{"stdout", "a.txt\n"}}); };
    const std::string find_tail = " -type f -printf '%P\\n'";
    struct Case {
        std::string tool;
        json args;
        std::string outcome;  // "ok: " and the text's start, or the refusal
        std::string command;  // the first shell command sent; empty: none looked at
    };
    // A relative path starting with "-" gets "./" in front, so `-delete` stays a file name for
    // find, stat and ffprobe; "/srv/-x" and "shots/a.png" need no change. The length 10 keeps the
    // NUL after the nine letters of memory.md: a C function would stop at it and reach the real
    // memory file. The last case shows that an ordinary pull still works with the same setup.
    const std::vector<Case> cases{
        {"box_image_info", {{"box", "b1"}, {"path", "-delete"}}, "ok: -delete: ",
         "stat -c %s './-delete' && file -b --mime-type './-delete'"},
        {"box_video_info", {{"box", "b1"}, {"path", "-delete"}}, "ok: ",
         "ffprobe -v error -show_entries format=duration,size:stream=width,height,codec_name -of json './-delete'"},
        {"box_rsync", {{"box", "b1"}, {"direction", "pull"}, {"box_path", "-delete/"}, {"workspace_path", "got"}},
         "ok: {\"files\":1", "find './-delete'" + find_tail},
        {"box_rsync", {{"box", "b1"}, {"direction", "pull"}, {"box_path", "/srv/-x"}, {"workspace_path", "got"}},
         "ok: {\"files\":1", "find '/srv/-x'" + find_tail},
        {"box_image_info", {{"box", "b1"}, {"path", "shots/a.png"}}, "ok: shots/a.png: ",
         "stat -c %s 'shots/a.png' && file -b --mime-type 'shots/a.png'"},
        {"box_scp", {{"box", "b1"}, {"direction", "pull"}, {"box_path", "/x"}, {"dest_path", std::string("memory.md\0", 10)}},
         "path contains an invalid character", ""},
        {"box_scp", {{"box", "b1"}, {"direction", "pull"}, {"box_path", "/x"}, {"dest_path", "dirlink/x"}},
         "write: path leaves the workspace", ""},
        {"box_scp", {{"box", "b1"}, {"direction", "pull"}, {"box_path", "/x"}, {"dest_path", "filelink"}},
         "write: path leaves the workspace", ""},
        {"box_rsync", {{"box", "b1"}, {"direction", "pull"}, {"box_path", "/srv"}, {"workspace_path", "dirlink"}},
         "write: path leaves the workspace", ""},
        {"box_scp", {{"box", "b1"}, {"direction", "push"}, {"box_path", "/tmp/"}, {"workspace_path", "filelink"}},
         "read: path leaves the workspace", ""},
        {"box_scp", {{"box", "b1"}, {"direction", "pull"}, {"box_path", "/x"}, {"dest_path", "pulled.txt"}},
         "ok: Transferred 1 file(s)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.args.dump());
        reply("shell", listed());
        // The commands pile up over the cases, so the size before the call is the index of the
        // first command this case sends.
        const std::size_t before = sent().size();
        const auto out = call(c.tool, c.args);
        if (c.outcome.starts_with("ok: ")) {
            ASSERT_TRUE(out) << out.error().message;
            EXPECT_TRUE(out->joined_text().starts_with(c.outcome.substr(4))) << out->joined_text();
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().message, c.outcome);
        }
        if (!c.command.empty()) {
            const auto all = sent();
            ASSERT_GT(all.size(), before);
            EXPECT_EQ(all[before]["args"]["command"], c.command);
        }
        // Checked after each case, refused or not: the memory file is unchanged, the file outside
        // keeps its content, and the outside folder still has one entry, so nothing was added
        // there either.
        EXPECT_EQ(file("memory.md"), "remember");
        std::ifstream canary(outside / "seed.json");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(canary), {}), "canary");
        EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
    }
    EXPECT_EQ(file("pulled.txt"), "LOG");
    EXPECT_EQ(file("got/a.txt"), "LOG");
}

// The replacement case writes its literal in two parts because a hex escape takes as many hex
// digits as follow: "\xffb" would be read as one number, while the split gives the byte ff and
// then the letter b.
TEST_F(BoxTools, FileReadShowsTextTypesInline) {
    struct Case {
        json result;
        std::string text;
    };
    const std::string png(2048, 'p');
    // Content is shown when the type starts with "text/" in lower case or is exactly
    // "application/json". A charset parameter on the JSON type or upper case letters lead to the
    // byte count instead. Missing content counts as zero bytes and a missing type as an empty
    // name, which leaves two blanks in the sentence. A byte that is not valid UTF-8 is shown as
    // the replacement character.
    const std::vector<Case> cases{
        {{{"mime", "image/png"}, {"content_base64", fennimar_utils::base64_encode(png)}},
         "Read 2048 bytes of image/png from shots/a.png. Use a media tool to inspect it."},
        {{{"mime", "text/csv"}, {"content_base64", "YSxi"}}, "a,b"},
        {{{"mime", "application/json"}, {"content_base64", "e30="}}, "{}"},
        {{{"mime", "application/json; charset=utf-8"}, {"content_base64", "e30="}},
         "Read 2 bytes of application/json; charset=utf-8 from shots/a.png. Use a media tool to inspect it."},
        {{{"mime", "TEXT/PLAIN"}}, "Read 0 bytes of TEXT/PLAIN from shots/a.png. Use a media tool to inspect it."},
        {{{"mime", "text/plain"}, {"content_base64", fennimar_utils::base64_encode("a\xff" "b")}}, "a\xef\xbf\xbd" "b"},
        {{{"content_base64", "QQ=="}}, "Read 1 bytes of  from shots/a.png. Use a media tool to inspect it."},
        {{{"mime", "text/plain"}}, ""},
    };
    for (const auto& c : cases) {
        reply("fs_read", ok(c.result));
        EXPECT_EQ(text("box_file_read", {{"box", "b1"}, {"path", "shots/a.png"}}), c.text) << c.result.dump();
    }
}

TEST_F(BoxTools, MediaInspection) {
    struct Case {
        std::string tool;
        // The trailing underscore is needed because `stdout` can be a macro of the C library, as
        // can `stderr`.
        json stdout_;
        json stderr_;
        std::string text;
    };
    const std::string path = "today's clip.mp4";
    // Image info takes the first output line as the size and the second as the type, which may be
    // empty. When the output is blank, the trimmed error output becomes the reason, and without
    // one the sentence just ends. Output wins over error output: ffprobe's JSON is returned
    // although "x" stands on the error side. These problems come back as text, not as failed
    // calls.
    const std::vector<Case> cases{
        {"box_image_info", "4096\r\nimage/png\n", "", "today's clip.mp4: 4096 bytes, image/png"},
        {"box_image_info", "4096\n", "", "today's clip.mp4: 4096 bytes, "},
        {"box_image_info", "  ", " stat: bad option \n", "Could not read image info for today's clip.mp4: stat: bad option"},
        {"box_image_info", nullptr, nullptr, "Could not read image info for today's clip.mp4."},
        {"box_video_info", "\n{\"format\":{}}\n", "x", "{\"format\":{}}"},
        {"box_video_info", "", " no such file ", "ffprobe failed: no such file"},
        {"box_video_info", "", "", "No metadata returned for this video."},
    };
    for (const auto& c : cases) {
        reply("shell", ok({{"stdout", c.stdout_}, {"stderr", c.stderr_}}));
        EXPECT_EQ(text(c.tool, {{"box", "b1"}, {"path", path}}), c.text) << c.tool << " " << c.stdout_.dump();
    }
    const std::string quoted = "'today'\\''s clip.mp4'";
    // The table ends with video cases, so the last command is the ffprobe one; the image command
    // is sent once more below to check its quoting, where the path appears twice.
    EXPECT_EQ(last_args(), json({{"command", "ffprobe -v error -show_entries format=duration,size:stream=width,height,"
                                             "codec_name -of json " + quoted}}));
    reply("shell", ok(json::object()));
    text("box_image_info", {{"box", "b1"}, {"path", path}});
    EXPECT_EQ(last_args(), json({{"command", "stat -c %s " + quoted + " && file -b --mime-type " + quoted}}));
}

TEST_F(BoxTools, AudioAndPdfGoThroughTheServerRoutes) {
    server.on("GET", "/api/stt/models", [](const Request&) { return Response::json(200, json{{"data", {{{"id", "w"}}}}}); });
    struct Case {
        unsigned status;
        std::string body;
        std::optional<std::string> text;
        std::string error;
    };
    // The reply names no type, and the upload checked further down still goes out as audio/mpeg.
    reply("fs_read", ok({{"content_base64", "QVVE"}}));
    // The failing reply holds both an error and a text. The text must not be taken for a
    // transcript once the status says failure.
    for (const auto& c : std::vector<Case>{{200, R"({"text":"hi"})", "Transcript of a.mp3:\n\nhi", ""},
                                           {502, R"({"error":"down","text":"stale"})", std::nullopt,
                                            "transcription failed: down"}}) {
        server.on("POST", "/api/web/tools/stt", [&](const Request&) { return Response::json_text(c.status, c.body); });
        auto out = call("box_audio_transcribe", {{"box", "b1"}, {"path", "a.mp3"}});
        ASSERT_EQ(out.has_value(), c.text.has_value()) << c.body;
        EXPECT_EQ(out ? out->joined_text() : out.error().message, c.text.value_or(c.error));
    }
    const auto stt = server.requests().back();
    EXPECT_NE(stt.body.find("filename=\"box-audio\"\r\nContent-Type: audio/mpeg"), std::string::npos) << stt.body;
    reply("fs_read", ok({{"mime", ""}, {"content_base64", "QVVE"}}));
    EXPECT_FALSE(call("box_audio_transcribe", {{"box", "b1"}, {"path", "a.mp3"}}));
    // A type without content counts as audio that could not be decoded, so it is reported before a
    // transcription is asked for.
    reply("fs_read", ok({{"mime", "audio/ogg"}}));
    auto undecodable = call("box_audio_transcribe", {{"box", "b1"}, {"path", "a.mp3"}});
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error().message, "could not decode the box audio");

    reply("fs_read", ok({{"content_base64", "UERG"}}));
    // A missing page count is shown as 0 and does not spoil the text. An error body that is not
    // JSON falls back to "unknown error", as it does for box commands.
    for (const auto& c : std::vector<Case>{{200, R"({"text":"body"})", "PDF (0 pages):\n\nbody", ""},
                                           {200, R"({"pages":3,"text":"t"})", "PDF (3 pages):\n\nt", ""},
                                           {422, R"({"error":"encrypted"})", std::nullopt, "pdf extraction failed: encrypted"},
                                           {500, "x", std::nullopt, "pdf extraction failed: unknown error"}}) {
        server.on("POST", "/api/web/tools/pdf", [&](const Request&) { return Response::json_text(c.status, c.body); });
        auto out = call("box_pdf_read", {{"box", "b1"}, {"path", "d.pdf"}});
        ASSERT_EQ(out.has_value(), c.text.has_value()) << c.body;
        EXPECT_EQ(out ? out->joined_text() : out.error().message, c.text.value_or(c.error));
    }
    // The PDF travels as the raw request body, whereas the audio above is a named part of a form.
    EXPECT_EQ(server.requests().back().body, "PDF");
}

TEST_F(BoxTools, ImageViewSavesThenDescribes) {
    server.on("GET", "/api/v1/vision/models", [](const Request&) { return Response::json(200, json::array({{{"id", "v"}}})); });
    // The description fails on purpose. The call must still succeed, with the saved picture
    // attached and a text that names just its path.
    server.on("POST", "/api/web/tools/vision", [](const Request&) { return Response::json(500, json{{"error", "x"}}); });
    reply("fs_read", ok({{"mime", "application/octet-stream"}, {"content_base64", "SU1H"}}));
    auto out = call("box_image_view", {{"box", "b1"}, {"path", "pic"}});
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_NE(out->structured(), nullptr);  // the chat model takes images: the picture comes along
    const json media = (*out->structured())["viewed_media"];
    const std::string saved = media["path"];
    // The box gave a general type, so the extension is the part after the slash of
    // "application/octet-stream"; the path "pic" has none to offer.
    EXPECT_TRUE(saved.starts_with("out/box/") && saved.ends_with(".octet-stream")) << saved;
    EXPECT_EQ(out->joined_text(), "Image: " + saved);
    EXPECT_EQ(media["size_bytes"], 3);
    EXPECT_EQ(file(saved), "IMG");

    server.on("GET", "/api/v1/vision/models", [](const Request&) { return Response::json(200, json::array()); });
    auto unavailable = call("box_image_view", {{"box", "b1"}, {"path", "pic"}});
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().message, "vision is unavailable");
    // Two files, one per call: the second call had saved its picture before it found that there
    // was no vision model.
    EXPECT_EQ(files_under("out/box").size(), 2u);
}

TEST_F(BoxTools, RsyncPushSendsTheFolderRowsOneByOne) {
    const Workspace workspace(store, "p1", home.path() / "ws", home.path() / "blobs");
    // "site2/x" is there to catch a plain prefix match: a push of "site/" must take the folder's
    // own files and leave alone a neighbour whose name merely starts the same.
    for (const auto& [path, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"site/index.html", "I"}, {"site/css/a.css", "C"}, {"site2/x", "X"}, {"one.txt", "O"}})
        ASSERT_TRUE(run_async(workspace.write(path, bytes, "text/plain")));
    EXPECT_EQ(text("box_rsync", {{"box", "b1"}, {"direction", "push"}, {"box_path", "/srv/www/"},
                                 {"workspace_path", "site/"}}),
              R"({"files":2,"ok":true})");
    std::vector<json> pushed;
    for (const auto& command : sent()) pushed.push_back(command["args"]);
    // Sorted before comparing, so the test does not depend on the order in which the files of a
    // folder are sent.
    std::ranges::sort(pushed, {}, [](const json& args) { return args["path"].get<std::string>(); });
    EXPECT_EQ(pushed, (std::vector<json>{{{"content_base64", "Qw=="}, {"path", "/srv/www/css/a.css"}},
                                         {{"content_base64", "SQ=="}, {"path", "/srv/www/index.html"}}}));

    // One file lands inside the box folder under its own name.
    EXPECT_EQ(text("box_rsync", {{"box", "b1"}, {"box_path", "/srv"}, {"workspace_path", "one.txt"}}),
              R"({"files":1,"ok":true})");
    EXPECT_EQ(last_args(), json({{"content_base64", "Tw=="}, {"path", "/srv/one.txt"}}));
    // A folder with nothing in it, or one that does not exist, is a successful push of zero files.
    // No direction is given here or above, which means a push.
    EXPECT_EQ(text("box_rsync", {{"box", "b1"}, {"box_path", "/srv"}, {"workspace_path", "none/"}}),
              R"({"files":0,"ok":true})");
}

// A push carries at most what one box write takes through the command
// route: a larger file is refused before it is read, one at the limit goes
// whole.
TEST_F(BoxTools, APushPastItsLimitIsRefusedBeforeItIsRead) {
    // The largest push the box command route's 32 MiB body takes as Base64.
    constexpr std::uint64_t kLimit = 25'116'672;
    stdfs::create_directories(home.path() / "ws/p1");
    std::ofstream(home.path() / "ws/p1/big.bin").close();
    // Gives the file its length of 100 MiB without the test building that content in memory or
    // writing it out.
    stdfs::resize_file(home.path() / "ws/p1/big.bin", std::uint64_t{100} << 20);
    std::ofstream(home.path() / "ws/p1/edge.bin") << std::string(kLimit, 'e');
    std::optional<agent::ToolOutcome> big;
    const auto growth = vtn::testing::heap_growth_during(
        [&] { big = call("box_scp", {{"box", "b1"}, {"direction", "push"}, {"box_path", "/tmp/"}, {"workspace_path", "big.bin"}}); });
    ASSERT_FALSE(*big);
    EXPECT_EQ(big->error().message, "Error: 'big.bin' is too large to copy to a box (at most 25116672 bytes).");
    // The file is 100 MiB, so growth below 64 MiB shows that it was judged by its size and not
    // loaded first.
    EXPECT_LT(growth, std::size_t{64} << 20);
    EXPECT_EQ(text("box_scp", {{"box", "b1"}, {"direction", "push"}, {"box_path", "/tmp/"}, {"workspace_path", "edge.bin"}}),
              "Transferred 1 file(s) to box 'b1' at:\n/tmp/edge.bin");
    // Base64 turns three bytes into four characters: 25116672 / 3 * 4 = 33488896, which leaves
    // 65536 bytes of the 32 MiB body for the JSON around it. The string is taken by reference to
    // spare another copy of that size.
    EXPECT_EQ(last_args()["content_base64"].get_ref<const std::string&>().size(), (kLimit + 2) / 3 * 4);
}

TEST_F(BoxTools, StateShowsWindowsAndAWholeScreenSize) {
    struct Case {
        json result;
        std::string text;
    };
    // The screen line needs both sides to be whole and above zero; 0, 1280.5 or -1 removes it, and
    // with nothing else to show the text is "State read.". A window list that is present but empty
    // still prints its heading.
    const std::vector<Case> cases{
        {{{"windows", "Editor\nShell"}, {"screen", {{"width", 1280}, {"height", 800}}}},
         "Windows:\nEditor\nShell\nScreen: 1280x800 (screen-space pixels, top-left origin)"},
        {{{"screen", {{"width", 0}, {"height", 800}}}}, "State read."},
        {{{"screen", {{"width", 1280.5}, {"height", 800}}}}, "State read."},
        {{{"screen", {{"width", -1}, {"height", 800}}}}, "State read."},
        {{{"windows", ""}}, "Windows:\n"},
    };
    for (const auto& c : cases) {
        reply("state", ok(c.result));
        EXPECT_EQ(text("box_state", {{"box", "b1"}}), c.text) << c.result.dump();
    }
}

// `carried` tells that a base64 value was found under one of the known keys, `decoded` that it was
// valid and written to the content file. Where the body is compared, the value has been blanked to
// "" while the other members stay, so the parsed document remains small.
TEST(BoxReplySplit, TheBase64ValueGoesToTheFileAndTheRestIsParsed) {
    struct Case {
        std::string reply;
        bool carried, decoded;
        std::string content;  // when decoded
        json body;            // null: not checked
    };
    const std::vector<Case> cases{
        {R"({"ok":true,"result":{"mime":"text/plain","content_base64":"YWJj"}})", true, true, "abc",
         json{{"ok", true}, {"result", {{"mime", "text/plain"}, {"content_base64", ""}}}}},
        // JSON may escape the slash of base64.
        {R"({"result": {"content_base64" : "Pz8\/"}})", true, true, "??\?", nullptr},
        {R"({"result":{"video_base64":"QQ==","filename":"r.mp4"}})", true, true, "A",
         json{{"result", {{"video_base64", ""}, {"filename", "r.mp4"}}}}},
        // A key spelled inside another string, or escaped, is no key.
        {R"({"note":"\"content_base64\":\"QQ==\"","x":1})", false, false, "",
         json{{"note", "\"content_base64\":\"QQ==\""}, {"x", 1}}},
        {R"({"content\u005fbase64":"QQ=="})", false, false, "", json{{"content_base64", "QQ=="}}},
        // A value that is no string is left to the document.
        {R"({"content_base64":7})", false, false, "", json{{"content_base64", 7}}},
        {R"({"content_base64":"Q$=="})", true, false, "", nullptr},
        {R"({"content_base64":"Q\n=="})", true, false, "", nullptr},
        {R"({"ok":true})", false, false, "", json{{"ok", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // A new folder for each case, so the check for an absent content file can't be misled by
        // the case before.
        auto folder = fennimar_utils::fs::ScratchDir::create("vtn-split-test");
        ASSERT_TRUE(folder);
        ASSERT_TRUE(fennimar_utils::fs::write_new_file(folder->path() / "reply", c.reply));
        auto split = split_content(folder->path() / "reply", folder->path() / "content");
        ASSERT_TRUE(split) << split.error().to_string();
        EXPECT_EQ(split->carried, c.carried);
        EXPECT_EQ(split->decoded, c.decoded);
        if (c.decoded) {
            EXPECT_EQ(*fennimar_utils::fs::read_file_bytes(folder->path() / "content"), c.content);
        } else {
            // A value that turns out invalid must not leave a partly written file behind.
            EXPECT_FALSE(stdfs::exists(folder->path() / "content"));
        }
        if (!c.body.is_null()) {
            EXPECT_EQ(split->body, c.body);
        }
    }
    auto folder = fennimar_utils::fs::ScratchDir::create("vtn-split-test");
    ASSERT_TRUE(folder);
    // The reply breaks off inside the value. That is an error of the whole split, unlike a
    // complete value with bad characters, which gives a result with `decoded` false.
    ASSERT_TRUE(fennimar_utils::fs::write_new_file(folder->path() / "reply", R"({"content_base64":"QUJD)"));
    EXPECT_FALSE(split_content(folder->path() / "reply", folder->path() / "content"));
}

// A box's fs_read answer of `size` bytes of "abc..." in base64, made in
// pieces as the server sends it, never held.
class EncodedRead final : public velantrine::net::BodySource {
public:
    // Dividing by three drops the remainder, so the data is made of whole groups and needs no
    // base64 padding: 100 MiB is 104857600 bytes, which gives 34952533 groups or 104857599 bytes.
    EncodedRead(std::string mime, std::uint64_t size) : mime_(std::move(mime)), quads_(size / 3) {}
    // Called until it gives an empty optional. The opening of the JSON comes first, and must,
    // because it states the size from `quads_`, which the later calls count down. The data pieces
    // follow, then the closing brackets once, then the end mark.
    boost::asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        if (!started_) {
            started_ = true;
            co_return std::optional<std::string>(
                R"({"ok":true,"result":{"mime":")" + mime_ + R"(","size":)" + std::to_string(quads_ * 3) +
                R"(,"content_base64":")");
        }
        if (quads_ == 0) {
            if (ended_) co_return std::optional<std::string>();
            ended_ = true;
            co_return std::optional<std::string>(R"("}})");
        }
        // At most 262144 groups at a time, which makes pieces of 1 MiB of base64; the rest goes
        // into a shorter last piece.
        const std::uint64_t n = std::min<std::uint64_t>(quads_, 256 * 1024);
        quads_ -= n;
        std::string piece;
        piece.reserve(n * 4);
        for (std::uint64_t k = 0; k < n; ++k) piece += "YWJj";
        co_return std::optional<std::string>(std::move(piece));
    }

private:
    std::string mime_;
    std::uint64_t quads_;
    bool started_ = false, ended_ = false;
};

TEST_F(BoxTools, ALargeFileReadIsDecodedFromAFile) {
    static constexpr std::uint64_t kSize = std::uint64_t{100} << 20;
    // The bytes EncodedRead really serves for kSize, one fewer here, as it sends whole groups of
    // three.
    static constexpr std::uint64_t kRead = kSize / 3 * 3;
    // Replaces the fixture's route with one that streams its answer, and chooses the type by the
    // file's extension so that one handler serves both halves of the test.
    server.on("POST", "/api/web/tools/boxes/command", [](const Request& request) {
        const json body = json::parse(request.body);
        auto r = Response::empty(200);
        r.headers.emplace_back("Content-Type", "application/json");
        const std::string path = body["args"]["path"];
        r.stream = std::make_shared<EncodedRead>(path.ends_with(".txt") ? "text/plain" : "application/octet-stream",
                                                 kSize);
        return r;
    });
    agent::ToolOutcome binary;
    const auto binary_growth =
        vtn::testing::heap_growth_during([&] { binary = call("box_file_read", {{"box", "b1"}, {"path", "a.bin"}}); });
    ASSERT_TRUE(binary) << binary.error().message;
    EXPECT_EQ(binary->joined_text(), fmt::format("Read {} bytes of application/octet-stream from a.bin. Use a media "
                                                 "tool to inspect it.",
                                                 kRead));
    // Just the byte count is needed for a binary file, so its content should stay in files and the
    // growth far below its size.
    EXPECT_LT(binary_growth, std::size_t{16} << 20);
    // Drops the first outcome so that it holds no memory during the second measurement.
    binary = agent::ToolOutcome{};

    std::size_t length = 0;
    bool same = false;
    // An ASSERT inside this lambda leaves the lambda and not the test. `length` and `same` then
    // keep their starting values, and the checks after it fail too.
    const auto text_growth = vtn::testing::heap_growth_during([&] {
        auto read = call("box_file_read", {{"box", "b1"}, {"path", "a.txt"}});
        ASSERT_TRUE(read) << read.error().message;
        ASSERT_EQ(read->parts().size(), 1u);
        // Looks at the text in place, so that the check does not add a copy of about 100 MiB to
        // the growth being measured.
        const std::string& whole = std::get<agent::TextPart>(read->parts()[0]).text;
        length = whole.size();
        same = whole.starts_with("abcabc") && whole.ends_with("abc");
    });
    EXPECT_EQ(length, kRead);
    EXPECT_TRUE(same);
    // Text has to be in memory once to be shown, so the bound is looser than for the binary file:
    // it leaves room for the text and some working space but not for three full copies.
    EXPECT_LT(text_growth, 3 * kSize);
}

}  // namespace
}  // namespace velantrine::server::local::tools
