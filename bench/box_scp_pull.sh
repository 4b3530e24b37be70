#!/usr/bin/env bash
# Runs bench_box_scp_pull on cores 2-7: box_scp pulling one file through the
# box command route (whole file as base64 in the JSON reply) against
# `base64 -d` of the same text into a file; prints both and their ratio.
# Usage: bench/box_scp_pull.sh [MB, default 50] [runs, default 3]
# Env: BENCH_BIN (default build/bench/bench/bench_box_scp_pull).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BIN:-build/bench/bench/bench_box_scp_pull}
[[ -x $bin ]] || { echo "build it first: cmake --preset bench && cmake --build build/bench --target bench_box_scp_pull" >&2; exit 1; }
exec taskset -c 2-7 "$bin" "${1:-50}" "${2:-3}"
