#!/usr/bin/env bash
# wrk over HTTPS keep-alive against the watch server: GET /watch/personas
# (relayed to the fake persona web API) against the same request made straight
# to the fake backend, and POST /watch/ping (answered locally); prints each run
# and the relay's throughput and added p50/p99 latency as ratios.
# Usage: bench/watch_vs_direct.sh [seconds, default 10] [connections, default 32] [server threads, default 2]
# Env: BENCH_BIN (default build/bench/bench/bench_watch_server), WRK_THREADS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/wrk_nginx.sh
seconds=${1:-10}
connections=${2:-32}
threads=${3:-2}
wrk_threads=${WRK_THREADS:-2}
bin=${BENCH_BIN:-build/bench/bench/bench_watch_server}
[[ -x $bin ]] || { echo "build it first: cmake --preset bench && cmake --build build/bench --target bench_watch_server" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: VTN_DEV_TOOLS=1 scripts/install-deps.sh" >&2; exit 1; }

work=$(mktemp -d)
backend_pid= watch_pid=
cleanup() {
    for pid in $watch_pid $backend_pid; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

coproc BACKEND { exec "$bin" --backend "$threads"; }
backend_pid=$BACKEND_PID
read -r backend_url <&"${BACKEND[0]}"
coproc WATCH { exec "$bin" --watch "$backend_url" "$threads"; }
watch_pid=$WATCH_PID
read -r watch_url token <&"${WATCH[0]}"

cat >"$work/ping.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"battery_pct":80,"ping_ms":12,"steps":1000,"heart_rate":70,"ts":1}'
wrk.headers["Content-Type"] = "application/json"
LUA

direct() { wrk_figures "$work" -t"$wrk_threads" -c"$connections" -d"${seconds}s" -H "Cookie: vtn_web=bench-session" "$@"; }
watch() { wrk_figures "$work" -t"$wrk_threads" -c"$connections" -d"${seconds}s" -H "Authorization: Bearer $token" "$@"; }

wrk -t1 -c4 -d1s "$backend_url/api/web/personas?simple=false" >/dev/null
wrk -t1 -c4 -d1s -H "Authorization: Bearer $token" "$watch_url/watch/personas" >/dev/null
read -r direct_rps direct_p50 direct_p99 direct_ok < <(direct "$backend_url/api/web/personas?simple=false")
read -r relay_rps relay_p50 relay_p99 relay_ok < <(watch "$watch_url/watch/personas")
read -r ping_rps ping_p50 ping_p99 ping_ok < <(watch -s "$work/ping.lua" "$watch_url/watch/ping")

echo "wrk ${seconds}s, $connections connections, $threads server threads; the watch side over TLS keep-alive"
printf '%-16s %10s %10s %10s %s\n' path req/s p50_us p99_us status
printf '%-16s %10s %10s %10s %s\n' direct "$direct_rps" "$direct_p50" "$direct_p99" "$direct_ok"
printf '%-16s %10s %10s %10s %s\n' watch/personas "$relay_rps" "$relay_p50" "$relay_p99" "$relay_ok"
printf '%-16s %10s %10s %10s %s\n' watch/ping "$ping_rps" "$ping_p50" "$ping_p99" "$ping_ok"
python3 - "$relay_rps" "$direct_rps" "$relay_p50" "$direct_p50" "$relay_p99" "$direct_p99" <<'PY'
import sys
r_rps, d_rps, r50, d50, r99, d99 = map(float, sys.argv[1:])
print(f"throughput relay/direct: {r_rps / d_rps:.2f}")
print(f"p50 relay/direct: {r50 / d50:.2f} (added {r50 - d50:.0f} us)")
print(f"p99 relay/direct: {r99 / d99:.2f} (added {r99 - d99:.0f} us)")
PY
