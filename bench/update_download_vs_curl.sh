#!/usr/bin/env bash
# The updater's download of an image plus its SHA-256 check against the
# manifest, against `curl -o` followed by `sha256sum` of the same file from the
# same loopback server; best of N runs each; prints both times and the ratio
# (curl's time over ours: above 1 means we are faster).
# Usage: bench/update_download_vs_curl.sh [MiB, default 1024] [runs, default 3]
# Env: BENCH_BIN (default build/bench/bench/bench_asset_download).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
runs=${2:-3}
bin=${BENCH_BIN:-build/bench/bench/bench_asset_download}
[[ -x $bin ]] || { echo "build it first: cmake --preset bench && cmake --build build/bench" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
    [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

head -c $((size_mib << 20)) /dev/urandom >"$work/file"
coproc SERVER { exec "$bin" --serve "$work/file"; }
server_pid=$SERVER_PID
read -r url <&"${SERVER[0]}"

anchor_best=
for ((i = 0; i < runs; i++)); do
    start=$(date +%s.%N)
    curl -s -o "$work/curl.out" "$url"
    sha256sum "$work/curl.out" >/dev/null
    end=$(date +%s.%N)
    rm -f "$work/curl.out"
    t=$(jq -n "$end - $start")
    anchor_best=$(jq -n --arg best "$anchor_best" "if \$best == \"\" then $t else [(\$best | tonumber), $t] | min end")
done

ours_best=$(VTN_BENCH_URL="$url" "$bin" --benchmark_filter=BM_UpdateDownload \
    --benchmark_repetitions="$runs" --benchmark_out="$work/ours.json" --benchmark_out_format=json \
    >/dev/null 2>&1 && jq '[.benchmarks[] | select(.run_type == "iteration") | .real_time] | min / 1000' "$work/ours.json")

jq -rn --argjson ours "$ours_best" --argjson anchor "$anchor_best" --arg mib "$size_mib" \
    '"\($mib) MiB update over loopback: ours (download + SHA-256 check) \($ours * 100 | round / 100) s, curl -o + sha256sum \($anchor * 100 | round / 100) s, ratio \($anchor / $ours * 100 | round / 100)"'
