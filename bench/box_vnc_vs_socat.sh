#!/usr/bin/env bash
# Runs bench_box_vnc_vs_socat on cores 2-7: the VNC bridge against socat
# between the same unix socket and a TCP client.
# Usage: bench/box_vnc_vs_socat.sh [MiB, default 256]
# Env: BENCH_BIN (default build/bench/bench/bench_box_vnc_vs_socat).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BIN:-build/bench/bench/bench_box_vnc_vs_socat}
[[ -x $bin ]] || { echo "build it first: cmake --preset bench && cmake --build build/bench --target bench_box_vnc_vs_socat" >&2; exit 1; }
exec taskset -c 2-7 "$bin" "${1:-256}"
