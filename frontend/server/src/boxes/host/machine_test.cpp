// The local virtual machine end to end: the boot against fake QEMU tools on
// PATH, the lifecycle the coordinator drives, guest connections, and one real
// QEMU where it can run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "boxes/host/box_fixture_test.hpp"
#include "boxes/process.hpp"
#include "boxes/vm/box_image.hpp"
#include "boxes/vm/vm.hpp"
#include "config.hpp"
#include "platform.hpp"
#include "domains/domains_fixture_test.hpp"
#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/fs.hpp"
#include "support/fake_backend_boxes.hpp"
#include "support/ws_client.hpp"

namespace velantrine::server::boxes::testing {
namespace {

namespace fs = std::filesystem;

// Put first on PATH before anything reads the search path; each test writes
// the tools it needs and the fixture clears them. A private scratch folder,
// removed with the static at exit.
const fs::path& fake_bin() {
    struct FakeBin {
        fennimar_utils::fs::ScratchDir dir = fennimar_utils::fs::ScratchDir::create("vtn-vm-bin").value();
        FakeBin() {
            std::string path = dir.path().string();
            if (const char* old = std::getenv("PATH")) path += std::string(":") + old;
            ::setenv("PATH", path.c_str(), 1);
        }
    };
    static const FakeBin bin;
    return bin.dir.path();
}
[[maybe_unused]] const bool kFakeBinFirst = !fake_bin().empty();

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}
void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
void tool(const std::string& name, const std::string& body) {
    const auto p = fake_bin() / name;
    write_text(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
}
unsigned lines_of(const fs::path& p) {
    const auto t = read_text(p);
    return static_cast<unsigned>(std::count(t.begin(), t.end(), '\n'));
}

// A QEMU that writes its pid file and stays; `before` runs first.
void running_qemu(const std::string& before = {}) {
    tool("qemu-system-x86_64", "[ \"$1\" = --version ] && exit 0\necho \"$*\" >> " + (fake_bin() / "starts").string() +
                                   "\n" + before +
                                   "\nwhile [ $# -gt 0 ]; do [ \"$1\" = -pidfile ] && echo $$ > \"$2\"; shift; done\n"
                                   "exec sleep 30\n");
}

struct MachineFixture : BoxFixture {
    domains::testing::LogLines log;

    MachineFixture() {
        if (!rest_base_url()) set_rest_base_url(53817);
        const std::string host(arch_name());
        write_text(*box_image::image_path("1.0", "x86_64"), "qcow");
        box_image::mark_installed({.version = "1.0"}, "x86_64");
        tool("qemu-img", "echo \"$*\" >> " + (fake_bin() / "qemu-img.calls").string() +
                             "\ncase \"$1\" in\n"
                             " create) for a; do last=$a; done; : > \"$last\";;\n"
                             " info) cat " + (fake_bin() / "info.json").string() + ";;\n"
                             "esac\n");
        write_text(fake_bin() / "info.json", R"({"virtual-size": 34359738368})");
        tool("xorriso", "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && : > \"$2\"; shift; done\n");
        running_qemu();
        // Software emulation unless a test gives a KVM device.
        vm::set_kvm_device(home.path() / "no-kvm");
    }
    ~MachineFixture() override {
        for (const char* id : {"b1", "b2"}) on_ioc(vm::destroy(id));
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fake_bin(), ec)) fs::remove_all(e.path(), ec);
        ::unsetenv("VELANTRINE_VM_GL");
    }
    std::expected<void, std::string> boot(const std::string& id, vm::VmSpec spec = {}, std::string token = "tok") {
        return on_ioc(vm::boot(id, std::move(token), std::move(spec)));
    }
    bool logged(std::string_view text) const {
        for (const auto& l : log.lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(MachineFixture, BootRefusalsComeBeforeAnyFile) {
    struct Case {
        std::string id;
        std::string token;
        vm::VmSpec spec;
        std::function<void()> arrange;
        std::string error;
    };
    const std::vector<Case> cases{
        {"a,b", "tok", {}, nullptr, "invalid box id"},
        {"../b", "tok", {}, nullptr, "invalid box id"},
        {"b1", "tok\nBOX_ID=other", {}, nullptr, "invalid agent token"},
        {"b1", "tok", {.arch = "aarch64"}, [] { tool("qemu-system-aarch64", "exit 0\n"); },
         fs::exists("/usr/share/AAVMF/AAVMF_CODE.fd")
             ? "the installed VelantrineOS image is x86_64, but this box needs aarch64 (aarch64 images are not published yet)"
             : "UEFI firmware (AAVMF/edk2-aarch64) not found — install qemu-efi-aarch64 (Debian/Ubuntu), edk2-armvirt "
               "(Arch), or `brew install qemu` (macOS)"},
        {"b1", "tok", {}, [] { tool("qemu-system-x86_64", "exit 3\n"); },
         "qemu-system-x86_64 is not installed — install QEMU (`brew install qemu` on macOS, or your distro's "
         "qemu-system package)"},
        {"b1", "tok", {}, [] { fs::remove_all(box_image::images_dir()); },
         "the VelantrineOS image is not installed on this device (open a virtual box to download it)"},
    };
    if (!vm::uefi_firmware_path(false)) GTEST_SKIP() << "no x86_64 UEFI firmware here (install ovmf)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + c.error);
        if (c.arrange) c.arrange();
        auto r = boot(c.id, c.spec, c.token);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(fs::exists(vm::seed_dir(c.id)));
        EXPECT_EQ(lines_of(fake_bin() / "starts"), 0u);
        running_qemu();
    }
}

TEST_F(MachineFixture, ImmediateExitReportsTheLastLogLine) {
    if (!vm::uefi_firmware_path(false)) GTEST_SKIP() << "no x86_64 UEFI firmware here (install ovmf)";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"echo starting\necho 'qemu-system-x86_64: -drive file=x: Could not open' >&2\necho >&2\nexit 1\n",
         "qemu-system-x86_64: -drive file=x: Could not open"},
        {"exit 1\n", "the box's QEMU process exited immediately"}};
    for (const auto& [script, error] : cases) {
        tool("qemu-system-x86_64", "[ \"$1\" = --version ] && exit 0\n" + script);
        auto r = boot("b1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error);
        EXPECT_FALSE(vm::qemu_alive("b1"));
    }
}

TEST_F(MachineFixture, AcceleratedDisplayFallsBackToSoftware) {
    if (!vm::uefi_firmware_path(false)) GTEST_SKIP() << "no x86_64 UEFI firmware here (install ovmf)";
    ::setenv("VELANTRINE_VM_GL", "1", 1);
    running_qemu("case \"$*\" in *egl-headless*) echo 'egl: no render node' >&2; exit 1;; esac");
    ASSERT_TRUE(boot("b1"));
    EXPECT_TRUE(vm::qemu_alive("b1"));
    const auto starts = read_text(fake_bin() / "starts");
    EXPECT_EQ(lines_of(fake_bin() / "starts"), 2u);
    EXPECT_NE(starts.find("egl-headless"), std::string::npos);
    EXPECT_TRUE(logged("vm: qemu exited immediately for b1 (accelerated display): egl: no render node"));
    EXPECT_TRUE(logged("vm: booted qemu (x86_64) for b1"));
}

// KVM that is there but broken (nested hosts): the vCPU dies, QEMU lives on
// and says so in its log. The boot, or a later tick while the guest has still
// not come up, starts the machine again under software emulation, and every
// later boot emulates at once.
TEST_F(MachineFixture, BrokenKvmFallsBackToSoftwareEmulationOnce) {
    if (!vm::uefi_firmware_path(false)) GTEST_SKIP() << "no x86_64 UEFI firmware here (install ovmf)";
    if (arch_name() != "x86_64") GTEST_SKIP() << "KVM is offered only to guests of the host's architecture";
    const auto device = home.path() / "kvm";
    write_text(device, "");
    const auto gate = fake_bin() / "vcpu-dies";
    const std::string dies = "echo 'KVM internal error. Suberror: 1' >&2";
    const std::string at_once = "case \"$*\" in *accel=kvm*) " + dies + ";; esac";
    const std::string later = "case \"$*\" in *accel=kvm*) (for i in $(seq 400); do [ -e " + gate.string() +
                              " ] && { " + dies + "; exit; }; sleep 0.05; done) & ;; esac";
    const std::string warning =
        "vm: KVM failed for b1 (KVM internal error. Suberror: 1); booting it again with software emulation";
    std::size_t round = 0;
    for (const auto& script : {at_once, later}) {
        SCOPED_TRACE(script);
        ++round;
        vm::set_kvm_device(device);
        fs::remove(fake_bin() / "starts");
        fs::remove(gate);
        running_qemu(script);
        if (script == at_once) {
            ASSERT_TRUE(boot("b1"));
        } else {
            ASSERT_TRUE(boot("b1"));
            EXPECT_EQ(lines_of(fake_bin() / "starts"), 1u);
            EXPECT_EQ(log.count(warning), round - 1);
            write_text(gate, "");
            ASSERT_TRUE(eventually([] { return vm::kvm_failure("b1").has_value(); }));
            on_ioc(vm::converge("b1", "ready", "web", "tok", {}));
        }
        EXPECT_EQ(log.count(warning), round);
        EXPECT_TRUE(vm::qemu_alive("b1"));
        EXPECT_FALSE(vm::kvm_failure("b1"));
        const auto starts = read_text(fake_bin() / "starts");
        ASSERT_EQ(lines_of(fake_bin() / "starts"), 2u) << starts;
        EXPECT_LT(starts.find("accel=kvm"), starts.find("accel=tcg")) << starts;
        // Once: the next machine is emulated from the start.
        ASSERT_TRUE(boot("b2"));
        EXPECT_EQ(lines_of(fake_bin() / "starts"), 3u);
        EXPECT_EQ(read_text(fake_bin() / "starts").rfind("accel=kvm"), starts.find("accel=kvm"));
        for (const char* id : {"b1", "b2"}) on_ioc(vm::destroy(id));
    }
}

TEST_F(MachineFixture, BootWritesThePrivateSeed) {
    if (!vm::uefi_firmware_path(false)) GTEST_SKIP() << "no x86_64 UEFI firmware here (install ovmf)";
    ASSERT_TRUE(boot("7f3a9c21e0d4", {}, "secret"));
    const auto seed = vm::seed_dir("7f3a9c21e0d4");
    EXPECT_EQ(read_text(seed / "seed" / "box.env"),
              "BOX_ID=7f3a9c21e0d4\nBOX_KIND=vm\nAGENT_URL=" + *vm::local_agent_url("7f3a9c21e0d4") +
                  "\nBOX_TOKEN=secret\nBOX_HOSTNAME=velantrine-7f3a9c21\n");
    EXPECT_EQ(read_text(seed / "seed" / "arch"), "x86_64");
    auto mode = [](const fs::path& p) {
        struct stat st{};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(vm::vm_dir()), 0700u);
    EXPECT_EQ(mode(seed), 0700u);
    EXPECT_EQ(mode(seed / "seed" / "box.env"), 0600u);
    EXPECT_EQ(mode(seed / "seed.iso"), 0600u);
    on_ioc(vm::destroy("7f3a9c21e0d4"));
}

TEST_F(MachineFixture, OverlayGrowsButNeverShrinks) {
    if (!vm::uefi_firmware_path(false)) GTEST_SKIP() << "no x86_64 UEFI firmware here (install ovmf)";
    struct Case {
        std::string info;
        std::uint32_t disk_gb;
        bool resized;
    };
    const std::vector<Case> cases{{R"({"virtual-size": 21474836480})", 32, true},
                                  {R"({"virtual-size": 21474836480})", 16, false},
                                  {R"({"virtual-size": 34359738368})", 32, false},
                                  {"not json", 64, false},
                                  {R"({"virtual-size": -1})", 64, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info + " " + std::to_string(c.disk_gb));
        fs::remove(fake_bin() / "qemu-img.calls");
        write_text(fake_bin() / "info.json", c.info);
        ASSERT_TRUE(boot("b1", {.vm_disk_gb = c.disk_gb}));
        const auto calls = read_text(fake_bin() / "qemu-img.calls");
        EXPECT_EQ(calls.find("resize " + vm::overlay_path("b1").string() + " " + std::to_string(c.disk_gb) + "G") !=
                      std::string::npos,
                  c.resized)
            << calls;
        on_ioc(vm::converge("b1", "failed", "w", "tok", {}));
    }
    EXPECT_EQ(lines_of(fake_bin() / "starts"), cases.size());
}

// Right after a spawn the kernel may still show an empty command line (the
// exec is not through), which no QEMU of ours has when it is adopted: wait for
// the stand-in's before its pid file is written.
bool command_line_shown(pid_t pid) {
    return eventually([pid] {
        std::ifstream in(fs::path("/proc") / std::to_string(pid) / "cmdline", std::ios::binary);
        return in.get() != std::ifstream::traits_type::eof();
    });
}

TEST_F(MachineFixture, AdoptsAQemuOfAnEarlierServerButNotAnotherProcess) {
    if (!vm::uefi_firmware_path(false)) GTEST_SKIP() << "no x86_64 UEFI firmware here (install ovmf)";
    // A process that looks like this box's QEMU: its name and the overlay on its command line.
    const auto alias = fake_bin() / "old" / "qemu-system-x86_64";
    fs::create_directories(alias.parent_path());
    fs::create_symlink("/bin/sh", alias);
    auto earlier = box_agent::Child::spawn({.argv = {alias.string(), "-c", "sleep 30; :", vm::overlay_path("b1").string()}});
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(command_line_shown(earlier->pid()));
    write_text(vm::qemu_pid_path("b1"), std::to_string(earlier->pid()) + "\n");
    ASSERT_TRUE(boot("b1"));
    EXPECT_TRUE(logged("vm: adopting the running guest for b1 (started by a previous server instance)"));
    EXPECT_EQ(lines_of(fake_bin() / "starts"), 0u);
    EXPECT_FALSE(fs::exists(vm::seed_dir("b1")));
    EXPECT_TRUE(vm::qemu_alive("b1"));

    // A box left out of two lists stops the adopted machine and keeps its
    // disk; only the box's explicit delete removes the disk. This stand-in has
    // no power button (no QMP socket): it is killed once the grace is over.
    write_text(vm::overlay_path("b1"), "disk");
    vm::set_stop_timing_for_testing({.omission = std::chrono::seconds(0), .grace = std::chrono::milliseconds(200)});
    on_ioc(vm::reconcile({}));
    EXPECT_FALSE(earlier->try_wait().has_value()) << "one list that leaves it out stops nothing";
    on_ioc(vm::reconcile({}));
    EXPECT_TRUE(eventually([&] { return earlier->try_wait().has_value(); }));
    EXPECT_TRUE(eventually(
        [&] { return logged("vm: stopped b1 (killed after the grace; its box is not listed, the disk is kept)"); }));
    vm::set_stop_timing_for_testing({});
    EXPECT_EQ(read_text(vm::overlay_path("b1")), "disk");
    on_ioc(vm::destroy("b1"));
    EXPECT_FALSE(fs::exists(vm::overlay_path("b1")));

    // A pid file naming some other process is stale: the boot goes on and leaves that process alone.
    auto other = box_agent::Child::spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(other);
    write_text(vm::qemu_pid_path("b1"), std::to_string(other->pid()));
    ASSERT_TRUE(boot("b1"));
    EXPECT_EQ(lines_of(fake_bin() / "starts"), 1u);
    EXPECT_FALSE(other->try_wait());
}

TEST_F(MachineFixture, ConvergeFollowsTheBackendStatus) {
    if (!vm::uefi_firmware_path(false)) GTEST_SKIP() << "no x86_64 UEFI firmware here (install ovmf)";
    struct Step {
        std::string status;
        bool running;
        unsigned starts;  // in total so far
    };
    const std::vector<std::pair<std::string, std::vector<Step>>> cases{
        {"ready twice boots once", {{"ready", true, 1}, {"creating", true, 1}}},
        {"other texts change nothing", {{"", false, 0}, {"deleting", false, 0}, {"ready", true, 1}, {"Ready", true, 1}}},
        {"stopped stops", {{"ready", true, 1}, {"stopped", false, 1}, {"stopped", false, 1}}},
        {"stopped, ready, stopped stops again", {{"stopped", false, 0}, {"ready", true, 1}, {"stopped", false, 1}}},
        {"failed stops every time", {{"ready", true, 1}, {"failed", false, 1}, {"ready", true, 2}, {"failed", false, 2}}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        fs::remove(fake_bin() / "starts");
        for (const auto& s : steps) {
            on_ioc(vm::converge("b1", s.status, "web", "tok", {}));
            EXPECT_EQ(vm::qemu_alive("b1"), s.running) << s.status;
            EXPECT_EQ(lines_of(fake_bin() / "starts"), s.starts) << s.status;
        }
        on_ioc(vm::destroy("b1"));
        EXPECT_FALSE(vm::converged("b1"));
    }
}

TEST_F(MachineFixture, AFailedBootIsReportedToTheBackend) {
    if (!vm::uefi_firmware_path(false)) GTEST_SKIP() << "no x86_64 UEFI firmware here (install ovmf)";
    backend.reply_json("POST", "/api/web/boxes/b1/vm/status", 200, json::object());
    tool("qemu-system-x86_64", "[ \"$1\" = --version ] && exit 0\necho 'no disk' >&2\nexit 1\n");
    on_ioc(vm::converge("b1", "ready", "web-1", "tok", {}));
    EXPECT_TRUE(logged("vm: boot failed for b1: no disk"));
    const auto bodies = backend.bodies("POST", "/api/web/boxes/b1/vm/status");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], (json{{"status", "failed"}, {"reason", "no disk"}}));
    EXPECT_EQ(backend.requests().back().header("cookie").value_or(""), "vtn_web=web-1");
}

// A guest's request for `target`: bash, run as `argv0` with `extra` after the
// script, reads the server's port and connects only then, once `ready` has
// made the process count as a machine's QEMU and given the port. The answer
// it read.
std::string guest_request(const std::string& argv0, const std::vector<std::string>& extra, const std::string& target,
                          const std::function<std::uint16_t(box_agent::Child)>& ready) {
    const std::string script = "read -r port\nexec 3<>/dev/tcp/127.0.0.1/$port\nprintf 'GET " + target +
                               " HTTP/1.1\\r\\nHost: 127.0.0.1:%s\\r\\nConnection: close\\r\\n\\r\\n' $port >&3\n"
                               "cat <&3\n";
    std::vector<std::string> argv{argv0, "-c", script};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return port_client(std::move(argv), ready);
}

const std::string kRefused = "not reachable from a virtual machine";

// A guest's connection comes from its QEMU process: the registered machine here.
TEST_F(MachineFixture, GuestsReachOnlyTheAgentEndpoint) {
    sessions->set_token("web-1");
    const auto port = serve();
    auto from_guest = [&](const std::string& target) {
        return guest_request("bash", {}, target, [port](box_agent::Child c) {
            vm::register_process("b2", std::move(c));
            return port;
        });
    };
    const auto device = from_guest("/api/native/boxes/device");
    EXPECT_NE(device.find("403"), std::string::npos) << device;
    EXPECT_NE(device.find(kRefused), std::string::npos) << device;
    const auto agent = from_guest("/api/native/boxes/b2/agent");
    EXPECT_FALSE(agent.empty());
    EXPECT_EQ(agent.find(kRefused), std::string::npos) << agent;
    // The same request from this process, while the guest's machine still counts as running.
    auto sleeper = box_agent::Child::spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(sleeper);
    vm::register_process("b2", std::move(*sleeper));
    const auto local = fetch("GET", "/api/native/boxes/device");
    EXPECT_EQ(local.status, 200) << local.body;
}

// After a restart the server knows a running machine only by its pid file:
// its guest is refused all the same.
TEST_F(MachineFixture, TheGuestOfAnAdoptedMachineIsRefused) {
    sessions->set_token("web-1");
    // Bash under a QEMU name, with the box's overlay on its command line.
    const auto alias = fake_bin() / "old" / "qemu-system-x86_64";
    fs::create_directories(alias.parent_path());
    fs::create_symlink("/bin/bash", alias);
    std::optional<box_agent::Child> earlier;
    const auto answer =
        guest_request(alias.string(), {vm::overlay_path("b1").string()}, "/api/native/boxes/device",
                      [&](box_agent::Child c) {
                          EXPECT_TRUE(command_line_shown(c.pid()));
                          write_text(vm::qemu_pid_path("b1"), std::to_string(c.pid()) + "\n");
                          earlier = std::move(c);
                          return serve();  // the next server instance
                      });
    EXPECT_NE(answer.find("403"), std::string::npos) << answer;
    EXPECT_NE(answer.find(kRefused), std::string::npos) << answer;
    // This process is still the user's.
    EXPECT_EQ(fetch("GET", "/api/native/boxes/device").status, 200);
}

// A listening socket of the test on loopback.
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    Listener() {
        sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
};

// Loopback ports are shared: a socket of an earlier connection (here one in
// TIME-WAIT, which names no process) can hold the guest's port as its own.
// Only the connection's four parts find the guest's socket.
TEST_F(MachineFixture, AnotherSocketOnTheGuestsPortDoesNotHideTheGuest) {
    // Earlier connections from one port X, each closed by its client first:
    // sockets in TIME-WAIT on X, the more the likelier one is met first.
    std::vector<std::unique_ptr<Listener>> earlier_servers;
    std::uint16_t shared = 0;
    for (int i = 0; i < 8; ++i) {
        const auto& server = earlier_servers.emplace_back(std::make_unique<Listener>());
        const int earlier = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Marked reusable, so that the next connection may bind the port while they wait.
        const int on = 1;
        ::setsockopt(earlier, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in from{.sin_family = AF_INET, .sin_port = htons(shared), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
        ASSERT_EQ(::bind(earlier, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(server->port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
        ASSERT_EQ(::connect(earlier, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        socklen_t len = sizeof from;
        ::getsockname(earlier, reinterpret_cast<sockaddr*>(&from), &len);
        shared = ntohs(from.sin_port);
        const int accepted = ::accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(earlier);
        ::close(accepted);
    }
    Listener second;
    // The guest connects from the same port to the other listener.
    auto guest = box_agent::Child::spawn(
        {.argv = {"socat", "-", "TCP:127.0.0.1:" + std::to_string(second.port) + ",bind=127.0.0.1:" +
                                    std::to_string(shared) + ",reuseaddr"},
         .pipe_stdin = true});
    ASSERT_TRUE(guest);
    pollfd ready{.fd = second.fd, .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the guest did not connect from port " << shared;
    const int from_guest = ::accept4(second.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(from_guest, 0);
    vm::register_process("b2", std::move(*guest));
    EXPECT_EQ(vm::classify_peer({"127.0.0.1", shared, "127.0.0.1", second.port}), net::ConnectionOrigin::VmGuest);
    ::close(from_guest);
}

// The owner of a connection that the kernel does not know cannot be
// established: unverified while no machine runs, a guest's while one does.
TEST_F(MachineFixture, AnUnknownOwnerIsAGuestWhileAMachineRuns) {
    const std::vector<net::ConnectionEnds> unknown{
        {"127.0.0.1", 1, "127.0.0.1", 2},
        {"::ffff:127.0.0.1", 1, "127.0.0.1", 2},
        {"not an address", 1, "127.0.0.1", 2},
        {"127.0.0.1", 1, "::1", 2},
    };
    for (const auto& ends : unknown)
        EXPECT_EQ(vm::classify_peer(ends), net::ConnectionOrigin::Unverified) << ends.peer_address;
    auto machine = box_agent::Child::spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(machine);
    vm::register_process("b2", std::move(*machine));
    for (const auto& ends : unknown)
        EXPECT_EQ(vm::classify_peer(ends), net::ConnectionOrigin::VmGuest) << ends.peer_address;
}

TEST_F(MachineFixture, AnImageDownloadedThroughTheRoutesIsInstalledAndBoots) {
    if (!vm::uefi_firmware_path(false)) GTEST_SKIP() << "no x86_64 UEFI firmware here (install ovmf)";
    fs::remove_all(box_image::images_dir());
    const std::string arch(arch_name());
    const std::string image = "a disk image, as far as this test is concerned";
    const auto hash = fennimar_utils::crypto::sha256(
        fennimar_utils::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
    const std::string hex = fennimar_utils::crypto::hex::encode(hash);
    backend.reply("GET", "/files/box.qcow2", 200, image);
    vtn::testing::serve_release(backend, {{"version", "2.0"},
                                          {"assets",
                                           {{{"kind", "box_image"},
                                             {"arch", arch},
                                             {"url", backend.base_url() + "/files/box.qcow2"},
                                             {"sha256", hex},
                                             {"size_bytes", image.size()}}}}});
    sessions->set_token("web-1");
    serve();
    EXPECT_EQ(fetch("POST", "/api/native/boxes/image/download").status, 200);
    json status;
    ASSERT_TRUE(eventually(
        [&] {
            status = json::parse(fetch("GET", "/api/native/boxes/image/status").body);
            // The file can be found before the download reports ready; the
            // status call that sees it ready writes the record.
            return status["installed"] == true && std::filesystem::exists(box_image::images_dir() / "installed.json");
        },
        std::chrono::seconds(15)))
        << status.dump();
    EXPECT_EQ(status["installed_version"], "2.0");
    EXPECT_EQ(status["supported"], true);
    const auto record = json::parse(read_text(box_image::images_dir() / "installed.json"));
    EXPECT_EQ(record["arch"], arch);
    EXPECT_EQ(record["sha256"], hex);
    EXPECT_EQ(record["file"], "velantrine-box-2.0-" + arch + ".qcow2");
    EXPECT_EQ(read_text(*box_image::image_path("2.0", arch)), image);

    on_ioc(vm::converge("b1", "ready", "web-1", "tok", {.arch = arch}));
    EXPECT_TRUE(vm::qemu_alive("b1"));
    EXPECT_NE(read_text(fake_bin() / "qemu-img.calls")
                  .find("create -f qcow2 -b " + box_image::image_path("2.0", arch)->string() + " -F qcow2"),
              std::string::npos);
    // The image download is one for the whole process: leave it idle.
    EXPECT_EQ(json::parse(fetch("POST", "/api/native/boxes/image/cancel").body)["phase"], "idle");
}

// A real x86_64 QEMU under software emulation, in a network namespace of its
// own so that the guest reaches nothing. No guest OS has to boot: the VNC
// greeting comes from QEMU itself.
TEST_F(MachineFixture, RealQemuBootsServesItsScreenAndStops) {
    for (const char* p : {"/usr/bin/qemu-system-x86_64", "/usr/bin/qemu-img", "/usr/bin/xorriso"})
        if (!fs::exists(p)) GTEST_SKIP() << p << " is missing (install qemu-system-x86, qemu-utils and xorriso)";
    if (!vm::uefi_firmware_path(false)) GTEST_SKIP() << "no x86_64 UEFI firmware here (install ovmf)";
    if (std::system("unshare -n true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot create a network namespace here (unshare -n needs root)";
    if (vm::vnc_socket("b1").string().size() > 100) GTEST_SKIP() << "data folder too long for a unix socket path";
    for (const char* name : {"qemu-img", "xorriso"}) fs::remove(fake_bin() / name);
    tool("qemu-system-x86_64", "exec unshare -n /usr/bin/qemu-system-x86_64 \"$@\"\n");
    fs::remove_all(box_image::images_dir());
    fs::create_directories(box_image::images_dir());
    const auto base = *box_image::image_path("0.1", "x86_64");
    ASSERT_EQ(std::system(("qemu-img create -q -f qcow2 '" + base.string() + "' 64M").c_str()), 0);
    box_image::mark_installed({.version = "0.1"}, "x86_64");
    sessions->set_token("web-1");
    store_box("b1", "vm");
    const auto port = serve();

    auto booted = boot("b1", {.vm_cpu = 1, .vm_memory_mb = 128, .vm_disk_gb = 1}, "smoke-token");
    ASSERT_TRUE(booted) << booted.error() << "\n" << read_text(vm::qemu_log_path("b1"));
    ASSERT_TRUE(eventually([] { return vm::read_pid_file(vm::qemu_pid_path("b1")).has_value(); }));
    const auto pid = *vm::read_pid_file(vm::qemu_pid_path("b1"));
    EXPECT_TRUE(process_alive(pid));
    EXPECT_TRUE(vm::qemu_alive("b1"));
    EXPECT_EQ(vm::classify_peer({"127.0.0.1", 1, "127.0.0.1", port}), net::ConnectionOrigin::VmGuest);

    ASSERT_TRUE(eventually([] { return vm::vnc_endpoint("b1").has_value(); }, std::chrono::seconds(20)));
    auto ws = vtn::testing::WsClient::connect(port, "/api/native/boxes/b1/vnc");
    ASSERT_TRUE(ws) << ws.error().to_string();
    auto greeting = (*ws)->read();
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->substr(0, 12), "RFB 003.008\n");
    ws->reset();

    const auto iso = vm::seed_dir("b1") / "seed.iso";
    const auto out = home.path() / "box.env";
    ASSERT_EQ(std::system(("xorriso -osirrox on -indev '" + iso.string() + "' -extract /box.env '" + out.string() +
                           "' >/dev/null 2>&1")
                              .c_str()),
              0);
    EXPECT_EQ(read_text(out), "BOX_ID=b1\nBOX_KIND=vm\nAGENT_URL=" + *vm::local_agent_url("b1") +
                                  "\nBOX_TOKEN=smoke-token\nBOX_HOSTNAME=velantrine-b1\n");

    on_ioc(vm::converge("b1", "stopped", "web-1", "smoke-token", {}));
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
    EXPECT_TRUE(fs::exists(vm::overlay_path("b1")));
    on_ioc(vm::destroy("b1"));
    EXPECT_FALSE(fs::exists(vm::overlay_path("b1")));
}

}  // namespace
}  // namespace velantrine::server::boxes::testing
