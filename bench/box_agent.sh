#!/usr/bin/env bash
# Runs bench_box_agent: read_file through local_rpc and the link against socat,
# fs_grep against grep -rn, fs_glob against find.
# Usage: bench/box_agent.sh [MiB, default 1024] [files, default 100000]
# Env: BENCH_BIN (default build/bench/bench/bench_box_agent).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BIN:-build/bench/bench/bench_box_agent}
[[ -x $bin ]] || { echo "build it first: cmake --preset bench && cmake --build build/bench --target bench_box_agent" >&2; exit 1; }
exec "$bin" "${1:-1024}" "${2:-100000}"
