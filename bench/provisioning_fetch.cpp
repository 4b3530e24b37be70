// The model download path: download_artifact of one large file from a
// loopback server (temp file, checks, no placement), and the SHA-256 check
// of a finished file. bench/provisioning_vs_curl.sh runs `curl -o` and
// `sha256sum` beside these on the same server and file:
//   VTN_BENCH_URL=...  downloads that URL instead of a 256 MiB file served in-process
//   VTN_BENCH_FILE=... hashes that file instead of a 256 MiB temp file
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "provider/provisioning/fetch.hpp"
#include "provider/provisioning/files.hpp"
#include "provider/provisioning/fixture_test.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace prov = velantrine::server::provider::provisioning;

constexpr std::size_t kDefaultSize = 256u << 20;

void BM_DownloadArtifact(benchmark::State& state) {
    vtn::testing::TempDir dir;
    std::optional<vtn::testing::FakeHttpServer> local;
    std::string url;
    if (const char* given = std::getenv("VTN_BENCH_URL")) {
        url = given;
    } else {
        local.emplace(2);
        local->on("GET", "/file", [content = prov::testing::pattern(kDefaultSize)](const prov::testing::Request& r) {
            return prov::testing::file_response(content, r, std::nullopt, {}, 1u << 20);
        });
        url = local->base_url() + "/file";
    }
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    std::thread runner([&] { ioc.run(); });
    const prov::FetchSettings settings{.client = std::make_shared<fennimar_utils::http::CurlClient>(ioc.get_executor())};
    const velantrine::server::provider::engine::DownloadSpec artifact{
        .url = url, .target = {velantrine::server::provider::engine::DownloadTarget::File{"weights.gguf"}}, .min_bytes = 1};

    std::uint64_t bytes = 0;
    for (auto _ : state) {
        fs::remove(dir.path() / prov::temp_file_name("bench"));
        auto done = asio::co_spawn(ioc,
                                   prov::download_artifact(settings, "bench", dir.path(), artifact,
                                                           std::make_shared<prov::DownloadControl>(),
                                                           [](std::uint64_t, std::optional<std::uint64_t>) {}),
                                   asio::use_future);
        auto path = done.get();
        if (!path) {
            state.SkipWithError(path.error().to_string().c_str());
            break;
        }
        bytes += fs::file_size(*path);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    work.reset();
    ioc.stop();
    runner.join();
}
BENCHMARK(BM_DownloadArtifact)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckSha256(benchmark::State& state) {
    vtn::testing::TempDir dir;
    fs::path file;
    if (const char* given = std::getenv("VTN_BENCH_FILE")) {
        file = given;
    } else {
        file = dir.path() / "file";
        prov::testing::write_file(file, prov::testing::pattern(kDefaultSize));
    }
    const std::string expected = std::string(64, '0');  // the check runs in full, then reports the mismatch
    for (auto _ : state) benchmark::DoNotOptimize(prov::check_sha256(file, expected));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_CheckSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
