// Data-frame encode and decode throughput at 32 KiB and 256 KiB, beside a plain
// memcpy of the same bytes as the anchor; prints each ratio to memcpy at the end.
// Where glibc's `rep movsb` copy is slow for some alignments (seen on AMD EPYC
// guests), memcpy and encode both crawl; compare with
// GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=0x10000000 to see the copy itself.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fennimar_utils/frame.hpp"
#include "median_reporter.hpp"

namespace {

using namespace fennimar_utils::boxes;

Bytes payload(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131);
    return b;
}

void BM_Memcpy(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Bytes src = payload(n);
    Bytes dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_Encode(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Frame frame = Data{{0, 0, 0, 0, 0, 0, 0, 7}, payload(n)};
    for (auto _ : state) {
        Bytes wire = encode_frame(frame);
        benchmark::DoNotOptimize(wire.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_Decode(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Bytes wire = encode_frame(Data{{0, 0, 0, 0, 0, 0, 0, 7}, payload(n)});
    for (auto _ : state) {
        auto frame = decode_frame(std::span<const std::uint8_t>(wire));
        benchmark::DoNotOptimize(frame);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

BENCHMARK(BM_Memcpy)->Arg(32 << 10)->Arg(256 << 10);
BENCHMARK(BM_Encode)->Arg(32 << 10)->Arg(256 << 10);
BENCHMARK(BM_Decode)->Arg(32 << 10)->Arg(256 << 10);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Bytes per second.
    vtn::bench::MedianReporter reporter([](const benchmark::BenchmarkReporter::Run& run) -> std::optional<double> {
        auto it = run.counters.find("bytes_per_second");
        if (it == run.counters.end()) return std::nullopt;
        return it->second.value;
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* size : {"32768", "262144"}) {
        const double anchor = reporter.figures[std::string("BM_Memcpy/") + size];
        if (anchor <= 0) continue;
        for (const char* op : {"Encode", "Decode"}) {
            const double rate = reporter.figures[std::string("BM_") + op + "/" + size];
            if (rate > 0) std::printf("%s %s B: %.2f x memcpy\n", op, size, rate / anchor);
        }
    }
    benchmark::Shutdown();
    return 0;
}
