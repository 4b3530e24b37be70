#!/usr/bin/env bash
# Throughput of chat completions under load: wrk against the fake llama-server
# directly and through our job route (server threads as the server runs them,
# one engine slot per connection), plain and streaming, and, where nginx is
# installed, through nginx in front of the same runtime as the cost of any
# loopback hop. Prints req/s, p50 and the route/direct ratios.
# Usage: bench/chat_route_throughput.sh <build dir> [seconds, default 10] [connections, default 8]
# Needs wrk (VTN_DEV_TOOLS=1 scripts/install-deps.sh) and a Release build with VTN_BUILD_BENCH=ON.
set -euo pipefail
build=${1:-build-release}
seconds=${2:-10}
connections=${3:-8}
ninja -C "$build" -j2 bench_chat_route fake_runtime >/dev/null
export FAKE_RUNTIME="$(cd "$build" && pwd)/tests/fakes/fake_runtime"
command -v wrk >/dev/null || { echo "wrk is missing: VTN_DEV_TOOLS=1 scripts/install-deps.sh" >&2; exit 1; }
nginx_bin=$(command -v nginx || { [[ -x /usr/sbin/nginx ]] && echo /usr/sbin/nginx; } || true)

work=$(mktemp -d)
rig_pid= nginx_pid=
cleanup() {
    for pid in $nginx_pid $rig_pid; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

coproc RIG { exec "$build/bench/bench_chat_route" --serve "$(nproc)" "$connections"; }
rig_pid=$RIG_PID
read -r direct_url <&"${RIG[0]}"
read -r route_url <&"${RIG[0]}"

urls=("direct $direct_url" "route $route_url")
if [[ -n $nginx_bin ]]; then
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    upstream=${direct_url#http://}
    upstream=${upstream%%/*}
    mkdir -p "$work/tmp"
    cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/tmp/body;
    proxy_temp_path $work/tmp/proxy;
    fastcgi_temp_path $work/tmp/fastcgi;
    uwsgi_temp_path $work/tmp/uwsgi;
    scgi_temp_path $work/tmp/scgi;
    server {
        listen 127.0.0.1:$port;
        location / { proxy_pass http://$upstream; proxy_http_version 1.1; proxy_buffering off; }
    }
}
CONF
    "$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
    nginx_pid=$!
    sleep 0.5
    urls+=("nginx http://127.0.0.1:$port/v1/chat/completions")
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

# Requests/s and p50 in microseconds of one wrk run; "errors" when any answer was not 2xx.
measure() {
    wrk -t2 -c"$connections" -d"${seconds}s" --latency -s "$work/$2.lua" "$1" >"$work/last.txt"
    python3 - "$work/last.txt" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
def micros(v):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", v)
    return float(m.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6}[m.group(2)]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
p50 = micros(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1))
bad = re.search(r"Non-2xx or 3xx responses|Socket errors", text)
print(f"{rps:.0f} {p50:.0f} {'errors' if bad else 'ok'}")
PY
}

echo "wrk ${seconds}s, $connections connections, $(nproc) server threads"
printf '%-7s %-7s %9s %9s %s\n' kind path req/s p50_us status
for kind in plain stream; do
    declare -A rps=()
    for entry in "${urls[@]}"; do
        read -r name url <<<"$entry"
        wrk -t1 -c2 -d1s -s "$work/$kind.lua" "$url" >/dev/null
        read -r r p ok < <(measure "$url" "$kind")
        rps[$name]=$r
        printf '%-7s %-7s %9s %9s %s\n' "$kind" "$name" "$r" "$p" "$ok"
    done
    python3 -c "import sys; d, r = map(float, sys.argv[1:3]); print(f'{sys.argv[3]}: route/direct throughput {r / d:.3f} (goal at least 0.9)')" \
        "${rps[direct]}" "${rps[route]}" "$kind"
done
