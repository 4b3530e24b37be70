/*
 * Locates, reads, writes and backs up the wallet's files under the runtime path. Manifest reads
 * and saves share one mutex, and a manifest that does not parse is moved aside before it counts as
 * empty. The backup functions work by hard link and rename: back_up_file returns the new name, and
 * restore_file takes that name to undo a replacement.
 */
#include "wallet/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/time.hpp"
#include "state/state.hpp"

namespace velantrine::server::wallet {

namespace fu = fennimar_utils;
namespace fs = std::filesystem;
using fu::Result;
using fu::Status;

// These names are the stored form and must match what to_string gives for to_json. With a renamed
// one, existing manifests would no longer parse and would be moved aside.
Status read_json(const fu::json::Value& v, WalletType& out) {
    return fu::json::read_enum(v, out, {{"Main", WalletType::Main}, {"Agent", WalletType::Agent}});
}

Status read_json(const fu::json::Value& v, WalletEntry& out) {
    fu::json::RecordReader r(v, "struct WalletEntry");
    r.required("index", out.index);
    r.required("wallet_type", out.wallet_type);
    r.required("label", out.label);
    return r.finish();
}

Status read_json(const fu::json::Value& v, WalletManifest& out) {
    fu::json::RecordReader r(v, "struct WalletManifest");
    r.required("wallets", out.wallets);
    return r.finish();
}

// ordered_json keeps insertion order, so the order of the emplace calls is the order in the file.
void to_json(nlohmann::ordered_json& j, const WalletEntry& e) {
    j = nlohmann::ordered_json::object();
    j.emplace("index", e.index);
    j.emplace("wallet_type", to_string(e.wallet_type));
    j.emplace("label", e.label);
}

void to_json(nlohmann::ordered_json& j, const WalletManifest& m) {
    j = nlohmann::ordered_json::object();
    j.emplace("wallets", m.wallets);
}

namespace {

Result<std::string> data_file(const char* name) {
    FU_TRY(auto dir, state::get_runtime_path());
    return dir + "/" + name;
}

// Manifest loads and saves are serialised so a corrupt file is moved aside
// before, never after, a save replaces it.
std::mutex& manifest_mutex() {
    static std::mutex m;
    return m;
}

// Makes a link, rename or unlink in the directory durable, as syncing a file does not cover its
// name. This is best effort: failures are not reported.
void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// First "<path><suffix>-<t>" (then "-<t>.<n>") that does not exist yet.
std::string free_name(const std::string& path, std::string_view suffix) {
    // For seed.json with ".bak" at second 1700000000 this gives "seed.json.bak-1700000000", and a
    // second backup in that same second gets "seed.json.bak-1700000000.1". The search gives up
    // after ".999", so the caller must cope with a name that is taken.
    const std::string base = path + std::string(suffix) + "-" + std::to_string(fu::time::now_seconds());
    std::string name = base;
    for (int n = 1; fu::fs::file_exists(name) && n < 1000; ++n) name = base + "." + std::to_string(n);
    return name;
}

}  // namespace

Result<std::string> seed_path() { return data_file("seed.json"); }
Result<std::string> key_path() { return data_file("key.json"); }
Result<std::string> manifest_path() { return data_file("wallets.json"); }

bool seed_exists() {
    auto p = seed_path();
    return p && fu::fs::file_exists(*p);
}

bool key_exists() {
    auto p = key_path();
    return p && fu::fs::file_exists(*p);
}

// The lock spans the read and the move, so a save cannot put a good file in place just before the
// move. It covers one call only, not a caller's whole load, edit and save, and it is not
// recursive.
Result<WalletManifest> read_manifest() {
    FU_TRY(auto path, manifest_path());
    std::lock_guard lock(manifest_mutex());
    FU_TRY(auto bytes, fu::fs::read_if_exists(path));
    // A missing file is a success without bytes, while a failed read has already returned its
    // error above.
    if (!bytes) return WalletManifest{};
    auto manifest = fu::json::parse_record<WalletManifest>(*bytes);
    if (manifest) return std::move(*manifest);
    // Read as empty only once out of the way, so that no save replaces it.
    const auto aside = fu::fs::move_aside_corrupt(path);
    // Returning an empty list here would let the next save overwrite the file that is still in
    // place.
    if (!aside)
        return fu::fail(fu::extend_err(aside.error(), "wallets.json does not parse and could not be moved aside"));
    spdlog::warn("wallets.json does not parse; kept as {}", aside->string());
    return WalletManifest{};
}

// An empty result may hide a failed read, so code that saves the list back needs read_manifest to
// tell the two apart.
WalletManifest load_manifest() {
    auto manifest = read_manifest();
    if (manifest) return std::move(*manifest);
    spdlog::warn("wallets.json: {}", manifest.error().message.value_or(manifest.error().to_string()));
    return {};
}

Status save_manifest(const WalletManifest& manifest) {
    FU_TRY(auto path, manifest_path());
    std::lock_guard lock(manifest_mutex());
    return fu::json::write_secret_json_to_file(path, manifest);
}

std::string wallet_id(std::uint32_t index) { return "wallet-" + std::to_string(index); }

// The backup shares its data with the original until the original is replaced. A replacement must
// therefore be renamed over the path; writing into the file in place would change the backup too.
// If the chosen name is taken, link fails and nothing is overwritten.
Result<std::optional<std::string>> back_up_file(const std::string& path) {
    if (!fu::fs::file_exists(path)) return std::optional<std::string>();
    const std::string backup = free_name(path, ".bak");
    // A hard link keeps the original in place until its replacement is
    // renamed over it, so a crash never leaves the wallet without a file.
    if (::link(path.c_str(), backup.c_str()) != 0) {
        return fu::fail(fu::extend_err(std::error_code(errno, std::generic_category()),
                                       "could not back up `" + path + "`"));
    }
    ::chmod(backup.c_str(), 0600);
    // Never rotated out: each one may be the only copy of a wallet's seed.
    sync_dir(fs::path(path).parent_path());
    return std::optional<std::string>(backup);
}

// An empty backup means there was no file before, so a new one is removed. If the path was never
// replaced, both names still refer to the same file, and rename then leaves both in place.
void restore_file(const std::string& path, const std::optional<std::string>& backup) {
    if (backup) ::rename(backup->c_str(), path.c_str());
    else ::unlink(path.c_str());
    sync_dir(fs::path(path).parent_path());
}

// A missing file counts as success. The unlink comes after the backup link exists and drops just
// one name, so the data stays reachable under the other.
Status retire_file(const std::string& path) {
    if (!fu::fs::file_exists(path)) return {};
    if (auto backup = back_up_file(path); !backup) return fu::fail(std::move(backup.error()));
    if (::unlink(path.c_str()) != 0) {
        return fu::fail(fu::extend_err(std::error_code(errno, std::generic_category()),
                                       "could not retire `" + path + "`"));
    }
    sync_dir(fs::path(path).parent_path());
    return {};
}

boost::asio::awaitable<net::Response> wallet_exists(Call&) {
    co_return net::Response::json(200, nlohmann::json{{"has_wallets", seed_exists()}});
}

}  // namespace velantrine::server::wallet
