#!/usr/bin/env bash
# Throughput of chat completions under load: wrk against the fake llama-server
# directly and through our job route (server threads as the server runs them,
# one engine slot per connection), plain and streaming, and, where nginx is
# installed, through nginx in front of the same runtime as the cost of any
# loopback hop. Prints req/s, p50 and the route/direct ratios.
# Usage: bench/chat_route_throughput.sh <build dir> [seconds, default 10] [connections, default 8]
# Needs wrk (VTN_DEV_TOOLS=1 scripts/install-deps.sh) and a Release build with VTN_BUILD_BENCH=ON.
set -euo pipefail
source "$(dirname "$0")/wrk_nginx.sh"
build=${1:-build-release}
seconds=${2:-10}
connections=${3:-8}
ninja -C "$build" -j2 bench_chat_route fake_runtime >/dev/null
export FAKE_RUNTIME="$(cd "$build" && pwd)/tests/fakes/fake_runtime"
command -v wrk >/dev/null || { echo "wrk is missing: VTN_DEV_TOOLS=1 scripts/install-deps.sh" >&2; exit 1; }

work=$(mktemp -d)
rig_pid= nginx_pid=
cleanup() {
    [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
    # End of input lets the rig stop its runtimes; a kill would leave them running.
    if [[ -n $rig_pid ]]; then
        [[ -n ${RIG[1]:-} ]] && eval "exec ${RIG[1]}>&-"
        for _ in $(seq 50); do kill -0 "$rig_pid" 2>/dev/null || break; sleep 0.1; done
        kill "$rig_pid" 2>/dev/null || true
    fi
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

coproc RIG { exec "$build/bench/bench_chat_route" --serve "$(nproc)" "$connections"; }
rig_pid=$RIG_PID
read -r direct_url <&"${RIG[0]}"
read -r route_url <&"${RIG[0]}"

urls=("direct $direct_url" "route $route_url")
if command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]]; then
    upstream=${direct_url#http://}
    nginx_start "$work" 1 "${upstream%%/*}"
    nginx_pid=$NGINX_PID
    urls+=("nginx $NGINX_URL/v1/chat/completions")
fi

for kind in plain stream; do
    extra=
    [[ $kind == stream ]] && extra=',"stream":true'
    cat >"$work/$kind.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"model":"bench/chat","messages":[{"role":"user","content":"hello"}]$extra}'
wrk.headers["Content-Type"] = "application/json"
LUA
done

echo "wrk ${seconds}s, $connections connections, $(nproc) server threads"
printf '%-7s %-7s %9s %9s %s\n' kind path req/s p50_us status
for kind in plain stream; do
    declare -A rps=()
    for entry in "${urls[@]}"; do
        read -r name url <<<"$entry"
        wrk -t1 -c2 -d1s -s "$work/$kind.lua" "$url" >/dev/null
        read -r r p _ ok < <(wrk_figures "$work" -t2 -c"$connections" -d"${seconds}s" -s "$work/$kind.lua" "$url")
        rps[$name]=$r
        printf '%-7s %-7s %9s %9s %s\n' "$kind" "$name" "$r" "$p" "$ok"
    done
    python3 -c "import sys; d, r = map(float, sys.argv[1:3]); print(f'{sys.argv[3]}: route/direct throughput {r / d:.3f} (goal at least 0.9)')" \
        "${rps[direct]}" "${rps[route]}" "$kind"
done
