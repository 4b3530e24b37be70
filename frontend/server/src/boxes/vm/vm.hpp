// The local virtual machine of a "vm" box: a QEMU process on this computer,
// booted from the installed box OS image over a copy-on-write overlay, with a
// seed disc that tells the guest's agent where to connect. Paths, liveness,
// the command line, the boot, and the lifecycle the coordinator drives.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boxes/process.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::boxes::vm {

namespace fs = std::filesystem;

// The sizing of one box's machine; the defaults stand for what the box lacks.
struct VmSpec {
    std::string arch = "x86_64";
    std::uint32_t vm_cpu = 4;
    std::uint32_t vm_memory_mb = 4096;
    std::uint32_t vm_disk_gb = 32;
};

// Exactly "aarch64" selects an aarch64 guest; everything else is x86_64.
bool is_aarch64(std::string_view arch);
std::string_view guest_arch(std::string_view arch);

// Ids we put in file names and on QEMU's command line: [A-Za-z0-9._-], not "." or "..".
bool valid_vm_id(std::string_view id);

fs::path vm_dir();
fs::path images_dir();
fs::path seed_dir(std::string_view id);
fs::path overlay_path(std::string_view id);
fs::path qemu_pid_path(std::string_view id);
fs::path vnc_socket(std::string_view id);
// The machine's QMP socket, in a 0700 folder of its own kind: how a power-down
// reaches the guest as a press of its power button.
fs::path qmp_socket(std::string_view id);
fs::path qemu_log_path(std::string_view id);
fs::path serial_log_path(std::string_view id);
// QEMU appends the guest's serial output to its log; past the cap the log is
// cut to its newest `keep` bytes, so a guest that writes without end cannot
// fill the disk.
inline constexpr std::uintmax_t kSerialLogCap = 4u << 20;
inline constexpr std::size_t kSerialLogKeep = 1u << 20;

std::optional<std::uint32_t> read_pid_file(const fs::path& path);
// The pid file names a live QEMU of this box. A file naming anything else is
// stale: it is deleted here.
bool pid_file_alive(std::string_view id);
// The box's QEMU runs, under this server or found by its pid file.
bool qemu_alive(std::string_view id);
// `signal` (SIGTERM unless given) to a live QEMU of this box named by the
// pid file; the file goes in any case.
void kill_pid_file(std::string_view id, int signal = 15);
void drop_vnc_socket(std::string_view id);
// The VNC socket while the box's QEMU runs and the socket exists.
std::optional<fs::path> vnc_endpoint(std::string_view id);
// The last non-blank line of the log, trimmed; empty when there is none.
std::string qemu_log_tail(const fs::path& log);

std::vector<std::string> display_args(const fs::path& socket, bool accelerated);
std::vector<std::string> firmware_args(bool aarch64, const fs::path& firmware);
std::optional<fs::path> uefi_firmware_path(bool aarch64);
// "ws://10.0.2.2:{port}/api/native/boxes/{id}/agent" from the REST base address.
std::expected<std::string, std::string> local_agent_url(std::string_view id);

// Hardware acceleration for this guest: /dev/kvm can be opened, the guest is
// of our architecture, and no guest has failed under KVM in this process.
bool kvm_usable(bool aarch64);
// The device kvm_usable opens (tests give one of their own); an earlier KVM failure is forgotten.
void set_kvm_device(const fs::path& device);
// The line of the box's QEMU log that says KVM failed, for a machine this
// server started with KVM; none otherwise.
std::optional<std::string> kvm_failure(std::string_view id);
// The display attempts of a boot, in order: true is accelerated.
std::vector<bool> display_attempts();

// QEMU's command line but for the display arguments of an attempt.
struct CommandLine {
    std::string program;
    std::vector<std::string> head;
    fs::path vnc;
    std::vector<std::string> tail;
    std::vector<std::string> args(bool accelerated) const;
};
CommandLine qemu_command(std::string_view id, const VmSpec& spec, bool kvm, const fs::path& firmware);

// A helper tool of the boot (qemu-img, xorriso): its exit code and, when
// `capture`, its standard output (at most kToolOutputCap bytes; more is an
// error). At `limit` it is killed with all it started: "{tool} timed out
// after N s".
struct ToolRun {
    long long code = -1;
    std::string out;
};
inline constexpr std::chrono::seconds kToolLimit{600};
inline constexpr std::size_t kToolOutputCap = 1 << 20;
boost::asio::awaitable<std::expected<ToolRun, std::string>> run_tool(std::vector<std::string> argv, bool capture,
                                                                     std::chrono::seconds limit);

// Starts the box's machine unless it already runs from an earlier server.
boost::asio::awaitable<std::expected<void, std::string>> boot(std::string id, std::string token, VmSpec spec);

// Brings the box's machine to what the backend's status asks.
boost::asio::awaitable<void> converge(std::string id, std::string status, std::string web_token,
                                      std::string agent_token, VmSpec spec);
// The machines (ours, or found by a pid file) of boxes not in `keep` are
// powered down once two lists at least `omission` apart left them out (one
// stale or empty answer never cuts a guest): QEMU's system_powerdown over the
// machine's QMP socket, then a kill only if it still runs after `grace`. The
// power-down runs on a task of its own, so the caller is never held. Disks
// stay: a list that leaves a box out is no delete.
boost::asio::awaitable<void> reconcile(std::vector<std::string> keep);
struct StopTiming {
    std::chrono::steady_clock::duration omission = std::chrono::minutes(1);
    std::chrono::steady_clock::duration grace = std::chrono::minutes(1);
};
void set_stop_timing_for_testing(StopTiming timing);
// Asks the guest to power off: qmp_capabilities, then system_powerdown over
// the QMP socket at `socket` (blocking, each step bounded).
std::expected<void, std::string> qmp_powerdown(const fs::path& socket);
// The box's explicit delete: the machine stopped and its disk overlay removed.
boost::asio::awaitable<void> destroy(std::string id);
boost::asio::awaitable<std::expected<void, std::string>> report_status(std::string id, std::string status,
                                                                       std::optional<std::string> reason,
                                                                       std::string web_token);

// Enters a started QEMU as the box's machine (an older handle is dropped, not killed).
void register_process(const std::string& id, box_agent::Child child, bool kvm = false);
// Whether a stop of the box has been applied: "stopped" or "failed".
std::optional<std::string> converged(const std::string& id);

// A connection whose peer socket belongs to another account than the server's
// (root's counts as ours) is another account's. One whose socket belongs to
// one of our QEMU processes (started here or adopted) is a guest; so is one
// whose owner cannot be established while any of them runs; without a machine
// such a connection is unverified.
net::ConnectionOrigin classify_peer(const net::ConnectionEnds& ends);
// Tests: every owner lookup finds none, as for a peer that closed its socket
// before the accept.
void owner_lookup_fails_for_tests(bool fails);
// Enters the QEMU processes of an earlier server instance, found through their
// pid files, so that their guests are known before the first connection.
void adopt_running_machines();

}  // namespace velantrine::server::boxes::vm
