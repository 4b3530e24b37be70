/*
 * Looks up the latest release, keeps the outcome in the shared update record and answers the
 * updater's HTTP routes from it. check() asks the backend through fetch_latest_release(), picks an
 * artifact URL for this platform and stores both under the record's lock; download() later reads
 * them from there. status_json() turns a copy of the record into the answer that the routes send,
 * whatever step they ran before. The version helpers decide what counts as newer, and a version
 * that doesn't parse never does.
 */
#include "updater/updater.hpp"
#include "fennimar_utils/json.hpp"

#include <unistd.h>

#include <spdlog/spdlog.h>

#include <charconv>

#include <fmt/format.h>

#include "backend/client.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/file_name.hpp"
#include "config.hpp"
#include "fennimar_utils/http.hpp"
#include "fennimar_utils/utf8.hpp"
#include "platform.hpp"

#ifndef VTN_UPDATE_PUBLIC_KEY
#define VTN_UPDATE_PUBLIC_KEY ""
#endif

namespace velantrine::server::updater {

namespace http = fennimar_utils::http;
using net::Response;

std::string_view to_string(Phase phase) {
    switch (phase) {
        case Phase::Idle: return "idle";
        case Phase::Downloading: return "downloading";
        case Phase::Ready: return "ready";
        case Phase::Applying: return "applying";
        case Phase::Error: return "error";
    }
    // Reached only by a value outside the enum; the switch has no default, so the compiler can
    // warn when a new phase lacks its word.
    return "idle";
}

UpdaterOptions default_options() {
    UpdaterOptions o;
    o.runtime = runtime_dir();
    o.current_version = fennimar_utils::build_info::kVersion;
    o.public_key_hex = VTN_UPDATE_PUBLIC_KEY;
    std::error_code ec;
    // On Linux this link names the running program's file. With the error_code overload a failure
    // doesn't throw and leaves the path empty.
    o.running_executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    o.server_pid = static_cast<std::uint32_t>(::getpid());
    return o;
}

// A function-local static is initialized once even when several threads arrive first together. The
// route handlers all work on this one object.
UpdaterShared& shared_record() {
    static UpdaterShared record;
    return record;
}

std::optional<std::array<std::uint32_t, 3>> parse_semver(std::string_view text) {
    std::array<std::uint32_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
        std::string_view part = text.substr(0, dot);
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
        // from_chars doesn't accept a leading '+', so one is taken off here; a second one makes
        // the parse fail.
        if (part.starts_with('+')) part.remove_prefix(1);
        if (part.empty()) return std::nullopt;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
        // Both tests are needed: 4294967296 sets ec because it exceeds 32 bits, while "0-beta"
        // parses its 0 without error and is caught only because end stops at the '-'.
        if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    }
    return out;
}

bool is_newer(std::string_view candidate, std::string_view current) {
    const auto a = parse_semver(fennimar_utils::utf8::trim_white_space(candidate));
    const auto b = parse_semver(fennimar_utils::utf8::trim_white_space(current));
    // The arrays compare number by number from the left, so 3.5.10 is newer than 3.5.9, which a
    // text comparison would get wrong. If either side doesn't parse, the answer is false.
    return a && b && *a > *b;
}

std::optional<std::string> not_newer(std::string_view release, std::string_view running) {
    // Built on is_newer(), so an equal version is refused, and so is one that can't be parsed.
    if (is_newer(release, running)) return std::nullopt;
    return fmt::format("release {} is not newer than the running {}", release, running);
}

std::string pick_artifact(const std::vector<std::string>& downloads, std::string_view version) {
    // The slashes on both sides make the search match whole path segments and not a part of some
    // longer name.
    const std::string os_arch = fmt::format("/{}/{}/", os_name(), arch_name());
    const std::string os = fmt::format("/{}/", os_name());
    for (const auto& url : downloads)
        if (url.find(os_arch) != std::string::npos) return url;
    // A second full pass, so that an exact match late in the list still beats an earlier URL that
    // names only the platform.
    for (const auto& url : downloads)
        if (url.find(os) != std::string::npos) return url;
    // os_arch brings its own slashes: version 4.0.0 with "/linux/aarch64/" ends in
    // "/static/release/4.0.0/linux/aarch64/velantrine.tar.gz".
    return fmt::format("{}/static/release/{}{}velantrine.tar.gz", backend::default_origin(), version, os_arch);
}

boost::asio::awaitable<Lookup> fetch_latest_release(std::string base_url) {
    auto reply = co_await backend::fetch(backend::make_request("GET", backend::join_url(base_url, "/api/version/latest")),
                                         fennimar_utils::http::JsonKind::Release);
    if (!reply) co_return std::unexpected(fmt::format("update check request failed: {}", reply.error().message.value_or("")));
    if (reply->status < 200 || reply->status > 299)
        co_return std::unexpected(fmt::format("update check: backend returned {}", http::status_text(reply->status)));
    if (!reply->body_read) co_return std::unexpected("update check request failed: the body could not be read");
    auto parsed = fennimar_utils::json::parse_json(reply->body);
    if (!parsed)
        co_return std::unexpected(
            fmt::format("update check response parse failed: {}", parsed.error().message.value_or("invalid JSON")));
    nlohmann::json body = std::move(*parsed);
    // A readable answer without a version string means "no release" and is not an error: check()
    // then clears the stored release, whereas an error text would leave it in place.
    if (!body.is_object() || !body.contains("version") || !body["version"].is_string())
        co_return std::optional<ReleaseInfo>{};
    ReleaseInfo release;
    release.version = body["version"].get<std::string>();
    if (auto it = body.find("release_notes"); it != body.end() && it->is_string()) release.release_notes = *it;
    if (auto it = body.find("downloads"); it != body.end() && it->is_array())
        for (const auto& entry : *it)
            if (entry.is_string()) release.downloads.push_back(entry.get<std::string>());
    co_return std::optional<ReleaseInfo>(std::move(release));
}

Response status_json(UpdaterShared& record, const UpdaterOptions& options) {
    // Copies all fields under the lock and builds the JSON after it is released, so the numbers
    // belong together and a running transfer isn't held up.
    UpdaterFields f = record.with([](UpdaterFields& fields) { return fields; });
    // Worked out anew for each answer and not stored. No release, or a version on either side that
    // doesn't parse, gives false.
    const bool available =
        f.release && parse_semver(f.release->version) && parse_semver(options.current_version) &&
        *parse_semver(f.release->version) > *parse_semver(options.current_version);
    nlohmann::json out{
        {"native", true},
        {"platform", std::string(os_name())},
        {"current_version", options.current_version},
        {"update_available", available},
        {"latest_version", f.release ? nlohmann::json(f.release->version) : nlohmann::json(nullptr)},
        {"release_notes", f.release ? f.release->release_notes : std::string()},
        {"phase", std::string(to_string(f.phase))},
        {"downloaded", f.artifact_path.has_value()},
        {"progress", {{"downloaded", f.downloaded_bytes}, {"total", f.total_bytes}}},
        {"artifact_url", f.artifact_url ? nlohmann::json(*f.artifact_url) : nlohmann::json(nullptr)},
        {"error", f.error},
    };
    return Response::json(200, out);
}

boost::asio::awaitable<void> check(UpdaterShared& record, const UpdaterOptions& options) {
    auto lookup = co_await fetch_latest_release(backend::backend_url());
    // A check may run while a transfer or an apply is under way, and those phases belong to that
    // work. Ready and Error go back to Idle; the error text is left alone.
    const auto settle = [](UpdaterFields& f) {
        if (f.phase != Phase::Downloading && f.phase != Phase::Applying) f.phase = Phase::Idle;
    };
    if (!lookup) {
        record.with([&](UpdaterFields& f) {
            f.error = lookup.error();
            // A failed lookup turns only an idle record into Error. A running download or a ready
            // image keeps its phase, and the release found earlier stays, too.
            if (f.phase == Phase::Idle) f.phase = Phase::Error;
        });
        spdlog::warn("update check failed: {}", lookup.error());
        co_return;
    }
    std::optional<ReleaseInfo> release = std::move(*lookup);
    // download() uses the version as a folder name, so one that can't be a file name is treated as
    // if there were no release.
    if (release && !fennimar_utils::file_name::usable(release->version)) release.reset();
    if (!release) {
        record.with([&](UpdaterFields& f) {
            f.release.reset();
            f.artifact_url.reset();
            settle(f);
        });
        co_return;
    }
    const std::string url = pick_artifact(release->downloads, release->version);
    // Copied for the log line, because the release is moved into the record below.
    const std::string version = release->version;
    record.with([&](UpdaterFields& f) {
        f.release = std::move(*release);
        f.artifact_url = url;
        settle(f);
    });
    const bool available = parse_semver(version) && parse_semver(options.current_version) &&
                           *parse_semver(version) > *parse_semver(options.current_version);
    spdlog::info("update check: available={} latest={}", available, version);
}

void register_routes(RouteTable& t) {
    const auto add = [&t](std::string method, std::string pattern, RouteHandler handler) {
        t.push_back(make_route(std::move(method), std::move(pattern), KeyRule::None, std::move(handler)));
    };
    add("GET", "/api/native/update/status", [](Call&) -> boost::asio::awaitable<Response> {
        co_return status_json(shared_record(), default_options());
    });
    add("POST", "/api/native/update/check", [](Call&) -> boost::asio::awaitable<Response> {
        const auto options = default_options();
        co_await check(shared_record(), options);
        co_return status_json(shared_record(), options);
    });
    add("POST", "/api/native/update/download", [](Call&) -> boost::asio::awaitable<Response> {
        const auto options = default_options();
        // Returns once the transfer is spawned, not when it ends, so the answer normally says
        // "downloading" and the client follows the progress through the status route.
        co_await download(shared_record(), options);
        co_return status_json(shared_record(), options);
    });
    add("POST", "/api/native/update/relaunch", [](Call&) -> boost::asio::awaitable<Response> {
        const auto options = default_options();
        // Checking and unpacking the image reads all of it: off the HTTP worker.
        co_await fennimar_utils::async::run_blocking([&] { relaunch(shared_record(), options); });
        co_return status_json(shared_record(), options);
    });
    add("POST", "/api/native/update/install", [](Call&) -> boost::asio::awaitable<Response> {
        co_return status_json(shared_record(), default_options());
    });
}

}  // namespace velantrine::server::updater
