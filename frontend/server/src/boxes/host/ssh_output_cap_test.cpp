// What an SSH box hands back is capped as it comes: the answer keeps the cap
// and says so and memory stays flat, while the command runs to its end or its
// time limit (then ended on the far end too); a file read ends at its limit.
#include "boxes/command.hpp"
#include "boxes/host/box_fixture_test.hpp"
#include "boxes/host/ssh_local.hpp"
#include "boxes/host/ssh_tunnel.hpp"
#include "support/fake_backend_boxes.hpp"
#include "support/heap_peak.hpp"
#include "support/proc_status.hpp"
#include "support/test_sshd.hpp"
#include "boxes/shell_bound_cases_test.hpp"

#include <fmt/format.h>

#include <fstream>

namespace velantrine::server::boxes::testing {
namespace {

struct SshCaps : BoxFixture {
    vtn::testing::TestSshd sshd;

    void SetUp() override {
        if (!sshd.available()) GTEST_SKIP() << "needs sshd on 127.0.0.1: " << sshd.why();
        store_box("s1", "ssh", {{"ssh", {{"host", "127.0.0.1"}, {"port", sshd.port()}, {"user", sshd.user()}}}});
        vtn::testing::serve_box_ssh_info(backend, "s1", {{"private_key", sshd.client_key_text()}});
        sessions->set_token("web-1");
    }
    json run(const std::string& action, json args) {
        return command_json({{"box_id", "s1"}, {"action", action}, {"args", std::move(args)}});
    }
};

TEST_F(SshCaps, EndlessOutputsEndAtTheirCap) {
    ASSERT_EQ(run("shell", {{"command", "true"}})["result"]["return_code"], 0);  // fetches the key
    const std::string key = box_ssh::keys_path("s1").string();
    const std::string marker(box_agent::kTruncatedMarker);
    // 1.6 MB of names: more than a listing keeps.
    constexpr std::size_t kNames = 40'000;
    const auto crowded = home.path() / "crowded";
    std::filesystem::create_directories(crowded);
    for (std::size_t i = 0; i < kNames; ++i) std::ofstream(crowded / fmt::format("{:040}", i));
    struct Case {
        const char* what;
        const char* action;
        json args;
        long growth_kib;  // the most the process's peak may grow
        std::function<void(const json&)> check;
    };
    const Case cases[] = {
        // Read away to its end: the answer keeps the cap and says so.
        {"a shell printing 1 GiB", "shell", {{"command", "head -c 1073741824 /dev/zero | tr '\\0' a"}}, 64 * 1024,
         [&](const json& r) {
             EXPECT_EQ(r["result"]["return_code"], 0);
             EXPECT_EQ(r["result"]["stdout"], std::string(box_agent::kOutputCap, 'a') + marker);
         }},
        // The box agent's own read limit, in base64, is what is read at most.
        {"fs_read of /dev/zero", "fs_read", {{"path", "/dev/zero"}}, 640 * 1024,
         [&](const json& r) {
             const std::string text = r.dump();
             EXPECT_NE(text.find("file too large (more than 125829120 bytes)"), std::string::npos) << text.substr(0, 300);
             EXPECT_NE(text.find("output truncated"), std::string::npos) << text.substr(0, 300);
         }},
        {"a listing past the cap", "fs_list", {{"path", crowded.string()}}, 64 * 1024,
         [&](const json& r) {
             const auto& body = r["result"]["body"];
             ASSERT_TRUE(body.is_array() && !body.empty()) << r.dump().substr(0, 300);
             EXPECT_LT(body.size(), kNames);
             EXPECT_EQ(body.back()["name"], marker.substr(1));
             // The cut name before the marker is left out.
             EXPECT_EQ(body[body.size() - 2]["name"].get<std::string>().size(), 40u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const long before = vtn::testing::reset_peak_kib();
        const auto started = std::chrono::steady_clock::now();
        const json r = run(c.action, c.args);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
        if (before > 0) {
            EXPECT_LT(vtn::testing::status_kib("VmHWM") - before, c.growth_kib);
        }
        c.check(r);
        // Nothing is left running.
        EXPECT_EQ(vtn::testing::count_processes("ssh -i " + key), 0);
    }
}

// A legal read of 100 MiB: its Base64 is passed on as it came, checked, and
// the output grows without a string's doubling past its cap, so the read
// holds about twice the file (three times and more with the doubling, six
// when it was decoded and encoded again).
TEST_F(SshCaps, ALargeFileReadHoldsAboutTwiceTheFile) {
    ASSERT_EQ(run("shell", {{"command", "true"}})["result"]["return_code"], 0);  // fetches the key
    constexpr std::uint64_t kFile = std::uint64_t{100} << 20;
    const auto file = home.path() / "large.bin";
    std::ofstream(file).close();
    std::filesystem::resize_file(file, kFile);
    const SshTarget target{.host = "127.0.0.1", .port = sshd.port(), .user = sshd.user()};
    fennimar_utils::Result<json> answer;
    // The read's own limit is 120 s; on a busy machine its 133 MiB of Base64
    // and their checks took 40 to 60 s, past the fixture's usual 30.
    const auto growth = vtn::testing::heap_growth_during([&] {
        answer = on_ioc(ssh_local::execute("s1", target, "fs_read", json{{"path", file.string()}}, sessions), 180s);
    });
    ASSERT_TRUE(answer) << answer.error().to_string();
    const json& result = answer->contains("result") ? (*answer)["result"] : *answer;
    EXPECT_EQ(result["size"], kFile);
    EXPECT_EQ(result["content_base64"].get_ref<const std::string&>().size(), kFile / 3 * 4 + 4);
    EXPECT_LT(growth, 5 * kFile / 2);
}

TEST_F(SshCaps, ACapBoundsTheAnswerAndOnlyTheLimitEndsTheRemoteCommand) {
    ASSERT_EQ(run("shell", {{"command", "true"}})["result"]["return_code"], 0);  // fetches the key
    const SshTarget target{.host = "127.0.0.1", .port = sshd.port(), .user = sshd.user()};
    const std::string key = box_ssh::keys_path("s1").string();
    constexpr auto kGrace = std::chrono::milliseconds(500);
    // The shell action's own run and answer, with a short grace past the limit.
    vtn::testing::check_shell_bounds(
        "sshd", home.path(),
        [&](const std::string& command, std::uint32_t seconds) {
            auto r = on_ioc(ssh_local::run(target, key, command, std::nullopt, seconds, box_agent::kOutputCap, kGrace));
            if (!r) return vtn::testing::ShellOutcome{.error = r.error().message.value_or("")};
            return vtn::testing::ShellOutcome{
                .stdout_text = box_agent::cap_output(r->stdout_text, box_agent::kOutputCap, r->stdout_over),
                .code = r->code};
        },
        std::chrono::seconds(1));
    EXPECT_EQ(vtn::testing::count_processes("ssh -i " + key), 0);
}

}  // namespace
}  // namespace velantrine::server::boxes::testing
