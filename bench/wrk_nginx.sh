# Sourced by the comparison scripts: nginx as a reference reverse proxy and one
# wrk run reduced to its figures.

# nginx_start <work dir> <workers> <upstream host:port>: starts nginx on a free
# loopback port with proxy_pass and a keep-alive upstream; sets NGINX_URL and
# NGINX_PID. The caller kills NGINX_PID. NGINX_CORES pins it to those cores.
nginx_start() {
    local work=$1 workers=$2 upstream=$3 port nginx_bin
    nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    mkdir -p "$work/tmp"
    cat >"$work/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $work/tmp/body;
    proxy_temp_path $work/tmp/proxy;
    fastcgi_temp_path $work/tmp/fastcgi;
    uwsgi_temp_path $work/tmp/uwsgi;
    scgi_temp_path $work/tmp/scgi;
    upstream backend { server $upstream; keepalive 128; }
    server {
        listen 127.0.0.1:$port;
        location / {
            proxy_pass http://backend;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }
    }
}
CONF
    ${NGINX_CORES:+taskset -c "$NGINX_CORES"} "$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
    NGINX_PID=$!
    NGINX_URL="http://127.0.0.1:$port"
    for _ in $(seq 50); do
        python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2)' "$port" \
            2>/dev/null && return 0
        sleep 0.1
    done
}

# wrk_figures <work dir> <wrk arguments...>: one wrk run (with --latency) as
# "req/s p50_us p99_us ok", or "errors" last when an answer was not 2xx/3xx.
# WRK_CORES pins wrk to those cores.
wrk_figures() {
    local work=$1
    shift
    ${WRK_CORES:+taskset -c "$WRK_CORES"} wrk --latency "$@" >"$work/last.txt"
    python3 - "$work/last.txt" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
def micros(v):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", v)
    return float(m.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6}[m.group(2)]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
p50 = micros(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1))
p99 = micros(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1))
bad = re.search(r"Non-2xx or 3xx responses|Socket errors", text)
print(f"{rps:.0f} {p50:.0f} {p99:.0f} {'errors' if bad else 'ok'}")
PY
}
