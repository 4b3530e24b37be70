/*
 * Finds or installs the executable an engine runs on. ensure_runtime tries the user's override,
 * then the files already on disk, and only then a download, which needs a pinned sha256 before it
 * starts. Installs into one directory take turns through a token shared within this process. The
 * downloaded file is unpacked or copied on a blocking worker, and the result is validated before
 * its path is returned.
 */
#include "provider/provisioning/runtime_install.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/json.hpp"
#include "provider/engine/weights.hpp"
#include "provider/provisioning/files.hpp"

namespace velantrine::server::provider::provisioning {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using fennimar_utils::err;
using fennimar_utils::NetError;
using fennimar_utils::Result;
using fennimar_utils::Status;

namespace {

enum class Kind { TarGz, Zip, Raw };

// Goes by the end of the URL alone, ignoring case: "RT.TGZ" is a TarGz, and an unlisted ending
// means the file is the program itself. The lambda takes unsigned char because tolower is
// undefined for negative values.
Kind kind_of(std::string_view url) {
    std::string lower(url);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) return Kind::TarGz;
    if (lower.ends_with(".zip")) return Kind::Zip;
    return Kind::Raw;
}

// One token per install directory: whoever holds it installs, the others wait.
class InstallLocks {
public:
    // A function-local static, so the whole process shares one table, and C++ guarantees that its
    // first use is thread-safe.
    static InstallLocks& instance() {
        static InstallLocks locks;
        return locks;
    }
    // A channel with room for one value serves as a lock that coroutines can await without
    // blocking a thread. Entries are not removed, so the same directory string always leads to the
    // same channel.
    std::shared_ptr<fennimar_utils::async::Channel<bool>> token_for(const std::string& dir) {
        std::lock_guard lock(mutex_);
        auto& token = tokens_[dir];
        if (!token) {
            token = std::make_shared<fennimar_utils::async::Channel<bool>>(1);
            // The token is put in at creation, so the first to ask does not wait.
            token->try_send(true);
        }
        return token;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<fennimar_utils::async::Channel<bool>>> tokens_;
};

// Gives the token back however the install ends (also when it is abandoned).
struct TokenGuard {
    std::shared_ptr<fennimar_utils::async::Channel<bool>> token;
    // Stays false until the token has been received; otherwise a waiter that gave up would put
    // back a token it never took.
    bool held = false;
    ~TokenGuard() {
        if (held) token->try_send(true);
    }
};

}  // namespace

std::string default_runtimes_root(std::string_view data_dir) { return fmt::format("{}/runtimes", data_dir); }

// Looks only at whether each listed file is a regular file, not at its size or digest. With the
// error_code overload, a path that cannot be examined counts as missing instead of throwing.
Status validate_runtime(std::string_view runtimes_root, const RuntimeSpec& runtime) {
    const fs::path dir = engine::runtime_dir(runtimes_root, runtime);
    for (const std::string& file : runtime.files) {
        std::error_code ec;
        if (!fs::is_regular_file(dir / file, ec))
            return err(fmt::format("runtime {} {} is missing {} at {}", runtime.name, runtime.version, file,
                                   (dir / file).string()));
    }
    return {};
}

// A failed request, a malformed manifest and an unlisted file all give nullopt, and ensure_runtime
// then refuses the install for want of a digest. For an address ending in "/v1/server" it reads
// "/v1/runtime-manifest.json" and looks up "server" under "files".
asio::awaitable<std::optional<ManifestEntry>> fetch_raw_manifest(std::shared_ptr<fennimar_utils::http::CurlClient> http,
                                                                 std::string address) {
    const auto slash = address.rfind('/');
    if (slash == std::string::npos) co_return std::nullopt;
    const std::string file = address.substr(slash + 1);
    fennimar_utils::http::HttpRequest request;
    request.url = fmt::format("{}/runtime-manifest.json", std::string_view(address).substr(0, slash));
    auto sending = http->send(std::move(request), fennimar_utils::http::JsonKind::Release);
    auto response = co_await std::move(sending);
    if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
    auto manifest = fennimar_utils::http::parse_reply(fennimar_utils::http::JsonKind::Release, response->body);
    if (!manifest || !manifest->is_object()) co_return std::nullopt;
    const auto files = manifest->find("files");
    if (files == manifest->end() || !files->is_object()) co_return std::nullopt;
    const auto entry = files->find(file);
    if (entry == files->end() || !entry->is_object()) co_return std::nullopt;
    const auto size = entry->find("size_bytes");
    const auto sha = entry->find("sha256");
    // Requiring an unsigned number keeps negative and fractional sizes out of the conversion to
    // uint64_t below.
    if (size == entry->end() || !size->is_number_unsigned() || sha == entry->end() || !sha->is_string())
        co_return std::nullopt;
    co_return ManifestEntry{size->get<std::uint64_t>(), sha->get<std::string>()};
}

Status install_raw_runtime(const fs::path& downloaded, const fs::path& install_dir, const RuntimeSpec& runtime) {
    std::error_code ec;
    fs::create_directories(install_dir, ec);
    if (ec) return fennimar_utils::fail(NetError::from_io(ec));
    // The first listed file is the name validate_runtime will look for; the runtime's own name
    // serves only when the list is empty.
    const fs::path target = install_dir / (runtime.files.empty() ? runtime.name : runtime.files.front());
    // A copy cut short must never pass for an installed runtime.
    const fs::path partial = target.string() + ".installing";
    // Overwriting is allowed because an interrupted install may have left its partial file behind.
    fs::copy_file(downloaded, partial, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        fs::remove(partial, ec);
        return err(fmt::format("installing raw runtime {} {} failed: {}", runtime.name, runtime.version,
                               ec.message()));
    }
    // The mode is set before the rename, so the program is already executable when it appears
    // under its final name. Both names are in one directory, so the rename replaces the target in
    // a single step.
    fs::permissions(partial, fs::perms(0755), fs::perm_options::replace, ec);
    if (!ec) fs::rename(partial, target, ec);
    if (ec) return fennimar_utils::fail(NetError::from_io(ec));
    return {};
}

asio::awaitable<Result<fs::path>> ensure_runtime(RuntimeServices services, RuntimeSpec runtime,
                                                 std::string runtimes_root, bool skip_download, ProgressFn progress) {
    // An override settles the matter: if its file is missing, the call fails and does not fall
    // back to an installed or downloaded runtime.
    if (const auto path = engine::runtime_override(runtime)) {
        std::error_code ec;
        if (fs::is_regular_file(*path, ec)) co_return *path;
        co_return err(fmt::format("{} points at a missing file: {}", engine::runtime_env_var(runtime.name),
                                  path->string()));
    }
    // Comes before the platform and skip_download checks, so a runtime staged by hand is accepted
    // with downloading disabled.
    if (validate_runtime(runtimes_root, runtime)) co_return engine::runtime_binary_path(runtimes_root, runtime);
    if (runtime.os != services.device.os || runtime.arch != services.device.arch)
        co_return err(fmt::format("runtime {} requires {}-{}; this device runs {}-{}", runtime.name, runtime.os,
                                  runtime.arch, services.device.os, services.device.arch));
    const std::string install_dir = engine::runtime_dir(runtimes_root, runtime);
    if (skip_download)
        co_return err(fmt::format("runtime {} {} is not provisioned under {} and downloading is disabled; stage it "
                                  "manually or drop --skip-download",
                                  runtime.name, runtime.version, install_dir));

    // The guard lives in the coroutine frame, so the token is held through download, unpacking and
    // the final validation.
    TokenGuard guard{InstallLocks::instance().token_for(install_dir)};
    auto taking = guard.token->receive();
    if (!co_await std::move(taking)) co_return err("runtime install lock closed");
    guard.held = true;
    // Whoever held the token may have installed it meanwhile.
    if (validate_runtime(runtimes_root, runtime)) co_return engine::runtime_binary_path(runtimes_root, runtime);

    print_line(fmt::format("Downloading runtime {} {} ({} -> {})\n", runtime.name, runtime.version, runtime.url, install_dir));
    const Kind kind = kind_of(runtime.url);
    // The staged file is named ".zip" whatever it holds, "prov-rt.zip" for a tarball too;
    // unpacking goes by `kind`, not by this name.
    engine::DownloadSpec artifact{.url = runtime.url,
                                  .target = {engine::DownloadTarget::File{runtime.name + ".zip"}},
                                  .min_bytes = runtime.min_bytes};
    // A raw program takes its size and digest from the manifest beside it, while an archive takes
    // them from the spec.
    if (kind == Kind::Raw) {
        auto asking = fetch_raw_manifest(services.backend_http, runtime.url);
        if (auto entry = co_await std::move(asking)) {
            print_line(fmt::format("Runtime {} {}: manifest pins {} bytes / {}\n", runtime.name, runtime.version,
                            entry->size_bytes, entry->sha256));
            artifact.size_bytes = entry->size_bytes;
            artifact.sha256 = entry->sha256;
        }
    } else {
        // A zero size or an empty digest in the spec means that none was given, so neither is
        // passed on as an expected value.
        if (runtime.size_bytes != 0) artifact.size_bytes = runtime.size_bytes;
        if (!runtime.sha256.empty()) artifact.sha256 = runtime.sha256;
    }
    // Nothing downloaded is installed as a program unless its digest is pinned.
    if (!artifact.sha256 || artifact.sha256->empty())
        co_return err(fmt::format("runtime {} {} has no pinned sha256 (built-in or runtime-manifest.json); refusing "
                                  "to install an unverified executable; set {} to a runtime you trust",
                                  runtime.name, runtime.version, engine::runtime_env_var(runtime.name)));

    // The control is created just for this call, so the download is not tied to the one the host
    // keeps for the key's weights.
    auto fetching = download_artifact(services.fetch, fmt::format("{}-{}", runtime.name, runtime.version), install_dir,
                                      artifact, std::make_shared<DownloadControl>(), progress);
    FU_CO_TRY(const fs::path staged, co_await std::move(fetching));
    // Everything is captured by value because the closure runs on another thread and must not
    // depend on this coroutine's locals.
    auto place = [staged, dir = fs::path(install_dir), kind, runtime]() -> Status {
        switch (kind) {
            case Kind::TarGz: return extract_tgz(staged, dir, runtime.files);
            case Kind::Zip: return extract_zip(staged, dir, runtime.files);
            case Kind::Raw: break;
        }
        return install_raw_runtime(staged, dir, runtime);
    };
    auto placing = fennimar_utils::async::run_blocking(std::move(place));
    FU_CO_CHECK(co_await std::move(placing));
    // An archive can unpack without error and still lack a listed file, so the directory is
    // checked again before success is reported.
    FU_CO_CHECK(validate_runtime(runtimes_root, runtime));
    print_line(fmt::format("Runtime {} {} ready\n", runtime.name, runtime.version));
    co_return engine::runtime_binary_path(runtimes_root, runtime);
}

}  // namespace velantrine::server::provider::provisioning
