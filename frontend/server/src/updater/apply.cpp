/*
 * Installs a downloaded update image in place of the running app. The image path comes from the
 * shared updater record; the image is checked against its signed manifest, unpacked into a staging
 * folder and inspected there. A generated shell script then does the part the server cannot do for
 * itself: it waits for the server to exit, swaps the install folder and starts the new app.
 * Failures before the script is launched end up in the record as Phase::Error with a text.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <spdlog/spdlog.h>

#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "config.hpp"
#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/process.hpp"
#include "fennimar_utils/utf8.hpp"
#include "updater/updater.hpp"

namespace velantrine::server::updater {

namespace fs = std::filesystem;
namespace crypto = fennimar_utils::crypto;

namespace {

// Returns true only for a signature over m.signed_text() that matches the given key; every false
// sets why. After hex decoding the key must be 32 bytes and the signature 64, so 64 and 128 hex
// digits.
bool verify_signature(const std::string& public_key_hex, const Manifest& m, std::string& why) {
    auto key = crypto::hex::decode(public_key_hex);
    auto sig = crypto::hex::decode(m.signature);
    if (!key || key->size() != 32) {
        why = "this build has no update signing key";
        return false;
    }
    if (!sig || sig->size() != 64) {
        why = "the manifest carries no valid signature";
        return false;
    }
    // Either pointer may be null when OpenSSL fails; the chain below tests both before using them.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const std::string text = m.signed_text();
    // Ed25519 takes no separate digest, so the digest argument stays null and the whole text is
    // verified in one call. The results are compared with 1 because OpenSSL can also report errors
    // as negative numbers, which would count as true.
    const bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    if (!ok) why = "the manifest's signature does not verify";
    return ok;
}

// Every entry below `stage` is velantrine/ or inside it, no symbolic link
// points outside it, and the executable is a regular executable file.
bool check_tree(const fs::path& stage, std::string& why) {
    std::error_code ec;
    const fs::path top = stage / "velantrine";
    for (auto it = fs::directory_iterator(stage, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename() != "velantrine") {
            why = fmt::format("unexpected entry {} at the top of the image", it->path().filename().string());
            return false;
        }
    }
    struct stat st{};
    // lstat looks at the entry itself, so a symbolic link named velantrine is not accepted as the
    // folder.
    if (::lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "the image holds no velantrine/ folder";
        return false;
    }
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (::lstat(it->path().c_str(), &st) != 0) {
            why = fmt::format("cannot inspect {}", it->path().string());
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            // The target is resolved as text, relative to the link's folder. With top
            // /s/velantrine, a link in lib/ to ../../x resolves to /s/x, which is ../x seen from
            // top, and is refused; ../bin/b gives bin/b and passes.
            const fs::path target = fs::read_symlink(it->path(), ec);
            const fs::path resolved = (it->path().parent_path() / target).lexically_normal();
            const auto rel = resolved.lexically_relative(top);
            if (ec || target.is_absolute() || rel.empty() || *rel.begin() == "..") {
                why = fmt::format("{} links outside the image", it->path().lexically_relative(stage).string());
                return false;
            }
        } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            why = fmt::format("{} is not a file or folder", it->path().lexically_relative(stage).string());
            return false;
        }
    }
    // An error also ends the loop above, so without this test a tree that was only partly walked
    // would pass.
    if (ec) {
        why = fmt::format("cannot list the image: {}", ec.message());
        return false;
    }
    const fs::path exe = top / "bin" / "velantrine";
    if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
        why = "velantrine/bin/velantrine is missing or not executable";
        return false;
    }
    return true;
}

// Checks the image against its manifest and unpacks it into a fresh private
// staging folder; the folder, or why not.
std::expected<fs::path, std::string> verify_and_stage(const UpdaterOptions& options, const fs::path& image,
                                                      const std::string& release_version) {
    // The suffix is appended to the full name: app.tar.gz is paired with app.tar.gz.json.
    auto text = fennimar_utils::fs::read_file_to_string(image.string() + ".json");
    if (!text) return std::unexpected("the manifest beside the image is missing");
    auto manifest = fennimar_utils::json::parse_record<Manifest>(*text);
    if (!manifest) return std::unexpected("the manifest cannot be read");
    std::string why;
    // Comes before the other manifest fields are used: version, size and digest mean something
    // only once the signature over them holds.
    if (!verify_signature(options.public_key_hex, *manifest, why)) return std::unexpected(why);
    if (manifest->version != release_version)
        return std::unexpected(fmt::format("the manifest is for version {}, the release is {}", manifest->version,
                                           release_version));
    // not_newer returns a reason to refuse, or nothing when the update may go on.
    if (auto why = not_newer(manifest->version, options.current_version)) return std::unexpected(std::move(*why));
    std::error_code ec;
    // The size is compared first, which spares hashing a file that is plainly incomplete.
    const auto size = fs::file_size(image, ec);
    if (ec || size != manifest->size) return std::unexpected("its size differs from the manifest's");
    auto digest = crypto::sha256_file(image);
    if (!digest || crypto::hex::encode(*digest) != manifest->sha256)
        return std::unexpected("its SHA-256 differs from the manifest's");

    const auto made = fennimar_utils::fs::make_scratch_dir("stage", options.runtime / "updates");
    if (!made) return std::unexpected("cannot create a staging folder");
    const fs::path stage = *made;
    // An app bundle of a few hundred MB unpacks in well under a minute.
    auto tar = fennimar_utils::process::run_and_wait(
        "/bin/tar", {"-xzf", image.string(), "-C", stage.string(), "--no-same-owner", "--same-permissions"},
        std::chrono::seconds(600));
    // Covers both a tar that could not be run to its end and one that returned an error. Each
    // failure from here on deletes the staging folder; on success it passes to the caller, and the
    // script removes it after the install.
    if (!tar || *tar != 0) {
        fs::remove_all(stage, ec);
        return std::unexpected("the archive cannot be unpacked");
    }
    if (!check_tree(stage, why)) {
        fs::remove_all(stage, ec);
        return std::unexpected(why);
    }
    return stage;
}

// A configured folder wins. Otherwise /opt/velantrine is used if this process may write to it or,
// when it does not exist yet, to /opt. The last choice lies below the home folder, or below /tmp
// when no home is known.
fs::path install_root(const UpdaterOptions& options) {
    if (!options.install_root.empty()) return options.install_root;
    const fs::path system_root = "/opt/velantrine";
    std::error_code ec;
    const fs::path probe = fs::exists(system_root, ec) ? system_root : system_root.parent_path();
    if (::access(probe.c_str(), W_OK) == 0) return system_root;
    auto home = fennimar_utils::fs::get_home_path();
    return fs::path(home ? *home : "/tmp") / ".local" / "opt" / "velantrine";
}

// Phase and text are set in one with() call, so they change together.
void fail(UpdaterShared& record, std::string text) {
    record.with([&](UpdaterFields& f) {
        f.phase = Phase::Error;
        f.error = std::move(text);
    });
}

}  // namespace

// Makes one shell word out of any text. Inside single quotes only the quote itself is special, so
// it is written as close, escaped quote, reopen: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

// Returns field 22 of the stat line as text, or nothing when the process is gone or the line is
// too short. Together with the pid it identifies one process, since a pid alone can be reused.
std::optional<std::string> process_start_time(std::uint32_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name in field 2 may itself contain spaces and parentheses, so the split starts
    // after the last ") " and not the first.
    const auto close = line.rfind(") ");
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(line).substr(close + 2);  // field 3 onward
    // Begins at field 3 and drops 19 fields, which leaves field 22 at the front. The script does
    // the same with shift 19.
    for (int field = 3; field < 22; ++field) {
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(space + 1);
    }
    return std::string(rest.substr(0, rest.find(' ')));
}

// The script waits for the server, then sends TERM and finally KILL if it still runs. The new app
// is copied beside the target first, so the swap itself is two renames, and the old folder is
// moved back if the second one fails. On any failure it writes apply-error.txt and starts the old
// executable again.
std::string apply_script(const ScriptParams& p) {
    // The text is a format template: shell braces are doubled and single ones are filled in below.
    // Paths pass through shell_quote because they land in shell assignments. Without a pid SVR_PID
    // is empty, same_server fails at once, and nothing is waited for or killed.
    return fmt::format(R"SH(#!/bin/sh
set -u
BASE={base}
STAGE={stage}
DEST={dest}
OLD_EXE={old_exe}
SVR_PID={pid}
SVR_START={start}
LOG="$BASE/updates/apply.log"
ERR="$BASE/updates/apply-error.txt"
trap 'rm -f "$BASE/.relaunch"' EXIT

# True while the process that wrote this script still runs (same pid and start time).
same_server() {{
  [ -n "$SVR_PID" ] || return 1
  line=$(cat "/proc/$SVR_PID/stat" 2>/dev/null) || return 1
  rest=${{line##*) }}
  set -- $rest
  [ "$#" -ge 20 ] || return 1
  # A zombie has exited; only its parent has not reaped it yet.
  [ "$1" != Z ] || return 1
  shift 19
  [ "$1" = "$SVR_START" ]
}}

wait_server() {{
  n=0
  while same_server && [ "$n" -lt "$1" ]; do sleep 1; n=$((n + 1)); done
}}

apply() {{
  # The server's own umask keeps its files private; the app it installs stays
  # readable and runnable by every account, with the archive's modes.
  umask 022
  echo "[apply] $(date '+%Y-%m-%d %H:%M:%S') start"
  sleep {sleep}
  wait_server {polls}
  if same_server; then kill -TERM "$SVR_PID" 2>/dev/null || true; wait_server 10; fi
  if same_server; then kill -KILL "$SVR_PID" 2>/dev/null || true; fi
  if [ ! -x "$STAGE/velantrine/bin/velantrine" ]; then echo "staged update is incomplete"; return 1; fi
  mkdir -p "$(dirname "$DEST")" || {{ echo "create install folder failed"; return 1; }}
  NEW="$DEST.new"
  OLD="$DEST.old"
  rm -rf "$NEW" "$OLD"
  if ! cp -R "$STAGE/velantrine" "$NEW"; then rm -rf "$NEW"; echo "copy new app failed"; return 1; fi
  had_old=0
  if [ -e "$DEST" ]; then
    if ! mv "$DEST" "$OLD"; then rm -rf "$NEW"; echo "move old app aside failed"; return 1; fi
    had_old=1
  fi
  if ! mv "$NEW" "$DEST"; then
    if [ "$had_old" = 1 ]; then mv "$OLD" "$DEST"; fi
    rm -rf "$NEW"
    echo "install new app failed"
    return 1
  fi
  rm -rf "$OLD" "$STAGE"
  chmod +x "$DEST/bin/velantrine" 2>/dev/null || true
  echo "[apply] launching $DEST/bin/velantrine"
  nohup "$DEST/bin/velantrine" >/dev/null 2>&1 &
  rm -f "$BASE/.relaunch"
  echo "[apply] $(date '+%Y-%m-%d %H:%M:%S') done"
}}

mkdir -p "$BASE/updates"
apply >"$LOG" 2>&1
code=$?
if [ "$code" -ne 0 ]; then
  {{ echo "Self-update apply failed (exit $code):"; tail -n 40 "$LOG"; }} >"$ERR"
  echo "[apply] $(date '+%Y-%m-%d %H:%M:%S') FAILED ($code)" >>"$LOG"
  # The old app is still in place: bring it back.
  if [ -x "$OLD_EXE" ]; then nohup "$OLD_EXE" >/dev/null 2>&1 & fi
fi
exit "$code"
)SH",
                       fmt::arg("base", shell_quote(p.base.string())), fmt::arg("stage", shell_quote(p.stage.string())),
                       fmt::arg("dest", shell_quote(p.install_root.string())),
                       fmt::arg("old_exe", shell_quote(p.old_executable.string())),
                       fmt::arg("pid", p.server_pid ? std::to_string(*p.server_pid) : std::string("''")),
                       fmt::arg("start", shell_quote(p.server_start_time)), fmt::arg("sleep", p.sleep_secs),
                       fmt::arg("polls", p.wait_polls));
}

// Does nothing while an apply is already under way. A missing download or a file that has since
// vanished is recorded as an error.
void relaunch(UpdaterShared& record, const UpdaterOptions& options) {
    struct Copy {
        bool applying = false;
        std::optional<fs::path> path;
    };
    // Copies what is needed out of the record, so the later calls that use with() are not nested
    // inside this one.
    Copy c = record.with([](UpdaterFields& f) { return Copy{f.phase == Phase::Applying, f.artifact_path}; });
    if (c.applying) return;
    if (!c.path) return fail(record, "nothing downloaded to apply");
    std::error_code ec;
    if (!fs::exists(*c.path, ec)) return fail(record, fmt::format("update file missing: {}", c.path->string()));
    spawn_apply_now(record, options, *c.path);
}

// Runs the checks and the unpacking on the calling thread, which can take as long as tar's limit
// of 600 s. On success the phase stays Applying, and the script takes over from there.
void spawn_apply_now(UpdaterShared& record, const UpdaterOptions& options, const fs::path& image) {
    const std::string release_version = record.with([](UpdaterFields& f) {
        f.phase = Phase::Applying;
        f.error.clear();
        return f.release ? f.release->version : std::string();
    });
    if (!fennimar_utils::utf8::valid(image.string())) {
        fail(record, "artifact path is not valid UTF-8");
        spdlog::error("update apply script build failed: {}", "artifact path is not valid UTF-8");
        return;
    }
    // If the record holds no release, release_version is empty and the version comparison refuses
    // any manifest that names a version.
    auto stage = verify_and_stage(options, image, release_version);
    if (!stage) {
        const std::string text = fmt::format("update image failed its check: {}", stage.error());
        fail(record, text);
        spdlog::error("{}", text);
        return;
    }
    ScriptParams params;
    params.base = options.runtime;
    params.stage = *stage;
    params.install_root = install_root(options);
    params.old_executable = options.running_executable;
    if (options.server_pid) {
        params.server_pid = options.server_pid;
        // Read while the server is still running, so the script can tell it from a later process
        // with the same pid. An empty value matches no process.
        params.server_start_time = process_start_time(*options.server_pid).value_or("");
    }
    params.sleep_secs = options.script_sleep_secs;
    params.wait_polls = options.server_wait_polls;

    std::error_code ec;
    const fs::path run_dir = options.runtime / "run";
    fs::create_directories(run_dir, ec);
    if (ec) return fail(record, fmt::format("create apply dir: {}", ec.message()));
    const fs::path script = run_dir / "apply-update.sh";
    if (auto st = fennimar_utils::fs::write_string_to_file(script, apply_script(params)); !st) {
        const std::string why = st.error().message.value_or("");
        fail(record, fmt::format("write apply script: {}", why));
        spdlog::error("update apply script write failed: {}", why);
        return;
    }
    (void)fennimar_utils::fs::write_string_to_file(options.runtime / ".relaunch", "1");
    // Detached because the script has to outlive this server, whose exit it waits for.
    if (auto st = fennimar_utils::process::spawn_detached("/bin/sh", {script.string()}); !st) {
        const std::string text = fmt::format("spawn detached sh: {}", st.error().message.value_or(""));
        fail(record, fmt::format("spawn apply script: {}", text));
        spdlog::error("update apply script spawn failed: {}", text);
        return;
    }
    spdlog::info("update apply script launched: {}", script.string());
}

// True when the marker file was written at or after the given time; a missing marker counts as no
// request. File times use their own clock and are converted before the comparison.
bool relaunch_requested_since(std::chrono::system_clock::time_point since) {
    std::error_code ec;
    const auto modified = fs::last_write_time(runtime_dir() / ".relaunch", ec);
    if (ec) return false;
    return std::chrono::file_clock::to_sys(modified) >= since;
}

}  // namespace velantrine::server::updater
