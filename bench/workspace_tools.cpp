// file_grep over a workspace of 1k and 10k recorded text files against
// `grep -rn` on the same folder, and 10k 4 KiB Workspace::write calls (file,
// mirror copy and artifact row each) against plain open/write(2)/close of
// the same files.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "local/tools/file_search_tools.hpp"
#include "local/db.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace {

using nlohmann::json;
using namespace velantrine::server::local;
using vtn::testing::run_async;
namespace stdfs = std::filesystem;

// About 4 KiB of text in 64 lines; one file in a hundred holds the word
// searched for, so neither side's output limits the other.
std::string text_file(int n) {
    std::string out;
    for (int line = 0; line < 64; ++line)
        out += "line " + std::to_string(line) + " of file " + std::to_string(n) +
               (n % 100 == 0 && line == 32 ? " heron" : " plain words about the garden") + "\n";
    return out;
}

struct Tree {
    vtn::testing::TempDir dir;
    std::shared_ptr<LocalStore> store;
    tools::Catalogue catalogue;

    explicit Tree(int files) {
        store = run_async(LocalStore::open(dir.path() / "local.db")).value();
        const Workspace ws = workspace();
        for (int i = 0; i < files; ++i)
            run_async(ws.write("notes/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt", text_file(i),
                               "text/plain"))
                .value();
        tools::add_file_search_tools(catalogue);
    }
    Workspace workspace() const { return Workspace(store, "p1", dir.path() / "ws", dir.path() / "blobs"); }
};

Tree& tree(int files) {
    static std::map<int, std::unique_ptr<Tree>> trees;
    auto& slot = trees[files];
    if (!slot) slot = std::make_unique<Tree>(files);
    return *slot;
}

void BM_FileGrep(benchmark::State& state) {
    auto& t = tree(static_cast<int>(state.range(0)));
    auto tool = t.catalogue.makers.at("file_grep")(tools::ToolContext{.workspace = t.workspace()});
    for (auto _ : state) {
        auto out = run_async(tool.handler(json{{"pattern", "heron"}}));
        if (!out) state.SkipWithError("file_grep failed");
        benchmark::DoNotOptimize(out);
    }
}

void BM_GrepRn(benchmark::State& state) {
    auto& t = tree(static_cast<int>(state.range(0)));
    const std::string command = "grep -rn heron '" + (t.dir.path() / "ws/p1").string() + "' > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("grep failed");
}

constexpr int kWrites = 10000;

void BM_WorkspaceWrite(benchmark::State& state) {
    vtn::testing::TempDir dir;
    auto store = run_async(LocalStore::open(dir.path() / "local.db")).value();
    const Workspace ws(store, "p1", dir.path() / "ws", dir.path() / "blobs");
    const std::string content(4096, 'w');
    for (auto _ : state)
        for (int i = 0; i < kWrites; ++i)
            run_async(ws.write("w/f" + std::to_string(i) + ".txt", content, "text/plain")).value();
}

void BM_PlainWrite(benchmark::State& state) {
    vtn::testing::TempDir dir;
    stdfs::create_directories(dir.path() / "w");
    const std::string content(4096, 'w');
    for (auto _ : state)
        for (int i = 0; i < kWrites; ++i) {
            const std::string path = (dir.path() / "w" / ("f" + std::to_string(i) + ".txt")).string();
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
                state.SkipWithError("write failed");
            ::close(fd);
        }
}

BENCHMARK(BM_FileGrep)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepRn)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkspaceWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
