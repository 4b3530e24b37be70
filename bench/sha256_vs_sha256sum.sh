#!/usr/bin/env bash
# The download check's SHA-256 of a file against `sha256sum` of the same file,
# page cache warm, best of N runs each; prints both speeds and the ratio.
# Usage: bench/sha256_vs_sha256sum.sh [MiB, default 1024] [runs, default 3]
# Env: BENCH_BIN (default build/bench/bench/bench_asset_download), BENCH_FILTER
# (default BM_Sha256File).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
runs=${2:-3}
bin=${BENCH_BIN:-build/bench/bench/bench_asset_download}
filter=${BENCH_FILTER:-BM_Sha256File}
[[ -x $bin ]] || { echo "build it first: cmake --preset bench && cmake --build build/bench" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((size_mib << 20)) /dev/urandom >"$work/file"
cat "$work/file" >/dev/null
bytes=$((size_mib << 20))

best_ns=0
for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    sha256sum "$work/file" >/dev/null
    ns=$(($(date +%s%N) - start))
    ((best_ns == 0 || ns < best_ns)) && best_ns=$ns
done
theirs=$(jq -n "$bytes / ($best_ns / 1e9)")

ours=$(VTN_BENCH_FILE="$work/file" "$bin" --benchmark_filter="$filter" \
    --benchmark_repetitions="$runs" --benchmark_out="$work/ours.json" --benchmark_out_format=json \
    >/dev/null 2>&1 && jq '[.benchmarks[] | select(.run_type == "iteration") | .bytes_per_second] | max' "$work/ours.json")

jq -rn --argjson ours "$ours" --argjson theirs "$theirs" --arg mib "$size_mib" \
    '"SHA-256 of \($mib) MiB: ours \($ours / 1048576 | floor) MiB/s, sha256sum \($theirs / 1048576 | floor) MiB/s, ratio \($ours / $theirs * 100 | round / 100)"'
