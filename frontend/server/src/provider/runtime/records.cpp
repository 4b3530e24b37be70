/*
 * Keeps one JSON file for each recorded engine runtime, so that a later server can kill the
 * runtimes whose own server is gone. A process is identified by its pid together with its start
 * time from /proc, because pids are reused. Adding a record returns that start time, and the
 * caller needs it to remove the record again. The cleanup walks the folder, leaves the records of
 * running servers alone and deletes the others. The process-wide instance is reached through a
 * weak pointer under a mutex.
 */
#include "provider/runtime/records.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fennimar_utils/fs.hpp"

namespace velantrine::server::provider::runtime {

namespace fs = std::filesystem;

namespace {

std::mutex global_mutex;
// Weak, so this global does not keep the records alive; whoever sets them has to hold them.
std::weak_ptr<RuntimeRecords> global;

fs::path proc_file(pid_t pid, const char* name) { return fs::path("/proc") / std::to_string(pid) / name; }

fs::path record_path(const fs::path& dir, pid_t pid, std::uint64_t start_time) {
    // Pid 4711 with start time 98765 gives "4711-98765.json", so a later process with the same pid
    // gets a file of its own.
    return dir / fmt::format("{}-{}.json", pid, start_time);
}

std::string_view program_of(const std::vector<std::string>& argv) {
    return argv.empty() ? std::string_view{} : std::string_view(argv.front());
}

}  // namespace

// The value counts clock ticks since boot and serves only for comparison. Nothing is returned for
// a pid of 0 or below, a process that is gone or a line that does not parse.
std::optional<std::uint64_t> process_start_time(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto stat = fennimar_utils::fs::read_file_to_string(proc_file(pid, "stat"));
    if (!stat) return std::nullopt;
    // The command name in parentheses may hold blanks and ')': fields count from the last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // What remains begins with the blank before the state, as in " S 1 4711".
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    // After the name: state is field 3, the start time field 22.
    for (int field = 3; field < 22; ++field) {
        // Searching from position 1 skips the leading blank, so each round drops one field: " S 1
        // 4711" becomes " 1 4711". After 19 rounds, from field 3 to 22, the start time is in
        // front.
        const auto blank = rest.find(' ', 1);
        if (blank == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(blank);
    }
    // from_chars does not skip blanks, so the last one has to go first.
    rest.remove_prefix(1);
    std::uint64_t ticks = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ticks);
    if (ec != std::errc{} || end == rest.data()) return std::nullopt;
    return ticks;
}

// Each argument ends with a NUL, so "a\0b\0" gives {"a", "b"}. An empty file, as a zombie has,
// gives an empty list and not nullopt.
std::optional<std::vector<std::string>> process_command_line(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = fennimar_utils::fs::read_file_to_string(proc_file(pid, "cmdline"));
    if (!text) return std::nullopt;
    std::vector<std::string> argv;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        // Without a further NUL the length is npos, which takes all the rest as the last argument.
        argv.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    return argv;
}

void to_json(nlohmann::ordered_json& j, const RuntimeRecord& r) {
    // The names must stay equal to those in read_json: a later server reads what this one wrote.
    j = nlohmann::ordered_json{{"pid", r.pid},
                               {"start_time", r.start_time},
                               {"argv", r.argv},
                               {"server_pid", r.server_pid},
                               {"server_start_time", r.server_start_time}};
}

fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, RuntimeRecord& out) {
    fennimar_utils::json::RecordReader r(v, "struct RuntimeRecord");
    r.required("pid", out.pid)
        .required("start_time", out.start_time)
        .required("argv", out.argv)
        .required("server_pid", out.server_pid)
        .required("server_start_time", out.server_start_time);
    return r.finish();
}

// Needs the process to exist still, as its start time comes from /proc. A failure is only logged
// and returns nullopt; the runtime itself is not touched.
std::optional<std::uint64_t> RuntimeRecords::add(pid_t pid, const std::vector<std::string>& argv) const {
    const pid_t server = ::getpid();
    const auto start = process_start_time(pid);
    const auto server_start = process_start_time(server);
    if (!start || !server_start) {
        spdlog::warn("runtime {} (pid {}) is not recorded: its start time is unreadable", program_of(argv), pid);
        return std::nullopt;
    }
    const RuntimeRecord record{.pid = pid,
                               .start_time = *start,
                               .argv = argv,
                               .server_pid = server,
                               .server_start_time = *server_start};
    if (auto written = fennimar_utils::json::write_json_to_file(record_path(dir_, pid, *start), record); !written) {
        spdlog::warn("runtime {} (pid {}) is not recorded: {}", program_of(argv), pid, written.error().to_string());
        return std::nullopt;
    }
    return start;
}

void RuntimeRecords::remove(pid_t pid, std::uint64_t start_time) const {
    std::error_code ec;
    // A file that is already gone, or cannot be removed, is passed over silently.
    fs::remove(record_path(dir_, pid, start_time), ec);
}

std::vector<pid_t> RuntimeRecords::stop_orphans() const {
    std::vector<pid_t> stopped;
    auto names = fennimar_utils::fs::list_dir(dir_);
    if (!names) return stopped;  // no folder yet: nothing was recorded
    for (const std::string& name : *names) {
        if (!name.ends_with(".json")) continue;
        const fs::path path = dir_ / name;
        auto record = fennimar_utils::json::read_json_from_file<RuntimeRecord>(path);
        if (record) {
            const auto server = static_cast<pid_t>(record->server_pid);
            // An empty optional never equals a number, so a server that has ended and a pid now
            // used by another process both count as gone. The records of the calling server are
            // skipped here too.
            if (process_start_time(server) == record->server_start_time) continue;  // its server still runs
            const auto pid = static_cast<pid_t>(record->pid);
            // The kill comes last and only if start time and full command line both match, so a
            // stranger that got the same pid is left alone.
            if (process_start_time(pid) == record->start_time && process_command_line(pid) == record->argv &&
                ::kill(pid, SIGKILL) == 0) {
                spdlog::info("stopped runtime {} (pid {}) left by an earlier server", program_of(record->argv), pid);
                stopped.push_back(pid);
            }
        }
        std::error_code ec;
        // Reached also for a record that cannot be read or whose process is gone, so such files do
        // not pile up.
        fs::remove(path, ec);
    }
    // These pids were sent SIGKILL, but their end is not awaited.
    return stopped;
}

std::shared_ptr<RuntimeRecords> runtime_records() {
    std::lock_guard lock(global_mutex);
    // Null if none were set or their last owner has let go. The returned pointer keeps them alive
    // while the caller uses it.
    return global.lock();
}

void set_runtime_records(std::shared_ptr<RuntimeRecords> records) {
    std::lock_guard lock(global_mutex);
    global = records;
}

}  // namespace velantrine::server::provider::runtime
