#!/usr/bin/env bash
# Runs bench_tunnel_vs_direct on cores 2-7: TCP through our tunnel client
# against a direct loopback connection to the same echo server.
# Usage: bench/tunnel_vs_direct.sh [MiB per direction, default 256]
# Env: BENCH_BIN (default build/bench/bench/bench_tunnel_vs_direct).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BIN:-build/bench/bench/bench_tunnel_vs_direct}
[[ -x $bin ]] || { echo "build it first: cmake --preset bench && cmake --build build/bench --target bench_tunnel_vs_direct" >&2; exit 1; }
exec taskset -c 2-7 "$bin" "${1:-256}"
