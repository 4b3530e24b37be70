#!/usr/bin/env bash
# Runs bench_file_read_limit on cores 2-7: file_read's refusal of a sparse file
# of some GiB against reading the whole file first; prints both and their ratio.
# Usage: bench/file_read_limit.sh [GiB, default 1]
# Env: BENCH_BIN (default build/bench/bench/bench_file_read_limit).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BIN:-build/bench/bench/bench_file_read_limit}
[[ -x $bin ]] || { echo "build it first: cmake --preset bench && cmake --build build/bench --target bench_file_read_limit" >&2; exit 1; }
exec taskset -c 2-7 "$bin" "${1:-1}"
