// The command route over each kind of box: forwarded to the backend, run by a
// VM box's agent (the action table), run in-process for this computer, and
// run over ssh against a real sshd.
#include "boxes/host/box_fixture_test.hpp"
#include "boxes/command.hpp"
#include "boxes/host/captures.hpp"
#include "boxes/host/handover.hpp"
#include "boxes/ops.hpp"
#include "boxes/host/ssh_local.hpp"
#include "boxes/host/ssh_tunnel.hpp"
#include "config.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"
#include "local/tools/box_tools.hpp"
#include "local/workspace.hpp"
#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/search_path.hpp"
#include "support/fake_backend_boxes.hpp"
#include "support/heap_peak.hpp"
#include "support/test_sshd.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>

namespace velantrine::server::boxes::testing {
namespace {

std::string display(const std::string& message) { return "|| CODE: General || Message: `" + message + "` ||"; }

// The hand-over folders in this server's data folder.
std::size_t handover_folders() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(runtime_dir(), ec))
        if (entry.path().filename().string().starts_with(".box-handover")) ++n;
    return n;
}

// A file of `size` bytes, a different byte each 1 MiB.
void write_patterned(const std::filesystem::path& file, std::uint64_t size) {
    std::ofstream out(file, std::ios::binary);
    std::string piece(std::size_t{1} << 20, '\0');
    for (std::uint64_t at = 0; at < size; at += piece.size()) {
        std::fill(piece.begin(), piece.end(), static_cast<char>('a' + at / piece.size() % 26));
        const auto n = std::min<std::uint64_t>(piece.size(), size - at);
        out.write(piece.data(), static_cast<std::streamsize>(n));
    }
}

// Whether two files hold the same bytes, read a piece at a time.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    std::string piece_a(std::size_t{1} << 20, '\0'), piece_b(piece_a.size(), '\0');
    for (;;) {
        in_a.read(piece_a.data(), static_cast<std::streamsize>(piece_a.size()));
        in_b.read(piece_b.data(), static_cast<std::streamsize>(piece_b.size()));
        if (in_a.gcount() != in_b.gcount()) return false;
        if (in_a.gcount() == 0) return in_a.eof() && in_b.eof();
        const auto n = static_cast<std::size_t>(in_a.gcount());
        if (piece_a.compare(0, n, piece_b, 0, n) != 0) return false;
    }
}

TEST_F(BoxFixture, UnhostedBoxIsForwardedByteForByteWithoutTheKey) {
    backend.reply("POST", "/api/web/tools/boxes/command", 207, R"({"from":"backend"})");
    const std::string body = R"({"persona_id":"p1", "box_id":"elsewhere","action":"shell","args":{"command":"ls"}})";
    net::Headers h{{"Host", "127.0.0.1:5000"}, {"Content-Type", "application/json"}, {"X-Vtn-Tool-Key", tool_key()}};
    auto res = ask("POST", "/api/web/tools/boxes/command", h, body);
    EXPECT_EQ(res.status, 207u);
    EXPECT_EQ(res.body, R"({"from":"backend"})");
    auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, body);
    EXPECT_FALSE(seen[0].header("X-Vtn-Tool-Key"));
}

TEST_F(BoxFixture, BadBodiesAndTheShellSwitch) {
    EXPECT_EQ(command({{"box_id", "b1"}}).status, 400u);
    EXPECT_EQ(command({{"action", "shell"}}).status, 400u);
    store_box("b1", "vm");
    local_state::write_list_cache({{"boxes", {{{"id", "b1"}, {"shell_enabled", false}}}}});
    auto r = command_json({{"box_id", "b1"}, {"action", "shell"}, {"args", {{"command", "ls"}}}});
    EXPECT_EQ(r, (json{{"ok", false}, {"error", "shell is disabled for this box"}}));
    // Without the flag the shell runs (here: fails for want of an agent).
    local_state::write_list_cache({{"boxes", {{{"id", "b1"}}}}});
    r = command_json({{"box_id", "b1"}, {"action", "shell"}, {"args", {{"command", "ls"}}}});
    EXPECT_EQ(r["error"], display("box agent is not connected"));
    store_box("s1", "ssh", {{"ssh", {{"port", 22}}}});
    EXPECT_EQ(command_json({{"box_id", "s1"}, {"action", "fs_list"}})["error"], display("ssh box has no endpoint"));
}

// The action table of a VM box, through a stand-in agent.
TEST_F(BoxFixture, VmBoxActionTable) {
    store_box("vm1", "vm");
    StandInAgent agent(ioc.get_executor(), "vm1", [](const json& req, const std::string& payload) {
        const std::string op = req.value("op", "");
        if (op == "screen_size") return std::pair{json{{"width", 1920}, {"height", 1080}}, std::string()};
        if (op == "screenshot") return std::pair{json{{"ok", true}}, std::string("\x89PNG-bytes")};
        if (op == "windows") return std::pair{json{{"windows", "w1"}}, std::string()};
        if (op == "click") return std::pair{json{{"ok", true}, {"window", "Term"}, {"verdict", "hit"}}, std::string()};
        if (op == "record_stop") return std::pair{json{{"ok", true}}, std::string("1234567")};
        if (op == "run_command") return std::pair{json{{"code", 3}, {"stdout", "o"}, {"stderr", "e"}}, std::string()};
        if (op == "fs_write") return std::pair{json{{"ok", true}, {"got", payload}}, std::string()};
        if (op == "fs_list") return std::pair{json{{"ok", true}, {"count", 1}}, std::string(R"([{"name":"a"}])")};
        if (op == "fs_stat") return std::pair{json{{"ok", false}}, std::string()};
        if (op == "fs_mkdir") return std::pair{json{{"ok", false}, {"error", "disk full"}}, std::string()};
        if (op == "mcp")
            return std::pair{json{{"ok", true}},
                             std::string(R"({"text":"t","images":[],"is_error":false,"structured":{"verdict":"v"}})")};
        return std::pair{json{{"ok", true}}, std::string()};
    });
    struct Case {
        std::string action;
        json args;
        json sent;      // the agent request it must send (null: nothing)
        json answer;    // the whole answer, or a member "error" only
    };
    const std::string padded = "  " + fennimar_utils::base64_encode("hello") + "\n";
    const Case cases[] = {
        {"click", {{"x", 10.9}}, nullptr, {{"ok", false}, {"error", display("missing numeric 'y'")}}},
        {"click", {{"x", 10.9}, {"y", 4}},
         {{"op", "click"}, {"x", 10}, {"y", 4}, {"button", "left"}},
         {{"ok", true}, {"result", {{"x", 10}, {"y", 4}, {"window", "Term"}, {"verdict", "hit"}}}}},
        {"key", {{"keys", {"cmd", 5, "pageup"}}}, {{"op", "hotkey"}, {"keys", {"cmd", "page_up"}}},
         {{"ok", true}, {"result", {{"verdict", nullptr}}}}},
        {"key", {{"keys", "x"}}, nullptr, {{"ok", false}, {"error", display("key requires 'keys' array")}}},
        {"scroll", {{"direction", "left"}, {"amount", 5}},
         {{"op", "scroll"}, {"x", 960}, {"y", 540}, {"direction", "left"}, {"amount", 5}, {"scroll_x", -5}, {"scroll_y", 0}},
         {{"ok", true}, {"result", {{"verdict", nullptr}}}}},
        {"shell", {{"command", "ls"}, {"timeout", 1000}}, {{"op", "run_command"}, {"command", "ls"}, {"timeout", 300}},
         {{"ok", true}, {"result", {{"stdout", "o"}, {"stderr", "e"}, {"return_code", 3}}}}},
        {"record_start", {{"duration_seconds", 0}}, {{"op", "record_start"}, {"duration", 1}, {"width", 1920}, {"height", 1080}},
         {{"ok", true}}},
        {"record_start", {{"duration_seconds", -5}}, {{"op", "record_start"}, {"duration", 600}, {"width", 1920}, {"height", 1080}},
         {{"ok", true}}},
        {"record_stop", json::object(), {{"op", "record_stop"}}, {{"ok", false}, {"error", display("the recording came back invalid")}}},
        {"fs_write", {{"path", "/t/a"}, {"content_base64", padded}}, {{"op", "fs_write"}, {"path", "/t/a"}},
         {{"ok", true}, {"result", {{"size", 5}}}}},
        {"fs_write", {{"path", "/t/a"}, {"content_base64", "aGVsbG8"}}, nullptr, {{"error", "invalid content_base64"}}},
        {"fs_list", {{"path", "/t"}}, {{"op", "fs_list"}, {"path", "/t"}},
         {{"ok", true}, {"result", {{"count", 1}, {"body", {{{"name", "a"}}}}}}}},
        {"fs_stat", {{"path", "/t"}}, {{"op", "fs_stat"}, {"path", "/t"}},
         {{"ok", false}, {"error", display("box filesystem operation failed")}}},
        {"fs_mkdir", {{"path", "/t"}}, {{"op", "fs_mkdir"}, {"path", "/t"}}, {{"ok", false}, {"error", display("agent error: disk full")}}},
        {"mcp", {{"tool", "click"}}, {{"op", "mcp"}, {"tool", "click"}, {"arguments", json::object()}},
         {{"ok", true},
          {"result", {{"is_error", false}, {"text", "t"}, {"images", json::array()}, {"structured", {{"verdict", "v"}}}, {"verdict", nullptr}}}}},
        {"dance", json::object(), nullptr, {{"ok", false}, {"error", display("unsupported action 'dance'")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action + " " + c.args.dump());
        const auto before = agent.requests().size();
        auto r = command_json({{"box_id", "vm1"}, {"action", c.action}, {"args", c.args}});
        if (c.answer.size() == 1 && c.answer.contains("error"))
            EXPECT_NE(r["error"].get<std::string>().find(c.answer["error"].get<std::string>()), std::string::npos) << r;
        else
            EXPECT_EQ(r, c.answer);
        auto reqs = agent.requests();
        if (c.sent.is_null()) {
            EXPECT_EQ(reqs.size(), before) << "sent " << reqs.back();
        } else {
            ASSERT_GT(reqs.size(), before);
            EXPECT_EQ(reqs.back(), c.sent);
        }
    }
    // A screenshot is stored as a capture the capture routes serve.
    auto shot = command_json({{"box_id", "vm1"}, {"action", "state"}});
    ASSERT_EQ(shot["ok"], true) << shot;
    EXPECT_EQ(shot["result"]["screen"], (json{{"width", 1920}, {"height", 1080}}));
    EXPECT_EQ(shot["result"]["windows"], "w1");
    auto id = shot["result"]["screenshot_id"].get<std::string>();
    auto served = ask("GET", "/api/web/tools/boxes/captures/vm1/" + id, {{"Host", "127.0.0.1:5000"}});
    EXPECT_EQ(served.status, 200u);
    EXPECT_EQ(served.body, "\x89PNG-bytes");
    EXPECT_EQ(net::get_header(served.headers, "Content-Type"), "image/png");
}

// A recording up to the recorder's own bound for the screen and length asked
// is taken and served whole; one past what the host allows fails naming it.
TEST_F(BoxFixture, ARecordingAtItsRecordersBoundIsTaken) {
    store_box("vm1", "vm");
    std::size_t recording = 0;
    StandInAgent agent(ioc.get_executor(), "vm1", [&recording](const json& req, const std::string&) {
        const std::string op = req.value("op", "");
        if (op == "screen_size") return std::pair{json{{"width", 64}, {"height", 48}}, std::string()};
        if (op == "record_stop") return std::pair{json{{"ok", true}}, std::string(recording, 'r')};
        return std::pair{json{{"ok", true}}, std::string()};
    });
    const std::uint64_t bound = box_agent::recording_bound(64, 48, 1, std::numeric_limits<std::uint64_t>::max());
    const std::uint64_t allowed = bound + (1u << 20);  // the reply's document rides along
    for (const std::uint64_t size : {bound, allowed + 1}) {
        SCOPED_TRACE(size);
        recording = static_cast<std::size_t>(size);
        ASSERT_EQ(command_json({{"box_id", "vm1"}, {"action", "record_start"}, {"args", {{"duration_seconds", 1}}}}),
                  (json{{"ok", true}}));
        auto r = command_json({{"box_id", "vm1"}, {"action", "record_stop"}});
        if (size > allowed) {
            EXPECT_NE(r.value("error", "").find(fmt::format("box agent reply exceeds {} bytes", allowed)),
                      std::string::npos)
                << r;
            continue;
        }
        ASSERT_EQ(r["ok"], true) << r;
        EXPECT_EQ(r["result"]["size_bytes"], size);
        const std::string capture = "/api/web/tools/boxes/captures/vm1/" + r["result"]["video_id"].get<std::string>();
        auto served = ask("GET", capture, {{"Host", "127.0.0.1:5000"}});
        EXPECT_EQ(served.status, 200u);
        EXPECT_EQ(served.body, std::string(recording, 'r'));
        // Taken on its way to the workspace: served whole, and no copy stays here.
        auto taken = ask("POST", capture, {{"Host", "127.0.0.1:5000"}});
        EXPECT_EQ(taken.status, 200u);
        EXPECT_EQ(taken.body.size(), recording);
        EXPECT_EQ(ask("GET", capture, {{"Host", "127.0.0.1:5000"}}).status, 404u);
    }
}

TEST_F(BoxFixture, LocalBoxRunsInThisProcess) {
    store_box("me", "local");
    auto r = command_json({{"box_id", "me"}, {"action", "shell"}, {"args", {{"command", "echo two words; exit 3"}}}});
    EXPECT_EQ(r, (json{{"ok", true}, {"result", {{"stdout", "two words\n"}, {"stderr", ""}, {"return_code", 3}}}}));
}

// This computer without the desktop-control driver: the agent's refusal is
// the answer, not an "ok" that a persona would act on.
TEST_F(BoxFixture, LocalBoxWithoutItsDriverReportsTheFailure) {
    if (fennimar_utils::search_path::find_program("cua-driver", fennimar_utils::search_path::path_env()))
        GTEST_SKIP() << "a desktop-control driver is installed here";
    store_box("me", "local");
    const std::pair<std::string, json> cases[] = {
        {"click", {{"x", 1}, {"y", 2}}},
        {"type", {{"text", "hi"}}},
        {"key", {{"keys", {"enter"}}}},
        {"drag", {{"from_x", 1}, {"from_y", 2}, {"to_x", 3}, {"to_y", 4}}},
        {"scroll", json::object()},
        {"record_start", json::object()},
        {"mcp", {{"tool", "click"}}},
    };
    for (const auto& [action, args] : cases) {
        auto r = command_json({{"box_id", "me"}, {"action", action}, {"args", args}});
        EXPECT_EQ(r["ok"], false) << action << " " << r;
        EXPECT_NE(r.value("error", "").find("agent error: "), std::string::npos) << action << " " << r;
        EXPECT_NE(r.value("error", "").find("not available"), std::string::npos) << action << " " << r;
    }
}

// A file read asked for as a file goes from the agent to a hand-over folder in
// pieces and out once, with the command route's checks, nothing left behind:
// at the read's limit from this computer, past its bound from a box's agent,
// and unfetched after its wait. Served live: the waits run on the server's threads.
TEST_F(BoxFixture, AFileReadAsAFileIsHandedOverOnce) {
    namespace http = fennimar_utils::http;
    const auto port = serve();
    const http::Headers keyed{{"X-Vtn-Tool-Key", tool_key()}};
    const auto request = [port](std::string method, const std::string& target, http::Headers headers,
                                std::string body = {}) {
        http::HttpRequest r;
        r.method = std::move(method);
        r.url = fmt::format("http://127.0.0.1:{}{}", port, target);
        r.headers = std::move(headers);
        r.body = std::move(body);
        if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
        return r;
    };
    const auto live = [&](std::string method, const std::string& target, http::Headers headers, std::string body = {}) {
        auto res = vtn::testing::run_async(
            [](http::HttpRequest req) -> boost::asio::awaitable<fennimar_utils::Result<http::HttpResponse>> {
                http::CurlClient client(co_await boost::asio::this_coro::executor);
                co_return co_await client.send(std::move(req), http::kJsonReplyLimit);
            }(request(std::move(method), target, std::move(headers), std::move(body))));
        EXPECT_TRUE(res);
        return res ? std::move(*res) : http::HttpResponse{};
    };
    const auto command_live = [&](const json& body) {
        auto res = live("POST", "/api/web/tools/boxes/command", keyed, body.dump());
        EXPECT_EQ(res.status, 200) << res.body;
        return fennimar_utils::json::parse_json(res.body).value_or(json());
    };
    const auto file_route = [](const json& answer) {
        return "/api/web/tools/boxes/files/" + answer["result"].value("file_token", std::string("none"));
    };

    // This computer's agent reads a file at the limit, a different byte each 1 MiB.
    store_box("me", "local");
    const auto big = home.path() / "big.bin";
    write_patterned(big, box_agent::kFsReadLimit);
    json read;
    bool same = false;
    std::uint64_t served = 0;
    const auto growth = vtn::testing::heap_growth_during([&] {
        read = command_live({{"box_id", "me"}, {"action", "fs_read"}, {"args", {{"path", big.string()}, {"as_file", true}}}});
        // Compared piece by piece with the file on disk, as it streams.
        std::ifstream in(big, std::ios::binary);
        same = vtn::testing::run_async([&](http::HttpRequest req) -> boost::asio::awaitable<bool> {
            http::CurlClient client(co_await boost::asio::this_coro::executor);
            auto stream = co_await client.open(std::move(req), http::ReplyCap::passed_on());
            if (!stream || (*stream)->status() != 200) co_return false;
            std::string expected;
            bool equal = true;
            for (;;) {
                auto piece = co_await (*stream)->next();
                if (!piece) co_return false;
                if (!*piece) co_return equal;
                expected.resize((*piece)->size());
                in.read(expected.data(), static_cast<std::streamsize>(expected.size()));
                equal = equal && in.gcount() == static_cast<std::streamsize>(expected.size()) && expected == **piece;
                served += (*piece)->size();
            }
        }(request("GET", file_route(read), keyed)));
    });
    ASSERT_EQ(read["ok"], true) << read;
    EXPECT_EQ(read["result"]["size"], box_agent::kFsReadLimit);
    EXPECT_EQ(read["result"]["mime"], "application/octet-stream");
    EXPECT_FALSE(read["result"].contains("content_base64"));
    EXPECT_EQ(served, box_agent::kFsReadLimit);
    EXPECT_TRUE(same);
    EXPECT_LT(growth, std::size_t{16} << 20);
    EXPECT_EQ(handover_folders(), 0u);
    // Once only.
    EXPECT_EQ(live("GET", file_route(read), keyed).status, 404);

    // A box's agent: past the read's bound the call fails naming it; within
    // it, the route keeps the command route's checks.
    store_box("vm1", "vm");
    std::size_t reply_size = 0;
    StandInAgent agent(ioc.get_executor(), "vm1", [&reply_size](const json& req, const std::string&) {
        if (req.value("op", "") == "fs_read") return std::pair{json{{"ok", true}}, std::string(reply_size, 'f')};
        return std::pair{json{{"ok", true}}, std::string()};
    });
    const std::uint64_t bound = box_agent::kFsReadLimit + (1u << 20);
    const json as_file{{"box_id", "vm1"}, {"action", "fs_read"}, {"args", {{"path", "/f"}, {"as_file", true}}}};
    reply_size = static_cast<std::size_t>(bound) + 1;
    auto over = command_live(as_file);
    EXPECT_NE(over.value("error", "").find(fmt::format("box agent reply exceeds {} bytes", bound)), std::string::npos)
        << over;
    EXPECT_EQ(handover_folders(), 0u);

    reply_size = 3;
    auto small = command_live(as_file);
    ASSERT_EQ(small["ok"], true) << small;
    const std::string route = file_route(small);
    EXPECT_EQ(live("GET", route, {}).status, 401);
    EXPECT_EQ(live("GET", route, {{"X-Vtn-Tool-Key", "guess"}}).status, 401);
    EXPECT_EQ(live("GET", route, {{"Origin", "http://evil.example"}, {"X-Vtn-Tool-Key", tool_key()}}).status, 403);
    EXPECT_EQ(live("GET", "/api/web/tools/boxes/files/" + std::string(64, '0'), keyed).status, 404);
    auto got = live("GET", route, keyed);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "fff");
    // Without "as_file" the read comes back in base64, as before.
    auto inline_read = command_live({{"box_id", "vm1"}, {"action", "fs_read"}, {"args", {{"path", "/f"}}}});
    EXPECT_EQ(inline_read["result"]["content_base64"], "ZmZm");

    // Unfetched, the file goes after its wait.
    handover::set_expiry(50ms);
    auto unfetched = command_live(as_file);
    handover::set_expiry(60s);
    ASSERT_EQ(unfetched["ok"], true) << unfetched;
    EXPECT_TRUE(eventually([&] { return handover_folders() == 0; }));
    EXPECT_EQ(live("GET", file_route(unfetched), keyed).status, 404);
}

// The persona tool end to end on this computer's box: a pull at the read's
// limit through the live command and hand-over routes lands byte-equal in
// the workspace, never whole in memory, nothing left on the way.
TEST_F(BoxFixture, APersonaPullsAFileAtTheReadLimitFromThisComputer) {
    const auto port = serve();
    store_box("me", "local");
    const auto big = home.path() / "big.bin";
    write_patterned(big, box_agent::kFsReadLimit);
    auto store = vtn::testing::run_async(local::LocalStore::open(home.path() / "local.db"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(vtn::testing::run_async((*store)->insert_persona({{"id", "p1"}, {"user_address", "0xA"}, {"box_ids", {"me"}}})));
    auto runtime = std::make_shared<local::LocalRuntime>(*store, fmt::format("http://127.0.0.1:{}", port),
                                                         (home.path() / "ws").string(), (home.path() / "blobs").string());
    local::tools::Catalogue catalogue;
    local::tools::add_box_tools(catalogue);
    local::tools::ToolContext context{.workspace = local::Workspace(*store, "p1", home.path() / "ws", home.path() / "blobs"),
                                      .runtime = runtime};
    std::optional<local::agent::ToolOutcome> out;
    const auto growth = vtn::testing::heap_growth_during([&] {
        out = vtn::testing::run_async(catalogue.makers.at("box_scp")(context).handler(
                                          {{"box", "me"}, {"direction", "pull"}, {"box_path", big.string()},
                                           {"dest_path", "got/big.bin"}}));
    });
    ASSERT_TRUE(*out) << out->error().message;
    EXPECT_EQ((*out)->joined_text(), "Transferred 1 file(s) from box 'me' to workspace at:\ngot/big.bin");
    EXPECT_TRUE(same_bytes(big, home.path() / "ws/p1/got/big.bin"));
    EXPECT_LT(growth, std::size_t{16} << 20);
    EXPECT_EQ(handover_folders(), 0u);
    for (const auto& entry : std::filesystem::directory_iterator(local::scratch_parent(home.path() / "ws")))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".incoming")) << entry.path();
}

// The regular files under `roots` of at least `least` bytes, each file once
// however many names it has: its names, by inode.
std::map<std::pair<dev_t, ino_t>, std::vector<std::filesystem::path>> large_files(
    const std::vector<std::filesystem::path>& roots, std::uint64_t least) {
    std::map<std::pair<dev_t, ino_t>, std::vector<std::filesystem::path>> out;
    for (const auto& root : roots) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (static_cast<std::uint64_t>(st.st_size) < least) continue;
            auto& names = out[{st.st_dev, st.st_ino}];
            if (std::ranges::find(names, it->path()) == names.end()) names.push_back(it->path());
        }
    }
    return out;
}

// Whether `file` holds what write_patterned writes of `size` bytes, read a piece at a time.
bool holds_pattern(const std::filesystem::path& file, std::uint64_t size) {
    std::ifstream in(file, std::ios::binary);
    std::string piece(std::size_t{1} << 20, '\0');
    std::uint64_t at = 0;
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        const auto n = static_cast<std::size_t>(in.gcount());
        if (at + n > size || piece.find_first_not_of(static_cast<char>('a' + at / piece.size() % 26), 0) < n)
            return false;
        at += n;
    }
    return at == size;
}

// A box's recording of `size` bytes stopped through the persona tool: the
// agent's capture goes over the live command and capture routes into the
// workspace, and ends as one file on disk, the workspace's name and its
// mirror's linked to it, with nothing left in the capture folder or on the way.
void stop_a_recording_of(BoxFixture& fixture, std::uint64_t size) {
    const auto port = fixture.serve();
    fixture.store_box("vm1", "vm");
    StandInAgent agent(fixture.ioc.get_executor(), "vm1", [size](const json& req, const fb::StreamId& id) {
        if (req.value("op", "") == "record_stop") {
            // Sent in pieces, as the agent streams a capture.
            constexpr std::size_t kPiece = std::size_t{1} << 20;
            host::HOST().route("vm1", fb::Data{id, bytes_of(json{{"ok", true}}.dump())});
            std::string piece(kPiece, '\0');
            for (std::uint64_t at = 0; at < size; at += kPiece) {
                std::fill(piece.begin(), piece.end(), static_cast<char>('a' + at / kPiece % 26));
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
                host::HOST().route("vm1", fb::Data{id, bytes_of(piece.substr(0, n))});
            }
        } else {
            host::HOST().route("vm1", fb::Data{id, bytes_of(json{{"ok", true}}.dump())});
        }
        host::HOST().route("vm1", fb::End{id});
    });
    const auto home = fixture.home.path();
    auto store = vtn::testing::run_async(local::LocalStore::open(home / "local.db"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(vtn::testing::run_async((*store)->insert_persona({{"id", "p1"}, {"user_address", "0xA"}, {"box_ids", {"vm1"}}})));
    auto runtime = std::make_shared<local::LocalRuntime>(*store, fmt::format("http://127.0.0.1:{}", port),
                                                         (home / "ws").string(), (home / "blobs").string());
    local::tools::Catalogue catalogue;
    local::tools::add_box_tools(catalogue);
    local::tools::ToolContext context{.workspace = local::Workspace(*store, "p1", home / "ws", home / "blobs"),
                                      .runtime = runtime};
    const std::vector<std::filesystem::path> roots{home, runtime_dir()};
    auto out = vtn::testing::run_async(catalogue.makers.at("box_record_stop")(context).handler({{"box", "vm1"}}));
    ASSERT_TRUE(out) << out.error().message;
    const std::string text = out->joined_text();
    const auto at = text.find("out/captures/");
    ASSERT_NE(at, std::string::npos) << text;
    std::string relative = text.substr(at);
    relative.pop_back();  // the sentence's full stop
    EXPECT_EQ(text, fmt::format("Recording complete ({} bytes) and saved to the workspace: {}.", size, relative));

    const auto workspace_file = home / "ws/p1" / relative;
    EXPECT_TRUE(holds_pattern(workspace_file, size));
    const auto files = large_files(roots, size);
    ASSERT_EQ(files.size(), 1u);
    const auto& names = files.begin()->second;
    EXPECT_EQ(names.size(), 2u);
    EXPECT_NE(std::ranges::find(names, workspace_file), names.end());
    EXPECT_EQ(std::filesystem::hard_link_count(workspace_file), 2u);
    const auto captures = local_state::box_dir("vm1") / "captures";
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(captures, ec) || ec) << captures;
    for (const auto& entry : std::filesystem::directory_iterator(local::scratch_parent(home / "ws")))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".incoming")) << entry.path();
}

TEST_F(BoxFixture, AStoppedRecordingIsKeptOnce) { stop_a_recording_of(*this, (std::uint64_t{3} << 20) + 5); }
// The same at 1 GiB, by hand (--gtest_also_run_disabled_tests): it takes
// 2 GiB of disk on its way (the capture and its one copy).
TEST_F(BoxFixture, DISABLED_AGibibyteRecordingIsKeptOnce) { stop_a_recording_of(*this, std::uint64_t{1} << 30); }

// What a killed server left on its way to a tool goes when the routes are set up.
TEST_F(BoxFixture, HandOversOfAGoneServerAreRemovedAtStart) {
    const auto left = runtime_dir() / ".box-handover-999999999-Ab12Cd";
    std::filesystem::create_directories(left);
    std::ofstream(left / "file") << "old";
    RouteTable table;
    register_tool_routes(table);
    EXPECT_FALSE(std::filesystem::exists(left));
}

// ---- SSH boxes against Debian's sshd ----

struct SshBoxes : BoxFixture {
    vtn::testing::TestSshd sshd;
    std::filesystem::path work = home.path() / "remote";

    void SetUp() override {
        if (!sshd.available()) GTEST_SKIP() << "needs sshd on 127.0.0.1: " << sshd.why();
        std::filesystem::create_directories(work);
        store_box("s1", "ssh", {{"ssh", {{"host", "127.0.0.1"}, {"port", sshd.port()}, {"user", sshd.user()}}}});
        vtn::testing::serve_box_ssh_info(backend, "s1", {{"private_key", sshd.client_key_text()}});
        sessions->set_token("web-1");
    }
    json run(const std::string& action, json args) {
        return command_json({{"box_id", "s1"}, {"action", action}, {"args", std::move(args)}});
    }
    std::string at(const std::string& name) const { return (work / name).string(); }
};

TEST_F(SshBoxes, ShellAndFileActions) {
    auto r = run("shell", {{"command", "echo two words"}});
    EXPECT_EQ(r["result"]["stdout"], "two words\n") << r;
    EXPECT_EQ(r["result"]["return_code"], 0);
    EXPECT_EQ(run("shell", {{"command", "exit 3"}})["result"]["return_code"], 3);
    // The key came from the backend once, as the web user, and is kept 0600.
    EXPECT_EQ(backend.count("GET", "/api/web/boxes/s1/ssh"), 1u);
    for (const auto& secret : {box_ssh::keys_path("s1"), ssh_local::known_hosts_path()})
        EXPECT_EQ(std::filesystem::status(secret).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << secret;

    const std::string quoted = at("sub dir/it's $HOME `x`.txt");
    r = run("fs_write", {{"path", quoted}, {"content_base64", fennimar_utils::base64_encode("data\n")}});
    EXPECT_EQ(r, (json{{"ok", true}, {"result", {{"size", 5}}}}));
    // Asked for as a file too: an SSH box answers in base64, which the tools take.
    for (const json& args : {json{{"path", quoted}}, json{{"path", quoted}, {"as_file", true}}}) {
        r = run("fs_read", args);
        EXPECT_EQ(r["result"]["content_base64"], fennimar_utils::base64_encode("data\n")) << args;
        EXPECT_EQ(r["result"]["mime"], "text/plain");
    }
    r = run("fs_list", {{"path", work.string()}});
    EXPECT_EQ(r["result"]["body"], (json{{{"is_dir", true}, {"name", "sub dir"}}}));
    r = run("fs_stat", {{"path", at("sub dir")}});
    EXPECT_EQ(r["result"]["body"]["is_dir"], true);
    EXPECT_EQ(r["result"]["body"]["kind"], "directory");
    r = run("fs_stat", {{"path", quoted}});
    EXPECT_EQ(r["result"]["body"], (json{{"is_dir", false}, {"kind", "regular"}, {"size_bytes", 5}}));
    std::ofstream(work / "a.txt") << "needle\n";
    r = run("fs_grep", {{"pattern", "nomatch"}, {"path", work.string()}});
    EXPECT_EQ(r["result"]["body"], json::array());
    r = run("fs_grep", {{"pattern", "needle"}, {"path", work.string()}});  // an older caller's `path`
    EXPECT_EQ(r["result"]["body"], (json{{{"line", "needle"}, {"line_number", 1}, {"path", "a.txt"}}}));
    r = run("fs_glob", {{"pattern", at("*.txt")}});
    json globbed = r["result"]["body"];
    std::sort(globbed.begin(), globbed.end());  // in the order the files are found
    EXPECT_EQ(globbed, (json{at("a.txt"), at("sub dir/it's $HOME `x`.txt")}));
    EXPECT_EQ(run("fs_move", {{"from", at("a.txt")}, {"to", at("-b.txt")}})["ok"], true);
    EXPECT_TRUE(std::filesystem::exists(work / "-b.txt"));
    EXPECT_EQ(run("fs_delete", {{"path", at("-b.txt")}})["ok"], true);
    EXPECT_FALSE(std::filesystem::exists(work / "-b.txt"));
    EXPECT_EQ(run("screenshot", json::object())["error"], display("action 'screenshot' is not available for SSH boxes"));
    EXPECT_EQ(run("fs_edit", json::object())["error"],
              display("structured edits are not available over the local SSH transport"));
}

// A glob and a grep over SSH answer as the box agent on this computer does:
// the same shapes (path texts; {path, line_number, line}), below the `root`
// they are given.
TEST_F(SshBoxes, GlobAndGrepAnswerAsTheAgentDoes) {
    store_box("me", "local");
    const auto notes = work / "notes";
    for (int i = 0; i < 9; ++i) {
        std::filesystem::create_directories(notes / fmt::format("d{}", i % 3));
        std::ofstream(notes / fmt::format("d{}/f{}.md", i % 3, i)) << "needle outside\n";
    }
    std::ofstream(notes / "plain.txt") << "needle outside\n";
    std::filesystem::create_directories(work / "src");
    std::ofstream(work / "src" / "a.c") << "int x;\nint needle = 1;\n";
    std::ofstream(work / "-n.md") << "needle above the root\n";
    const auto sorted = [](json list) {
        std::sort(list.begin(), list.end());
        return list;
    };
    json nine = json::array();
    for (int i = 0; i < 9; ++i) nine.push_back(fmt::format("d{}/f{}.md", i % 3, i));
    for (const char* box : {"s1", "me"}) {
        SCOPED_TRACE(box);
        const auto ask = [&](const char* action, json args) {
            return command_json({{"box_id", box}, {"action", action}, {"args", std::move(args)}});
        };
        auto r = ask("fs_glob", {{"pattern", "*.md"}, {"root", notes.string()}});
        EXPECT_EQ(sorted(r["result"]["body"]), sorted(nine)) << r;
        r = ask("fs_glob", {{"pattern", (notes / "d1" / "*.md").string()}});
        EXPECT_EQ(sorted(r["result"]["body"]), sorted(json{(notes / "d1/f1.md").string(), (notes / "d1/f4.md").string(),
                                                          (notes / "d1/f7.md").string()})) << r;
        r = ask("fs_grep", {{"pattern", "needle"}, {"root", (work / "src").string()}});
        EXPECT_EQ(r["result"]["body"], (json{{{"line", "int needle = 1;"}, {"line_number", 2}, {"path", "a.c"}}})) << r;
        r = ask("fs_grep", {{"pattern", "-n"}, {"root", work.string()}});
        EXPECT_EQ(r["result"]["body"], json::array()) << r;
    }
}

TEST_F(SshBoxes, InjectionAttemptsAreInert) {
    const auto marker = work / "f";
    const std::string patterns[] = {"x$(touch " + marker.string() + ")", at("*.txt; touch " + marker.string()),
                                    at("`touch " + marker.string() + "`")};
    for (const auto& p : patterns) {
        auto r = run("fs_glob", {{"pattern", p}});
        EXPECT_EQ(r["ok"], true) << r;
        EXPECT_FALSE(std::filesystem::exists(marker)) << p;
    }
    EXPECT_FALSE(run("fs_read", {{"path", "$(touch " + marker.string() + ")"}})["ok"].get<bool>());
    EXPECT_FALSE(std::filesystem::exists(marker));
    // A user that ssh would read as an option runs nothing on this computer.
    const auto pwned = work / "pwned";
    for (const std::string& user : std::vector<std::string>{"-oProxyCommand=touch " + pwned.string(), "a b", "a@b", "x\n"}) {
        store_box("s1", "ssh", {{"ssh", {{"host", "127.0.0.1"}, {"port", sshd.port()}, {"user", user}}}});
        EXPECT_EQ(run("shell", {{"command", "true"}})["error"], display("invalid ssh endpoint"));
    }
    store_box("s1", "ssh", {{"ssh", {{"host", "-oProxyCommand=touch " + pwned.string()}}}});
    EXPECT_EQ(run("shell", {{"command", "true"}})["error"], display("invalid ssh endpoint"));
    EXPECT_FALSE(std::filesystem::exists(pwned));
}

TEST_F(SshBoxes, ChangedHostKeyFails) {
    ASSERT_EQ(run("shell", {{"command", "true"}})["result"]["return_code"], 0);
    ASSERT_TRUE(sshd.change_host_key());
    auto r = run("shell", {{"command", "echo reached"}});
    EXPECT_NE(r["result"]["return_code"], 0);
    EXPECT_EQ(r["result"]["stdout"], "");
    EXPECT_NE(r["result"]["stderr"].get<std::string>().find("HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << r;
}

TEST_F(SshBoxes, TimedOutSshLeavesNoProcess) {
    // The route's time limit is the command's own plus a 20 s grace; the run
    // below gives it 300 ms, so the remote sleep outlasts it at once.
    ASSERT_EQ(run("shell", {{"command", "true"}})["result"]["return_code"], 0);  // fetches the key
    const SshTarget target{.host = "127.0.0.1", .port = sshd.port(), .user = sshd.user()};
    const std::string key = box_ssh::keys_path("s1").string();
    const auto started = std::chrono::steady_clock::now();
    auto r = on_ioc(ssh_local::run(target, key, "sleep 26", std::nullopt, 0, 4096, std::chrono::milliseconds(300)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "ssh command timed out after 0s");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
    // The ssh client was killed, not left running.
    EXPECT_EQ(vtn::testing::count_processes("ssh -i " + key), 0);
}

TEST(SshHelpers, QuoteAndParsers) {
    EXPECT_EQ(ssh_local::quote("abc"), "'abc'");
    EXPECT_EQ(ssh_local::quote(""), "''");
    EXPECT_EQ(ssh_local::quote("it's"), "'it'\\''s'");
    EXPECT_EQ(ssh_local::quote("$x `y` \\\n"), "'$x `y` \\\n'");
    EXPECT_EQ(ssh_local::arg_path({{"path", ""}}).value(), "");
    EXPECT_EQ(ssh_local::arg_path({{"path", 5}}).error().message, "missing 'path'");
    EXPECT_EQ(ssh_local::mime_for_path("Photo.JPG"), "image/jpeg");
    EXPECT_EQ(ssh_local::mime_for_path("archive.tar.gz"), "application/octet-stream");
    EXPECT_EQ(ssh_local::mime_for_path("README"), "application/octet-stream");
    EXPECT_EQ(ssh_local::mime_for_path("notes.MD"), "text/plain");
    EXPECT_EQ(ssh_local::parse_listing("./\n../\ndocs/\na.txt\n\n"),
              (json{{{"is_dir", true}, {"name", "docs"}}, {{"is_dir", false}, {"name", "a.txt"}}}));
    // A glob's listing is the root, then the files below it; a grep's line
    // ends its file name with a NUL; a line cut at the cap is left out.
    EXPECT_EQ(ssh_local::glob_paths("/r\n./a.md\n./d/b.md\n./c.txt\n", false, "*.md").value(), (json{"a.md", "d/b.md"}));
    EXPECT_EQ(ssh_local::glob_paths("/r/\n./d/b.md\n", false, "/r/d/*").value(), json::array({"/r/d/b.md"}));
    EXPECT_EQ(ssh_local::glob_paths("/r\n./a.md\n./b.m", true, "*").value(), (json{"a.md", "...[output truncated]"}));
    EXPECT_EQ(ssh_local::glob_paths("", false, "[").error().message.value_or("").rfind("invalid glob pattern: ", 0), 0u);
    EXPECT_EQ(ssh_local::parse_grep(std::string("./d/a:1.txt\0" "12:x: y\n", 20), false),
              (json{{{"line", "x: y"}, {"line_number", 12}, {"path", "d/a:1.txt"}}}));
    EXPECT_EQ(ssh_local::search_root_word(" ~/src ", "x"), "\"$HOME\"/'src'");
    EXPECT_EQ(ssh_local::search_root_word("", "/etc/*.d/x"), "'/etc'");
}

}  // namespace
}  // namespace velantrine::server::boxes::testing
