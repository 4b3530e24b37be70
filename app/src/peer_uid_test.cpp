// The plain server run by an ordinary account (nobody here), asked by its own
// account, by root and by a third account: root's and its own connections are
// the user's, the third account's are not.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "fennimar_utils/process.hpp"
#include "support/as_account.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = fennimar_utils::process;

std::vector<std::string> as_uid(int uid) {
    return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups", "--"};
}

// The status of /api/wallet/exists asked by `uid`, or the step that failed.
std::string status_as(unsigned uid, std::uint16_t port) {
    const auto reply = vtn::testing::request_as({.uid = uid, .port = port, .path = "/api/wallet/exists"});
    return reply.error.empty() ? reply.status : "(no request: " + reply.error + ")";
}

TEST(PeerUid, RootAndTheServersOwnAccountAreServedAnotherIsNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the server as another account needs root here (setpriv)";
    char tmpl[] = "/tmp/vtn-peer-uid-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path home = tmpl;
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    // The build tree may sit under a folder nobody cannot enter: the binary
    // runs from the scratch folder, a hard link (a copy across file systems).
    const fs::path binary = home / "velantrine";
    std::error_code ec;
    fs::create_hard_link(VTN_BINARY, binary, ec);
    if (ec) fs::copy_file(VTN_BINARY, binary, ec);
    ASSERT_FALSE(ec) << "cannot put the binary in " << home << ": " << ec.message();

    std::vector<std::string> argv = as_uid(65534);
    argv.insert(argv.end(), {"env", "HOME=" + home.string(), "VELANTRINE_BACKEND_URL=http://127.0.0.1:9",
                             binary.string(), "--plain", "--port", "0", "--ws-port", "0"});
    proc::SpawnOptions o;
    o.program = argv.front();
    o.argv = argv;
    auto pid = proc::spawn(o);
    ASSERT_TRUE(pid);
    struct Stop {
        pid_t pid;
        fs::path home;
        ~Stop() {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
            std::error_code ec;
            fs::remove_all(home, ec);
        }
    } stop{*pid, home};

    // The REST port from the log line, within 30 s.
    std::uint16_t port = 0;
    const std::string mark = "REST API listening on 127.0.0.1:";
    for (int i = 0; i < 300 && port == 0; ++i) {
        std::ifstream log(home / ".velantrine" / "server.log");
        const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
        if (const auto at = text.find(mark); at != std::string::npos)
            port = static_cast<std::uint16_t>(std::stoi(text.substr(at + mark.size())));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(port, 0) << "the server did not start";

    EXPECT_EQ(status_as(0, port), "200") << "root";
    EXPECT_EQ(status_as(65534, port), "200") << "the server's own account";
    EXPECT_EQ(status_as(65533, port), "403") << "another account";
}

}  // namespace
