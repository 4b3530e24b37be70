#!/usr/bin/env bash
# Runs bench_box_scp_tunnel on cores 2-7: scp of a file through a box's SSH
# tunnel (local listener -> backend WebSocket -> sshd) against scp straight to
# the same sshd. Needs root (the tunnel logs in as root) and Debian's sshd.
# Usage: bench/box_scp_tunnel.sh [MiB, default 256] [runs, default 3]
# Env: BENCH_BIN (default build/bench/bench/bench_box_scp_tunnel).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BIN:-build/bench/bench/bench_box_scp_tunnel}
[[ -x $bin ]] || { echo "build it first: cmake --preset bench && cmake --build build/bench --target bench_box_scp_tunnel" >&2; exit 1; }
exec taskset -c 2-7 "$bin" "${1:-256}" "${2:-3}"
