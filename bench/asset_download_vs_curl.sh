#!/usr/bin/env bash
# Our background download against `curl -o` of the same file from the same
# loopback server, best of N runs each; prints both speeds and the ratio.
# Usage: bench/asset_download_vs_curl.sh [MiB, default 1024] [runs, default 5]
# Env: BENCH_BIN (default build/bench/bench/bench_asset_download), BENCH_FILTER
# (default BM_AssetDownload), SERVER_BIN (the --serve binary, default BENCH_BIN).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
runs=${2:-5}
bin=${BENCH_BIN:-build/bench/bench/bench_asset_download}
filter=${BENCH_FILTER:-BM_AssetDownload}
server_bin=${SERVER_BIN:-$bin}
[[ -x $bin && -x $server_bin ]] || { echo "build it first: cmake --preset bench && cmake --build build/bench" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
    [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

head -c $((size_mib << 20)) /dev/urandom >"$work/file"
coproc SERVER { exec "$server_bin" --serve "$work/file"; }
server_pid=$SERVER_PID
read -r url <&"${SERVER[0]}"

curl_best=0
for ((i = 0; i < runs; i++)); do
    speed=$(curl -s -o "$work/curl.out" -w '%{speed_download}' "$url")
    rm -f "$work/curl.out"
    curl_best=$(jq -n "[$curl_best, $speed] | max")
done

ours_best=$(VTN_BENCH_URL="$url" "$bin" --benchmark_filter="$filter" \
    --benchmark_repetitions="$runs" --benchmark_out="$work/ours.json" --benchmark_out_format=json \
    >/dev/null 2>&1 && jq '[.benchmarks[] | select(.run_type == "iteration") | .bytes_per_second] | max' "$work/ours.json")

jq -rn --argjson ours "$ours_best" --argjson curl "$curl_best" --arg mib "$size_mib" \
    '"\($mib) MiB over loopback: ours \($ours / 1048576 | floor) MiB/s, curl -o \($curl / 1048576 | floor) MiB/s, ratio \($ours / $curl * 100 | round / 100)"'
