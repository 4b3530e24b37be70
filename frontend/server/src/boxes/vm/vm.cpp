#include "boxes/vm/vm.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/client.hpp"
#include "boxes/vm/box_image.hpp"
#include "config.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/file_name.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/process.hpp"
#include "fennimar_utils/search_path.hpp"
#include "fennimar_utils/url.hpp"
#include "fennimar_utils/utf8.hpp"
#include "platform.hpp"

namespace velantrine::server::boxes::vm {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
using nlohmann::json;

namespace {

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

std::string trim(std::string_view s) { return std::string(fu::utf8::trim_white_space(s)); }

// What QEMU logs when KVM cannot run the guest's vCPU, and how long a boot
// under KVM looks for it.
constexpr std::string_view kKvmFailure = "KVM internal error";
constexpr auto kKvmWatch = std::chrono::seconds(2);

// QEMU splits option values at commas; a doubled comma is a literal one.
std::string opt_value(const fs::path& path) {
    std::string out;
    for (char c : path.string()) {
        out += c;
        if (c == ',') out += ',';
    }
    return out;
}

// Folders that hold the token or lead to the unauthenticated VNC sockets.
std::expected<void, std::string> private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
    return {};
}

// --- the process registry --------------------------------------------------

struct Machine {
    std::mutex mutex;
    box_agent::Child child;
    bool kvm = false;  // started with hardware acceleration
    Machine(box_agent::Child c, bool k) : child(std::move(c)), kvm(k) {}
};

// A QEMU of an earlier server instance, known by its pid file. The pidfd
// pins the process: a pid reused after its exit is never taken for it.
struct Adopted {
    pid_t pid = -1;
    int pidfd = -1;
    bool alive() const {
        if (pidfd < 0) return ::kill(pid, 0) == 0;
        pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
        return ::poll(&p, 1, 0) == 0;  // readable once the process has ended
    }
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Machine>, std::less<>> machines;
    std::map<std::string, Adopted, std::less<>> adopted;
    std::map<std::string, std::string, std::less<>> converged;
    fs::path kvm_device = "/dev/kvm";
    bool kvm_broken = false;  // a guest's vCPU died under KVM: software emulation from then on
    // Running machines the box list left out, since when; and those being powered down.
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> omitted;
    std::set<std::string, std::less<>> stopping;
    StopTiming stop_timing;
};

Registry& registry() {
    static auto* r = new Registry;  // outlives every thread that asks at exit
    return *r;
}

std::shared_ptr<Machine> take_machine(std::string_view id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.machines.find(id);
    if (it == r.machines.end()) return nullptr;
    auto m = std::move(it->second);
    r.machines.erase(it);
    return m;
}

void drop_adopted(std::map<std::string, Adopted, std::less<>>::iterator it) {
    if (it->second.pidfd >= 0) ::close(it->second.pidfd);
    registry().adopted.erase(it);
}

// Enters a live QEMU found by the box's pid file, unless it is entered already.
void adopt(std::string_view id, pid_t pid) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.adopted.find(id); it != r.adopted.end()) {
        if (it->second.pid == pid && it->second.alive()) return;
        drop_adopted(it);
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    r.adopted.emplace(std::string(id), Adopted{pid, pidfd});
}

// The QEMU processes that run now: ours and the adopted ones.
std::vector<pid_t> machine_pids() {
    std::vector<std::shared_ptr<Machine>> ours;
    std::vector<pid_t> out;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto& [id, m] : r.machines) ours.push_back(m);
        for (auto it = r.adopted.begin(); it != r.adopted.end();) {
            auto next = std::next(it);
            if (it->second.alive()) out.push_back(it->second.pid);
            else drop_adopted(it);
            it = next;
        }
    }
    for (const auto& m : ours) {
        std::lock_guard lock(m->mutex);
        if (!m->child.try_wait()) out.push_back(m->child.pid());
    }
    return out;
}

// The process is a QEMU whose command line names this box's overlay.
bool is_our_qemu(std::uint32_t pid, std::string_view id) {
    // Not through a stream: one reading the file of a process that ends
    // meanwhile throws (ESRCH). Gone or unreadable, it is not ours.
    const std::string raw =
        fu::fs::read_file_bytes(fs::path("/proc") / std::to_string(pid) / "cmdline", std::size_t{1} << 20).value_or("");
    if (raw.empty()) return false;
    const std::string argv0 = raw.substr(0, raw.find('\0'));
    if (!fs::path(argv0).filename().string().starts_with("qemu-system-")) return false;
    return raw.find(opt_value(overlay_path(id))) != std::string::npos;
}

// --- running the tools -----------------------------------------------------

}  // namespace

asio::awaitable<std::expected<ToolRun, std::string>> run_tool(std::vector<std::string> argv, bool capture,
                                                              std::chrono::seconds limit) {
    if (argv.empty()) co_return std::unexpected(std::string("no program to run"));
    const std::string& search = fu::search_path::path_env();
    const auto program = fu::search_path::find_program(argv[0], search);
    if (!program) co_return std::unexpected(std::error_code(ENOENT, std::generic_category()).message());
    fu::process::SpawnOptions options{.program = *program, .argv = std::move(argv),
                                      .env = fu::process::environment_with({{"PATH", search}})};
    // qemu-img's JSON of one image is a few KiB.
    auto job = [options = std::move(options), capture, limit] {
        return fu::process::run_to_end(options, limit, capture ? kToolOutputCap : fu::process::kOutputNotRead,
                                       fu::process::PastCap::End);
    };
    auto finished = co_await fu::async::run_blocking(std::move(job));
    if (!finished) co_return std::unexpected(finished.error().message.value_or(finished.error().to_string()));
    if (finished->over_cap) co_return std::unexpected(fmt::format("output over {} bytes", kToolOutputCap));
    co_return ToolRun{box_agent::exit_code(finished->wait_status), std::move(finished->out)};
}

namespace {

// --- the boot's steps ------------------------------------------------------

std::expected<fs::path, std::string> base_image(bool aarch64) {
    auto image = box_image::installed_image();
    if (!image) return std::unexpected(std::string("the VelantrineOS image is not installed on this device (open a virtual box to download it)"));
    const auto want = aarch64 ? "aarch64" : "x86_64";
    if (!image->arch.empty() && image->arch != want)
        return std::unexpected(fmt::format(
            "the installed VelantrineOS image is {}, but this box needs {} (aarch64 images are not published yet)",
            image->arch, want));
    return image->path;
}

// The overlay's virtual size in MiB, or why it could not be read.
asio::awaitable<std::expected<std::uint64_t, std::string>> overlay_virtual_size_mb(const fs::path& overlay) {
    std::vector<std::string> argv1{"qemu-img", "info", "--output=json", overlay.string()};
    auto run = co_await run_tool(std::move(argv1), true, kToolLimit);
    if (!run) co_return std::unexpected("qemu-img info: " + run.error());
    if (run->code != 0) co_return std::unexpected(std::string("qemu-img info failed"));
    auto doc = fu::json::parse_json(run->out);
    if (!doc) co_return std::unexpected("qemu-img info json: " + doc.error().to_string());
    const std::string key = "virtual-size";
    const json size = doc->is_object() ? doc->value(key, json()) : json();
    if (!size.is_number_unsigned()) co_return std::unexpected(std::string("virtual-size missing"));
    co_return size.get<std::uint64_t>() / 1048576;
}

asio::awaitable<std::expected<void, std::string>> ensure_overlay(const std::string& id, const VmSpec& spec,
                                                                 bool aarch64) {
    const auto overlay = overlay_path(id);
    std::error_code ec;
    if (!fs::exists(overlay, ec)) {
        auto base = base_image(aarch64);
        if (!base) co_return std::unexpected(base.error());
        std::vector<std::string> argv{"qemu-img", "create", "-f", "qcow2", "-b", base->string(),
                                      "-F", "qcow2", overlay.string()};
        auto run = co_await run_tool(std::move(argv), false, kToolLimit);
        if (!run) co_return std::unexpected("qemu-img: " + run.error());
        if (run->code != 0) co_return std::unexpected(std::string("qemu-img create failed"));
    }
    const std::uint64_t target = std::uint64_t(spec.vm_disk_gb) * 1024;
    auto current = co_await overlay_virtual_size_mb(overlay);
    if (!current) {
        spdlog::debug("vm: overlay size probe failed for {} ({}); leaving the disk as-is", id, current.error());
        co_return std::expected<void, std::string>{};
    }
    if (target <= *current) co_return std::expected<void, std::string>{};
    std::vector<std::string> argv2{"qemu-img", "resize", overlay.string(), fmt::format("{}G", spec.vm_disk_gb)};
    auto run = co_await run_tool(std::move(argv2), false, kToolLimit);
    if (!run) co_return std::unexpected("qemu-img resize: " + run.error());
    if (run->code != 0)
        spdlog::warn("vm: could not grow the overlay for {} to {}G; booting it as-is", id, spec.vm_disk_gb);
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> write_seed(const std::string& id, const std::string& token,
                                                             bool aarch64) {
    const auto seed = seed_dir(id);
    const auto content = seed / "seed";
    std::error_code ec;
    if (fs::exists(content, ec)) fs::remove_all(content, ec);
    if (auto made = private_dir(content); !made) co_return std::unexpected("mkdir seed: " + made.error());
    (void)private_dir(seed);
    auto url = local_agent_url(id);
    if (!url) co_return std::unexpected(url.error());
    const std::string hostname = "velantrine-" + id.substr(0, 8);
    const std::string env = fmt::format("BOX_ID={}\nBOX_KIND=vm\nAGENT_URL={}\nBOX_TOKEN={}\nBOX_HOSTNAME={}\n", id,
                                        *url, token, hostname);
    if (auto w = fu::fs::write_secret_file(content / "box.env", env); !w)
        co_return std::unexpected("write box.env: " + w.error().to_string());
    if (auto w = fu::fs::write_string_to_file(content / "arch", aarch64 ? "aarch64" : "x86_64"); !w)
        co_return std::unexpected("write arch: " + w.error().to_string());
    const auto iso = seed / "seed.iso";
    fs::remove(iso, ec);
    std::vector<std::string> argv3{"xorriso", "-as", "mkisofs", "-o", iso.string(), "-V", "VELANTRINE", "-J", "-r",
                                  "-quiet", content.string()};
    auto run = co_await run_tool(std::move(argv3), false, kToolLimit);
    if (!run) co_return std::unexpected("xorriso: " + run.error());
    if (run->code != 0)
        co_return std::unexpected(std::string(
            "xorriso is required to build the box seed ISO — install it (`brew install xorriso` on macOS, or your "
            "distro's xorriso package)"));
    ::chmod(iso.c_str(), 0600);
    co_return std::expected<void, std::string>{};
}

// SIGKILL and wait (bounded) for the exit; the lock is never held across a wait.
asio::awaitable<void> kill_machine(std::shared_ptr<Machine> m) {
    if (!m) co_return;
    {
        std::lock_guard lock(m->mutex);
        if (m->child.try_wait()) co_return;
        ::kill(m->child.pid(), SIGKILL);
    }
    for (int i = 0; i < 250; ++i) {
        {
            std::lock_guard lock(m->mutex);
            if (m->child.try_wait()) co_return;
        }
        co_await fu::async::sleep_for(std::chrono::milliseconds(20));
    }
}

asio::awaitable<void> stop_machine(const std::string& id) {
    co_await kill_machine(take_machine(id));
    kill_pid_file(id);
    drop_vnc_socket(id);
}

// KVM that is there but broken (nested hosts) stops the vCPU while QEMU lives
// on, so the guest never comes up: stop it; the next boot emulates.
asio::awaitable<void> leave_kvm(const std::string& id, const std::string& line) {
    spdlog::warn("vm: KVM failed for {} ({}); booting it again with software emulation", id, line);
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.kvm_broken = true;
    }
    co_await stop_machine(id);
}

// --- guests ------------------------------------------------------------------

// An address as the kernel's socket diagnostics want it; a v4-mapped IPv6
// address is the IPv4 socket it stands for.
struct DiagAddress {
    int family = 0;
    std::array<std::uint32_t, 4> words{};
};

std::optional<DiagAddress> diag_address(const std::string& text) {
    DiagAddress out;
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        out.family = AF_INET;
        std::memcpy(out.words.data(), &a4, sizeof a4);
    } else if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        out.family = AF_INET6;
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            out.family = AF_INET;
            std::memcpy(out.words.data(), &a6.s6_addr[12], 4);
        } else {
            std::memcpy(out.words.data(), &a6, sizeof a6);
        }
    } else {
        return std::nullopt;
    }
    return out;
}

// The peer's end of a loopback connection, as the kernel's socket
// diagnostics name it: the socket's inode and its owner's uid.
struct PeerSocket {
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;
};

// One diagnostics socket per thread, opened at its first use: a lookup is
// then one request and its one answer. -1 where the kernel offers none.
int diag_socket() {
    struct Held {
        int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        Held() {
            timeval tv{.tv_sec = 1, .tv_usec = 0};
            if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        ~Held() {
            if (fd >= 0) ::close(fd);
        }
    };
    thread_local Held held;
    if (held.fd < 0) {
        static std::once_flag told;
        std::call_once(told, [] {
            spdlog::warn("the kernel gives no socket owners here (NETLINK_SOCK_DIAG): connections whose account "
                         "cannot be checked reach only the routes that need the key");
        });
    }
    return held.fd;
}

// The peer's end of a loopback connection (the socket whose own address is
// the peer's and whose remote address is ours), found by an exact lookup of
// the socket diagnostics. Matching the four parts keeps out other sockets
// that share the peer's port, such as one in TIME-WAIT. None when the kernel
// does not know it, or names no inode.
std::atomic<bool> g_owner_lookup_fails{false};

std::optional<PeerSocket> peer_socket(const net::ConnectionEnds& ends) {
    if (g_owner_lookup_fails.load(std::memory_order_relaxed)) return std::nullopt;
    const auto peer = diag_address(ends.peer_address);
    const auto local = diag_address(ends.local_address);
    if (!peer || !local || peer->family != local->family) return std::nullopt;
    const int fd = diag_socket();
    if (fd < 0) return std::nullopt;

    thread_local std::uint32_t last_seq = 0;
    const std::uint32_t seq = ++last_seq;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = seq;
    msg.req.sdiag_family = static_cast<std::uint8_t>(peer->family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(ends.peer_port);
    msg.req.id.idiag_dport = htons(ends.local_port);
    std::memcpy(msg.req.id.idiag_src, peer->words.data(), sizeof msg.req.id.idiag_src);
    std::memcpy(msg.req.id.idiag_dst, local->words.data(), sizeof msg.req.id.idiag_dst);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{.nl_family = AF_NETLINK};
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return std::nullopt;

    // The answer to an earlier request that timed out may come first: skipped.
    alignas(nlmsghdr) std::array<char, 8192> buf{};
    for (int tries = 0; tries < 4; ++tries) {
        ssize_t n = -1;
        do {
            n = ::recv(fd, buf.data(), buf.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return std::nullopt;
        auto len = static_cast<std::uint32_t>(n);
        auto* h = reinterpret_cast<nlmsghdr*>(buf.data());
        if (!NLMSG_OK(h, len)) return std::nullopt;
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (d->idiag_inode == 0) return std::nullopt;
        return PeerSocket{.inode = d->idiag_inode, .uid = d->idiag_uid};
    }
    return std::nullopt;
}

// The user's own account, or root's (which reads the data folder anyway). A
// socket of a user namespace that does not map into ours carries the
// overflow uid: another account, like any other.
bool users_own(std::uint32_t uid) { return uid == ::geteuid() || uid == 0; }

// Each other account is logged once, for a bounded number of them.
void note_other_account(std::uint32_t uid) {
    constexpr std::size_t kLogged = 64;
    static std::mutex mutex;
    static std::set<std::uint32_t> logged;
    std::lock_guard lock(mutex);
    if (logged.size() >= kLogged || !logged.insert(uid).second) return;
    spdlog::warn("refusing connections of uid {}: this server serves only its own user{}", uid,
                 logged.size() == kLogged ? " (further accounts are not logged)" : "");
}

// The boxes that have a pid file, valid ids only.
std::vector<std::string> pid_file_ids() {
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(vm_dir() / "disks", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with("box-") || !name.ends_with(".pid")) continue;
        auto id = name.substr(4, name.size() - 8);
        if (valid_vm_id(id)) ids.push_back(std::move(id));
    }
    return ids;
}

enum class Owns { Yes, No, Unknown };

Owns owns_socket(pid_t pid, std::uint64_t inode) {
    const std::string want = fmt::format("socket:[{}]", inode);
    std::error_code ec;
    fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code lec;
        if (fs::read_symlink(it->path(), lec).string() == want) return Owns::Yes;
    }
    if (!ec) return Owns::No;
    // A process that is gone owns nothing; one whose table cannot be read might.
    return ec == std::errc::no_such_file_or_directory || ::kill(pid, 0) != 0 ? Owns::No : Owns::Unknown;
}

}  // namespace

// --- names and paths -----------------------------------------------------------

bool is_aarch64(std::string_view arch) { return arch == "aarch64"; }
std::string_view guest_arch(std::string_view arch) { return is_aarch64(arch) ? "aarch64" : "x86_64"; }

bool valid_vm_id(std::string_view id) {
    // A box id names files and goes into QEMU's comma-separated options: the
    // file-name rule, and none of the characters those options give a meaning.
    if (!fennimar_utils::file_name::usable(id)) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

fs::path vm_dir() { return runtime_dir() / "vm"; }
fs::path images_dir() { return box_image::images_dir(); }
fs::path seed_dir(std::string_view id) { return vm_dir() / "seed" / std::string(id); }
fs::path overlay_path(std::string_view id) { return vm_dir() / "disks" / fmt::format("box-{}.qcow2", id); }
fs::path qemu_pid_path(std::string_view id) { return vm_dir() / "disks" / fmt::format("box-{}.pid", id); }
fs::path vnc_socket(std::string_view id) { return vm_dir() / "vnc" / fmt::format("box-{}.sock", id); }
fs::path qmp_socket(std::string_view id) { return vm_dir() / "qmp" / fmt::format("box-{}.sock", id); }
fs::path qemu_log_path(std::string_view id) { return vm_dir() / "logs" / fmt::format("box-{}.qemu.log", id); }
fs::path serial_log_path(std::string_view id) { return vm_dir() / "logs" / fmt::format("box-{}.serial.log", id); }

// --- processes -----------------------------------------------------------------

std::optional<std::uint32_t> read_pid_file(const fs::path& path) {
    auto text = fu::fs::read_file_to_string(path);
    if (!text) return std::nullopt;
    const std::string trimmed = trim(*text);
    std::string_view s = trimmed;
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return pid;
}

bool pid_file_alive(std::string_view id) {
    const auto path = qemu_pid_path(id);
    const auto pid = read_pid_file(path);
    if (!pid || !process_alive(*pid)) return false;
    if (is_our_qemu(*pid, id)) {
        // Its guest reaches our ports like the guest of a machine we started.
        adopt(id, static_cast<pid_t>(*pid));
        return true;
    }
    std::error_code ec;
    fs::remove(path, ec);
    return false;
}

bool qemu_alive(std::string_view id) {
    std::shared_ptr<Machine> m;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        if (auto it = r.machines.find(id); it != r.machines.end()) m = it->second;
    }
    if (!m) return pid_file_alive(id);
    bool exited = false;
    {
        std::lock_guard lock(m->mutex);
        exited = m->child.try_wait().has_value();
    }
    if (!exited) return true;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.machines.find(id); it != r.machines.end() && it->second == m) r.machines.erase(it);
    return false;
}

void kill_pid_file(std::string_view id, int signal) {
    const auto path = qemu_pid_path(id);
    if (auto pid = read_pid_file(path); pid && process_alive(*pid) && is_our_qemu(*pid, id))
        ::kill(static_cast<pid_t>(*pid), signal);
    std::error_code ec;
    fs::remove(path, ec);
}

void drop_vnc_socket(std::string_view id) {
    std::error_code ec;
    fs::remove(vnc_socket(id), ec);
}

std::optional<fs::path> vnc_endpoint(std::string_view id) {
    if (!qemu_alive(id)) return std::nullopt;
    const auto socket = vnc_socket(id);
    std::error_code ec;
    (void)fs::symlink_status(socket, ec);
    if (ec) return std::nullopt;
    return socket;
}

std::string qemu_log_tail(const fs::path& log) {
    // The last line is near the end, whatever the log's size.
    const std::string text = fu::fs::read_file_tail(log, 64 * 1024);
    std::size_t end = text.size();
    while (end > 0) {
        const auto start = text.rfind('\n', end - 1);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        auto line = trim(std::string_view(text).substr(from, end - from));
        if (!line.empty()) return line;
        if (start == std::string::npos) break;
        end = start;
    }
    return {};
}

void set_kvm_device(const fs::path& device) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.kvm_device = device;
    r.kvm_broken = false;
}

std::optional<std::string> kvm_failure(std::string_view id) {
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.machines.find(id);
        if (it == r.machines.end() || !it->second->kvm) return std::nullopt;
    }
    // The message comes at the first instructions the vCPU cannot run: near the log's start.
    std::ifstream in(qemu_log_path(id), std::ios::binary);
    std::string head(256 * 1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    const auto at = head.find(kKvmFailure);
    if (at == std::string::npos) return std::nullopt;
    const auto start = head.rfind('\n', at);
    const auto from = start == std::string::npos ? 0 : start + 1;
    return trim(std::string_view(head).substr(from, head.find('\n', at) - from));
}

void register_process(const std::string& id, box_agent::Child child, bool kvm) {
    auto m = std::make_shared<Machine>(std::move(child), kvm);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.machines[id] = std::move(m);
}

std::optional<std::string> converged(const std::string& id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.converged.find(id); it != r.converged.end()) return it->second;
    return std::nullopt;
}

// --- the command line ----------------------------------------------------------

std::vector<std::string> display_args(const fs::path& socket, bool accelerated) {
    return {"-vga",
            "none",
            "-device",
            accelerated ? "virtio-gpu-gl-pci,venus=on,blob=on,hostmem=4G,max_hostmem=4G" : "virtio-gpu-pci",
            "-display",
            accelerated ? "egl-headless" : "none",
            "-vnc",
            "unix:" + opt_value(socket)};
}

std::vector<std::string> firmware_args(bool aarch64, const fs::path& firmware) {
    if (aarch64) return {"-bios", firmware.string()};
    return {"-drive", "if=pflash,format=raw,readonly=on,file=" + opt_value(firmware)};
}

std::optional<fs::path> uefi_firmware_path(bool aarch64) {
    static const std::vector<const char*> arm = {
        "/usr/share/AAVMF/AAVMF_CODE.fd",          "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd",
        "/usr/share/edk2/aarch64/QEMU_EFI.fd",     "/usr/share/qemu/edk2-aarch64-code.fd",
        "/opt/homebrew/share/qemu/edk2-aarch64-code.fd", "/usr/local/share/qemu/edk2-aarch64-code.fd"};
    static const std::vector<const char*> x86 = {
        "/usr/share/OVMF/OVMF_CODE.fd",
        "/usr/share/OVMF/OVMF_CODE_4M.fd",
        "/usr/share/OVMF/OVMF_CODE.secboot.fd",
        "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd",
        "/usr/share/OVMF/x64/OVMF_CODE.4m.fd",
        "/usr/share/OVMF/x64/OVMF_CODE.fd",
        "/usr/share/edk2/x64/OVMF_CODE.fd",
        "/usr/share/edk2-ovmf/x64/OVMF_CODE.fd",
        "/usr/share/qemu/edk2-x86_64-code.fd",
        "/opt/homebrew/share/qemu/edk2-x86_64-code.fd",
        "/usr/local/share/qemu/edk2-x86_64-code.fd"};
    for (const char* p : aarch64 ? arm : x86) {
        std::error_code ec;
        (void)fs::status(p, ec);
        if (!ec) return fs::path(p);
    }
    return std::nullopt;
}

std::expected<std::string, std::string> local_agent_url(std::string_view id) {
    const auto base = rest_base_url();
    if (!base) return std::unexpected(std::string("the embedded server has not bound its port yet"));
    const auto colon = base->rfind(':');
    const std::string port = colon == std::string::npos ? std::string() : base->substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(fmt::format("could not parse the server port from `{}`", *base));
    return fmt::format("ws://10.0.2.2:{}/api/native/boxes/{}/agent", port, id);
}

bool kvm_usable(bool aarch64) {
    if (aarch64 != (arch_name() == "aarch64")) return false;
    fs::path device;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        if (r.kvm_broken) return false;
        device = r.kvm_device;
    }
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::vector<bool> display_attempts() {
    const char* gl = std::getenv("VELANTRINE_VM_GL");
    const bool accelerated = gl && std::string_view(gl) == "1" && !std::getenv("VELANTRINE_VM_NO_GL");
    if (accelerated) return {true, false};
    return {false};
}

std::vector<std::string> CommandLine::args(bool accelerated) const {
    std::vector<std::string> out = head;
    for (auto& a : display_args(vnc, accelerated)) out.push_back(std::move(a));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

CommandLine qemu_command(std::string_view id, const VmSpec& spec, bool kvm, const fs::path& firmware) {
    const bool arm = is_aarch64(spec.arch);
    CommandLine c;
    c.program = arm ? "qemu-system-aarch64" : "qemu-system-x86_64";
    std::string machine = arm ? "virt" : "q35";
    machine += kvm ? ",accel=kvm" : ",accel=tcg";
    if (arm) machine += ",highmem=on";
    c.head = {"-machine", machine, "-cpu", kvm ? "host" : "max", "-smp", std::to_string(spec.vm_cpu),
              "-m", std::to_string(spec.vm_memory_mb)};
    for (auto& a : firmware_args(arm, firmware)) c.head.push_back(std::move(a));
    c.vnc = vnc_socket(id);
    c.tail = {"-pidfile",
              qemu_pid_path(id).string(),
              "-device",
              "virtio-keyboard-pci",
              "-device",
              "virtio-mouse-pci",
              "-usb",
              "-device",
              "usb-kbd",
              "-device",
              "virtio-tablet-pci",
              "-drive",
              "if=virtio,file=" + opt_value(overlay_path(id)) + ",format=qcow2",
              "-device",
              "virtio-net-pci,netdev=net0",
              "-netdev",
              "user,id=net0",
              // Appended, not rewritten: the log can then be cut while QEMU writes.
              "-chardev",
              "file,id=serial0,path=" + opt_value(serial_log_path(id)) + ",append=on",
              "-serial",
              "chardev:serial0",
              "-monitor",
              "none",
              // A monitor of our own for the power button; the folder is 0700.
              "-qmp",
              "unix:" + opt_value(qmp_socket(id)) + ",server=on,wait=off",
              "-drive",
              std::string(arm ? "if=virtio," : "") + "file=" + opt_value(seed_dir(id) / "seed.iso") + ",format=raw"};
    return c;
}

// Keeps the box's serial log bounded while its QEMU runs; one watch per box.
void watch_serial_log(asio::any_io_executor ex, const std::string& id) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> watched;
    {
        std::lock_guard lock(mutex);
        if (!watched.insert(id).second) return;
    }
    auto watch = [](std::string id) -> asio::awaitable<void> {
        // A second of a fast guest's output is the most the log runs over.
        do {
            fu::fs::bound_appended_log(serial_log_path(id), kSerialLogCap, kSerialLogKeep);
            co_await fu::async::sleep_for(std::chrono::seconds(1));
        } while (qemu_alive(id));
        std::lock_guard lock(mutex);
        watched.erase(id);
    };
    fu::async::spawn(ex, watch(id), "vm serial log " + id);
}

// --- boot ----------------------------------------------------------------------

asio::awaitable<std::expected<void, std::string>> boot(std::string id, std::string token, VmSpec spec) {
    using Result = std::expected<void, std::string>;
    // The id goes into paths and QEMU options, the token into a line of box.env.
    if (!valid_vm_id(id)) co_return std::unexpected(std::string("invalid box id"));
    if (std::any_of(token.begin(), token.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        co_return std::unexpected(std::string("invalid agent token"));
    const bool arm = is_aarch64(spec.arch);
    const std::string program = arm ? "qemu-system-aarch64" : "qemu-system-x86_64";

    std::vector<std::string> argv4{program, "--version"};
    auto version = co_await run_tool(std::move(argv4), false, kToolLimit);
    if (!version || version->code != 0)
        co_return std::unexpected(fmt::format(
            "{} is not installed — install QEMU (`brew install qemu` on macOS, or your distro's qemu-system package)",
            program));
    auto firmware = uefi_firmware_path(arm);
    if (!firmware) {
        if (arm)
            co_return std::unexpected(std::string(
                "UEFI firmware (AAVMF/edk2-aarch64) not found — install qemu-efi-aarch64 (Debian/Ubuntu), "
                "edk2-armvirt (Arch), or `brew install qemu` (macOS)"));
        co_return std::unexpected(std::string(
            "UEFI firmware (OVMF/edk2) not found — install ovmf (Debian/Ubuntu), edk2-ovmf (Arch), or `brew install "
            "qemu` (macOS)"));
    }
    if (auto made = private_dir(vm_dir()); !made) co_return std::unexpected("mkdir: " + made.error());
    const std::vector<fs::path> dirs{images_dir(), vm_dir() / "disks"};
    for (const auto& dir : dirs) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) co_return std::unexpected("mkdir: " + ec.message());
    }
    {
        std::error_code ec;
        fs::create_directories(vm_dir() / "logs", ec);
        if (ec) co_return std::unexpected("mkdir logs: " + ec.message());
    }
    if (auto base = base_image(arm); !base) co_return std::unexpected(base.error());

    if (pid_file_alive(id)) {
        spdlog::info("vm: adopting the running guest for {} (started by a previous server instance)", id);
        co_return Result{};
    }
    if (auto r = co_await ensure_overlay(id, spec, arm); !r) co_return r;
    if (auto r = co_await write_seed(id, token, arm); !r) co_return r;
    {
        std::error_code ec;
        fs::create_directories(vm_dir() / "vnc", ec);
        if (ec) co_return std::unexpected("mkdir vnc: " + ec.message());
        drop_vnc_socket(id);
        if (auto made = private_dir(vm_dir() / "qmp"); !made) co_return std::unexpected("mkdir qmp: " + made.error());
        fs::remove(qmp_socket(id), ec);
    }

    const bool kvm = kvm_usable(arm);
    const auto command = qemu_command(id, spec, kvm, *firmware);
    const auto attempts = display_attempts();
    const auto log = qemu_log_path(id);
    std::string last_error;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        const bool accelerated = attempts[i];
        if (i > 0 && !attempts[0]) break;
        drop_vnc_socket(id);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) co_return std::unexpected("create qemu log: " + errno_text(errno));
        const int err = ::fcntl(out, F_DUPFD_CLOEXEC, 0);
        if (err < 0) {
            const int e = errno;
            ::close(out);
            co_return std::unexpected("clone qemu log: " + errno_text(e));
        }
        std::error_code ec;
        fs::remove(qemu_pid_path(id), ec);
        std::vector<std::string> argv{command.program};
        for (auto& a : command.args(accelerated)) argv.push_back(std::move(a));
        auto child = box_agent::Child::spawn(
            {.argv = std::move(argv), .stdout_fd = out, .stderr_fd = err, .survives_drop = true});
        ::close(out);
        ::close(err);
        if (!child) {
            last_error = fmt::format("spawn {}: {}", command.program, child.error());
            continue;
        }
        register_process(id, std::move(*child), kvm);
        watch_serial_log(co_await asio::this_coro::executor, id);
        co_await fu::async::sleep_for(std::chrono::milliseconds(350));
        if (qemu_alive(id) && kvm) {
            // A KVM failure leaves QEMU running: its log tells.
            for (auto waited = std::chrono::milliseconds(350); waited < kKvmWatch && qemu_alive(id);
                 waited += std::chrono::milliseconds(100)) {
                if (auto failed = kvm_failure(id)) {
                    co_await leave_kvm(id, *failed);
                    co_return co_await boot(std::move(id), std::move(token), std::move(spec));
                }
                co_await fu::async::sleep_for(std::chrono::milliseconds(100));
            }
        }
        if (qemu_alive(id)) {
            // QEMU makes it with the process's umask: the owner's alone, as its folder is.
            ::chmod(qmp_socket(id).c_str(), 0600);
            spdlog::info("vm: booted qemu ({}{}) for {} (log: {})", spec.arch, accelerated ? ", gl" : "", id,
                         log.string());
            co_return Result{};
        }
        last_error = qemu_log_tail(log);
        spdlog::warn("vm: qemu exited immediately for {} ({} display): {}", id,
                     accelerated ? "accelerated" : "software", last_error);
    }
    if (!last_error.empty()) co_return std::unexpected(last_error);
    co_return std::unexpected(std::string("the box's QEMU process exited immediately"));
}

// --- lifecycle -----------------------------------------------------------------

asio::awaitable<void> converge(std::string id, std::string status, std::string web_token, std::string agent_token,
                               VmSpec spec) {
    auto& r = registry();
    if (status == "ready" || status == "creating") {
        if (qemu_alive(id)) {
            // A machine adopted at start has no watch of its own.
            fu::fs::bound_appended_log(serial_log_path(id), kSerialLogCap, kSerialLogKeep);
            // A KVM failure after the boot's watch: the guest is not coming up.
            auto failed = kvm_failure(id);
            if (!failed) co_return;
            co_await leave_kvm(id, *failed);
        }
        auto booted = co_await boot(id, agent_token, spec);
        if (!booted) {
            spdlog::error("vm: boot failed for {}: {}", id, booted.error());
            (void)co_await report_status(id, "failed", booted.error(), web_token);
            co_return;
        }
        // A later "stopped" must stop this machine again.
        std::lock_guard lock(r.mutex);
        r.converged.erase(id);
    } else if (status == "stopped" || status == "failed") {
        if (status == "stopped" && converged(id) == std::optional<std::string>("stopped")) co_return;
        if (!valid_vm_id(id)) co_return;
        co_await stop_machine(id);
        std::lock_guard lock(r.mutex);
        r.converged[id] = status;
    }
}

asio::awaitable<void> destroy(std::string id) {
    if (!valid_vm_id(id)) co_return;
    co_await kill_machine(take_machine(id));
    kill_pid_file(id);
    std::error_code ec;
    fs::remove(overlay_path(id), ec);
    drop_vnc_socket(id);
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.converged.erase(id);
    }
    spdlog::info("vm: destroyed {}", id);
}

namespace {

// A file descriptor closed on every way out.
struct SocketFd {
    int fd = -1;
    ~SocketFd() {
        if (fd >= 0) ::close(fd);
    }
};

// The next QMP message that is not an event: a reply, or the greeting.
std::expected<nlohmann::json, std::string> qmp_reply(int fd, std::string& pending) {
    constexpr std::size_t kLineCap = 1 << 16;
    for (;;) {
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            auto message = fu::json::parse_json(line);
            if (!message || !message->is_object()) return std::unexpected(std::string("QMP sent what is not JSON"));
            if (!message->contains("event")) return std::move(*message);
        }
        if (pending.size() > kLineCap) return std::unexpected(std::string("QMP sent a line without end"));
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("QMP read: " + errno_text(errno));
        if (n == 0) return std::unexpected(std::string("QMP closed the connection"));
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

std::expected<void, std::string> qmp_command(int fd, std::string& pending, std::string_view execute) {
    const std::string line = fmt::format("{{\"execute\":\"{}\"}}\n", execute);
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return std::unexpected("QMP write: " + errno_text(errno));
    auto reply = qmp_reply(fd, pending);
    if (!reply) return std::unexpected(reply.error());
    if (!reply->contains("return")) return std::unexpected(fmt::format("QMP refused {}: {}", execute, reply->dump()));
    return {};
}

// The box's machine powered off, or killed once `grace` is over; a timer of
// its own. Only this machine is touched: a new one booted for the box
// meanwhile stays.
asio::awaitable<void> power_down(std::string id, std::chrono::steady_clock::duration grace) {
    std::shared_ptr<Machine> m;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        if (auto it = r.machines.find(id); it != r.machines.end()) m = it->second;
    }
    const auto running = [&] {
        if (!m) return pid_file_alive(id);
        std::lock_guard lock(m->mutex);
        return !m->child.try_wait().has_value();
    };
    auto job = [socket = qmp_socket(id)] { return qmp_powerdown(socket); };
    if (auto pressed = co_await fu::async::run_blocking(std::move(job)); !pressed)
        spdlog::warn("vm: power button of {} not pressed ({}); it is killed after the grace", id, pressed.error());
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (running() && std::chrono::steady_clock::now() < deadline)
        co_await fu::async::sleep_for(std::chrono::milliseconds(100));
    const bool killed = running();
    if (killed) {
        spdlog::warn("vm: {} did not power off within the grace; killing it", id);
        if (m) co_await kill_machine(m);
        else kill_pid_file(id, SIGKILL);
    }
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        if (auto it = r.machines.find(id); it != r.machines.end() && it->second == m) r.machines.erase(it);
        r.stopping.erase(id);
        r.omitted.erase(id);
        r.converged.erase(id);
    }
    if (!m || !qemu_alive(id)) {
        kill_pid_file(id);
        drop_vnc_socket(id);
        std::error_code ec;
        fs::remove(qmp_socket(id), ec);
    }
    spdlog::info("vm: stopped {} ({}; its box is not listed, the disk is kept)", id,
                 killed ? "killed after the grace" : "powered off");
}

}  // namespace

std::expected<void, std::string> qmp_powerdown(const fs::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof addr.sun_path) return std::unexpected(std::string("QMP socket path too long"));
    std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
    SocketFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (fd.fd < 0) return std::unexpected("QMP socket: " + errno_text(errno));
    const timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected("QMP connect: " + errno_text(errno));
    std::string pending;
    auto greeting = qmp_reply(fd.fd, pending);
    if (!greeting) return std::unexpected(greeting.error());
    if (!greeting->contains("QMP")) return std::unexpected(std::string("no QMP greeting"));
    if (auto ready = qmp_command(fd.fd, pending, "qmp_capabilities"); !ready) return ready;
    return qmp_command(fd.fd, pending, "system_powerdown");
}

void set_stop_timing_for_testing(StopTiming timing) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.stop_timing = timing;
}

asio::awaitable<void> reconcile(std::vector<std::string> keep) {
    auto kept = [&](const std::string& id) { return std::find(keep.begin(), keep.end(), id) != keep.end(); };
    std::vector<std::string> gone;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto& [id, m] : r.machines)
            if (!kept(id)) gone.push_back(id);
    }
    // Machines of an earlier server instance are known only by their pid files.
    for (auto& id : pid_file_ids()) {
        if (kept(id) || std::find(gone.begin(), gone.end(), id) != gone.end()) continue;
        if (pid_file_alive(id)) gone.push_back(std::move(id));
    }
    std::erase_if(gone, [](const std::string& id) { return !valid_vm_id(id); });
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> due;
    std::chrono::steady_clock::duration grace{};
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        grace = r.stop_timing.grace;
        // Listed again, or no longer running: the count starts over.
        std::erase_if(r.omitted, [&](const auto& entry) {
            return std::find(gone.begin(), gone.end(), entry.first) == gone.end();
        });
        for (const auto& id : gone) {
            const auto [since, first] = r.omitted.try_emplace(id, now);
            if (first) {
                spdlog::info("vm: {} is not in the box list; it is powered down only if a list {} s from now leaves "
                             "it out too",
                             id, std::chrono::duration_cast<std::chrono::seconds>(r.stop_timing.omission).count());
                continue;
            }
            if (now - since->second < r.stop_timing.omission || !r.stopping.insert(id).second) continue;
            due.push_back(id);
        }
    }
    const auto ex = co_await asio::this_coro::executor;
    for (auto& id : due) {
        spdlog::info("vm: powering down {} (left out of two box lists a minute apart or more)", id);
        fu::async::spawn(ex, power_down(id, grace), "vm power-down " + id);
    }
}

asio::awaitable<std::expected<void, std::string>> report_status(std::string id, std::string status,
                                                               std::optional<std::string> reason,
                                                               std::string web_token) {
    fu::http::CurlClient client(co_await asio::this_coro::executor);
    fu::http::HttpRequest request;
    request.method = "POST";
    request.url = backend::join_url(backend::backend_url(),
                                    "/api/web/boxes/" + fu::url::percent_encode(id) + "/vm/status");
    request.total_timeout = std::chrono::seconds(15);
    request.headers.emplace_back("cookie", "vtn_web=" + web_token);
    request.headers.emplace_back("content-type", "application/json");
    json body{{"status", status}};
    if (reason) body["reason"] = *reason;
    request.body = fu::json::to_compact(body);
    auto reply = co_await client.send(std::move(request), fennimar_utils::http::JsonKind::Acknowledgement);
    if (!reply) co_return std::unexpected("report status: " + reply.error().to_string());
    if (reply->status < 200 || reply->status > 299)
        co_return std::unexpected(fmt::format("report status HTTP {}", reply->status));
    co_return std::expected<void, std::string>{};
}

// --- guests ----------------------------------------------------------------------

net::ConnectionOrigin classify_peer(const net::ConnectionEnds& ends) {
    const auto peer = peer_socket(ends);
    if (peer && !users_own(peer->uid)) {
        note_other_account(peer->uid);
        return net::ConnectionOrigin::OtherAccount;
    }
    const auto pids = machine_pids();
    if (pids.empty()) return peer ? net::ConnectionOrigin::Local : net::ConnectionOrigin::Unverified;
    // While a machine runs, a connection whose owner cannot be established may
    // be its guest's: it gets only what a guest may reach.
    if (!peer) {
        spdlog::debug("vm: no owner found for the connection from {}:{}; treated as a guest's", ends.peer_address,
                      ends.peer_port);
        return net::ConnectionOrigin::VmGuest;
    }
    bool unknown = false;
    for (pid_t pid : pids) {
        const Owns owns = owns_socket(pid, peer->inode);
        if (owns == Owns::Yes) return net::ConnectionOrigin::VmGuest;
        unknown = unknown || owns == Owns::Unknown;
    }
    return unknown ? net::ConnectionOrigin::VmGuest : net::ConnectionOrigin::Local;
}

void owner_lookup_fails_for_tests(bool fails) { g_owner_lookup_fails.store(fails, std::memory_order_relaxed); }

void adopt_running_machines() {
    for (const auto& id : pid_file_ids()) (void)pid_file_alive(id);
}

}  // namespace velantrine::server::boxes::vm
