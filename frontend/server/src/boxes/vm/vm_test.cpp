#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "boxes/vm/box_image.hpp"
#include "boxes/vm/vm.hpp"
#include "config.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"
#include "platform.hpp"
#include "fennimar_utils/async.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::boxes::vm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(VmCommandLine, GoldenArgumentLists) {
    vtn::testing::TempHome home;
    const std::string d = (home.data_dir() / "vm").string();
    const std::string fw = "/fw/CODE.fd";
    const std::vector<std::string> tail{
        "-pidfile", d + "/disks/box-b1.pid", "-device", "virtio-keyboard-pci", "-device", "virtio-mouse-pci", "-usb",
        "-device", "usb-kbd", "-device", "virtio-tablet-pci", "-drive",
        "if=virtio,file=" + d + "/disks/box-b1.qcow2,format=qcow2", "-device", "virtio-net-pci,netdev=net0",
        "-netdev", "user,id=net0", "-chardev", "file,id=serial0,path=" + d + "/logs/box-b1.serial.log,append=on", "-serial", "chardev:serial0",
        "-monitor", "none", "-qmp", "unix:" + d + "/qmp/box-b1.sock,server=on,wait=off"};
    const std::vector<std::string> soft{"-vga", "none", "-device", "virtio-gpu-pci", "-display", "none",
                                        "-vnc", "unix:" + d + "/vnc/box-b1.sock"};
    const std::vector<std::string> gl{"-vga", "none", "-device",
                                      "virtio-gpu-gl-pci,venus=on,blob=on,hostmem=4G,max_hostmem=4G", "-display",
                                      "egl-headless", "-vnc", "unix:" + d + "/vnc/box-b1.sock"};
    struct Case {
        std::string arch;
        bool kvm;
        bool accelerated;
        std::string program;
        std::vector<std::string> head;
        std::string seed_drive;
    };
    const std::string x86_seed = "file=" + d + "/seed/b1/seed.iso,format=raw";
    const std::string arm_seed = "if=virtio,file=" + d + "/seed/b1/seed.iso,format=raw";
    const std::vector<std::string> x86_fw{"-drive", "if=pflash,format=raw,readonly=on,file=" + fw};
    const std::vector<std::string> arm_fw{"-bios", fw};
    auto head = [](std::string machine, std::string cpu, const std::vector<std::string>& firmware) {
        std::vector<std::string> h{"-machine", machine, "-cpu", cpu, "-smp", "2", "-m", "1024"};
        h.insert(h.end(), firmware.begin(), firmware.end());
        return h;
    };
    const std::vector<Case> cases{
        {"x86_64", false, false, "qemu-system-x86_64", head("q35,accel=tcg", "max", x86_fw), x86_seed},
        {"x86_64", false, true, "qemu-system-x86_64", head("q35,accel=tcg", "max", x86_fw), x86_seed},
        {"x86_64", true, false, "qemu-system-x86_64", head("q35,accel=kvm", "host", x86_fw), x86_seed},
        {"arm64", false, false, "qemu-system-x86_64", head("q35,accel=tcg", "max", x86_fw), x86_seed},
        {"", true, true, "qemu-system-x86_64", head("q35,accel=kvm", "host", x86_fw), x86_seed},
        {"aarch64", false, false, "qemu-system-aarch64", head("virt,accel=tcg,highmem=on", "max", arm_fw), arm_seed},
        {"aarch64", true, true, "qemu-system-aarch64", head("virt,accel=kvm,highmem=on", "host", arm_fw), arm_seed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arch + (c.kvm ? " kvm" : " tcg") + (c.accelerated ? " gl" : " soft"));
        const auto cmd = qemu_command("b1", VmSpec{.arch = c.arch, .vm_cpu = 2, .vm_memory_mb = 1024}, c.kvm, fw);
        EXPECT_EQ(cmd.program, c.program);
        auto want = c.head;
        for (const auto& a : c.accelerated ? gl : soft) want.push_back(a);
        want.insert(want.end(), tail.begin(), tail.end());
        want.push_back("-drive");
        want.push_back(c.seed_drive);
        EXPECT_EQ(cmd.args(c.accelerated), want);
    }
}

TEST(VmCommandLine, CommasInPathsAreDoubledInOptionValues) {
    vtn::testing::TempHome home;
    const auto cmd = qemu_command("b1", VmSpec{}, false, "/fw/a,b.fd");
    const auto args = cmd.args(false);
    EXPECT_EQ(args[9], "if=pflash,format=raw,readonly=on,file=/fw/a,,b.fd");
    EXPECT_EQ(firmware_args(true, "/fw/a,b.fd")[1], "/fw/a,b.fd");  // a plain path, not an option list
}

TEST(VmDisplay, AcceleratedOnlyWhenAskedAndNotVetoed) {
    struct Case {
        const char* gl;
        const char* no_gl;
        std::vector<bool> attempts;
    };
    const std::vector<Case> cases{{nullptr, nullptr, {false}},
                                  {"1", nullptr, {true, false}},
                                  {"true", nullptr, {false}},
                                  {"1", "1", {false}},
                                  {"1", "", {false}}};
    for (const auto& c : cases) {
        ::unsetenv("VELANTRINE_VM_GL");
        ::unsetenv("VELANTRINE_VM_NO_GL");
        if (c.gl) ::setenv("VELANTRINE_VM_GL", c.gl, 1);
        if (c.no_gl) ::setenv("VELANTRINE_VM_NO_GL", c.no_gl, 1);
        EXPECT_EQ(display_attempts(), c.attempts) << (c.gl ? c.gl : "-") << " " << (c.no_gl ? c.no_gl : "-");
    }
    ::unsetenv("VELANTRINE_VM_GL");
    ::unsetenv("VELANTRINE_VM_NO_GL");
}

TEST(VmNames, GuestKindAndIds) {
    EXPECT_TRUE(is_aarch64("aarch64"));
    for (const char* a : {"arm64", "", "x86_64", "AARCH64"}) EXPECT_EQ(guest_arch(a), "x86_64") << a;
    for (const char* ok : {"b1", "7f3a9c21-e0d4", "a.b_c"}) EXPECT_TRUE(valid_vm_id(ok)) << ok;
    for (const char* bad : {"", ".", "..", "a/b", "a,b", "a b", "a\nb", "é"}) EXPECT_FALSE(valid_vm_id(bad)) << bad;
    EXPECT_TRUE(valid_vm_id(std::string(128, 'a')));
    EXPECT_FALSE(valid_vm_id(std::string(129, 'a')));
    EXPECT_FALSE(kvm_usable(arch_name() != "aarch64"));  // never for a foreign guest
}

TEST(VmPidFile, Reading) {
    vtn::testing::TempHome home;
    const auto p = home.path() / "pid";
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases{
        {" 4242\n", 4242}, {"+42", 42}, {"-42", std::nullopt}, {"abc", std::nullopt}, {"4294967296", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"4294967295", 4294967295u}, {"12a", std::nullopt}};
    for (const auto& [text, want] : cases) {
        write(p, text);
        EXPECT_EQ(read_pid_file(p), want) << text;
    }
    EXPECT_EQ(read_pid_file(home.path() / "missing"), std::nullopt);
}

TEST(VmPidFile, ANonQemuProcessIsStaleAndNeverSignalled) {
    vtn::testing::TempHome home;
    // Neither is this box's QEMU: one names no overlay, the other is no QEMU.
    const std::vector<std::vector<std::string>> others{{"sleep", "30"},
                                                       {"sh", "-c", "sleep 30; :", overlay_path("b1").string()}};
    for (const auto& argv : others) {
        SCOPED_TRACE(argv.back());
        auto other = box_agent::Child::spawn({.argv = argv});
        ASSERT_TRUE(other);
        const std::string pid = std::to_string(other->pid());
        write(qemu_pid_path("b1"), pid);
        EXPECT_FALSE(pid_file_alive("b1"));
        EXPECT_FALSE(fs::exists(qemu_pid_path("b1")));
        write(qemu_pid_path("b1"), pid);
        kill_pid_file("b1");
        EXPECT_FALSE(fs::exists(qemu_pid_path("b1")));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(other->try_wait()) << "the other process was signalled";
    }
    write(qemu_pid_path("b1"), "0");
    EXPECT_FALSE(pid_file_alive("b1"));
}

TEST(VmLiveness, AnExitedChildLeavesTheRegistryAndTheSocketGoesWithIt) {
    vtn::testing::TempHome home;
    write(vnc_socket("b1"), "");
    auto quick = box_agent::Child::spawn({.argv = {"true"}});
    ASSERT_TRUE(quick);
    register_process("b1", std::move(*quick));
    for (int i = 0; i < 200 && qemu_alive("b1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(qemu_alive("b1"));
    EXPECT_EQ(vnc_endpoint("b1"), std::nullopt);
    auto running = box_agent::Child::spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(running);
    const pid_t pid = running->pid();
    register_process("b1", std::move(*running));
    EXPECT_TRUE(qemu_alive("b1"));
    EXPECT_EQ(vnc_endpoint("b1"), vnc_socket("b1"));
    ::kill(pid, SIGKILL);
}

// A guest's QMP monitor: greets, takes the capabilities, and at
// system_powerdown notes the power button and, when the guest obeys, ends
// the machine's process as a guest that shuts down does.
class FakeQmp {
public:
    FakeQmp(const fs::path& socket, pid_t machine, bool obeys) : machine_(machine), obeys_(obeys) {
        fs::create_directories(socket.parent_path());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeQmp() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }

private:
    void note(std::string line) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(line));
    }
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            const std::string greeting = R"({"QMP": {"version": {}, "capabilities": []}})" "\n";
            ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
            std::string pending;
            char buffer[512];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                pending.append(buffer, static_cast<std::size_t>(n));
                for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                    const std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    const std::string event = R"({"event": "SHUTDOWN", "data": {}})" "\n";
                    const std::string ok = R"({"return": {}})" "\n";
                    if (line.find("system_powerdown") != std::string::npos) {
                        note("power button");
                        ::send(fd, event.data(), event.size(), MSG_NOSIGNAL);  // events come between replies
                        if (obeys_) ::kill(machine_, SIGTERM);
                    } else {
                        note(line);
                    }
                    ::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
                }
            }
            ::close(fd);
        }
    }

    pid_t machine_;
    bool obeys_;
    int listener_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> log_;
};

// One list that leaves a running machine out never stops it; two lists that
// far apart press its power button, and the kill comes only after the grace,
// on a task of its own: the caller of reconcile is not held meanwhile.
TEST(VmReconcile, AMachineLeftOutTwiceIsPoweredDownGracefully) {
    vtn::testing::TempHome home;
    struct Case {
        const char* name;
        bool obeys;
        bool killed;
    };
    const Case cases[] = {{"a guest that powers off", true, false}, {"a guest that ignores the button", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto machine = box_agent::Child::spawn({.argv = {"sleep", "30"}});
        ASSERT_TRUE(machine);
        const pid_t pid = machine->pid();
        register_process("b1", std::move(*machine));
        FakeQmp qmp(qmp_socket("b1"), pid, c.obeys);
        using std::chrono::milliseconds;
        set_stop_timing_for_testing({.omission = milliseconds(400), .grace = milliseconds(800)});
        // Named: g++ 12 rejects braced lists inside a co_await expression.
        const std::vector<std::string> none, listed{"b1"};
        vtn::testing::run_async([&]() -> boost::asio::awaitable<void> {
            co_await reconcile(none);
            co_await reconcile(none);  // left out again, but too soon after
            EXPECT_TRUE(qemu_alive("b1"));
            co_await fennimar_utils::async::sleep_for(std::chrono::milliseconds(450));
            co_await reconcile(listed);  // listed: the count starts over
            co_await reconcile(none);
            co_await fennimar_utils::async::sleep_for(std::chrono::milliseconds(450));
            EXPECT_TRUE(qemu_alive("b1")) << "one omission since it was listed";
            const auto before = std::chrono::steady_clock::now();
            co_await reconcile(none);
            EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400)) << "reconcile held";
            // Done once its socket is gone, the last step of the power-down.
            for (int i = 0; i < 300 && (qemu_alive("b1") || fs::exists(qmp_socket("b1"))); ++i)
                co_await fennimar_utils::async::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(qemu_alive("b1"));
            // A guest that ignores the button is killed, but not before the grace is over.
            if (c.killed) {
                EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(800));
            }
        }());
        const auto log = qmp.log();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_NE(log[0].find("qmp_capabilities"), std::string::npos) << log[0];
        EXPECT_EQ(log[1], "power button");
    }
    set_stop_timing_for_testing({});
}

TEST(VmReconcile, QmpFailuresAreTold) {
    vtn::testing::TempHome home;
    const auto missing = qmp_powerdown(home.path() / "none.sock");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("QMP connect: ")) << missing.error();
}

TEST(VmLog, TailIsTheLastLineWithText) {
    vtn::testing::TempHome home;
    const auto p = home.path() / "q.log";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"one\n  qemu: bad drive  \r\n\n \n", "qemu: bad drive"}, {"", ""}, {"\n\n", ""}, {"only", "only"}};
    for (const auto& [text, want] : cases) {
        write(p, text);
        EXPECT_EQ(qemu_log_tail(p), want) << text;
    }
    EXPECT_EQ(qemu_log_tail(home.path() / "absent.log"), "");
}

TEST(VmAgentUrl, FromTheRestBaseAddress) {
    vtn::testing::TempHome home;
    const auto before = local_agent_url("b1");
    if (!rest_base_url()) {
        EXPECT_EQ(before.error(), "the embedded server has not bound its port yet");
        set_rest_base_url(53817);
    }
    const auto port = rest_base_url()->substr(rest_base_url()->rfind(':') + 1);
    EXPECT_EQ(local_agent_url("b1"), "ws://10.0.2.2:" + port + "/api/native/boxes/b1/agent");
}

TEST(BoxImage, FindingTheInstalledImage) {
    const std::string host(arch_name());
    struct Case {
        std::string name;
        std::optional<json> record;
        std::vector<std::string> files;  // oldest first
        std::optional<std::tuple<std::string, std::string, std::string>> want;  // file, version, arch
    };
    const std::vector<Case> cases{
        {"recorded", json{{"file", "velantrine-box-1.4.0-x86_64.qcow2"}, {"version", "1.4.0"}, {"arch", "x86_64"}},
         {"velantrine-box-1.4.0-x86_64.qcow2"}, std::tuple{"velantrine-box-1.4.0-x86_64.qcow2", "1.4.0", "x86_64"}},
        {"record without arch takes the name's", json{{"file", "velantrine-box-1.4.0-aarch64.qcow2"}, {"version", "1.4.0"}},
         {"velantrine-box-1.4.0-aarch64.qcow2"}, std::tuple{"velantrine-box-1.4.0-aarch64.qcow2", "1.4.0", "aarch64"}},
        {"empty arch is kept", json{{"file", "velantrine-box-1-x86_64.qcow2"}, {"arch", ""}},
         {"velantrine-box-1-x86_64.qcow2"}, std::tuple{"velantrine-box-1-x86_64.qcow2", "", ""}},
        {"missing file falls back to the scan", json{{"file", "velantrine-box-9-x86_64.qcow2"}, {"arch", "aarch64"}},
         {"velantrine-box-2.0.1-x86_64.qcow2"}, std::tuple{"velantrine-box-2.0.1-x86_64.qcow2", "2.0.1", "x86_64"}},
        {"record escaping the folder is ignored", json{{"file", "../escape.qcow2"}}, {}, std::nullopt},
        {"unknown arch part is the host's", std::nullopt, {"velantrine-box-7.qcow2"},
         std::tuple{"velantrine-box-7.qcow2", "", host}},
        {"newest wins", std::nullopt, {"velantrine-box-1-x86_64.qcow2", "velantrine-box-2-aarch64.qcow2", "other.qcow2"},
         std::tuple{"velantrine-box-2-aarch64.qcow2", "2", "aarch64"}},
        {"nothing", std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vtn::testing::TempHome home;
        auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (const auto& f : c.files) {
            write(box_image::images_dir() / f, "qcow");
            fs::last_write_time(box_image::images_dir() / f, when);
            when += std::chrono::minutes(1);
        }
        write(home.path() / "escape.qcow2", "x");
        if (c.record) write(box_image::images_dir() / "installed.json", c.record->dump());
        const auto got = box_image::installed_image();
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->path, box_image::images_dir() / std::get<0>(*c.want));
        EXPECT_EQ(got->version, std::get<1>(*c.want));
        EXPECT_EQ(got->arch, std::get<2>(*c.want));
    }
}

TEST(BoxImage, MarkInstalledRecordsTheHostArchitecture) {
    vtn::testing::TempHome home;
    const std::string host(arch_name());
    write(*box_image::image_path("1.2.3", host), "qcow");
    box_image::mark_installed({.version = "1.2.3", .url = "u", .sha256 = "ab", .size_bytes = 4}, host);
    auto text = fennimar_utils::fs::read_file_to_string(box_image::images_dir() / "installed.json");
    ASSERT_TRUE(text);
    auto doc = json::parse(*text);
    EXPECT_EQ(doc["file"], "velantrine-box-1.2.3-" + host + ".qcow2");
    EXPECT_EQ(doc["arch"], host);
    EXPECT_EQ(doc["size_bytes"], 4);
    EXPECT_EQ(doc["sha256"], "ab");
    EXPECT_TRUE(doc["installed_at"].is_number_unsigned());
    EXPECT_EQ(box_image::installed_image()->arch, host);
}

}  // namespace
}  // namespace velantrine::server::boxes::vm
