#!/usr/bin/env bash
# wrk against (a) a stand-in backend directly, (b) our reverse proxy in front of
# it, (c) nginx in front of it (proxy_pass, keep-alive upstream), one after the
# other in one run, for each connection count; prints each run and our
# throughput, added p50/p99 latency and CPU time per request as ratios to
# nginx's. Our proxy and nginx get the same cores, the
# backend and wrk cores of their own; our proxy sizes its threads itself from
# the cores it may use, as the server does.
# Usage: bench/proxy_vs_nginx.sh [seconds, default 10] [connection counts, default 1,8,64]
#        [proxy cores, default 2-4] [backend cores, default 5-6] [wrk cores, default 7]
#        [body bytes, default 1024]
# Env: BENCH_BIN (default build/bench/bench/bench_proxy_vs_nginx), WRK_THREADS (default 1),
#      PROXY_THREADS (default 0: sized from the cores it may use, as the server is).
# Needs wrk and nginx (VTN_DEV_TOOLS=1 scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/wrk_nginx.sh
seconds=${1:-10}
connection_counts=${2:-1,8,64}
proxy_cores=${3:-2-4}
backend_cores=${4:-5-6}
wrk_cores=${5:-7}
bytes=${6:-1024}
wrk_threads=${WRK_THREADS:-1}
count_cores() { taskset -c "$1" nproc; }
threads=$(count_cores "$proxy_cores")
backend_threads=$(count_cores "$backend_cores")
bin=${BENCH_BIN:-build/bench/bench/bench_proxy_vs_nginx}
[[ -x $bin ]] || { echo "build it first: cmake --preset bench && cmake --build build/bench --target bench_proxy_vs_nginx" >&2; exit 1; }
for tool in wrk nginx; do
    command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "$tool is missing: VTN_DEV_TOOLS=1 scripts/install-deps.sh" >&2; exit 1; }
done

work=$(mktemp -d)
backend_pid= proxy_pid= nginx_pid=
cleanup() {
    for pid in $nginx_pid $proxy_pid $backend_pid; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

coproc BACKEND { exec taskset -c "$backend_cores" "$bin" --backend "$backend_threads" "$bytes"; }
backend_pid=$BACKEND_PID
read -r backend_url <&"${BACKEND[0]}"

coproc PROXY { exec taskset -c "$proxy_cores" "$bin" --proxy "$backend_url" "${PROXY_THREADS:-0}"; }
proxy_pid=$PROXY_PID
read -r proxy_url <&"${PROXY[0]}"

NGINX_CORES=$proxy_cores nginx_start "$work" "$threads" "${backend_url#http://}"
nginx_pid=$NGINX_PID

measure() { WRK_CORES=$wrk_cores wrk_figures "$work" -t"$1" -c"$2" -d"${seconds}s" "$3/api/bench"; }
# CPU time (user + system, clock ticks) of every thread of the given processes.
cpu_ticks() {
    local total=0 stat
    for pid in "$@"; do
        for stat in /proc/"$pid"/task/*/stat; do
            total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "$stat")))
        done
    done
    echo "$total"
}
nginx_workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ')

# A short warm-up of each path, then the measured runs.
for url in "$backend_url" "$proxy_url" "$NGINX_URL"; do
    wrk -t1 -c8 -d1s "$url/api/bench" >/dev/null
done
for connections in ${connection_counts//,/ }; do
    # wrk needs a connection per thread.
    t=$(( wrk_threads < connections ? wrk_threads : connections ))
    read -r direct_rps direct_p50 direct_p99 direct_ok < <(measure "$t" "$connections" "$backend_url")
    ours_before=$(cpu_ticks "$proxy_pid")
    read -r ours_rps ours_p50 ours_p99 ours_ok < <(measure "$t" "$connections" "$proxy_url")
    ours_ticks=$(($(cpu_ticks "$proxy_pid") - ours_before))
    # shellcheck disable=SC2086
    nginx_before=$(cpu_ticks $nginx_workers)
    read -r nginx_rps nginx_p50 nginx_p99 nginx_ok < <(measure "$t" "$connections" "$NGINX_URL")
    # shellcheck disable=SC2086
    nginx_ticks=$(($(cpu_ticks $nginx_workers) - nginx_before))

    echo
    echo "wrk ${seconds}s, $connections connections on cores $wrk_cores; proxy and nginx on cores $proxy_cores ($threads); backend on $backend_cores; $bytes-byte body"
    printf '%-8s %10s %10s %10s %s\n' path req/s p50_us p99_us status
    printf '%-8s %10s %10s %10s %s\n' direct "$direct_rps" "$direct_p50" "$direct_p99" "$direct_ok"
    printf '%-8s %10s %10s %10s %s\n' ours "$ours_rps" "$ours_p50" "$ours_p99" "$ours_ok"
    printf '%-8s %10s %10s %10s %s\n' nginx "$nginx_rps" "$nginx_p50" "$nginx_p99" "$nginx_ok"
    python3 - "$ours_rps" "$nginx_rps" "$ours_p50" "$nginx_p50" "$ours_p99" "$nginx_p99" "$direct_p50" "$direct_p99" \
        "$ours_ticks" "$nginx_ticks" "$(getconf CLK_TCK)" "$seconds" <<'PY'
import sys
o_rps, n_rps, o50, n50, o99, n99, d50, d99, o_ticks, n_ticks, tck, secs = map(float, sys.argv[1:])
def ratio(a, b):
    return f"{a / b:.2f}" if b > 0 else "n/a"
print(f"throughput ours/nginx: {ratio(o_rps, n_rps)}")
print(f"p99 ours/nginx: {ratio(o99, n99)}")
print(f"added p50 ours/nginx: {ratio(max(o50 - d50, 0), max(n50 - d50, 1))} "
      f"({o50 - d50:.0f} us vs {n50 - d50:.0f} us)")
print(f"added p99 ours/nginx: {ratio(max(o99 - d99, 0), max(n99 - d99, 1))} "
      f"({o99 - d99:.0f} us vs {n99 - d99:.0f} us)")
# With the proxy's cores saturated, its latency follows its CPU time per request.
def per_request(ticks, rps):
    return ticks / tck * 1e6 / (rps * secs) if rps > 0 else 0
print(f"cpu per request ours/nginx: {ratio(per_request(o_ticks, o_rps), per_request(n_ticks, n_rps))} "
      f"({per_request(o_ticks, o_rps):.1f} us vs {per_request(n_ticks, n_rps):.1f} us, "
      f"cores busy {o_ticks / tck / secs:.2f} vs {n_ticks / tck / secs:.2f})")
PY
done
