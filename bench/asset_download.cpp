// A background download of a large file from a loopback server, the update
// download (manifest, transfer and SHA-256 check in one pass), and the
// SHA-256 of a large file. The comparison scripts run `curl -o` and
// `sha256sum` beside these on the same server and file:
//   bench_asset_download --serve FILE   serves FILE (and its update manifest at
//                                       FILE's URL + ".json") at the printed URL until stdin closes
//   VTN_BENCH_URL=...  downloads that URL instead of a 256 MiB file served in-process
//   VTN_BENCH_FILE=... hashes that file instead of a 256 MiB temp file
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "assets.hpp"
#include "fennimar_utils/crypto.hpp"
#include "updater/updater.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velantrine::server::assets::AssetDownload;

constexpr std::uint64_t kDefaultSize = 256u << 20;

// The file in 1 MiB pieces read from the page cache, as a static server would.
class FileSource final : public velantrine::net::BodySource {
public:
    FileSource(const fs::path& path, std::uint64_t size) : fd_(::open(path.c_str(), O_RDONLY)), size_(size) {}
    ~FileSource() override {
        if (fd_ >= 0) ::close(fd_);
    }
    asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        if (offset_ >= size_) co_return std::optional<std::string>();
        std::string piece(std::min<std::uint64_t>(1u << 20, size_ - offset_), '\0');
        const ssize_t n = ::pread(fd_, piece.data(), piece.size(), static_cast<off_t>(offset_));
        if (n <= 0) co_return fennimar_utils::err("read failed");
        piece.resize(static_cast<std::size_t>(n));
        offset_ += static_cast<std::uint64_t>(n);
        co_return std::optional<std::string>(std::move(piece));
    }

private:
    int fd_;
    std::uint64_t size_;
    std::uint64_t offset_ = 0;
};

void serve_file(vtn::testing::FakeHttpServer& server, const fs::path& file) {
    const auto digest = fennimar_utils::crypto::sha256_file(file);
    const std::string manifest = nlohmann::json{{"version", "9.9.9"},
                                                {"size", fs::file_size(file)},
                                                {"sha256", digest ? fennimar_utils::crypto::hex::encode(*digest) : ""}}
                                     .dump();
    server.on("GET", "/file.json", [manifest](const velantrine::net::Request&) {
        return velantrine::net::Response::json_text(200, manifest);
    });
    server.on("GET", "/file", [file](const velantrine::net::Request&) {
        const std::uint64_t size = fs::file_size(file);
        velantrine::net::Response r = velantrine::net::Response::empty(200);
        r.headers.emplace_back("Content-Type", "application/octet-stream");
        r.headers.emplace_back("Content-Length", std::to_string(size));
        r.stream = std::make_shared<FileSource>(file, size);
        return r;
    });
}

void write_test_file(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1u << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
    for (std::uint64_t left = size; left > 0;) {
        const auto n = std::min<std::uint64_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// VTN_BENCH_URL, else a file served from `dir` by `local`.
std::string source_url(const vtn::testing::TempDir& dir, std::optional<vtn::testing::FakeHttpServer>& local) {
    if (const char* given = std::getenv("VTN_BENCH_URL")) return given;
    write_test_file(dir.path() / "source", kDefaultSize);
    local.emplace(2);
    serve_file(*local, dir.path() / "source");
    return local->base_url() + "/file";
}

void BM_AssetDownload(benchmark::State& state) {
    vtn::testing::TempDir dir;
    std::optional<vtn::testing::FakeHttpServer> local;
    const std::string url = source_url(dir, local);
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    std::thread runner([&] { ioc.run(); });

    const fs::path dest = dir.path() / "out" / "image.qcow2";
    auto download = AssetDownload::create("bench");
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        fs::remove(dest);
        download->start(ioc.get_executor(), url, dest, std::nullopt);
        auto status = download->status();
        for (int i = 0; i < 600'000 && status["phase"] == "downloading"; ++i) {
            std::this_thread::sleep_for(100us);
            status = download->status();
        }
        if (status["phase"] != "ready") {
            state.SkipWithError(status["error"].get<std::string>().c_str());
            break;
        }
        bytes += status["downloaded"].get<std::uint64_t>();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    work.reset();
    ioc.stop();
    runner.join();
}
BENCHMARK(BM_AssetDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The updater's download of an image and its check against the manifest.
void BM_UpdateDownload(benchmark::State& state) {
    namespace updater = velantrine::server::updater;
    vtn::testing::TempDir dir;
    std::optional<vtn::testing::FakeHttpServer> local;
    const std::string url = source_url(dir, local);
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    std::thread runner([&] { ioc.run(); });
    updater::UpdaterOptions options;
    options.runtime = dir.path();
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir.path() / "updates");
        updater::UpdaterShared record;
        record.with([&](updater::UpdaterFields& f) {
            f.release = updater::ReleaseInfo{"9.9.9", "", {url}};
            f.artifact_url = url;
        });
        state.ResumeTiming();
        asio::co_spawn(ioc, updater::download(record, options), asio::detached);
        auto phase = [&] { return record.with([](updater::UpdaterFields& f) { return f.phase; }); };
        for (int i = 0; i < 6'000'000 && (phase() == updater::Phase::Idle || phase() == updater::Phase::Downloading); ++i)
            std::this_thread::sleep_for(100us);
        if (phase() != updater::Phase::Ready) {
            const std::string error = record.with([](updater::UpdaterFields& f) { return f.error; });
            state.SkipWithError(error.c_str());
            break;
        }
        bytes += record.with([](updater::UpdaterFields& f) { return f.downloaded_bytes; });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    work.reset();
    ioc.stop();
    runner.join();
}
BENCHMARK(BM_UpdateDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256File(benchmark::State& state) {
    vtn::testing::TempDir dir;
    fs::path file;
    if (const char* given = std::getenv("VTN_BENCH_FILE")) {
        file = given;
    } else {
        file = dir.path() / "file";
        write_test_file(file, kDefaultSize);
    }
    const std::uint64_t size = fs::file_size(file);
    for (auto _ : state) {
        auto digest = velantrine::server::assets::sha256_file(file);
        if (!digest) {
            state.SkipWithError(digest.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->UseRealTime();

int serve(const fs::path& file) {
    vtn::testing::FakeHttpServer server(2);
    serve_file(server, file);
    std::cout << server.base_url() << "/file" << std::endl;
    // Until our caller closes our stdin.
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
