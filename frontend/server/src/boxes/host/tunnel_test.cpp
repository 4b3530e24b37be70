// SSH tunnels through the backend to a real sshd, and the box image routes.
#include <cstdio>
#include <random>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boxes/host/box_fixture_test.hpp"
#include "boxes/host/ssh_tunnel.hpp"
#include "boxes/vm/vm.hpp"
#include "domains/domains_fixture_test.hpp"
#include "platform.hpp"
#include "support/fake_backend_boxes.hpp"
#include "support/tcp_peers.hpp"
#include "support/test_sshd.hpp"

namespace velantrine::server::boxes::testing {
namespace {

// A socket listening on 127.0.0.1:port (0: any); closed with the object.
struct Listening {
    int fd = -1;
    std::uint16_t port = 0;
    explicit Listening(std::uint16_t wanted) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(wanted);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~Listening() { ::close(fd); }
};

// A loopback port nobody listens on, nor on the next two. It is taken below
// the kernel's range for port 0 and outgoing connections, where the other
// tests running beside this one never land.
std::uint16_t free_port_run() {
    unsigned low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        unsigned a = 0, b = 0;
        if (std::fscanf(f, "%u %u", &a, &b) == 2 && a > 4096) low = a;
        std::fclose(f);
    }
    const unsigned first = low > 12288 ? low - 8192 : 4096;
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto p = static_cast<std::uint16_t>(first + pick() % (low - 3 - first));
        Listening a(p), b(static_cast<std::uint16_t>(p + 1)), c(static_cast<std::uint16_t>(p + 2));
        if (a.port == p && b.port == p + 1 && c.port == p + 2) return p;
    }
    return 0;
}

TEST(TunnelHelpers, AddressesAndKeyFile) {
    EXPECT_EQ(box_ssh::derive_ws_base("https://a.example/"), "wss://a.example/");
    EXPECT_EQ(box_ssh::derive_ws_base("http://127.0.0.1:9"), "ws://127.0.0.1:9");
    EXPECT_EQ(box_ssh::urlencode("a b/c-._~Z9"), "a%20b%2Fc-._~Z9");
    vtn::testing::TempHome home;
    const auto old = ::umask(0);
    ASSERT_TRUE(box_ssh::write_key_file("b1", "one"));
    ASSERT_TRUE(box_ssh::write_key_file("b1", "two"));
    ::umask(old);
    EXPECT_EQ(*fennimar_utils::fs::read_file_to_string(box_ssh::keys_path("b1")), "two");
    EXPECT_EQ(std::filesystem::status(box_ssh::keys_path("b1")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(box_ssh::keys_path("b1").parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_FALSE(box_ssh::write_key_file("../x", "k"));
}

struct TunnelFixture : BoxFixture {
    vtn::testing::TestSshd sshd;
    domains::testing::LogLines log;
    net::Headers h{{"Host", "127.0.0.1:5000"}};

    void SetUp() override {
        sessions->set_token("web-1");
        serve();  // the listener tasks run on the fixture's threads
    }
    // Tunnel routes go to the live server: their listeners run on its threads.
    json start(unsigned expect = 200) {
        auto res = fetch("POST", "/api/native/boxes/s1/ssh");
        EXPECT_EQ(res.status, static_cast<int>(expect)) << res.body;
        return json::parse(res.body);
    }
    json live(std::string method, const std::string& target) { return json::parse(fetch(std::move(method), target).body); }
    // Runs the printed command (not asking about the host key) with `remote`.
    std::pair<int, std::string> run_command(const std::string& command, const std::string& remote) {
        const std::string line = command + " -o BatchMode=yes -o StrictHostKeyChecking=no -o ConnectTimeout=5 " +
                                 "-o LogLevel=ERROR " + remote + " 2>/dev/null </dev/null";
        FILE* p = ::popen(line.c_str(), "r");
        if (!p) return {-1, ""};
        std::string text;
        char buf[4096];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
        const int status = ::pclose(p);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
    }
};

TEST_F(TunnelFixture, PrintedCommandReachesTheSshdThroughTheBackend) {
    if (!sshd.available()) GTEST_SKIP() << "needs sshd on 127.0.0.1: " << sshd.why();
    if (sshd.user() != "root") GTEST_SKIP() << "the printed command logs in as root";
    const auto port = free_port_run();
    ASSERT_NE(port, 0);
    // The wanted port is taken here: the tunnel takes the next one.
    Listening blocker(port);
    ASSERT_EQ(blocker.port, port);
    vtn::testing::serve_box_ssh_info(backend, "s1",
                                     {{"port", port}, {"user", "admin"}, {"fingerprint", "SHA256:x"},
                                      {"private_key", sshd.client_key_text()}});
    vtn::testing::bridge_box_ssh_ws(backend, "s1", sshd.port(), "backend says hello");
    auto started = start();
    // Tests running beside this one may take port + 1 meanwhile: the tunnel
    // then takes the one after it.
    const int bound = started.value("port", 0);
    EXPECT_TRUE(bound == port + 1 || bound == port + 2) << started;
    EXPECT_EQ(started["user"], "admin");
    EXPECT_EQ(started["fingerprint"], "SHA256:x");
    const std::string command = started["command"];
    EXPECT_EQ(command, "ssh -i '" + box_ssh::keys_path("s1").string() + "' -p " + std::to_string(bound) +
                           " -o UserKnownHostsFile=/dev/null root@127.0.0.1");
    auto [code, text] = run_command(command, "echo through-the-tunnel");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, "through-the-tunnel\n");
    // The backend's text message was logged and the session went on.
    EXPECT_TRUE(log.wait_for("Box SSH tunnel error from backend: backend says hello"));
    // A second start answers the running tunnel, without the fetched details.
    auto again = start();
    EXPECT_EQ(again["port"], bound);
    EXPECT_FALSE(again.contains("user"));
    EXPECT_EQ(live("GET", "/api/native/boxes/s1/ssh/status")["port"], bound);
    EXPECT_EQ(live("POST", "/api/native/boxes/s1/ssh/stop")["status"], "stopped");
    EXPECT_TRUE(eventually([&] { return !vtn::testing::TcpPeer::connect(bound); }));
    EXPECT_EQ(live("GET", "/api/native/boxes/s1/ssh/status")["status"], "stopped");
    EXPECT_EQ(live("POST", "/api/native/boxes/s1/ssh/stop")["status"], "stopped");
}

// What a client run under `prefix` (bash with a script reading the port
// first) read back from the tunnel; a guest's is a machine's QEMU before it connects.
std::string tunnel_client(std::vector<std::string> argv, std::uint16_t port, bool guest = false) {
    argv.insert(argv.end(), {"bash", "-c",
                             "read -r port\nexec 3<>/dev/tcp/127.0.0.1/$port || exit 0\n"
                             "printf 'SSH-2.0-probe\\r\\n' >&3\ntimeout 30 head -c 15 <&3\n"});
    std::optional<box_agent::Child> kept;
    return port_client(std::move(argv), [&](box_agent::Child c) {
        if (guest) vm::register_process("s1", std::move(c));
        else kept = std::move(c);
        return port;
    });
}

// The tunnel speaks with the user's cloud session: the user's own programs
// are relayed; another account's and a VM guest's connections are closed
// with nothing relayed; signing out ends the tunnel, listener and connections.
TEST_F(TunnelFixture, OnlyTheUsersOwnProgramsAreRelayedWhileTheSessionLasts) {
    vtn::testing::EchoServer echo;
    const auto port = free_port_run();
    ASSERT_NE(port, 0);
    vtn::testing::serve_box_ssh_info(backend, "s1", {{"port", port}, {"private_key", "k"}});
    vtn::testing::bridge_box_ssh_ws(backend, "s1", echo.port());
    const std::uint16_t bound = start().value("port", 0);
    ASSERT_TRUE(bound >= port && bound <= port + 2) << bound;

    EXPECT_EQ(tunnel_client({}, bound), "SSH-2.0-probe\r\n");
    EXPECT_EQ(echo.accepted(), 1u);
    if (::geteuid() == 0) {
        const auto other = tunnel_client({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}, bound);
        EXPECT_EQ(other, "");
    }
    // A guest's connection comes from its machine's QEMU: the registered process here.
    EXPECT_EQ(tunnel_client({}, bound, true), "");
    EXPECT_EQ(echo.accepted(), 1u) << "nothing relayed for another account or a guest";

    auto held = vtn::testing::TcpPeer::connect(bound);
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->write_all("again"));
    EXPECT_EQ(held->read_exact(5).value_or(""), "again");
    sessions->set_token(std::nullopt);
    EXPECT_TRUE(eventually([&] { return !box_ssh::tunnel_port("s1"); }, 10s));
    EXPECT_TRUE(eventually([&] { return !vtn::testing::TcpPeer::connect(bound); }));
    EXPECT_TRUE(held->read_to_eof(10s).has_value()) << "the open connection ends with the session";
}

// Tunnels live in a process-wide table: left running, their listeners would
// be destroyed at exit, after the context they belong to.
TEST_F(TunnelFixture, ShutdownClosesEveryTunnel) {
    const auto port = free_port_run();
    ASSERT_NE(port, 0);
    vtn::testing::serve_box_ssh_info(backend, "s1", {{"port", port}, {"private_key", "k"}});
    // Free a moment ago, the port may be taken meanwhile: the tunnel then takes a next one.
    const int bound = start().value("port", 0);
    ASSERT_TRUE(bound >= port && bound <= port + 2) << bound;
    ASSERT_TRUE(vtn::testing::TcpPeer::connect(bound));
    box_ssh::stop_all();
    EXPECT_FALSE(box_ssh::tunnel_port("s1"));
    EXPECT_TRUE(eventually([&] { return !vtn::testing::TcpPeer::connect(bound); }));
    EXPECT_EQ(live("GET", "/api/native/boxes/s1/ssh/status")["status"], "stopped");
}

TEST_F(TunnelFixture, StartRefusals) {
    vtn::testing::serve_box_ssh_info(backend, "s1", {{"port", 2222}});
    auto no_key = start(412);
    EXPECT_EQ(no_key["error"],
              "the SSH key for this box is not saved to the cloud and no local copy exists; it was already handed off to "
              "this device. Re-create the box to get a new key.");
    vtn::testing::serve_box_ssh_info(backend, "s1", {}, 500);
    EXPECT_EQ(start(502)["error"], "ssh info rejected (HTTP 500)");
    sessions->set_token(std::nullopt);
    auto signed_out = ask("POST", "/api/native/boxes/s1/ssh", {{"Host", "127.0.0.1:5000"},
                                                                 {"Authorization", "Bearer " + server::testing::kAdmin}});
    EXPECT_EQ(signed_out.status, 401u);
    EXPECT_EQ(json::parse(signed_out.body)["error"], "no active web session");
    EXPECT_EQ(ask("POST", "/api/native/boxes/s1/ssh", h).status, 401u);
}

TEST_F(TunnelFixture, ReleaseIsAskedOncePer30SecondsAndDownloadsOnlyWhatIsPublished) {
    const std::string arch(arch_name());
    vtn::testing::serve_release(backend, {{"version", "1.2.0"},
                                          {"assets", {{{"kind", "box_image"}, {"arch", "other"}, {"url", "http://x/y"}}}}});
    auto status = json::parse(ask("GET", "/api/native/boxes/image/status", h).body);
    json again = json::parse(ask("GET", "/api/native/boxes/image/status", h).body);
    EXPECT_EQ(backend.count("GET", "/api/version/latest"), 1u);
    EXPECT_EQ(status, again);
    EXPECT_EQ(status["supported"], false);
    EXPECT_EQ(status["arch"], arch);
    EXPECT_EQ(status["required_version"], "1.2.0");
    EXPECT_EQ(status["url"], backend.base_url() + "/static/release/v1.2.0/boxes/" + arch + "/velantrine-box.qcow2");
    EXPECT_EQ(status["sha256"], "");
    EXPECT_EQ(status["os"], "VelantrineOS");
    EXPECT_EQ(status["installed"], false);
    auto download = ask("POST", "/api/native/boxes/image/download", h);
    EXPECT_EQ(download.status, 409u);
    EXPECT_EQ(json::parse(download.body)["reason"], "unsupported_arch");
    auto cancel = ask("POST", "/api/native/boxes/image/cancel", h);
    EXPECT_EQ(cancel.status, 200u);
    EXPECT_EQ(json::parse(cancel.body)["phase"], status["phase"]);
}

}  // namespace
}  // namespace velantrine::server::boxes::testing
